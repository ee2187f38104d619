// What the console tests stand on: the real valdorn binary on a free
// 127.0.0.1 port with its own temporary word file, headless Debian Chromium
// through playwright-core, a recorder of every request the page sends, and
// small waiting and assertion helpers.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '..', '..');
export const OUTPUT = path.join(HERE, 'output');
const BIN = process.env.VALDORN_BIN || path.join(REPO, 'build', 'valdorn');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
// Generous: the machines that run this are often busy with builds.
export const WAIT_MS = 10000;

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Services still running, so that a run cut short can end them.
const RUNNING = new Set();
export function killAllServices() {
  for (const { proc, dir } of RUNNING) {
    proc.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  RUNNING.clear();
}

// Starts one valdorn process serving `words` (an object written as the word
// file). The file watcher is off so that the tests decide when the file is read.
export async function startService({ words, token } = {}) {
  if (!fs.existsSync(BIN)) throw new Error(`valdorn binary not found at ${BIN} (set VALDORN_BIN)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'valdorn-console-'));
  const wordsPath = path.join(dir, 'words.json');
  fs.writeFileSync(wordsPath, JSON.stringify(words, null, 2));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const args = ['-words', wordsPath, '-addr', `127.0.0.1:${port}`, '-watch=false'];
  if (token) args.push('-token', token);
  const proc = spawn(BIN, args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (b) => { log += b.toString(); });
  const exited = new Promise((r) => proc.once('exit', r));
  const entry = { proc, dir };
  RUNNING.add(entry);

  const svc = {
    base, wordsPath, log: () => log,
    async get(p) { return (await fetch(base + p)).json(); },
    async post(p, body, headers = {}) {
      const init = { method: 'POST', headers };
      if (body !== undefined) init.body = JSON.stringify(body);
      return (await fetch(base + p, init)).json();
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
        if (!done) { proc.kill('SIGKILL'); await exited; }
      }
      RUNNING.delete(entry);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 10000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`valdorn exited with ${proc.exitCode}:\n${log}`);
    try {
      const r = await fetch(base + '/health');
      if (r.ok) return svc;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) { await svc.stop(); throw new Error(`valdorn did not start:\n${log}`); }
    await sleep(25);
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    // Without the background-networking flags Chromium keeps trying hosts
    // that this closed network refuses.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Headers a browser adds to a fetch on its own; anything else must come from
// the page, which may set only Content-Type and X-Auth-Token.
const BROWSER_HEADERS = new Set(['accept', 'accept-language', 'accept-encoding', 'user-agent', 'referer',
  'origin', 'connection', 'host', 'content-length', 'content-type', 'x-auth-token']);

// Records every request of the page but its own navigations, and knows when
// the network is quiet again.
export function recordRequests(page) {
  let list = [];
  let inflight = 0;
  let lastChange = Date.now();
  const done = () => { inflight--; lastChange = Date.now(); };
  page.on('request', (r) => {
    if (r.url().startsWith('data:')) return;
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) return;
    const u = new URL(r.url());
    const h = r.headers();
    list.push({ method: r.method(), url: r.url(), origin: u.origin, path: u.pathname + u.search,
      token: h['x-auth-token'], type: h['content-type'], body: r.postData(), headers: h });
    inflight++;
    lastChange = Date.now();
  });
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  return {
    // Waits until no request has been under way for 150 ms.
    async settle() {
      const deadline = Date.now() + WAIT_MS;
      while (inflight > 0 || Date.now() - lastChange < 150) {
        if (Date.now() > deadline) throw new Error(`requests still under way after ${WAIT_MS} ms`);
        await sleep(20);
      }
    },
    // Returns the requests since the last take, after the network went quiet.
    async take() {
      await this.settle();
      const out = list;
      list = [];
      return out;
    },
  };
}

// Compares recorded requests with the expected ones: method, path (with the
// query), the X-Auth-Token header (absent when `token` is not given), the JSON
// Content-Type exactly when `json` is set, and the body (none unless given).
export function expectRequests(actual, expected, base) {
  const show = (l) => l.map((r) => `${r.method} ${r.path}`).join(', ');
  assert.equal(actual.length, expected.length, `requests: got [${show(actual)}], want [${show(expected)}]`);
  expected.forEach((want, i) => {
    const got = actual[i];
    const at = `request ${i + 1} (${got.method} ${got.path})`;
    assert.equal(got.origin, base, `${at} left the page's origin`);
    assert.equal(got.method, want.method, `${at}: method`);
    assert.equal(got.path, want.path, `${at}: path`);
    assert.equal(got.token, want.token, `${at}: X-Auth-Token`);
    assert.equal(got.type, want.json ? 'application/json' : undefined, `${at}: Content-Type`);
    if (want.body === undefined) {
      assert.ok(got.body == null || got.body === '', `${at}: unexpected body ${got.body}`);
    } else {
      assert.deepEqual(JSON.parse(got.body), want.body, `${at}: body`);
    }
    for (const name of Object.keys(got.headers)) {
      assert.ok(BROWSER_HEADERS.has(name) || name.startsWith('sec-'), `${at}: the page set header ${name}`);
    }
  });
}

export function waitFor(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT_MS, polling: 20 });
}

export const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
export const texts = (page, sel) => page.$$eval(sel, (l) => l.map((e) => e.textContent));
export const visible = (page, sel) => page.isVisible(sel);

// Rows of a table body as arrays of cell texts.
export function rows(page, tbodySel) {
  return page.$$eval(`${tbodySel} tr`, (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
}

// Waits for a toast with exactly this text; checks its kind (error or not).
export async function expectToast(page, msg, { error = false, timeout = WAIT_MS } = {}) {
  try {
    await page.waitForFunction((m) => {
      const t = document.getElementById('toast');
      return t.classList.contains('show') && t.textContent === m;
    }, msg, { timeout, polling: 20 });
  } catch {
    const now = await page.$eval('#toast', (t) => `"${t.textContent}" (${t.className})`);
    throw new Error(`toast "${msg}" did not appear; toast is ${now}`);
  }
  const isError = await page.$eval('#toast', (t) => t.classList.contains('error'));
  assert.equal(isError, error, `toast "${msg}": error style`);
}

export async function expectNoToast(page) {
  const shown = await page.$eval('#toast', (t) => t.classList.contains('show') ? t.textContent : null);
  assert.equal(shown, null, `no toast expected, saw "${shown}"`);
}

// Puts `piece` repeated `times` times and then `tail` into the check field,
// made in the page rather than sent over. The field and the shown text are
// taken out of the layout first: laying out megabytes of text takes the
// browser many seconds, and that is not what these tests are about.
export async function setHugeText(page, piece, times, tail = '') {
  await page.addStyleTag({ content: '#c-text, #c-result .text { display: none !important; }' });
  return page.$eval('#c-text', (e, [p, n, t]) => { e.value = p.repeat(n) + t; return e.value.length; }, [piece, times, tail]);
}

// For steps on texts of several MiB, which take seconds on a busy machine.
export const SLOW = { timeout: 80000 };

export { assert, sleep };
