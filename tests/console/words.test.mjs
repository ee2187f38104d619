// The words panel against a service without a token: listing, filtering,
// adding with the word field's cleaning, update, rename, delete, reload from
// the file, and words that hold markup. The tests of this group run in order
// on one service and build on each other's changes.
import fs from 'node:fs';
import { assert, expectRequests, expectToast, rows, sleep, text, texts, waitFor } from './harness.mjs';

const WORDS = {
  words: [
    { word: '刷单', levels: ['Medium'], remarks: ['营销'] },
    { word: '高速', levels: ['High'], remarks: [] },
    { word: 'highland', levels: ['tavorine'], remarks: [] },
  ],
};
const RELOAD = [{ method: 'GET', path: '/auth/status' }, { method: 'GET', path: '/words' }];
const XSS = '<img src=x onerror="window.__xss=1">';

// Opens the page on the words tab and drops the requests of opening it.
async function openWords(t, opts) {
  const s = await t.open(opts);
  await s.page.click('.tab[data-tab="words"]');
  await waitFor(s.page, () => document.getElementById('w-title').textContent !== '词库列表 (0)');
  await s.rec.take();
  return s;
}

const wordColumn = (page) => texts(page, '#w-body td:first-child');
const form = (page) => page.evaluate(() => ['f-title', 'f-save'].map((id) => document.getElementById(id).textContent)
  .concat(['f-word', 'f-levels', 'f-remarks'].map((id) => document.getElementById(id).value)));

async function fillForm(page, word, levels = '', remarks = '') {
  await page.fill('#f-word', word);
  await page.fill('#f-levels', levels);
  await page.fill('#f-remarks', remarks);
}

async function clickRow(page, word, button) {
  const i = (await wordColumn(page)).indexOf(word);
  assert.ok(i >= 0, `no row for ${word}`);
  await page.click(`#w-body tr:nth-child(${i + 1}) button:text-is("${button}")`);
}

