// Shared by the browser tests: the headless web shell, chromium, and a page wrapper that records
// page errors and content-security-policy violations.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const shotDir = process.env.QRL_ARTIFACT_DIR || tmpdir();

// quorrel-headless --web with a fresh configuration; resolves to { url, home, stop }. `configFiles` maps
// names to texts written into the configuration folder first (stores from an earlier session).
export async function startWebShell(extraArgs = [], configFiles = {}) {
  const headless = process.env.QRL_HEADLESS_BIN;
  assert.ok(headless, 'QRL_HEADLESS_BIN names the headless executable');
  const home = mkdtempSync(join(tmpdir(), 'qrl-ui-'));
  const configDir = join(home, 'config', 'Quorrel');
  mkdirSync(configDir, { recursive: true });
  for (const [name, text] of Object.entries(configFiles)) writeFileSync(join(configDir, name), text);
  const proc = spawn(headless, ['--web', '--port', '0', '--save-dir', home, ...extraArgs], {
    env: { ...process.env, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no URL printed')), 20000);
    createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    proc.once('exit', (code) => reject(new Error(`web shell ended with ${code}`)));
  });
  return {
    url,
    home,
    // The shell saves its stores while it shuts down, so the folder is removed only once it has exited
    // (or has been killed after ten seconds).
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
}

// A page that records what went wrong in it. `onboarded` skips the first-run overlay.
export async function openPage(context, url, { onboarded = true } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource|WebSocket/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript((skipIntro) => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    if (skipIntro && !sessionStorage.getItem('qrl-test-init')) {
      sessionStorage.setItem('qrl-test-init', '1');
      localStorage.setItem('qrl-onboarded', '1');
    }
  }, onboarded);
  await page.goto(url);
  return {
    page,
    problems,
    async cspViolations() {
      return page.evaluate(() => window.__csp);
    },
  };
}

// Sends bound calls over a second WebSocket of the page's own origin and token; events the application
// emits reach every connection, the page's included. Ordered calls wait for each reply before the next
// call goes out, so their events arrive in order; unordered ones all go out at once. Resolves to the
// replies.
export function callsFromPage(page, calls, { ordered = true } = {}) {
  return page.evaluate(
    ([list, inOrder]) =>
      new Promise((resolve, reject) => {
        const token = new URLSearchParams(location.search).get('token');
        const ws = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
        const replies = [];
        let sent = 0;
        const sendNext = () => {
          const [method, ...args] = list[sent];
          sent += 1;
          ws.send(JSON.stringify({ id: sent, method, args }));
        };
        ws.onerror = () => reject(new Error('websocket failed'));
        ws.onmessage = (e) => {
          const msg = JSON.parse(e.data);
          if (!('id' in msg)) return;
          replies.push(msg);
          if (replies.length === list.length) {
            ws.close();
            resolve(replies.sort((a, b) => a.id - b.id));
          } else if (inOrder) {
            sendNext();
          }
        };
        ws.onopen = () => {
          if (inOrder) sendNext();
          else while (sent < list.length) sendNext();
        };
      }),
    [calls, ordered],
  );
}

export const emitEvents = (page, events, options) =>
  callsFromPage(page, events.map(([name, payload]) => ['DebugEmit', name, payload]), options);

export function waitText(page, selector, pattern, timeout = 10000) {
  return page.waitForFunction(
    ([sel, source, flags]) => {
      const node = document.querySelector(sel);
      return node && new RegExp(source, flags).test(node.textContent);
    },
    [selector, pattern.source, pattern.flags],
    { timeout },
  );
}

// Serves a built page folder on loopback, as a browser without the application would open it (the
// demonstration); paths cannot climb out of the folder.
export function servePageFolder(folder) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    try {
      const body = readFileSync(join(folder, path === '/' ? 'index.html' : path));
      const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : 'text/html';
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Tests read the Live Scan list's order from the screen, as a person sees it, rather than from the
// document. placeRows() marks every row with its place, top first (`data-place`), and resolves to the
// number of rows; rowAt() names the row at a place once marked; shownTexts() reads the text of
// `selector` in every row, top to bottom.
export const placeRows = (page) =>
  page.evaluate(() => {
    const rows = [...document.querySelectorAll('#result-list .result')];
    const tops = new Map(rows.map((r) => [r, r.getBoundingClientRect().top]));
    rows.sort((a, b) => tops.get(a) - tops.get(b));
    rows.forEach((r, i) => r.setAttribute('data-place', String(i)));
    return rows.length;
  });

// Under a burst the unfiltered list fills over a few frames after the counters show the burst's count.
export const waitRows = (page, count) =>
  page.waitForFunction((n) => document.querySelectorAll('#result-list .result').length === n, count, { timeout: 10000 });

export const rowAt = (page, place) => page.locator(`#result-list .result[data-place="${place}"]`);

export const shownTexts = (page, selector) =>
  page.evaluate((sel) => {
    const rows = [...document.querySelectorAll('#result-list .result')];
    const tops = new Map(rows.map((r) => [r, r.getBoundingClientRect().top]));
    rows.sort((a, b) => tops.get(a) - tops.get(b));
    return rows.flatMap((r) => [...r.querySelectorAll(sel)].map((n) => n.textContent));
  }, selector);
