// The Antidetect export panel in the demonstration (the built page served without an application): a
// detection of its own, push left to the desktop app, and Copy built in the page from the demo results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, normalize } from 'node:path';
import { launchBrowser, openPage, shotDir, waitText } from './page_support.mjs';

let browser, server, w, page;
const card = (tool) => `#panel-antidetect .ad-card[data-tool="${tool}"]`;
const copyButton = (tool) => `${card(tool)} button[data-action="copy"]`;
const lit = (tool) => page.locator(card(tool)).evaluate((n) => n.classList.contains('alive'));

before(async () => {
  const folder = process.env.QRL_PAGE_DIR;
  assert.ok(folder, 'QRL_PAGE_DIR names the built page');
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '') || 'index.html';
    try {
      const body = readFileSync(join(folder, path));
      const type = path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : 'text/html';
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    } catch (e) {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  w = await openPage(context, `${origin}/`);
  page = w.page;
  await waitText(page, '#source-line', /^demo \(browser sim\)/);
  await page.click('.nav-item[data-view="settings"]');
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

test('detection and push in the demonstration', async () => {
  await page.click('#btn-antidetect-detect');
  await waitText(page, '#antidetect-tag', /^demo$/);
  assert.equal(await page.textContent('#antidetect-note'), 'Demo: detection + push run in the desktop app.');
  assert.deepEqual([await lit('adspower'), await lit('dolphin'), await lit('gologin')], [true, false, false]);
  const push = `${card('adspower')} button[data-action="push"]`;
  await page.click(push);
  await waitText(page, push, /^Desktop only$/);
  assert.equal(await page.textContent('#toast'), 'Antidetect push runs in the desktop app.');
});

test('Copy builds each product’s list in the page from the working demo results', async () => {
  await page.click(copyButton('dolphin'));
  await waitText(page, copyButton('dolphin'), /^Nothing yet$/);
  assert.equal(await page.textContent('#toast'), 'no working proxies to copy — run a scan first');

  await page.fill('#set-limit', '60');
  await page.click('#view-title');
  await page.keyboard.press('1');
  await page.keyboard.press('s');
  await waitText(page, '#btn-start', /^Re-scan$/, 30000);
  const alive = Number((await page.textContent('#results-tag')).match(/^(\d+) alive/)[1]);
  assert.ok(alive > 0);
  await page.keyboard.press('5');
  const cases = [
    ['dolphin', 'Dolphin Anty', /^(http|https|socks5):\/\/(\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):\d+$/],
    ['gologin', 'GoLogin', /^(\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):\d+:(http|https|socks5)$/],
    ['adspower', 'AdsPower', /^(\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):\d+:(http|https|socks5)$/],
  ];
  for (const [tool, name, form] of cases) {
    await page.click(copyButton(tool));
    await waitText(page, copyButton(tool), new RegExp(`^Copied ${alive}$`));
    assert.equal(await page.textContent('#toast'), `copied ${alive} working proxies in ${name} import format`);
    const text = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(text.endsWith('\n'), tool);
    const lines = text.split('\n').slice(0, -1);
    assert.equal(lines.length, alive, tool);
    for (const line of lines) assert.match(line, form, tool);
  }
  await page.locator('#panel-antidetect').screenshot({ path: join(shotDir, 'antidetect-demo.png') });
  assert.deepEqual(w.problems, []);
});
