// The Sources, Proxies and Export views in Debian's chromium against `quorrel-headless --web` of the test
// build (results pushed with DebugEmit, an earlier session's stores written into the configuration before
// the start), and the same views in the demonstration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { emitEvents, launchBrowser, openPage, servePageFolder, shotDir, startWebShell, waitText } from './page_support.mjs';

const LONG_ORG = `Very Long Organisation Name Incorporated ${'and Subsidiaries '.repeat(8)}`;
const IPV6 = 'ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255'; // 45 characters
const recent = new Date(Date.now() - 3600e3).toISOString().replace(/\.\d+Z$/, 'Z');

// An earlier session: two saved proxies (one the same as a result of this scan) and a history entry.
const KNOWN_POOL = {
  '198.51.100.1:80|http': { host: '198.51.100.1', port: 80, protocol: 'http', alive: true, latencyMs: 999, country: 'FR', firstSeen: recent, lastSeen: recent, updated: recent },
  '192.0.2.50:3128|https': { host: '192.0.2.50', port: 3128, protocol: 'https', alive: true, latencyMs: 300, country: 'JP', anonymity: 'elite', firstSeen: recent, lastSeen: recent, updated: recent },
};
const HISTORY = { '198.51.100.2:8080': { checks: 4, passes: 3, lastSeen: '2026-11-30T10:20:30Z', updated: recent } };

const res = (host, port, extra = {}) => ({
  proxy: { host, port, protocol: extra.protocol || 'http' },
  alive: true,
  protocol: 'http',
  latency_ms: 200,
  anonymity: 'elite',
  country: 'DE',
  ...extra,
});
const SCAN = [
  res('198.51.100.1', 80, { latency_ms: 120 }),
  res('198.51.100.1', 8080, { latency_ms: 90, hosting: 'datacenter', fraudScore: 70, fraudRisk: 'high' }),
  res('198.51.100.2', 8080, { protocol: 'socks5', anonymity: 'anonymous', country: 'NL', latency_ms: 900, hosting: 'residential' }),
  res('198.51.100.3', 3128, { anonymity: 'unknown', country: 'US', blacklisted: true, blacklistHits: ['zen'] }),
  res('198.51.100.4', 1080, { protocol: 'socks4', alive: false, anonymity: '', country: '', latency_ms: 0 }),
  res(IPV6, 65535, { protocol: 'https', anonymity: 'transparent', country: 'ZZ', org: LONG_ORG, city: 'x'.repeat(120), fraudScore: 10 }),
];

let shell, browser;

before(async () => {
  shell = await startWebShell([], { 'proxies.json': JSON.stringify(KNOWN_POOL), 'history.json': JSON.stringify(HISTORY) });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (shell) await shell.stop();
});

async function freshPage() {
  const context = await browser.newContext();
  const wrapped = await openPage(context, shell.url);
  await wrapped.page.waitForFunction(() => /^Quorrel v\d/.test(document.querySelector('#version-line').textContent));
  return { ...wrapped, context };
}

async function clean(w) {
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
  await w.context.close();
}

const view = (page, name) => page.click(`.nav-item[data-view="${name}"]`);
const rowCount = (page, body) => page.locator(`#${body} tr`).count();
const sourcesTag = async (page) => (await page.textContent('#sources-tag')).match(/^(\d+) on \/ (\d+)$/).slice(1).map(Number);

