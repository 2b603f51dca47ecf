// The page under a flood of results through the real bridge: a test build of `quorrel-headless --web`
// (its DebugEmit turns each call into one "scan:result" event to every connection), the page in Debian's
// chromium, and this process sending calls over its own WebSocket at a fixed rate. Measures frame times,
// long tasks, rendered rows, event-to-screen lag and the page's heap after the run, first with the list
// unfiltered (rows streamed at the top) and then sorted by latency (rebuilt at most every 150 ms).
//
//   node --experimental-websocket bench/page_flood.mjs <test-build quorrel-headless> [count] [per second]
//
// With QRL_FLOOD_SHOT=<file.png> it saves a screenshot half way through the unfiltered phase.
// With QRL_FLOOD_TRACE=<prefix> each phase also records a chromium trace to <prefix>-<phase>.json and prints
// what the renderer's main thread spent its time on (bench/page_trace.mjs); keep the count small then.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { summariseTrace } from './page_trace.mjs';

const [headless, countArg = '50000', rateArg = '1000'] = process.argv.slice(2);
const COUNT = Number(countArg);
const RATE = Number(rateArg);
if (!headless) {
  console.error('usage: node --experimental-websocket bench/page_flood.mjs <quorrel-headless> [count] [per second]');
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), 'qrl-flood-'));
const shell = spawn(headless, ['--web', '--port', '0', '--save-dir', home], {
  env: { ...process.env, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data') },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((resolve) => createInterface({ input: shell.stdout }).once('line', (l) => resolve(l.trim())));
const token = new URL(url).searchParams.get('token');
const origin = new URL(url).origin;

const COUNTRIES = ['US', 'DE', 'RU', 'FR', 'GB', 'NL', 'IN', 'BR', 'SG', 'JP', 'AR', 'ZZ'];
function result(i) {
  const alive = i % 3 !== 0;
  const host = `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
  const r = { proxy: { host, port: 1000 + (i % 60000), protocol: 'http' }, alive, confidence: alive ? 70 : 0, history: { checks: 1, passes: alive ? 1 : 0 } };
  if (alive) Object.assign(r, { protocol: 'http', latency_ms: 100 + (i % 3000), anonymity: 'elite', country: COUNTRIES[i % COUNTRIES.length], speed_kbps: i % 2000 });
  else r.err = 'dial: connection refused';
  return r;
}

const percentile = (values, p) => {
  if (!values.length) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

async function flood(page, first) {
  const ws = new WebSocket(`ws://${new URL(url).host}/ws?token=${token}`, { headers: { Origin: origin } });
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = reject;
  });
  let replies = 0;
  ws.onmessage = (e) => {
    if (typeof e.data === 'string' && e.data.startsWith('{"id"')) replies += 1;
  };
  // A scan announces how many proxies it will test: the page then also counts down "Remaining" and
  // moves the progress bar with every frame, over both phases.
  if (first === 0) {
    ws.send(JSON.stringify({ id: 0, method: 'DebugEmit', args: ['scan:found', 2 * COUNT] }));
    while (replies < 1) await new Promise((r) => setTimeout(r, 10));
    replies = 0;
  }
  const sentAt = new Map();
  await page.evaluate(() => window.__bench.start());
  const started = Date.now();
  let sent = 0;
  // QRL_FLOOD_SHOT=<file.png>: a screenshot of the page half way through the unfiltered phase.
  let shot = first === 0 && process.env.QRL_FLOOD_SHOT;
  while (sent < COUNT) {
    if (shot && sent >= COUNT / 2) {
      await page.screenshot({ path: shot });
      shot = '';
    }
    const due = Math.min(COUNT, Math.floor(((Date.now() - started) / 1000) * RATE));
    for (; sent < due; sent++) {
      const i = first + sent;
      sentAt.set(i, Date.now());
      ws.send(JSON.stringify({ id: sent + 1, method: 'DebugEmit', args: ['scan:result', result(i)] }));
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  const sendSeconds = (Date.now() - started) / 1000;
  const deadline = Date.now() + 120000;
  while (replies < COUNT && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  await page.waitForFunction((n) => window.__bench.seen >= n, COUNT, { timeout: 300000, polling: 200 });
  const wallSeconds = (Date.now() - started) / 1000;
  await page.waitForTimeout(500);
  const stats = await page.evaluate(() => window.__bench.stop());
  ws.close();
  const lags = stats.shown.map(([i, t]) => t - sentAt.get(i)).filter((x) => Number.isFinite(x));
  return { sendSeconds, wallSeconds, ...stats, lags };
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--enable-precise-memory-info'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
const page = await context.newPage();
await page.addInitScript(() => {
  localStorage.setItem('qrl-onboarded', '1');
  const b = {
    running: false,
    frames: [],
    longTasks: [],
    maxRows: 0,
    seen: 0,
    shown: [],
    last: 0,
    start() {
      Object.assign(b, { running: true, frames: [], longTasks: [], maxRows: 0, seen: 0, shown: [], stamped: new Set(), last: performance.now() });
      // The list is read only after it changed, so that measuring adds little to a frame.
      let changed = true;
      const watch = new MutationObserver(() => {
        changed = true;
      });
      watch.observe(document.querySelector('#result-list'), { childList: true, characterData: true, subtree: true });
      const tick = (now) => {
        if (!b.running) {
          watch.disconnect();
          return;
        }
        b.frames.push(now - b.last);
        b.last = now;
        if (!changed) {
          performance.mark('rows 0');
          requestAnimationFrame(tick);
          return;
        }
        changed = false;
        const rows = document.querySelectorAll('#result-list .addr-text');
        b.maxRows = Math.max(b.maxRows, rows.length);
        // A result is stamped at the start of the frame after the one that first showed it in a row
        // (rows are reused: a row's address text changes when it takes another result).
        let fresh = 0;
        for (const text of rows) {
          const [x, y, z] = text.textContent.split(':')[0].split('.').slice(1).map(Number);
          const i = (x << 16) | (y << 8) | z;
          if (b.stamped.has(i)) continue;
          b.stamped.add(i);
          b.shown.push([i, Date.now()]);
          fresh += 1;
        }
        // For the trace: how many new rows the frame before this one drew (bench/page_trace.mjs).
        performance.mark(`rows ${fresh}`);
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    },
    stop() {
      b.running = false;
      return { frames: b.frames, longTasks: b.longTasks, maxRows: b.maxRows, rows: document.querySelectorAll('.result').length, shown: b.shown, seen: b.seen };
    },
  };
  window.__bench = b;
  new PerformanceObserver((list) => {
    if (b.running) for (const e of list.getEntries()) b.longTasks.push(e.duration);
  }).observe({ type: 'longtask' });
  addEventListener('DOMContentLoaded', () => {
    // Counts results by the tested total.
    const tag = document.querySelector('#results-tag');
    new MutationObserver(() => {
      const m = /([\d,.\s]+) tested$/.exec(tag.textContent);
      if (m) b.seen = Number(m[1].replace(/\D/g, '')) - b.base;
    }).observe(tag, { childList: true, characterData: true, subtree: true });
  });
});
await page.goto(url);
await page.waitForFunction(() => document.querySelector('#version-line').textContent !== 'Quorrel v0.1.0');
await page.evaluate(() => {
  window.__bench.base = 0;
});

const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable');
const report = [];
const traces = [];
// QRL_FLOOD_TRACE_EXTRA=invalidation records what invalidated style, layout and paint (which node, why,
// from which script), QRL_FLOOD_TRACE_EXTRA=profile the page's script as a sampled CPU profile (both:
// "invalidation,profile"). Either makes the frames dearer: their times are not comparable with a plain trace.
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'blink.user_timing'];
const TRACE_EXTRA = (process.env.QRL_FLOOD_TRACE_EXTRA || '').split(',');
if (TRACE_EXTRA.includes('invalidation')) {
  TRACE_CATEGORIES.push('disabled-by-default-devtools.timeline.invalidationTracking', 'disabled-by-default-blink.invalidation');
}
if (TRACE_EXTRA.includes('profile')) TRACE_CATEGORIES.push('disabled-by-default-v8.cpu_profiler');
try {
for (const [mode, first] of [['unfiltered', 0], ['sorted by latency', COUNT]]) {
  if (mode !== 'unfiltered') {
    await page.selectOption('#f-sort', 'latency');
    await page.evaluate((n) => {
      window.__bench.base = n;
    }, COUNT);
  }
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const tracePath = process.env.QRL_FLOOD_TRACE ? `${process.env.QRL_FLOOD_TRACE}-${mode.split(' ')[0]}.json` : '';
  if (tracePath) await browser.startTracing(page, { path: tracePath, categories: TRACE_CATEGORIES });
  const before = await metric();
  const r = await flood(page, first);
  const after = await metric();
  if (tracePath) {
    await browser.stopTracing();
    traces.push([mode, summariseTrace(tracePath)]);
  }
  const spent = (name) => (after[name] - before[name]).toFixed(1);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  const over50 = r.longTasks.filter((d) => d > 50);
  report.push({
    mode,
    results: COUNT,
    'send rate /s': Math.round(COUNT / r.sendSeconds),
    'frame p50 ms': percentile(r.frames, 50).toFixed(1),
    'frame p95 ms': percentile(r.frames, 95).toFixed(1),
    'frame max ms': Math.max(...r.frames).toFixed(1),
    'long tasks > 50 ms': over50.length,
    'longest task ms': r.longTasks.length ? Math.max(...r.longTasks).toFixed(0) : '0',
    'rows max': r.maxRows,
    'rows at end': r.rows,
    'lag p50 ms': percentile(r.lags, 50),
    'lag p95 ms': percentile(r.lags, 95),
    'lag samples': r.lags.length,
    'heap after GC MiB': (heap.usedSize / 1048576).toFixed(1),
    // Main-thread seconds the renderer spent on script, style and layout against the wall time of the
    // run: what the page itself costs, apart from waiting for a core.
    'script s': spent('ScriptDuration'),
    'style+layout s': (Number(spent('RecalcStyleDuration')) + Number(spent('LayoutDuration'))).toFixed(1),
    'all tasks s': spent('TaskDuration'),
    'wall s': r.wallSeconds.toFixed(1),
  });
}
} finally {
  console.table(report);
  for (const [mode, summary] of traces) {
    console.log(`\n${mode}: renderer main thread`);
    console.table(summary.frames);
    console.table(summary.byRows);
    console.table(summary.intervals);
    console.table(summary.top);
  }
  await browser.close();
  // The shell saves its stores while it shuts down: the folder goes once it has exited.
  const exited = new Promise((resolve) => shell.once('exit', resolve));
  shell.kill('SIGTERM');
  await exited;
  rmSync(home, { recursive: true, force: true });
}
