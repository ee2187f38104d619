// The token: the card when the service asks for one, verification that stores
// the token whatever the outcome, the token header on every write and check,
// a rename refused by the service, and a token stored while none is required.
import fs from 'node:fs';
import { assert, expectNoToast, expectRequests, expectToast, setHugeText, SLOW, sleep, text, texts, waitFor } from './harness.mjs';

const TOKEN = 's3cret';
const WORDS = {
  words: [
    { word: '大雷', levels: ['High'], remarks: ['引流站点'] },
    { word: '小雷', levels: ['Low'], remarks: [] },
  ],
};
const RELOAD = [{ method: 'GET', path: '/auth/status' }, { method: 'GET', path: '/words' }];
const stored = (page) => page.evaluate(() => localStorage.getItem('vd_token'));
const listed = async (svc) => (await svc.get('/words')).data.words.map((e) => `${e.word}:${e.levels.join(',')}`);

async function openWords(t, opts) {
  const s = await t.open(opts);
  await s.page.click('.tab[data-tab="words"]');
  await waitFor(s.page, () => document.querySelectorAll('#w-body tr').length > 0);
  await s.rec.take();
  return s;
}

async function editRow(page, word) {
  const i = (await texts(page, '#w-body td:first-child')).indexOf(word);
  assert.ok(i >= 0, `no row for ${word}`);
  await page.click(`#w-body tr:nth-child(${i + 1}) button:text-is("改")`);
}

