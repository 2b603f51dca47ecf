// The Proxies view with a large row source: a test build of `quorrel-headless --web` started on a
// configuration whose known pool holds `pool` saved proxies, `count` scan results pushed through the real
// bridge (DebugEmit), then, in the Proxies view with "Known pool" ticked, the time from a keystroke in the
// search box and from a header click to the next painted frame, measured in the page.
//
//   node --experimental-websocket bench/proxies_view.mjs <test-build quorrel-headless> [count] [pool]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [headless, countArg = '50000', poolArg = '20000'] = process.argv.slice(2);
const COUNT = Number(countArg);
const POOL = Number(poolArg);
if (!headless) {
  console.error('usage: node --experimental-websocket bench/proxies_view.mjs <quorrel-headless> [count] [pool]');
  process.exit(2);
}

const COUNTRIES = ['US', 'DE', 'RU', 'FR', 'GB', 'NL', 'IN', 'BR', 'SG', 'JP', 'AR', 'ZZ'];
const ANON = ['elite', 'anonymous', 'transparent', 'unknown'];
const hostOf = (net, i) => `${net}.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
function result(i) {
  const alive = i % 3 !== 0;
  const r = { proxy: { host: hostOf(10, i), port: 1000 + (i % 60000), protocol: 'http' }, alive, confidence: alive ? 40 + (i % 60) : 0 };
  if (alive) {
    Object.assign(r, { protocol: ['http', 'https', 'socks5'][i % 3], latency_ms: 100 + (i % 3000), anonymity: ANON[i % 4], country: COUNTRIES[i % COUNTRIES.length], speed_kbps: i % 2000 });
  }
  return r;
}

const home = mkdtempSync(join(tmpdir(), 'qrl-proxies-'));
const configDir = join(home, 'config', 'Quorrel');
mkdirSync(configDir, { recursive: true });
const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
const pool = {};
for (let i = 0; i < POOL; i++) {
  const host = hostOf(172, i);
  pool[`${host}:3128|http`] = { host, port: 3128, protocol: 'http', alive: i % 2 === 0, latencyMs: 200 + (i % 900), country: COUNTRIES[i % 12], firstSeen: now, lastSeen: now, updated: now };
}
writeFileSync(join(configDir, 'proxies.json'), JSON.stringify(pool));

const shell = spawn(headless, ['--web', '--port', '0', '--save-dir', home], {
  env: { ...process.env, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data') },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((resolve) => createInterface({ input: shell.stdout }).once('line', (l) => resolve(l.trim())));
const token = new URL(url).searchParams.get('token');

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

async function pushResults(page) {
  const ws = new WebSocket(`ws://${new URL(url).host}/ws?token=${token}`, { headers: { Origin: new URL(url).origin } });
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  for (let i = 0; i < COUNT; i++) {
    ws.send(JSON.stringify({ id: i + 1, method: 'DebugEmit', args: ['scan:result', result(i)] }));
    // About 1,000 a second: faster, the shell drops events for a connection that lags behind.
    if (i % 100 === 99) await new Promise((r) => setTimeout(r, 100));
  }
  await page.waitForFunction(
    (n) => Number((/([\d,.\s]+) tested$/.exec(document.querySelector('#results-tag').textContent) || ['', '0'])[1].replace(/\D/g, '')) >= n,
    COUNT,
    { timeout: 900000, polling: 500 },
  );
  ws.close();
}

// Runs `action` in the page and resolves to the milliseconds until the frame after it has been painted.
const timed = (page, action, arg) =>
  page.evaluate(
    async ([source, a]) => {
      const act = new Function('a', source);
      const t0 = performance.now();
      act(a);
      const handled = performance.now() - t0;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return [performance.now() - t0, handled];
    },
    [action, arg],
  );

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const report = [];
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.setItem('qrl-onboarded', '1'));
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('#version-line').textContent !== 'Quorrel v0.1.0');
  await page.click('.nav-item[data-view="settings"]');
  const pushStart = Date.now();
  await pushResults(page);
  const pushSeconds = (Date.now() - pushStart) / 1000;
  await page.click('.nav-item[data-view="proxies"]');
  await page.check('#px-known');
  await page.waitForFunction((n) => /^[\d,.\s]+ shown/.test(document.querySelector('#px-summary').textContent) && Number(document.querySelector('#px-summary').textContent.split(' shown')[0].replace(/\D/g, '')) >= n, COUNT + POOL, { timeout: 120000 });
  const rows = await page.textContent('#px-summary');

  // The floor: an event that changes nothing, to the next painted frame (what the machine's load and the
  // browser's frame scheduling cost by themselves).
  const idle = [];
  for (let i = 0; i < 30; i++) idle.push(await timed(page, "document.getElementById('proxies-search').dispatchEvent(new Event('focus'));", null));
  const typing = [];
  const texts = ['1', '10', '10.', '10.0', '10.0.1', '10.0.1', '10.0.', '10.0', '10.', '10', '1', '', 'd', 'de', 'de ', 'de', 'd', '', 'socks', ''];
  for (let round = 0; round < 3; round++) {
    for (const text of texts) {
      typing.push(await timed(page, "const box = document.getElementById('proxies-search'); box.value = a; box.dispatchEvent(new Event('input'));", text));
    }
  }
  const clicks = [];
  const columns = ['status', 'trust', 'addr', 'type', 'geo', 'latency', 'speed', 'anon', 'uptime', 'host'];
  for (let round = 0; round < 2; round++) {
    for (const column of columns) {
      clicks.push(await timed(page, "document.querySelector(`#px-head th[data-sort=\"${a}\"]`).click();", column));
    }
  }
  // To the painted frame, and (handler) the page's own handling of the event before the frame.
  const row = (what, pairs) => {
    const values = pairs.map((p) => p[0]);
    const handler = pairs.map((p) => p[1]);
    return {
      what,
      samples: values.length,
      'p50 ms': percentile(values, 50).toFixed(0),
      'p95 ms': percentile(values, 95).toFixed(0),
      'max ms': Math.max(...values).toFixed(0),
      'handler p50 ms': percentile(handler, 50).toFixed(0),
      'handler p95 ms': percentile(handler, 95).toFixed(0),
    };
  };
  report.push(row('event that changes nothing', idle), row('keystroke in the search box', typing), row('header click to sorted paint', clicks));
  const drawn = await page.locator('#px-body tr').count();
  console.log(`rows in the source: ${rows}; ${drawn} rows in the document; ${COUNT} results pushed in ${pushSeconds.toFixed(0)} s`);
} finally {
  console.table(report);
  await browser.close();
  // The shell saves its stores while it shuts down: the folder goes once it has exited.
  const exited = new Promise((resolve) => shell.once('exit', resolve));
  shell.kill('SIGTERM');
  await exited;
  rmSync(home, { recursive: true, force: true });
}
