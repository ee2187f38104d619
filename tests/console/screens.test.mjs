// Screenshots of every tab at 1280 and at 375 pixels wide, over the sample
// word list, into tests/console/output/ for a person to look at; the layout
// checks here catch what a glance would: sideways scrolling, the main area
// wider than 1100 px, the colour scheme lost.
import fs from 'node:fs';
import path from 'node:path';
import { OUTPUT, REPO, assert, expectToast, waitFor } from './harness.mjs';

const TOKEN = 'demo';
const SAMPLE = JSON.parse(fs.readFileSync(path.join(REPO, 'examples', 'words.json'), 'utf8'));
const TEXT = '限时免费领取😀！点击 click here 进入大雷官网，代开发票、刷单都行，还有 online casino。';

async function layout(page, width) {
  const m = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    main: document.querySelector('main').getBoundingClientRect().width,
    bg: getComputedStyle(document.body).backgroundColor,
  }));
  assert.ok(m.scroll <= width, `page scrolls sideways at ${width} px (${m.scroll} px wide)`);
  assert.ok(m.main <= 1100, `main area ${m.main} px wide`);
  assert.equal(m.bg, 'rgb(11, 17, 32)');
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(OUTPUT, name), fullPage: true });
}

function screens(width, height) {
  return {
    name: `every tab at ${width} px`,
    async run(t) {
      const { page } = await t.open({ width, height, token: TOKEN });
      await waitFor(page, () => document.getElementById('info').textContent !== '加载中…');
      await page.fill('#c-text', TEXT);
      await page.click('#c-go');
      await waitFor(page, () => document.querySelectorAll('#c-result tbody tr').length > 0);
      await layout(page, width);
      assert.deepEqual(await page.$eval('#c-result mark', (e) => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor]),
        ['rgb(253, 186, 116)', 'rgb(124, 45, 18)']);
      assert.equal(await page.$eval('.tab.active', (e) => getComputedStyle(e).backgroundColor), 'rgb(56, 189, 248)');
      await shoot(page, `check-${width}.png`);
      if (width === 1280 && process.env.VALDORN_UPDATE_DOCS === '1') {
        fs.copyFileSync(path.join(OUTPUT, 'check-1280.png'), path.join(REPO, 'docs', 'console-check.png'));
      }

      await page.click('.tab[data-tab="words"]');
      await waitFor(page, () => document.getElementById('tok-state').textContent === '(已保存)');
      await page.click('#w-body tr:nth-child(2) button:text-is("改")');
      await layout(page, width);
      await shoot(page, `words-${width}.png`);

      await page.click('.tab[data-tab="stats"]');
      await waitFor(page, () => document.querySelectorAll('#s-body tr').length > 0);
      await page.click('#s-refresh');
      await layout(page, width);
      await shoot(page, `stats-${width}.png`);

      // A toast over the page, as an operator sees a refused write.
      await page.click('.tab[data-tab="words"]');
      await page.fill('#f-word', '');
      await page.click('#f-save');
      await expectToast(page, '请填写敏感词', { error: true });
      await page.waitForTimeout(300); // let the fade-in finish for the picture
      await page.screenshot({ path: path.join(OUTPUT, `toast-${width}.png`) });
    },
  };
}

export default [{
  name: 'screenshots',
  service: { words: SAMPLE, token: TOKEN },
  tests: [screens(1280, 800), screens(375, 812)],
}];
