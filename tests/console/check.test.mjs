// The page as served, its first request, and the check panel: highlighting
// by code point, overlapping matches, a clean result after a hit, and the
// failure rules of the request function.
import { assert, expectRequests, expectToast, rows, setHugeText, SLOW, sleep, text, texts, waitFor } from './harness.mjs';

const WORDS = {
  words: [
    { word: '大雷', levels: ['High'], remarks: ['引流站点'] },
    { word: '雷霆', levels: ['medium'], remarks: [] },
  ],
};

async function check(page, value) {
  await page.fill('#c-text', value);
  await page.click('#c-go');
}

const marks = (page) => texts(page, '#c-result mark');

export default [{
  name: 'page and check',
  service: { words: WORDS },
  tests: [
    {
      name: 'the page is self-contained and opening it asks only for /health',
      async run(t) {
        const res = await fetch(t.base + '/');
        assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
        const html = await res.text();
        assert.doesNotMatch(html, /(?:src|href|action)\s*=\s*["']?(?:https?:)?\/\//i, 'outside resource in the page');
        assert.doesNotMatch(html, /@import|url\(|<script[^>]+src|<iframe|<object/i, 'outside resource in the page');

        const { page, rec } = await t.open();
        const health = (await t.svc.get('/health')).data;
        const want = `词条 ${health.word_count} · 等级 ${health.levels.length} 种`;
        await waitFor(page, (w) => document.getElementById('info').textContent === w, want);
        expectRequests(await rec.take(), [{ method: 'GET', path: '/health' }], t.base);

        assert.equal(await page.title(), 'valdorn · 敏感词检测控制台');
        assert.equal(await page.$eval('html', (h) => h.lang), 'zh-CN');
        assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
        assert.equal(await text(page, 'h1'), '🛡️ valdorn 控制台');
        assert.deepEqual(await texts(page, '.tab'), ['🔍 检测', '📚 词库管理', '📊 统计']);
        assert.deepEqual(await texts(page, '.tab.active'), ['🔍 检测']);
        const shown = await page.$$eval('.panel', (l) => l.filter((p) => p.offsetParent !== null).map((p) => p.id));
        assert.deepEqual(shown, ['panel-check']);
        assert.equal(await page.getAttribute('#c-text', 'placeholder'), '输入要检测的文本…');
        assert.equal(await text(page, '#c-go'), '检测');

        // The check tab loads nothing, also when chosen again.
        await page.click('.tab[data-tab="check"]');
        expectRequests(await rec.take(), [], t.base);
      },
    },
    {
      name: 'a failed health request keeps "加载中…" and shows no message',
      async run(t) {
        const { page, rec, context } = await t.open({ width: 1280 });
        await context.route('**/health', (r) => r.fulfill({ status: 500, body: 'down' }));
        await page.reload();
        await rec.take();
        assert.equal(await text(page, '#info'), '加载中…');
        assert.equal(await page.$eval('#toast', (e) => e.classList.contains('show')), false);
      },
    },
    {
      name: 'an emoji before 大雷 counts as one position: exactly the two Chinese characters are marked',
      async run(t) {
        const { page, rec } = await t.open();
        await rec.take();
        await check(page, '😀大雷');
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        expectRequests(await rec.take(), [
          { method: 'POST', path: '/check', json: true, body: { text: '😀大雷' } },
        ], t.base);
        assert.deepEqual(await marks(page), ['大', '雷']);
        assert.equal(await text(page, '#c-result .text'), '😀大雷');
        assert.deepEqual(await rows(page, '#c-result tbody'), [['大雷', 'High', '引流站点', '[1,3)']]);
        assert.deepEqual(await texts(page, '#c-result thead th'), ['命中词', '等级', '备注', '位置']);
        assert.equal(await page.$eval('#c-result tbody td b', (b) => b.textContent), '大雷');
        assert.equal(await page.$eval('#c-result tbody .tag', (e) => e.className), 'tag high');
        assert.equal(await page.$eval('#c-result tbody td:nth-child(3) .tag', (e) => e.className), 'tag rem');
      },
    },
    {
      name: 'overlapping matches mark their union, give two rows and "命中 2 处"; the text goes untrimmed',
      async run(t) {
        const { page, rec } = await t.open();
        await rec.take();
        const sent = '  大雷霆\n';
        await check(page, sent);
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 2 处');
        expectRequests(await rec.take(), [{ method: 'POST', path: '/check', json: true, body: { text: sent } }], t.base);
        // Each marked character is its own highlight, and only those three are marked.
        assert.deepEqual(await marks(page), ['大', '雷', '霆']);
        assert.equal(await text(page, '#c-result .text'), sent);
        const answer = (await t.svc.post('/check', { text: sent })).data.matches;
        const want = answer.map((m) => [m.word, m.levels.join(''), m.remarks.join('') || '—',
          `[${m.position.start},${m.position.end})`]);
        assert.deepEqual(await rows(page, '#c-result tbody'), want);
        assert.deepEqual(want.map((r) => r[3]), ['[2,4)', '[3,5)']);
        assert.equal(await page.$eval('#c-result tbody tr:nth-child(2) td:nth-child(3) span', (e) => e.className), 'muted');
      },
    },
    {
      name: 'a check without matches after one with matches clears the result and the hint',
      async run(t) {
        const { page, rec } = await t.open();
        await check(page, '大雷');
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        await check(page, '平安无事');
        await waitFor(page, () => document.getElementById('c-result').textContent === '✅ 未检测到敏感词。');
        assert.equal(await text(page, '#c-hint'), '');
        assert.deepEqual(await marks(page), []);
        assert.equal(await page.$$eval('#c-result table', (l) => l.length), 0);
        assert.equal(await page.$eval('#c-result p', (p) => p.className), 'muted');
        const sent = (await rec.take()).filter((r) => r.path === '/check').map((r) => JSON.parse(r.body).text);
        assert.deepEqual(sent, ['大雷', '平安无事']);
      },
    },
    {
      name: 'success is judged by "code" alone, and a failure keeps the previous result',
      async run(t) {
        const { page, context } = await t.open();
        await check(page, '大雷');
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        const cases = [
          // [HTTP status, content type, body, expected error toast]
          [502, 'text/plain', 'Bad Gateway', '非JSON响应'],
          [503, 'application/json', '{"code":503,"message":""}', 'HTTP 503'],
          [200, 'application/json', '{"code":400,"message":"坏请求 <b>x</b>"}', '坏请求 <b>x</b>'],
          [200, 'application/json', 'null', 'HTTP 200'],
        ];
        for (const [status, contentType, body, msg] of cases) {
          await context.route('**/check', (r) => r.fulfill({ status, contentType, body }));
          await check(page, '大雷');
          await expectToast(page, msg, { error: true });
          await context.unroute('**/check');
          assert.deepEqual(await marks(page), ['大', '雷'], `result after "${msg}"`);
          assert.equal(await text(page, '#c-hint'), '命中 1 处');
        }
        // "code" 200 under an HTTP error status is a success.
        await context.route('**/check', (r) => r.fulfill({ status: 500, contentType: 'application/json',
          body: '{"code":200,"message":"success","data":{"has_sensitive_word":false,"matches":[]}}' }));
        await check(page, '大雷');
        await waitFor(page, () => document.getElementById('c-result').textContent === '✅ 未检测到敏感词。');
        await context.unroute('**/check');

        // A real refusal of the service: a body over 3 MiB without a token.
        await check(page, '大雷');
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        await setHugeText(page, 'abc ', 786433);
        await page.click('#c-go', SLOW);
        await expectToast(page, '请求体超过 3 MiB，需要有效令牌', { error: true, ...SLOW });
        assert.deepEqual(await marks(page), ['大', '雷']);
      },
    },
    {
      name: 'markup in the checked text is shown as text and never runs',
      async run(t) {
        const { page, rec } = await t.open();
        await rec.take();
        const sent = '<img src=x onerror="window.__xss=1">大雷\'&"';
        await check(page, sent);
        await waitFor(page, () => document.getElementById('c-hint').textContent === '命中 1 处');
        await sleep(300);
        assert.equal(await text(page, '#c-result .text'), sent);
        assert.equal(await page.$$eval('#c-result img', (l) => l.length), 0);
        assert.equal(await page.evaluate(() => window.__xss), undefined);
        expectRequests(await rec.take(), [{ method: 'POST', path: '/check', json: true, body: { text: sent } }], t.base);
      },
    },
  ],
}];