test('sources: add with Enter and the button, a refused URL stays in the field, toggle and remove custom ones', async () => {
  const w = await freshPage();
  const { page } = w;
  await view(page, 'sources');
  await waitText(page, '#sources-tag', /^\d+ on \/ \d+$/);
  const [on0, total0] = await sourcesTag(page);
  assert.equal(await rowCount(page, 'sources-body'), total0);
  assert.equal(await page.locator('#sources-body button').count(), 0, 'built-in sources have no remove button');

  await page.fill('#source-url', '   ');
  await page.click('#btn-add-source');
  await page.fill('#source-url', 'http://127.0.0.1/list.txt');
  await page.press('#source-url', 'Enter');
  await page.waitForTimeout(600);
  assert.equal(await page.inputValue('#source-url'), 'http://127.0.0.1/list.txt');
  assert.deepEqual(await sourcesTag(page), [on0, total0]);
  assert.doesNotMatch(await page.textContent('#toast'), /refus|127\.0\.0\.1/);

  const longURL = `https://198.51.100.7/${'very-long-path/'.repeat(20)}list.txt`;
  await page.fill('#source-url', `  ${longURL}  `);
  await page.press('#source-url', 'Enter');
  await waitText(page, '#sources-tag', new RegExp(`^${on0 + 1} on / ${total0 + 1}$`));
  assert.equal(await page.inputValue('#source-url'), '');
  await page.fill('#source-url', 'https://198.51.100.8/b.txt');
  await page.selectOption('#source-hint', 'socks5');
  await page.click('#btn-add-source');
  await waitText(page, '#sources-tag', new RegExp(`^${on0 + 2} on / ${total0 + 2}$`));

  const custom = page.locator('#sources-body tr', { has: page.locator('button') });
  assert.equal(await custom.count(), 2);
  const first = page.locator('#sources-body tr', { hasText: '198.51.100.7' });
  assert.equal(await first.locator('.url-cell').getAttribute('title'), longURL);
  assert.equal(await first.locator('a').count(), 0, 'a source URL is no link');
  assert.match(await first.textContent(), / · custom/);
  await page.screenshot({ path: join(shotDir, 'page-sources.png') });

  await first.locator('input[type=checkbox]').uncheck();
  await waitText(page, '#sources-tag', new RegExp(`^${on0 + 1} on / ${total0 + 2}$`));
  await view(page, 'proxies');
  await view(page, 'sources');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#sources-body tr', { hasText: '198.51.100.7' }).locator('input').isChecked(), false);

  await page.locator('#sources-body tr', { hasText: '198.51.100.7' }).locator('button', { hasText: 'remove' }).click();
  await waitText(page, '#sources-tag', new RegExp(`^${on0 + 1} on / ${total0 + 1}$`));
  await page.locator('#sources-body tr', { hasText: '198.51.100.8' }).locator('button').click();
  await waitText(page, '#sources-tag', new RegExp(`^${on0} on / ${total0}$`));
  await clean(w);
});

const shown = async (page) => Number((await page.textContent('#px-summary')).match(/^(\d+) shown/)[1]);
const addresses = (page) => page.$$eval('#px-body .addr-text', (n) => n.map((x) => x.textContent));

