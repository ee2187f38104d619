// Browser tests of the valdorn console page. A small self-contained runner:
// every group starts its own valdorn (VALDORN_BIN) on a free 127.0.0.1 port
// with a temporary word file and its own browser context, every test opens
// the console afresh with empty local storage, and the exit status is 1 when
// anything failed.
//
//   VALDORN_BIN=build/valdorn node tests/console/run.mjs [name filter]
//
// Screenshots land in tests/console/output/. With VALDORN_UPDATE_DOCS=1 the
// check panel screenshot is also copied to docs/console-check.png.
import fs from 'node:fs';
import { OUTPUT, WAIT_MS, assert, killAllServices, launchBrowser, recordRequests, startService } from './harness.mjs';
import checkGroups from './check.test.mjs';
import wordGroups from './words.test.mjs';
import tokenGroups from './token.test.mjs';
import statsGroups from './stats.test.mjs';
import screenGroups from './screens.test.mjs';

const GROUPS = [...checkGroups, ...wordGroups, ...tokenGroups, ...statsGroups, ...screenGroups];
// Generous bounds: the limits catch a hang, not slowness on a loaded machine.
const TEST_TIMEOUT_MS = 90000;
const RUN_TIMEOUT_MS = 600000;
const filter = process.argv[2] || '';

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// One browser context and page per group; every test opens the console
// afresh in it with empty local storage (or the given stored token), no
// routes, and cleared records. `token` is written into local storage before
// the console's script runs.
async function newSession(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const s = { page, context, dialogs: [], acceptDialogs: true, errors: [] };
  page.on('pageerror', (e) => s.errors.push(e.message));
  page.on('dialog', (d) => {
    s.dialogs.push(d.message());
    return s.acceptDialogs ? d.accept() : d.dismiss();
  });
  s.rec = recordRequests(page);
  return s;
}

function opener(s, base) {
  return async ({ width = 1280, height = 800, token } = {}) => {
    await s.context.unrouteAll({ behavior: 'ignoreErrors' });
    await s.page.setViewportSize({ width, height });
    // Local storage belongs to the origin: reach it from the page of the
    // previous test, or from a blank (404) page of the service on the first.
    if (!s.page.url().startsWith(base + '/')) await s.page.goto(base + '/__blank__');
    await s.page.evaluate((t) => {
      localStorage.clear();
      if (t !== undefined) localStorage.setItem('vd_token', t);
    }, token);
    await s.rec.take();
    s.dialogs = [];
    s.errors = [];
    s.acceptDialogs = true;
    await s.page.goto(base + '/');
    return s;
  };
}

async function runTest(s, svc, test) {
  const t = { svc, base: svc.base, open: opener(s, svc.base) };
  await withTimeout(test.run(t), TEST_TIMEOUT_MS, 'test');
  assert.deepEqual(s.errors, [], 'script errors on the page');
  for (const r of await s.rec.take()) assert.equal(r.origin, svc.base, `request outside the page's origin: ${r.url}`);
}

let passed = 0;
const failed = [];

async function main() {
  fs.mkdirSync(OUTPUT, { recursive: true });
  const started = Date.now();
  const browser = await launchBrowser();
  try {
    for (const group of GROUPS) {
      const tests = group.tests.filter((t) => `${group.name} › ${t.name}`.includes(filter));
      if (tests.length === 0) continue;
      const svc = await startService(group.service);
      const session = await newSession(browser);
      try {
        for (const test of tests) {
          const name = `${group.name} › ${test.name}`;
          const t0 = Date.now();
          try {
            await runTest(session, svc, test);
            passed++;
            console.log(`ok    ${name} (${Date.now() - t0} ms)`);
          } catch (e) {
            failed.push(name);
            console.log(`FAIL  ${name}\n      ${String(e && e.stack || e).split('\n').join('\n      ')}`);
          }
        }
      } finally {
        await session.context.close().catch(() => {});
        await svc.stop();
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`\n${passed} passed, ${failed.length} failed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  for (const f of failed) console.log(`  failed: ${f}`);
  return failed.length === 0 && passed > 0;
}

const watchdog = setTimeout(() => {
  console.error(`\nconsole tests exceeded ${RUN_TIMEOUT_MS / 1000} s; ${passed} passed, ${failed.length} failed before that`);
  for (const f of failed) console.error(`  failed: ${f}`);
  killAllServices();
  process.exit(1);
}, RUN_TIMEOUT_MS);
main().then((ok) => {
  clearTimeout(watchdog);
  process.exitCode = ok ? 0 : 1;
}, (e) => {
  clearTimeout(watchdog);
  console.error(e);
  process.exitCode = 1;
});