export default [{
  name: 'words',
  service: { words: WORDS },
  tests: [
    {
      name: 'the words tab asks for the token status and the list, and shows the entries in answer order',
      async run(t) {
        const { page, rec } = await t.open();
        await rec.take();
        await page.click('.tab[data-tab="words"]');
        await waitFor(page, () => document.querySelectorAll('#w-body tr').length === 3);
        expectRequests(await rec.take(), RELOAD, t.base);
        assert.equal(await text(page, '#w-title'), '词库列表 (3)');
        assert.equal(await page.isVisible('#tok-card'), false, 'token card shown without a token configured');
        const answer = (await t.svc.get('/words')).data.words;
        assert.deepEqual(await rows(page, '#w-body'), answer.map((e) =>
          [e.word, e.levels.join(''), e.remarks.join('') || '—', '改删']));
        assert.deepEqual(await texts(page, '#w-table thead th'), ['敏感词', '等级', '备注', '操作']);
        const tagClass = (w) => page.$eval(`#w-body tr:nth-child(${answer.findIndex((e) => e.word === w) + 1}) td:nth-child(2) .tag`,
          (e) => e.className);
        assert.equal(await tagClass('高速'), 'tag high');
        assert.equal(await tagClass('刷单'), 'tag medium');
        assert.equal(await tagClass('highland'), 'tag');
        assert.deepEqual(await form(page), ['➕ 新增词条', '保存', '', '', '']);
        assert.deepEqual(await page.$$eval('#f-word, #f-levels, #f-remarks, #w-filter', (l) => l.map((e) => e.placeholder)),
          ['如: 大雷,小雷', '如: tavorine,引流', '如: 引流站点', '筛选…']);

        // Choosing the active tab again loads again.
        await page.click('.tab[data-tab="words"]');
        expectRequests(await rec.take(), RELOAD, t.base);
      },
    },
    {
      name: 'the filter matches words and joined levels case-sensitively, never remarks, and sends nothing',
      async run(t) {
        const { page, rec } = await openWords(t);
        const cases = [
          ['high', ['highland']], // 高速 has the level "High": no match
          ['High', ['高速']],
          ['tavorine', ['highland']],
          ['营销', []], // a remark
          ['  刷 ', ['刷单']], // trimmed
          ['', ['highland', '刷单', '高速']],
        ];
        for (const [filter, want] of cases) {
          await page.fill('#w-filter', filter);
          assert.deepEqual((await wordColumn(page)).sort(), want.sort(), `filter "${filter}"`);
          assert.equal(await text(page, '#w-title'), '词库列表 (3)');
        }
        // Row buttons refer to the filtered rows.
        await page.fill('#w-filter', 'High');
        await page.click('#w-body button:text-is("改")');
        assert.equal(await page.inputValue('#f-word'), '高速');
        expectRequests(await rec.take(), [], t.base);
      },
    },
    {
      name: 'an empty word field sends nothing and shows "请填写敏感词", which hides after about 2.2 s',
      async run(t) {
        const { page, rec } = await openWords(t);
        await fillForm(page, ' ,， , ', 'High');
        // Times of the toast's showing and hiding, taken in the page itself.
        await page.evaluate(() => {
          const t = document.getElementById('toast');
          window.__toastTimes = [];
          new MutationObserver(() => window.__toastTimes.push([t.classList.contains('show'), performance.now()]))
            .observe(t, { attributes: true, attributeFilter: ['class'] });
        });
        await page.click('#f-save');
        await expectToast(page, '请填写敏感词', { error: true });
        await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null, { timeout: 5000 });
        const times = await page.evaluate(() => window.__toastTimes);
        const shown = times.findLast(([on]) => on)[1];
        const hidden = times.findLast(([on]) => !on)[1];
        assert.ok(hidden - shown >= 2150 && hidden - shown < 4000, `toast shown for ${hidden - shown} ms`);
        expectRequests(await rec.take(), [], t.base);
        assert.deepEqual(await form(page), ['➕ 新增词条', '保存', ' ,， , ', 'High', '']);
      },
    },
    {
      name: 'a new word is cleaned (full-width comma, spaces, trailing comma), posted, and the list reloads',
      async run(t) {
        const { page, rec } = await openWords(t);
        await fillForm(page, ' 大雷 ， 小雷 ,', ' High，引流 , ', '');
        await page.click('#f-save');
        await expectToast(page, '已新增');
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/words', json: true, body: { word: '大雷,小雷', levels: ['High', '引流'], remarks: [] } },
          ...RELOAD,
        ], t.base);
        assert.deepEqual(await form(page), ['➕ 新增词条', '保存', '', '', '']);
        assert.ok((await wordColumn(page)).includes('大雷,小雷'));
        assert.equal(await text(page, '#w-title'), '词库列表 (4)');
        assert.ok(fs.readFileSync(t.svc.wordsPath, 'utf8').includes('大雷,小雷'), 'word file not written');
      },
    },
    {
      name: 'editing and saving with the same word sends one PUT to the percent-encoded word',
      async run(t) {
        const { page, rec } = await openWords(t);
        await clickRow(page, '刷单', '改');
        assert.deepEqual(await form(page), ['✏️ 编辑词条: 刷单', '更新', '刷单', 'Medium', '营销']);
        await page.fill('#f-levels', 'Low, 引流');
        await page.click('#f-save');
        await expectToast(page, '已更新');
        expectRequests(await rec.take(), [
          { method: 'PUT', path: '/words/%E5%88%B7%E5%8D%95', json: true, body: { word: '刷单', levels: ['Low', '引流'], remarks: ['营销'] } },
          ...RELOAD,
        ], t.base);
        assert.deepEqual(await form(page), ['➕ 新增词条', '保存', '', '', '']);
        const entry = (await t.svc.get('/words')).data.words.find((e) => e.word === '刷单');
        assert.deepEqual(entry.levels, ['Low', '引流']);
      },
    },
    {
      name: 'renaming posts the new entry, then deletes the old one',
      async run(t) {
        const { page, rec } = await openWords(t);
        await clickRow(page, 'highland', '改');
        await page.fill('#f-word', 'highlands');
        await page.click('#f-save');
        await expectToast(page, '已更新 (敏感词已变更)');
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/words', json: true, body: { word: 'highlands', levels: ['tavorine'], remarks: [] } },
          { method: 'DELETE', path: '/words/highland' },
          ...RELOAD,
        ], t.base);
        const listed = (await t.svc.get('/words')).data.words.map((e) => e.word);
        assert.ok(listed.includes('highlands') && !listed.includes('highland'), listed.join(' '));
        assert.deepEqual(await form(page), ['➕ 新增词条', '保存', '', '', '']);
      },
    },
    {
      name: '"清空" leaves edit mode without sending anything',
      async run(t) {
        const { page, rec } = await openWords(t);
        await clickRow(page, '高速', '改');
        await page.click('#f-clear');
        assert.deepEqual(await form(page), ['➕ 新增词条', '保存', '', '', '']);
        expectRequests(await rec.take(), [], t.base);
      },
    },
    {
      name: 'deleting asks first and sends the DELETE only when confirmed',
      async run(t) {
        const s = await openWords(t);
        const { page, rec } = s;
        s.acceptDialogs = false;
        await clickRow(page, '高速', '删');
        await sleep(100);
        expectRequests(await rec.take(), [], t.base);
        assert.ok((await wordColumn(page)).includes('高速'));
        s.acceptDialogs = true;
        await clickRow(page, '高速', '删');
        await expectToast(page, '已删除');
        assert.deepEqual(s.dialogs, ['确定删除 "高速" ?', '确定删除 "高速" ?']);
        expectRequests(await rec.take(), [{ method: 'DELETE', path: '/words/%E9%AB%98%E9%80%9F' }, ...RELOAD], t.base);
        assert.ok(!(await wordColumn(page)).includes('高速'));
      },
    },
    {
      name: 'a word holding markup is shown as text everywhere and never runs',
      async run(t) {
        const s = await openWords(t);
        const { page, rec } = s;
        await fillForm(page, XSS, '<b>lvl</b>', '<script>window.__xss=2</script>');
        await page.click('#f-save');
        await expectToast(page, '已新增');
        await rec.take();
        await clickRow(page, XSS, '改');
        assert.equal(await text(page, '#f-title'), '✏️ 编辑词条: ' + XSS);
        assert.equal(await page.inputValue('#f-word'), XSS);
        const row = (await rows(page, '#w-body')).find((r) => r[0] === XSS);
        assert.deepEqual(row, [XSS, '<b>lvl</b>', '<script>window.__xss=2</script>', '改删']);
        assert.equal(await page.$$eval('#w-body img, #w-body script, #w-body td b b', (l) => l.length), 0);

        await page.click('.tab[data-tab="check"]');
        await page.fill('#c-text', `a${XSS}b`);
        await page.click('#c-go');
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        assert.equal(await page.$$eval('#c-result img, #c-result script', (l) => l.length), 0);
        assert.equal((await texts(page, '#c-result mark')).join(''), XSS);

        // The delete goes to the percent-encoded word and succeeds.
        await page.click('.tab[data-tab="words"]');
        await waitFor(page, () => document.querySelectorAll('#w-body tr').length === 4);
        await rec.take();
        await clickRow(page, XSS, '删');
        await expectToast(page, '已删除');
        assert.equal(s.dialogs.at(-1), `确定删除 "${XSS}" ?`);
        const reqs = await rec.take();
        assert.equal(reqs[0].path, '/words/' + encodeURIComponent(XSS));
        await sleep(200);
        assert.equal(await page.evaluate(() => window.__xss), undefined, 'markup from the service ran');
        assert.ok(!reqs.some((r) => r.path === '/x'), 'the injected image was requested');
      },
    },
    {
      name: '"↻ 从文件重载" posts /reload, reports the count and reloads the list',
      async run(t) {
        const { page, rec } = await openWords(t);
        fs.writeFileSync(t.svc.wordsPath, JSON.stringify({
          words: [{ word: '甲', levels: ['Low'] }, { word: '乙,丙', levels: ['High'] }],
        }));
        await page.click('#f-reload');
        await expectToast(page, '已从文件重载 2 词');
        expectRequests(await rec.take(), [{ method: 'POST', path: '/reload' }, ...RELOAD], t.base);
        assert.deepEqual((await wordColumn(page)).sort(), ['乙,丙', '甲']);
        assert.equal(await text(page, '#w-title'), '词库列表 (2)');
      },
    },
  ],
}];