test('proxies: known pool with "prev", every filter, sorting, selection, Clear, export failures', async () => {
  const w = await freshPage();
  const { page } = w;
  await view(page, 'proxies');
  await waitText(page, '#px-empty-title', /^No proxies yet$/);
  await view(page, 'scan');
  await emitEvents(page, SCAN.map((r) => ['scan:result', r]));
  await waitText(page, '#results-tag', /^5 alive \/ 6 tested$/);
  await view(page, 'proxies');
  assert.equal(await rowCount(page, 'px-body'), 6);
  assert.equal(await page.textContent('#proxies-tag'), '6');
  assert.equal(await page.isVisible('#px-empty'), false);

  // Known pool: the saved twin of a scan result is shown once, as the scan's result.
  await page.check('#px-known');
  await waitText(page, '#px-summary', /^7 shown/);
  assert.equal(await page.locator('#px-body .badge', { hasText: /^prev$/ }).count(), 1);
  const prevRow = page.locator('#px-body tr', { has: page.locator('.badge', { hasText: /^prev$/ }) });
  assert.equal(await prevRow.locator('.addr-text').textContent(), '192.0.2.50:3128');
  assert.equal(await page.locator('#px-body tr', { hasText: '198.51.100.1:80' }).locator('td').nth(6).textContent(), '120ms');

  // Uptime from the earlier session's history; none for the others.
  const withHistory = page.locator('#px-body tr', { hasText: '198.51.100.2:8080' });
  assert.equal(await withHistory.locator('td').nth(9).textContent(), '75% · 4 checks');
  assert.equal(await withHistory.locator('td').nth(9).locator('.badge').getAttribute('title'), '3/4 alive · last seen 2026-11-30 10:20');
  assert.equal(await page.locator('#px-body tr', { hasText: '198.51.100.3' }).locator('td').nth(9).locator('.badge').getAttribute('title'), 'No history yet');

  const cases = [
    // [control, value, rows shown]
    ['#px-status', 'alive', 6],
    ['#px-status', 'dead', 1],
    ['#px-type', 'socks5', 1],
    ['#px-type', 'https', 2],
    ['#px-country', 'NL', 1],
    ['#px-anon', 'unknown', 1],
    ['#px-anon', 'elite', 3],
    ['#px-hosting', 'datacenter', 1],
    ['#px-max-ms', '150', 3], // the dead one has no latency
    ['#px-max-fraud', '50', 6], // drops the score of 70, keeps those without one
    ['#proxies-search', 'socks', 2],
    ['#proxies-search', 'jp', 1],
    ['#px-working', true, 6],
    ['#px-clean', true, 6],
  ];
  for (const [control, value, want] of cases) {
    if (value === true) await page.check(control);
    else if (control.startsWith('#px-max') || control === '#proxies-search') await page.fill(control, value);
    else await page.selectOption(control, value);
    assert.equal(await shown(page), want, `${control} ${value}`);
    await page.click('#px-clear');
    assert.equal(await shown(page), 7, `cleared after ${control}`);
  }
  const countries = await page.$$eval('#px-country option', (n) => n.map((x) => x.textContent));
  assert.deepEqual(countries, ['Any country', 'DE', 'JP', 'NL', 'US', 'ZZ']); // not the saved twin's FR
  await page.fill('#proxies-search', 'nothing-like-this');
  await waitText(page, '#px-empty-title', /^No matches$/);
  await page.click('#px-clear');

  // Sorting: the port is compared zero-padded; a second click reverses; the header shows it.
  await page.click('#px-head th[data-sort="addr"]');
  let order = await addresses(page);
  assert.ok(order.indexOf('198.51.100.1:80') < order.indexOf('198.51.100.1:8080'), order.join());
  assert.equal(await page.getAttribute('#px-head th[data-sort="addr"]', 'class'), 'sorted asc');
  await page.click('#px-head th[data-sort="addr"]');
  assert.deepEqual(await addresses(page), order.slice().reverse());
  for (const [column, firstAddr] of [
    ['status', '198.51.100.4:1080'],
    ['latency', '198.51.100.1:8080'],
    ['type', '198.51.100.1:80'],
    ['geo', '198.51.100.1:80'],
    ['host', '198.51.100.3:3128'],
  ]) {
    await page.click(`#px-head th[data-sort="${column}"]`);
    assert.equal((await addresses(page))[0], firstAddr, column);
  }

  // Selection survives re-renders; the header box is half-ticked for some, ticked for all.
  await page.locator('#px-body tr', { hasText: '192.0.2.50' }).locator('input').check();
  assert.equal(await page.$eval('#px-select-all', (b) => b.indeterminate), true);
  await page.fill('#proxies-search', '192.0.2');
  assert.equal(await page.$eval('#px-select-all', (b) => b.checked && !b.indeterminate), true);
  await page.fill('#proxies-search', '');
  assert.match(await page.textContent('#px-summary'), /^7 shown · 1 selected$/);
  assert.deepEqual(await page.$$eval('#px-body tr', (rows) => rows.filter((r) => r.querySelector('input').checked).map((r) => r.querySelector('.addr-text').textContent)), ['192.0.2.50:3128']);
  await page.check('#px-select-all');
  assert.match(await page.textContent('#px-summary'), /^7 shown · 7 selected$/);
  await page.screenshot({ path: join(shotDir, 'page-proxies.png') });

  // Clear keeps "Known pool" and the selection, and removes the sort.
  await page.click('#px-clear');
  assert.equal(await page.isChecked('#px-known'), true);
  assert.equal(await page.locator('#px-head th.sorted').count(), 0);
  assert.match(await page.textContent('#px-summary'), /^7 shown · 7 selected$/);
  await page.uncheck('#px-known');
  assert.equal(await shown(page), 6);

  // Streamed results do not redraw the open view; entering it again shows them.
  await emitEvents(page, [['scan:result', res('198.51.100.9', 9999)]]);
  await waitText(page, '#results-tag', /^6 alive \/ 7 tested$/);
  assert.equal(await rowCount(page, 'px-body'), 6);
  await view(page, 'export');
  assert.equal(await page.textContent('#export-summary'), '6 working / 7 total');
  await view(page, 'proxies');
  assert.equal(await rowCount(page, 'px-body'), 7);

  // The application holds no scan results of its own here: both actions say so without an error toast.
  // The start-up toast (the catalogue is out of reach in the test's namespace) goes first, so that a toast
  // seen afterwards can only come from these actions.
  await page.waitForSelector('#toast', { state: 'hidden', timeout: 10000 });
  await page.click('#px-export');
  await waitText(page, '#px-export', /^Nothing yet$/);
  await page.click('#px-copy');
  await waitText(page, '#px-copy', /^Nothing yet$/);
  assert.equal(await page.isVisible('#toast'), false);
  await clean(w);
});

