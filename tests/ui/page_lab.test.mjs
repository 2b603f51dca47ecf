// Run by tests/lab/test_page.py inside the lab's app namespace: the page drives real scans through the
// lab's proxies. QRL_PAGE_URL is the running web shell's address, QRL_SAVE_DIR where it saves exports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage, shotDir, waitText } from './page_support.mjs';

const url = process.env.QRL_PAGE_URL;
const saveDir = process.env.QRL_SAVE_DIR;
let browser, context, w, page;

before(async () => {
  assert.ok(url && saveDir, 'QRL_PAGE_URL and QRL_SAVE_DIR are set by the lab scenario');
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  w = await openPage(context, url);
  page = w.page;
  await waitText(page, '#source-line', /^\d+ sources · /, 30000);
});

after(async () => {
  if (browser) await browser.close();
});

// A shortcut key, pressed with the focus outside any field.
async function shortcut(key) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(key);
}

const scanEnded = () => waitText(page, '#btn-start', /^Re-scan$/, 90000).then(() => page.waitForFunction(() => !document.querySelector('#btn-start').disabled));

test('Seed fills the source line, the sample pings and the source table', async () => {
  assert.match(await page.textContent('#source-line'), /^5 sources · 7 live · (\d+% avg uptime · )?refreshed \d\d:\d\d UTC$/);
  assert.ok((await page.locator('#sources-body tr').count()) >= 4);
  assert.match(await page.textContent('#sources-tag'), /^\d+ on \/ \d+$/);
});

test('a full scan from the lab catalogue streams into the page, with two targets', async () => {
  await shortcut('5');
  await page.fill('#set-concurrency', '16');
  await page.fill('#set-timeout', '3');
  await shortcut('1');
  await page.click('.preset[data-preset="1"]');
  assert.equal(await page.inputValue('#target-url'), 'https://www.cloudflare.com/cdn-cgi/trace');
  await page.click('#btn-add-target');
  await page.click('.preset[data-preset="0"]');
  await page.click('#btn-start');
  await waitText(page, '#scan-pill', /SCANNING/);
  assert.equal(await page.textContent('#threads'), '16');
  assert.equal(await page.textContent('#engine-state'), '● scanning');
  await waitText(page, '#total-line', /^9 found/, 30000);
  await page.screenshot({ path: join(shotDir, 'lab-scanning.png') });
  await scanEnded();
  assert.equal(await page.textContent('#results-tag'), '6 alive / 9 tested');
  await waitText(page, '#tile-alive', /^6$/);
  await waitText(page, '#tile-dead', /^3$/);
  assert.equal(await page.textContent('#tile-remaining'), '0');
  assert.equal(await page.$eval('#progress-bar', (n) => n.style.width), '100%');
  assert.equal(await page.textContent('#engine-state'), '● done');
  assert.equal(await page.textContent('#scan-pill'), 'IDLE');
  assert.equal(await page.locator('.result').count(), 9);
  const heads = await page.locator('#col-targets .verdict-head').allTextContents();
  assert.deepEqual(heads, ['google.com', 'cloudflare.com']);
  // The trace page holds "ip=", the lab's answer at "/" does not hold "Google".
  const verdicts = await page.locator('.result.alive .c-targets').evaluateAll((cells) => cells.map((c) => [...c.children].map((x) => x.textContent).join(' ')));
  assert.equal(verdicts.length, 6);
  assert.ok(verdicts.includes('FAIL PASS'), verdicts.join('; '));
  const summary = await page.locator('.target-tally').allTextContents();
  assert.equal(summary.length, 2);
  assert.match(summary[0], /^google\.com 0\/\d$/);
  assert.match(summary[1], /^cloudflare\.com \d\/\d$/);
  const squid = page.locator('.result', { hasText: '203.0.113.12:3128' });
  assert.equal(await squid.locator('.badge').first().textContent(), 'transparent');
  const socks4 = page.locator('.result', { hasText: '203.0.113.15:1080' });
  assert.equal(await socks4.locator('.type-chip').textContent(), 'socks4');
  await page.screenshot({ path: join(shotDir, 'lab-done.png') });
});

test('Export saves to the save folder and Copy reaches the clipboard', async () => {
  await page.selectOption('#scan-format', 'ip_port');
  await page.click('#btn-export');
  await waitText(page, '#btn-export', /^Saved ✓$/);
  const files = readdirSync(saveDir).filter((f) => f.startsWith('proxies'));
  assert.equal(files.length, 1, files.join());
  const saved = readFileSync(join(saveDir, files[0]), 'utf8').split('\n').filter(Boolean).sort();
  assert.equal(saved.length, 6);
  assert.ok(saved.includes('203.0.113.12:3128'));
  await page.selectOption('#scan-format', 'group_proto');
  await page.selectOption('#f-type', 'socks4');
  await page.click('#btn-copy');
  await waitText(page, '#btn-copy', /^1 copied$/);
  await page.waitForFunction(async () => (await navigator.clipboard.readText()).includes('203.0.113.15:1080'));
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^# socks4 \(1\)\n203\.0\.113\.15:1080/);
  await page.selectOption('#f-type', '');
});

