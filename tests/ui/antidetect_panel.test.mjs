// Run by tests/lab/test_antidetect.py inside the lab's app namespace, where stand-ins of the three
// antidetect browsers listen on their fixed ports: the Antidetect export panel detects them, pushes to
// AdsPower, falls back to copying, and copies per product. QRL_PAGE_URL is the running web shell,
// QRL_STANDIN_DIR the stand-ins' control folder, QRL_TEST_LIST the proxies that make the working pool.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callsFromPage, launchBrowser, openPage, shotDir, waitText } from './page_support.mjs';

const url = process.env.QRL_PAGE_URL;
const standins = process.env.QRL_STANDIN_DIR;
const list = process.env.QRL_TEST_LIST;
let browser, w, page;

const card = (tool) => `#panel-antidetect .ad-card[data-tool="${tool}"]`;
const copyButton = (tool) => `${card(tool)} button[data-action="copy"]`;
const pushButton = `${card('adspower')} button[data-action="push"]`;
const control = (name, value) => writeFileSync(join(standins, name), JSON.stringify(value));
const clipboardText = () => page.evaluate(() => navigator.clipboard.readText());
const toastText = () => page.textContent('#toast');
const lit = (tool) => page.locator(card(tool)).evaluate((n) => n.classList.contains('alive'));

before(async () => {
  assert.ok(url && standins && list, 'QRL_PAGE_URL, QRL_STANDIN_DIR and QRL_TEST_LIST are set by the lab scenario');
  control('down.json', {});
  control('adspower.json', {});
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  w = await openPage(context, url);
  page = w.page;
  await page.click('.nav-item[data-view="settings"]');
});

after(async () => {
  if (browser) await browser.close();
});

test('before anything: idle, the cards ask for a detection, empty pool answers', async () => {
  assert.equal(await page.textContent('#antidetect-tag'), 'idle');
  assert.equal(await page.textContent(`${card('dolphin')} .ad-detail`), 'Detect to check if Dolphin Anty is running.');
  assert.equal(await page.textContent(pushButton), 'Push to AdsPower');
  await page.click(copyButton('gologin'));
  await waitText(page, copyButton('gologin'), /^Nothing yet$/);
  assert.equal(await toastText(), 'no working proxies to copy — run a scan first');
  await page.click(pushButton);
  await waitText(page, pushButton, /^No proxies$/);
  assert.equal(await toastText(), 'no working proxies to push — run a scan first');
  assert.ok(await page.locator('#toast').evaluate((n) => n.classList.contains('error')));
});

test('detection with nothing running, then with all three', async () => {
  control('down.json', { adspower: true, dolphin: true, gologin: true });
  await page.click('#btn-antidetect-detect');
  await waitText(page, '#antidetect-tag', /^none running$/);
  assert.equal(await page.textContent('#antidetect-note'), 'No antidetect browser detected — Copy import list still works.');
  assert.equal(await page.textContent(`${card('adspower')} .ad-detail`), 'not running on :50325');
  for (const tool of ['adspower', 'dolphin', 'gologin']) assert.equal(await lit(tool), false, tool);

  control('down.json', {});
  await page.click('#btn-antidetect-detect');
  await waitText(page, '#antidetect-tag', /^tools found$/);
  assert.equal(await page.textContent('#antidetect-note'), '');
  assert.equal(await page.textContent(`${card('adspower')} .ad-detail`), 'ready · local API on local.adspower.net:50325');
  assert.equal(await page.textContent(`${card('dolphin')} .ad-detail`), "running · paste proxies into Dolphin's bulk import");
  assert.equal(await page.textContent(`${card('gologin')} .ad-detail`), 'running · paste proxies into a GoLogin profile');
  for (const tool of ['adspower', 'dolphin', 'gologin']) assert.equal(await lit(tool), true, tool);
  await page.locator('#panel-antidetect').screenshot({ path: join(shotDir, 'antidetect-detected.png') });
});

test('push to AdsPower: Pushing… while it runs, then Pushed N, its toast and the tag', async () => {
  const [reply] = await callsFromPage(page, [['TestList', list, { concurrency: 16, timeoutSec: 5 }]]);
  assert.ok(!('error' in reply), JSON.stringify(reply));
  await waitText(page, '#results-tag', /^3 alive \/ 3 tested$/, 60000);
  control('adspower.json', { create: 'delay' });
  await page.click(pushButton);
  await waitText(page, pushButton, /^Pushing…$/);
  assert.equal(await page.locator(pushButton).isDisabled(), true);
  await waitText(page, pushButton, /^Pushed 3$/, 20000);
  assert.equal(await page.locator(pushButton).isDisabled(), false);
  assert.equal(await toastText(), 'created 3 AdsPower profile(s) of 3 working');
  assert.equal(await page.textContent('#antidetect-tag'), 'pushed 3');
  await page.locator('#panel-antidetect').screenshot({ path: join(shotDir, 'antidetect-pushed.png') });
  await waitText(page, pushButton, /^Push to AdsPower$/);
});

test('a failed creation shows AdsPower’s own text as text', async () => {
  control('adspower.json', { create: 'code_msg' });
  await page.click(pushButton);
  await waitText(page, pushButton, /^No proxies$/, 20000);
  assert.equal(await toastText(), 'AdsPower create failed: Proxy already in use <b>x</b>');
  assert.equal(await page.locator('#toast b').count(), 0);
});

test('AdsPower absent: push falls back to copying its import list', async () => {
  control('adspower.json', {});
  control('down.json', { adspower: true });
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click(pushButton);
  await waitText(page, copyButton('adspower'), /^Copied 3$/, 20000);
  assert.equal(await toastText(), 'copied 3 working proxies in AdsPower import format');
  await page.waitForFunction(async () => (await navigator.clipboard.readText()).length > 0);
  const lines = (await clipboardText()).split('\n');
  assert.equal(lines.length, 4);
  assert.equal(lines[3], '');
  for (const line of lines.slice(0, 3)) assert.match(line, /^(\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):\d+:(http|https|socks5)$/);
  control('down.json', {});
});

test('Copy per product puts that product’s lines on the clipboard', async () => {
  const cases = [
    ['dolphin', 'Dolphin Anty', /^(http|https|socks5):\/\/(\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):\d+$/],
    ['gologin', 'GoLogin', /^(\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):\d+:(http|https|socks5)$/],
  ];
  for (const [tool, name, form] of cases) {
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.click(copyButton(tool));
    await waitText(page, copyButton(tool), /^Copied 3$/);
    assert.equal(await toastText(), `copied 3 working proxies in ${name} import format`);
    await page.waitForFunction(async () => (await navigator.clipboard.readText()).length > 0);
    const lines = (await clipboardText()).split('\n').filter(Boolean);
    assert.equal(lines.length, 3, tool);
    for (const line of lines) assert.match(line, form, tool);
  }
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
});
