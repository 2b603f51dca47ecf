// The Proxies view with more rows than it draws: a known pool of 3,000 saved proxies and 300 results of
// this scan in Debian's chromium against `quorrel-headless --web` of the test build. Only the rows near the
// scrolled window may be in the document, yet scrolling must reach every listed row (up to the view's
// 3,000), and filter, sort and selection must act on the whole list, not on the rows drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { emitEvents, launchBrowser, openPage, shotDir, startWebShell, waitText } from './page_support.mjs';

const SCANNED = 300;
const SAVED = 3000;
const LISTED = 3000; // the most rows the view lists
const recent = new Date(Date.now() - 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');
const hostOf = (net, i) => `${net}.${(i >> 8) & 255}.${i & 255}`;

// Latencies are all different and order the rows: this scan's results (100 ms up) before the saved ones
// (5,000 ms up), each in the order it was made.
const scanned = (i) => ({
  proxy: { host: hostOf('10.0', i), port: 8080, protocol: 'http' },
  alive: true,
  protocol: 'http',
  latency_ms: 100 + i,
  anonymity: 'elite',
  country: 'DE',
});
const saved = {};
for (let i = 0; i < SAVED; i++) {
  const host = hostOf('172.16', i);
  saved[`${host}:3128|http`] = { host, port: 3128, protocol: 'http', alive: true, latencyMs: 5000 + i, country: 'NL', firstSeen: recent, lastSeen: recent, updated: recent };
}

let shell, browser;

before(async () => {
  shell = await startWebShell([], { 'proxies.json': JSON.stringify(saved) });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (shell) await shell.stop();
});

const numberIn = (text, pattern) => Number(text.match(pattern)[1].replace(/\D/g, ''));
const summary = async (page) => {
  const text = await page.textContent('#px-summary');
  return { shown: numberIn(text, /^([\d,.\s]+) shown/), selected: numberIn(text, /· ([\d,.\s]+) selected$/) };
};
const drawnRows = (page) => page.locator('#px-body tr').count();
const drawnAddresses = (page) => page.$$eval('#px-body .addr-text', (n) => n.map((x) => x.textContent));
// Scrolls the table and waits for the frame that draws the new window.
async function scrollTo(page, where) {
  await page.$eval(
    '#px-scroll',
    (box, w) => {
      box.scrollTop = w === 'end' ? box.scrollHeight : w;
    },
    where,
  );
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

test('a long list draws a bounded window, scrolls to every listed row, and filters, sorts and selects all of it', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const w = await openPage(context, shell.url);
  const { page } = w;
  await page.waitForFunction(() => /^Quorrel v\d/.test(document.querySelector('#version-line').textContent));
  for (let from = 0; from < SCANNED; from += 100) {
    const batch = Array.from({ length: 100 }, (_, k) => ['scan:result', scanned(from + k)]);
    await emitEvents(page, batch);
  }
  await waitText(page, '#results-tag', new RegExp(`${SCANNED} tested$`), 30000);

  await page.click('.nav-item[data-view="proxies"]');
  await page.check('#px-known');
  await page.waitForFunction((n) => /^[\d,.\s]+ shown/.test(document.querySelector('#px-summary').textContent) &&
    Number(document.querySelector('#px-summary').textContent.split(' shown')[0].replace(/\D/g, '')) === n, SCANNED + SAVED, { timeout: 30000 });
  assert.equal(numberIn(await page.textContent('#proxies-tag'), /^([\d,.\s]+)$/), SCANNED + SAVED);

  // A window of rows, not thousands; the scroll height stands for the listed rows (the first 3,000).
  const atTop = await drawnRows(page);
  assert.ok(atTop >= 15 && atTop <= 80, `${atTop} rows in the document`);
  const rowHeight = await page.$eval('#px-body tr', (tr) => tr.getBoundingClientRect().height);
  const { scrollHeight, headHeight } = await page.$eval('#px-scroll', (box) => ({
    scrollHeight: box.scrollHeight,
    headHeight: document.getElementById('px-head').offsetHeight,
  }));
  assert.ok(Math.abs(scrollHeight - headHeight - LISTED * rowHeight) <= rowHeight, `${scrollHeight} for ${LISTED} × ${rowHeight}`);

  // Sorted by latency: the scan's results, then the saved ones. The middle and the end of the list are
  // reached by scrolling and drawn with their own cells; the last listed row is the 3,000th.
  await page.click('#px-head th[data-sort="latency"]');
  assert.equal((await drawnAddresses(page))[0], '10.0.0.0:8080');
  await scrollTo(page, headHeight + 1500 * rowHeight);
  const middle = page.locator('#px-body tr', { hasText: `${hostOf('172.16', 1500 - SCANNED)}:3128` });
  assert.equal(await middle.locator('td').nth(6).textContent(), `${5000 + 1500 - SCANNED}ms`);
  assert.ok((await drawnRows(page)) <= 80);
  await scrollTo(page, 'end');
  const last = LISTED - SCANNED - 1;
  const tail = await drawnAddresses(page);
  assert.equal(tail.at(-1), `${hostOf('172.16', last)}:3128`);
  assert.equal(await page.locator('#px-body tr').last().locator('.badge', { hasText: /^prev$/ }).count(), 1);
  await page.screenshot({ path: join(shotDir, 'page-proxies-scrolled.png') });

  // The reverse order starts with the slowest saved proxy, which was beyond the listed rows before.
  await page.click('#px-head th[data-sort="latency"]');
  await scrollTo(page, 0);
  assert.equal((await drawnAddresses(page))[0], `${hostOf('172.16', SAVED - 1)}:3128`);

  // A search typed while scrolled to the end shortens the list under the scroll position: the rows it
  // shows at once (in the same task, before any scroll event) are rows, not the space that stood for
  // rows.
  await scrollTo(page, 'end');
  const underView = await page.evaluate(() => {
    const box = document.getElementById('proxies-search');
    box.value = '172.16.10.';
    box.dispatchEvent(new Event('input'));
    const scroller = document.getElementById('px-scroll');
    const rect = scroller.getBoundingClientRect();
    return [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9].map((f) => {
      const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height * f);
      return hit && hit.closest('tbody') ? hit.closest('tbody').id : null;
    });
  });
  assert.deepEqual(underView, Array(9).fill('px-body'));
  await page.fill('#proxies-search', '');
  await scrollTo(page, 0);

  // A search over the whole source: only the saved ones, still more than are listed.
  await page.fill('#proxies-search', '172.16.');
  assert.deepEqual(await summary(page), { shown: SAVED, selected: 0 });
  await page.fill('#proxies-search', '172.16.10.');
  assert.deepEqual(await summary(page), { shown: 256, selected: 0 });
  await page.fill('#proxies-search', '172.16.');

  // "Select all shown" takes every matching row, drawn or not; the selection outlives filter, sort and
  // scrolling, and rows drawn later come up ticked.
  await page.check('#px-select-all');
  assert.deepEqual(await summary(page), { shown: SAVED, selected: SAVED });
  await page.fill('#proxies-search', '');
  assert.deepEqual(await summary(page), { shown: SCANNED + SAVED, selected: SAVED });
  assert.equal(await page.$eval('#px-select-all', (b) => b.indeterminate), true);
  await page.click('#px-head th[data-sort="latency"]'); // ascending again: the scan's results first
  const ticks = () => page.$$eval('#px-body input[type=checkbox]', (n) => n.map((b) => b.checked));
  assert.ok((await ticks()).every((on) => !on), 'the scan results are not selected');
  await scrollTo(page, 'end');
  assert.ok((await ticks()).every((on) => on), 'the saved rows drawn on scrolling are selected');
  await page.locator('#px-body tr').last().locator('input').uncheck();
  assert.deepEqual(await summary(page), { shown: SCANNED + SAVED, selected: SAVED - 1 });

  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
  await context.close();
});
