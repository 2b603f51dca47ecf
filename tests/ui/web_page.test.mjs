// The page in Debian's chromium against `quorrel-headless --web`: it loads only with the token, and its
// bound calls and events travel over the WebSocket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const headless = process.env.QRL_HEADLESS_BIN;
const shotDir = process.env.QRL_ARTIFACT_DIR || tmpdir();
let home, server, pageURL, browser;

before(async () => {
  assert.ok(headless, 'QRL_HEADLESS_BIN names the headless executable');
  home = mkdtempSync(join(tmpdir(), 'qrl-ui-'));
  server = spawn(headless, ['--web', '--port', '0'], {
    env: { ...process.env, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  pageURL = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no URL printed')), 20000);
    createInterface({ input: server.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
  if (home) rmSync(home, { recursive: true, force: true });
});

test('page loads with the token, calls the application and receives an event', async () => {
  const page = await browser.newPage();
  await page.goto(pageURL);
  await page.waitForSelector('#status.ok', { timeout: 20000 });
  assert.equal(await page.textContent('#version'), 'Quorrel v0.1.14');
  assert.equal(await page.textContent('#mode'), 'Bridge: web');
  assert.match(await page.textContent('#call-state'), /concurrency 200, limit 3000/);
  assert.match(await page.textContent('#events'), /page:probe/);

  // A failing call rejects with exactly the application's error text.
  const message = await page.evaluate(() =>
    window.qrl.call('SaveSettings', { artifactURL: 'http://127.0.0.1/c.json' }).then(() => 'resolved', (e) => e.message));
  assert.equal(message, 'refusing private/loopback host 127.0.0.1');
  await page.screenshot({ path: join(shotDir, 'web-page.png') });
  await page.close();
});

test('page without the token is refused', async () => {
  const page = await browser.newPage();
  const response = await page.goto(pageURL.replace(/\?token=.*/, ''));
  assert.equal(response.status(), 401);
  await page.close();
});