export default [{
  name: 'token required',
  service: { words: WORDS, token: TOKEN },
  tests: [
    {
      name: 'the token card shows when required; a write without the token fails with the service message',
      async run(t) {
        const { page, rec } = await t.open();
        await rec.take();
        await page.click('.tab[data-tab="words"]');
        await waitFor(page, () => !document.getElementById('tok-card').hidden);
        expectRequests(await rec.take(), RELOAD, t.base);
        assert.equal(await page.isVisible('#tok-card'), true);
        assert.equal(await text(page, '#tok-card label'), '写操作令牌 (新增/修改/删除需要)');
        assert.ok((await text(page, '#tok-card')).includes('🔑'));
        assert.equal(await page.getAttribute('#tok-in', 'type'), 'password');
        assert.equal(await page.getAttribute('#tok-in', 'placeholder'), '输入令牌…');
        assert.equal(await page.inputValue('#tok-in'), '');
        assert.equal(await text(page, '#tok-state'), '');
        assert.equal(await page.$eval('#tok-card', (e) => getComputedStyle(e).borderTopColor), 'rgb(245, 158, 11)');

        await page.fill('#f-word', '中雷');
        await page.click('#f-save');
        await expectToast(page, '令牌无效或缺失', { error: true });
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/words', json: true, body: { word: '中雷', levels: [], remarks: [] } },
        ], t.base);
        assert.equal(await page.inputValue('#f-word'), '中雷', 'a failed save cleared the form');
      },
    },
    {
      name: 'verification stores the trimmed token first, whatever the outcome',
      async run(t) {
        const { page, rec } = await openWords(t);
        await page.fill('#tok-in', '  wrong ');
        await page.click('#tok-go');
        await waitFor(page, () => document.getElementById('tok-state').textContent !== '');
        expectRequests(await rec.take(), [{ method: 'POST', path: '/auth/verify', token: 'wrong' }], t.base);
        assert.equal(await text(page, '#tok-state'), '❌ 令牌无效或缺失');
        assert.equal(await page.$eval('#tok-state', (e) => getComputedStyle(e).color), 'rgb(248, 113, 113)');
        await expectNoToast(page);
        assert.equal(await stored(page), 'wrong');

        await page.fill('#tok-in', ` ${TOKEN}\t`);
        await page.click('#tok-go');
        await expectToast(page, '令牌有效');
        expectRequests(await rec.take(), [{ method: 'POST', path: '/auth/verify', token: TOKEN }], t.base);
        assert.equal(await text(page, '#tok-state'), '✅ 有效, 已保存');
        assert.equal(await page.$eval('#tok-state', (e) => getComputedStyle(e).color), 'rgb(74, 222, 128)');
        assert.equal(await stored(page), TOKEN);

        // After a reload of the page the card shows the stored token.
        await page.reload();
        await page.click('.tab[data-tab="words"]');
        await waitFor(page, () => document.getElementById('tok-state').textContent === '(已保存)');
        assert.equal(await page.inputValue('#tok-in'), TOKEN);
        await rec.take();
      },
    },
    {
      name: 'a stored token goes with checks (also over 3 MiB), writes, reloads and resets, never with reads',
      async run(t) {
        const s = await t.open({ token: TOKEN });
        const { page, rec } = s;
        await page.fill('#c-text', '大雷');
        await page.click('#c-go');
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        expectRequests(await rec.take(), [
          { method: 'GET', path: '/health' },
          { method: 'POST', path: '/check', json: true, token: TOKEN, body: { text: '大雷' } },
        ], t.base);

        const length = await setHugeText(page, 'abc ', 786432, '小雷');
        await page.click('#c-go', SLOW);
        await page.waitForFunction(() => document.getElementById('c-hint').textContent === '命中 1 处' &&
          document.querySelector('#c-result td').textContent === '小雷', null, SLOW);
        const [bigReq] = await rec.take();
        assert.equal(bigReq.token, TOKEN);
        assert.equal(JSON.parse(bigReq.body).text.length, length);
        assert.ok(bigReq.body.length > 3 * 1024 * 1024);

        await page.click('.tab[data-tab="words"]');
        await waitFor(page, () => document.getElementById('tok-state').textContent === '(已保存)');
        expectRequests(await rec.take(), RELOAD, t.base);
        await page.fill('#f-word', '中雷');
        await page.click('#f-save');
        await expectToast(page, '已新增');
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/words', json: true, token: TOKEN, body: { word: '中雷', levels: [], remarks: [] } },
          ...RELOAD,
        ], t.base);
        await page.click('#w-body tr:has-text("中雷") button:text-is("删")');
        await expectToast(page, '已删除');
        expectRequests(await rec.take(), [{ method: 'DELETE', path: '/words/%E4%B8%AD%E9%9B%B7', token: TOKEN }, ...RELOAD], t.base);
        await page.click('#f-reload');
        await expectToast(page, '已从文件重载 2 词');
        expectRequests(await rec.take(), [{ method: 'POST', path: '/reload', token: TOKEN }, ...RELOAD], t.base);

        await page.click('.tab[data-tab="stats"]');
        await waitFor(page, () => document.getElementById('s-check').textContent !== '-');
        await page.click('#s-reset');
        await expectToast(page, '已清零');
        expectRequests(await rec.take(), [
          { method: 'GET', path: '/stats?top=30' },
          { method: 'POST', path: '/stats/reset', token: TOKEN },
          { method: 'GET', path: '/stats?top=30' },
        ], t.base);
        assert.deepEqual(s.dialogs, ['确定删除 "中雷" ?', '清零所有统计?']);
      },
    },
    {
      name: 'a rename whose POST fails (new word exists) sends no DELETE and keeps both entries and the form',
      async run(t) {
        const { page, rec } = await openWords(t, { token: TOKEN });
        const before = await listed(t.svc);
        const fileBefore = fs.readFileSync(t.svc.wordsPath, 'utf8');
        await editRow(page, '大雷');
        await page.fill('#f-word', '小雷');
        await page.click('#f-save');
        await expectToast(page, '词条 "小雷" 已存在', { error: true });
        await sleep(200);
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/words', json: true, token: TOKEN, body: { word: '小雷', levels: ['High'], remarks: ['引流站点'] } },
        ], t.base);
        assert.deepEqual(await listed(t.svc), before);
        assert.ok(before.includes('大雷:High') && before.includes('小雷:Low'), before.join(' '));
        assert.equal(fs.readFileSync(t.svc.wordsPath, 'utf8'), fileBefore);
        assert.equal(await text(page, '#f-title'), '✏️ 编辑词条: 大雷');
        assert.equal(await text(page, '#f-save'), '更新');
        assert.equal(await page.inputValue('#f-word'), '小雷');
      },
    },
    {
      name: 'a rename whose DELETE fails keeps the new and the old entry and shows the failure',
      async run(t) {
        const { page, rec, context } = await openWords(t, { token: TOKEN });
        await context.route('**/words/*', (r) => (r.request().method() === 'DELETE'
          ? r.fulfill({ status: 500, contentType: 'application/json', body: '{"code":500,"message":"写入词库文件失败"}' })
          : r.continue()));
        await editRow(page, '小雷');
        await page.fill('#f-word', '小小雷');
        await page.click('#f-save');
        await expectToast(page, '写入词库文件失败', { error: true });
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/words', json: true, token: TOKEN, body: { word: '小小雷', levels: ['Low'], remarks: [] } },
          { method: 'DELETE', path: '/words/%E5%B0%8F%E9%9B%B7', token: TOKEN },
        ], t.base);
        const now = await listed(t.svc);
        assert.ok(now.includes('小雷:Low') && now.includes('小小雷:Low'), now.join(' '));
        assert.equal(await text(page, '#f-title'), '✏️ 编辑词条: 小雷');
      },
    },
  ],
}, {
  name: 'token stored, not required',
  service: { words: WORDS },
  tests: [
    {
      name: 'the card stays hidden but the stored token is still sent',
      async run(t) {
        const { page, rec } = await openWords(t, { token: 'old-token' });
        assert.equal(await page.isVisible('#tok-card'), false);
        await page.fill('#f-word', '中雷');
        await page.click('#f-save');
        await expectToast(page, '已新增');
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/words', json: true, token: 'old-token', body: { word: '中雷', levels: [], remarks: [] } },
          ...RELOAD,
        ], t.base);
        assert.equal(await page.isVisible('#tok-card'), false);
        await page.click('.tab[data-tab="check"]');
        await page.fill('#c-text', '中雷');
        await page.click('#c-go');
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/check', json: true, token: 'old-token', body: { text: '中雷' } },
        ], t.base);
      },
    },
  ],
}];