test('proxies: outside text in every cell stays text', async () => {
  const w = await freshPage();
  const { page } = w;
  const evil = '<img src=x onerror="window.__owned=1"><b>x</b>';
  await emitEvents(page, [
    ['scan:result', res('198.51.100.66', 8080, {
      protocol: evil,
      country: evil,
      anonymity: evil,
      hosting: 'datacenter',
      blacklisted: true,
      blacklistHits: [evil],
      fraudScore: 99,
      fraudRisk: evil,
      org: evil,
      city: evil,
      history: { checks: 2, passes: 1, lastSeen: evil },
    })],
  ]);
  await waitText(page, '#results-tag', /^1 alive \/ 1 tested$/);
  await view(page, 'proxies');
  const row = page.locator('#px-body tr');
  assert.equal(await row.count(), 1);
  assert.equal(await page.locator('#px-body img, #px-body b, #px-country b').count(), 0);
  assert.equal(await row.locator('td').nth(4).textContent(), evil);
  assert.equal(await row.locator('td').nth(5).textContent(), evil);
  assert.equal(await row.locator('td').nth(8).textContent(), evil);
  assert.match(await row.locator('td').nth(9).locator('.badge').getAttribute('title'), /^1\/2 alive · last seen <img src=x onerr$/);
  assert.equal(await page.$eval('#px-country', (s) => s.options[1].textContent), evil);
  await page.selectOption('#px-country', evil);
  assert.equal(await row.count(), 1);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await clean(w);
});


test('demonstration: sources, the pasted list and the Proxies view act in the page', async () => {
  const folder = process.env.QRL_PAGE_DIR;
  assert.ok(folder, 'QRL_PAGE_DIR names the built page');
  const server = await servePageFolder(folder);
  try {
    const context = await browser.newContext();
    const origin = `http://127.0.0.1:${server.address().port}`;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const w = await openPage(context, `${origin}/`);
    const { page } = w;
    await view(page, 'sources');
    await waitText(page, '#sources-tag', /^1 on \/ 1$/);
    await page.fill('#source-url', 'https://198.51.100.7/list.txt');
    await page.press('#source-url', 'Enter');
    await waitText(page, '#sources-tag', /^2 on \/ 2$/);
    const added = page.locator('#sources-body tr', { hasText: '198.51.100.7' });
    assert.match(await added.textContent(), /raw_txt · custom.*custom/);
    await added.locator('input').uncheck();
    await waitText(page, '#sources-tag', /^1 on \/ 2$/);
    await added.locator('button').click();
    await waitText(page, '#sources-tag', /^1 on \/ 1$/);
    const hostileURL = 'https://198.51.100.9/"><img src=x onerror="window.__owned=1">';
    await page.fill('#source-url', hostileURL);
    await page.click('#btn-add-source');
    await waitText(page, '#sources-tag', /^2 on \/ 2$/);
    assert.equal(await page.locator('#sources-body img, #sources-body a').count(), 0);
    assert.equal(await page.locator('#sources-body .url-cell').nth(1).textContent(), hostileURL);
    assert.equal(await page.evaluate(() => window.__owned), undefined);

    await page.fill('#import-text', '198.51.100.1:80\nsocks5://198.51.100.2:1080:user:pa:ss\n[2001:db8::1]:80\n198.51.100.3:3128');
    await page.click('#btn-test-list');
    assert.equal(await page.textContent('#import-note'), '3 proxies queued');
    assert.equal(await page.isVisible('#view-scan'), true);
    await waitText(page, '#total-line', /^3 found · 3 tested$/);
    await waitText(page, '#btn-start', /^Re-scan$/, 10000);

    await view(page, 'proxies');
    assert.equal(await shown(page), 3);
    await page.locator('#px-body tr').nth(1).locator('input').check();
    const chosen = await page.locator('#px-body tr').nth(1).locator('.addr-text').textContent();
    await page.click('#px-copy');
    await waitText(page, '#px-copy', /^1 copied$/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), chosen);
    await page.locator('#px-body tr').nth(1).locator('input').uncheck();
    await page.click('#px-copy');
    await waitText(page, '#px-copy', /^3 copied$/);
    assert.equal((await page.evaluate(() => navigator.clipboard.readText())).split('\n').length, 3);
    await context.close();
    assert.deepEqual(w.problems, []);
  } finally {
    server.close();
  }
});