const newSaved = async (before, button) => {
  await waitText(page, button, /^Saved ✓$/);
  const added = readdirSync(saveDir).filter((f) => !before.includes(f));
  assert.equal(added.length, 1, added.join());
  return readFileSync(join(saveDir, added[0]), 'utf8');
};
const clipboardLines = () => page.evaluate(async () => (await navigator.clipboard.readText()).split('\n').filter(Boolean));

test('the Proxies view after the lab scan: filters, sorting, the known pool, Export and Copy', async () => {
  await shortcut('3');
  await waitText(page, '#px-summary', /^9 shown · 0 selected$/);
  // This session's own results are the known pool too: each is shown once, without "prev".
  await page.check('#px-known');
  await page.waitForTimeout(500);
  assert.equal(await page.textContent('#px-summary'), '9 shown · 0 selected');
  assert.equal(await page.locator('#px-body .badge', { hasText: /^prev$/ }).count(), 0);
  await page.selectOption('#px-status', 'alive');
  assert.match(await page.textContent('#px-summary'), /^6 shown/);
  await page.click('#px-head th[data-sort="addr"]');
  const order = await page.$$eval('#px-body .addr-text', (n) => n.map((x) => x.textContent));
  assert.deepEqual(order, order.slice().sort());
  assert.equal(await page.locator('#px-body tr', { hasText: '203.0.113.12:3128' }).locator('td').nth(8).textContent(), 'transparent');

  await page.selectOption('#px-format', 'ip_port');
  await page.click('#px-copy');
  await waitText(page, '#px-copy', /^6 copied$/);
  await page.waitForFunction(async () => (await navigator.clipboard.readText()).split('\n').filter(Boolean).length === 6);
  assert.deepEqual((await clipboardLines()).sort(), order.slice().sort());

  await page.selectOption('#px-type', 'socks4');
  const before = readdirSync(saveDir);
  await page.click('#px-export');
  assert.equal((await newSaved(before, '#px-export')).trim(), '203.0.113.15:1080');
  await page.click('#px-clear');
  assert.equal(await page.isChecked('#px-known'), true);
  await page.screenshot({ path: join(shotDir, 'lab-proxies.png') });
});

test('the Export view: summary, file and clipboard', async () => {
  await shortcut('4');
  assert.equal(await page.textContent('#export-summary'), '6 working / 9 total');
  await page.selectOption('#export-format', 'csv');
  const before = readdirSync(saveDir);
  await page.click('#btn-export-file');
  const csv = (await newSaved(before, '#btn-export-file')).trim().split('\n');
  assert.match(csv[0], /^host,port,protocol/);
  assert.equal(csv.length, 7);
  await page.selectOption('#export-format', 'ip_port');
  await page.uncheck('#export-working');
  await page.click('#btn-export-copy');
  await waitText(page, '#btn-export-copy', /^9 copied$/);
  await page.waitForFunction(async () => (await navigator.clipboard.readText()).split('\n').filter(Boolean).length === 9);
  await page.check('#export-working');
  await page.screenshot({ path: join(shotDir, 'lab-export.png') });
  await shortcut('1');
});

test('pause, resume and stop; a stopped scan stays "stopped" after its end event', async () => {
  await page.click('#btn-start');
  await waitText(page, '#scan-pill', /SCANNING/);
  await shortcut('p');
  await waitText(page, '#scan-pill', /PAUSED/);
  assert.equal(await page.textContent('#btn-pause'), 'Resume');
  assert.equal(await page.textContent('#engine-state'), '● paused');
  await shortcut('p');
  await waitText(page, '#scan-pill', /SCANNING/);
  await shortcut('Escape');
  await waitText(page, '#engine-state', /^● stopped$/);
  assert.equal(await page.isDisabled('#btn-stop'), true);
  assert.equal(await page.isDisabled('#btn-pause'), true);
  assert.equal(await page.textContent('#btn-start'), 'Re-scan');
  await page.waitForTimeout(1500);
  assert.equal(await page.textContent('#engine-state'), '● stopped');
});

test('a pasted list is tested from the Sources view', async () => {
  while (await page.locator('.target-chip .chip-x').count()) await page.locator('.target-chip .chip-x').first().click();
  await page.fill('#target-url', '');
  await page.fill('#target-keyword', '');
  await shortcut('2');
  await page.fill('#import-text', '203.0.113.14:1080:labuser:lab pass:1\nsocks5://203.0.113.13:1080\n203.0.113.22:8080\nnot a proxy');
  await page.click('#btn-test-list');
  assert.equal(await page.textContent('#import-note'), '3 proxies queued');
  assert.equal(await page.textContent('#view-title'), 'Live Scan');
  await scanEnded();
  assert.equal(await page.textContent('#results-tag'), '2 alive / 3 tested');
  assert.equal(await page.locator('#col-targets').isVisible(), false);
  const locked = page.locator('.result', { hasText: '203.0.113.14:1080' });
  assert.equal(await locked.locator('.lock').getAttribute('title'), 'Authenticated (user labuser)');
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
});
