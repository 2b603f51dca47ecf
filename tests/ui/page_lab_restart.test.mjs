// Run by tests/lab/test_page.py after it restarted the web shell on the same configuration: the Proxies
// view offers the earlier run's proxies as the known pool, marked "prev", with their history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openPage, shotDir, waitText } from './page_support.mjs';

const url = process.env.QRL_PAGE_URL;
let browser, w, page;

before(async () => {
  assert.ok(url, 'QRL_PAGE_URL is set by the lab scenario');
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  w = await openPage(context, url);
  page = w.page;
  await waitText(page, '#source-line', /^\d+ sources · /, 30000);
});

after(async () => {
  if (browser) await browser.close();
});

test('the known pool after a restart: the earlier run, marked "prev", with its uptime', async () => {
  await page.click('.nav-item[data-view="proxies"]');
  await waitText(page, '#px-empty-title', /^No proxies yet$/);
  await page.check('#px-known');
  await waitText(page, '#px-summary', /^(9|[1-9]\d+) shown/);
  const rows = await page.locator('#px-body tr').count();
  assert.equal(await page.locator('#px-body .badge', { hasText: /^prev$/ }).count(), rows);
  const squid = page.locator('#px-body tr', { hasText: '203.0.113.12:3128' });
  assert.match(await squid.locator('td').nth(9).textContent(), /^\d+% · \d+ checks?$/);
  assert.match(await squid.locator('td').nth(9).locator('.badge').getAttribute('title'), /^\d+\/\d+ alive · last seen \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.equal(await squid.locator('.badge', { hasText: /^prev$/ }).getAttribute('title'), 'From a previous session');
  await page.click('#px-clear');
  assert.equal(await page.isChecked('#px-known'), true);
  assert.equal(await page.locator('#px-body tr').count(), rows);
  await page.uncheck('#px-known');
  await waitText(page, '#px-empty-title', /^No proxies yet$/);
  await page.check('#px-known');
  await waitText(page, '#px-summary', new RegExp(`^${rows} shown`));
  await page.screenshot({ path: join(shotDir, 'lab-known-pool.png') });
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
});
