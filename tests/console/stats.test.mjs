// The statistics panel: a fresh service ("top_words" null), the ranking after
// checks, and the reset behind its confirmation. In order, on one service.
import { assert, expectRequests, expectToast, rows, sleep, text, texts, waitFor } from './harness.mjs';

const WORDS = {
  words: [
    { word: '大雷', levels: ['High'], remarks: [] },
    { word: '雷霆', levels: ['Medium'], remarks: [] },
  ],
};
const STATS = { method: 'GET', path: '/stats?top=30' };
const numbers = (page) => texts(page, '.box .num');

async function openStats(t) {
  const s = await t.open();
  await s.page.click('.tab[data-tab="stats"]');
  await waitFor(s.page, () => document.getElementById('s-check').textContent !== '-');
  return s;
}

export default [{
  name: 'statistics',
  service: { words: WORDS },
  tests: [
    {
      name: '"top_words" null shows the four boxes and the muted line',
      async run(t) {
        assert.equal((await t.svc.get('/stats')).data.top_words, null, 'precondition: a fresh service answers null');
        const { page, rec } = await t.open();
        assert.equal(await page.isVisible('#s-empty'), false);
        await rec.take();
        await page.click('.tab[data-tab="stats"]');
        await waitFor(page, () => document.getElementById('s-check').textContent !== '-');
        expectRequests(await rec.take(), [STATS], t.base);
        assert.deepEqual(await texts(page, '.box .lbl'), ['检测请求数', '命中请求数', '累计命中词次', '不同命中词']);
        assert.deepEqual(await numbers(page), ['0', '0', '0', '0']);
        assert.equal(await page.isVisible('#s-empty'), true);
        assert.equal(await text(page, '#s-empty'), '暂无命中记录，去「检测」页试试。');
        assert.deepEqual(await rows(page, '#s-body'), []);
        assert.deepEqual(await texts(page, '#panel-stats thead th'), ['#', '敏感词', '命中次数']);
        assert.deepEqual(await texts(page, '#panel-stats h2'), ['运行统计', '🔥 触发最多的敏感词']);
      },
    },
    {
      name: 'after checks the boxes count and the table ranks the words; "↻ 刷新" and the tab reload',
      async run(t) {
        const { page, rec } = await openStats(t);
        await t.svc.post('/check', { text: '大雷大雷雷霆' });
        await t.svc.post('/check', { text: '平安' });
        await t.svc.post('/reload');
        await rec.take();
        await page.click('#s-refresh');
        await waitFor(page, () => document.querySelectorAll('#s-body tr').length === 2);
        expectRequests(await rec.take(), [STATS], t.base);
        // The reload count is not shown: four boxes only.
        assert.deepEqual(await numbers(page), ['2', '1', '3', '2']);
        assert.deepEqual(await rows(page, '#s-body'), [['1', '大雷', '2'], ['2', '雷霆', '1']]);
        assert.equal(await page.$eval('#s-body td b', (b) => b.textContent), '大雷');
        assert.equal(await page.isVisible('#s-empty'), false);
        await page.click('.tab[data-tab="stats"]');
        expectRequests(await rec.take(), [STATS], t.base);
      },
    },
    {
      name: '"清零" asks first, posts the reset only when confirmed, then loads again',
      async run(t) {
        const s = await openStats(t);
        const { page, rec } = s;
        assert.deepEqual(await numbers(page), ['2', '1', '3', '2']);
        await rec.take();
        s.acceptDialogs = false;
        await page.click('#s-reset');
        await sleep(100);
        expectRequests(await rec.take(), [], t.base);
        assert.equal((await t.svc.get('/stats')).data.check_requests, 2);
        s.acceptDialogs = true;
        await page.click('#s-reset');
        await expectToast(page, '已清零');
        await waitFor(page, () => document.getElementById('s-check').textContent === '0');
        expectRequests(await rec.take(), [{ method: 'POST', path: '/stats/reset' }, STATS], t.base);
        assert.deepEqual(s.dialogs, ['清零所有统计?', '清零所有统计?']);
        assert.deepEqual(await numbers(page), ['0', '0', '0', '0']);
        assert.equal(await page.isVisible('#s-empty'), true);
        assert.deepEqual(await rows(page, '#s-body'), []);
      },
    },
  ],
}];
