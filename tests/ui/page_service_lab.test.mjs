// Run by tests/lab/test_service.py inside the lab's app namespace once the maker's service has built and
// published its catalogue: the page shows that catalogue and a full scan started from it ends with exactly
// the proxies its active sources list. QRL_PAGE_URL is the running web shell's address; QRL_EXPECT is what
// the published catalogue leads to, read from it by the scenario:
// { seedLine, scanLine, rows: [{ address, alive, protocol, anonymity }] } (protocol and anonymity of live rows).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openPage, shotDir, waitText } from './page_support.mjs';

const url = process.env.QRL_PAGE_URL;
const expected = JSON.parse(process.env.QRL_EXPECT || 'null');
let browser, w, page;

before(async () => {
  assert.ok(url && expected, 'QRL_PAGE_URL and QRL_EXPECT are set by the lab scenario');
  browser = await launchBrowser();
  // Tall enough for the whole finished list in the screenshot.
  const context = await browser.newContext({ viewport: { width: 1280, height: 1100 } });
  w = await openPage(context, url);
  page = w.page;
});

after(async () => {
  if (browser) await browser.close();
});

async function shortcut(key) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press(key);
}

// Every row of the results list as the person sees it: address, live or not, type chip and first badge.
const shownRows = () =>
  page.$$eval('#result-list .result', (rows) =>
    rows.map((r) => ({
      address: r.querySelector('.addr-text').textContent,
      alive: r.classList.contains('alive'),
      type: r.querySelector('.type-chip').textContent,
      badge: r.querySelector('.c-anon .badge').textContent,
    })),
  );

const byAddress = (a, b) => (a.address < b.address ? -1 : a.address > b.address ? 1 : 0);

test("the page scans from the service's catalogue", async () => {
  // Seed's line names the service's source count and live total (no other catalogue exists in the lab
  // for the built-in host, so this line can only come from the service).
  try {
    await waitText(page, '#source-line', /\d+ sources · /, 30000);
  } finally {
    assert.equal(await page.textContent('#source-line'), expected.seedLine);
  }

  // The settings the --stdio scan of the scenario uses, so both judge alike.
  await shortcut('5');
  await page.fill('#set-concurrency', '16');
  await page.fill('#set-timeout', '3');
  await shortcut('1');
  await page.click('#btn-start');
  await waitText(page, '#scan-pill', /SCANNING/);
  await waitText(page, '#btn-start', /^Re-scan$/, 90000);
  await page.waitForFunction(() => !document.querySelector('#btn-start').disabled);

  const rows = expected.rows;
  const alive = rows.filter((r) => r.alive).length;
  assert.equal(await page.textContent('#engine-state'), '● done');
  assert.equal(await page.textContent('#source-line'), expected.scanLine);
  assert.equal(await page.textContent('#results-tag'), `${alive} alive / ${rows.length} tested`);
  assert.equal(await page.textContent('#total-line'), `${rows.length} found · ${rows.length} tested`);
  await waitText(page, '#tile-alive', new RegExp(`^${alive}$`));
  await waitText(page, '#tile-dead', new RegExp(`^${rows.length - alive}$`));
  assert.equal(await page.textContent('#tile-remaining'), '0');

  // A dead row's type chip shows whatever the record hinted; only live rows carry a verdict's protocol.
  const want = rows
    .map((r) => ({ address: r.address, alive: r.alive, type: r.alive ? r.protocol : null, badge: r.alive ? r.anonymity : 'dead' }))
    .sort(byAddress);
  const seen = (await shownRows()).map((r) => ({ ...r, type: r.alive ? r.type : null })).sort(byAddress);
  assert.deepEqual(seen, want);

  await page.screenshot({ path: join(shotDir, 'lab-service-done.png') });
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
});
