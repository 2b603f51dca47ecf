// The page in Debian's chromium against `quorrel-headless --web` (a test build, whose DebugEmit lets the
// test push events through the real bridge): token handling, streaming and its limits, row cells and
// badges, hostile text, keyboard, theme, first-run overlay, and the demonstration without a bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { emitEvents, launchBrowser, openPage, placeRows, rowAt, servePageFolder, shotDir, shownTexts, startWebShell, waitRows, waitText } from './page_support.mjs';

let shell, browser;

before(async () => {
  shell = await startWebShell();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (shell) await shell.stop();
});

const live = (i, extra = {}) => ({
  proxy: { host: `198.51.100.${i % 250}`, port: 8000 + i, protocol: 'http' },
  alive: true,
  protocol: 'http',
  latency_ms: 100 + i,
  anonymity: 'elite',
  country: 'DE',
  confidence: 80,
  history: { checks: 1, passes: 1 },
  ...extra,
});
const dead = (i) => ({ proxy: { host: `203.0.113.${i % 250}`, port: 9000 + i, protocol: 'socks5' }, alive: false, err: 'dial: refused', confidence: 0 });

async function freshPage(options) {
  const context = await browser.newContext();
  const wrapped = await openPage(context, shell.url, options);
  await waitText(wrapped.page, '#version-line', /^Quorrel v0\.1\.\d+$/);
  await wrapped.page.waitForFunction(() => document.querySelector('#version-line').textContent !== 'Quorrel v0.1.0');
  // Seed's answer redraws the source table; events a test emits must come after it, not be overwritten.
  await waitText(wrapped.page, '#sources-tag', /^\d+ on \/ \d+$/);
  return { ...wrapped, context };
}

async function clean(w) {
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
  await w.context.close();
}

test('the page and its assets load only with the token, which travels in URLs and never in a cookie', async () => {
  const w = await freshPage();
  assert.equal(await w.page.textContent('#version-line'), 'Quorrel v0.1.14');
  // This shell reaches no catalogue service and has no kept copy.
  assert.equal(await w.page.textContent('#empty-title'), 'Catalogue unavailable');
  assert.equal(await w.page.isVisible('#empty-state'), true);
  assert.deepEqual([await w.page.isDisabled('#btn-stop'), await w.page.isDisabled('#btn-pause')], [true, true]);
  assert.equal(await w.page.textContent('#engine-state'), '● idle');
  assert.deepEqual(await w.context.cookies(), []);
  const scripts = await w.page.$$eval('script[src], link[rel=stylesheet]', (n) => n.map((x) => x.getAttribute('src') || x.getAttribute('href')));
  for (const link of scripts) assert.match(link, /\?token=[0-9a-f]{48}$/);
  const base = shell.url.replace(/\/\?token=.*/, '');
  for (const path of ['/', '/assets/app.js', '/assets/app.css']) {
    const res = await w.page.request.get(base + path);
    assert.equal(res.status(), 401, path);
  }
  await w.page.screenshot({ path: join(shotDir, 'page-idle.png') });
  await clean(w);
});

const OUTAGE = /^fetch artifact https:\/\/api\.quorrel\.app\/curated\.json: ./;

test('without a catalogue the Live Scan view points to a pasted list and Settings, the error as the tooltip', async () => {
  const w = await freshPage();
  const { page } = w;
  assert.equal(await page.textContent('#empty-title'), 'Catalogue unavailable');
  assert.equal(
    await page.textContent('#empty-text'),
    'The source catalogue could not be loaded, so a full scan has no sources. Paste a list under Sources and press Test list (it needs no catalogue), or check the Catalogue address in Settings.',
  );
  assert.deepEqual(await page.locator('#empty-text b').allTextContents(), ['Sources', 'Test list', 'Settings']);
  // The link leads to the field of that name, ready to type in, and back costs one click.
  const link = page.locator('#empty-text button');
  assert.equal(await link.textContent(), 'Catalogue address');
  assert.equal(await page.locator('label[for="set-artifact-url"]').innerText(), 'Catalogue address');
  await link.click();
  await page.waitForSelector('#view-settings', { state: 'visible' });
  assert.equal(await page.isVisible('#view-scan'), false);
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'set-artifact-url');
  assert.equal(await page.isVisible('#set-artifact-url'), true);
  await page.click('.nav-item[data-view="scan"]');
  await page.waitForSelector('#empty-state', { state: 'visible' });
  assert.equal(await page.textContent('#source-line'), 'catalogue unavailable');
  assert.match(await page.getAttribute('#source-line', 'title'), OUTAGE);
  // A scan that loads a catalogue ends the state, and a scan whose load fails brings it back with its
  // error, which stays text.
  await emitEvents(page, [['scan:meta', { sources: 3, generatedAt: '2026-12-01T10:20:00Z' }]]);
  await waitText(page, '#empty-title', /^Ready to scan$/);
  assert.equal(await page.textContent('#source-line'), '3 sources · refreshed 10:20 UTC');
  assert.equal(await page.getAttribute('#source-line', 'title'), null);
  const evil = '<img src=x onerror="window.__pwned=1">';
  await emitEvents(page, [['scan:error', evil]]);
  await waitText(page, '#empty-title', /^Catalogue unavailable$/);
  assert.equal(await page.textContent('#source-line'), `error: ${evil}`);
  assert.equal(await page.getAttribute('#source-line', 'title'), evil);
  assert.equal(await page.locator('#source-line *, #empty-state img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await clean(w);
});

test('with only the kept catalogue the source line says where it is from and the scan is ready', async () => {
  const kept = {
    schema_version: 1,
    generated_at: '2026-11-30T21:05:00Z',
    sources: [{ id: 5, url: 'https://lists.example/kept.txt', parser_kind: 'raw_txt', status: 'active' }],
    verified_sample: [],
  };
  const offline = await startWebShell([], { 'catalogue-cache.json': JSON.stringify(kept) });
  try {
    const context = await browser.newContext();
    const w = await openPage(context, offline.url);
    const { page } = w;
    await waitText(page, '#sources-tag', /^1 on \/ 1$/);
    assert.equal(await page.textContent('#source-line'), 'catalogue from 2026-11-30 21:05 UTC (service unreachable)');
    assert.match(await page.getAttribute('#source-line', 'title'), OUTAGE);
    assert.equal(await page.textContent('#empty-title'), 'Ready to scan');
    assert.equal(await page.locator('#sources-body td.url-cell').textContent(), 'https://lists.example/kept.txt');
    assert.doesNotMatch(await page.textContent('#toast'), /Curated pool offline/);
    assert.deepEqual(w.problems, []);
    await context.close();
  } finally {
    await offline.stop();
  }
});

test('two instances in one browser do not disturb each other', async () => {
  const other = await startWebShell();
  try {
    const context = await browser.newContext();
    const a = await openPage(context, shell.url);
    const b = await openPage(context, other.url);
    for (const w of [a, b]) await waitText(w.page, '#version-line', /^Quorrel v0\.1\.14$/);
    // Each reached its own application: an event emitted by one shows only in its own page.
    await emitEvents(b.page, [['scan:found', 42]]);
    await waitText(b.page, '#tile-remaining', /^42$/);
    assert.equal(await a.page.textContent('#tile-remaining'), '0');
    await a.page.reload();
    await waitText(a.page, '#version-line', /^Quorrel v0\.1\.14$/);
    assert.deepEqual([...a.problems, ...b.problems], []);
    await context.close();
  } finally {
    await other.stop();
  }
});

test('streamed results fill tiles, rows and badges, and the unfiltered list keeps 60 rows', async () => {
  const w = await freshPage();
  const { page } = w;
  const rich = live(1, {
    proxy: { host: '198.51.100.7', port: 3128, protocol: 'http', user: 'alice', pass: 'pw', has_auth: true },
    latency_ms: 380,
    speed_kbps: 2560,
    country: 'US',
    city: 'Ashburn',
    region: 'Virginia',
    org: 'Example Org',
    asn: 'AS64500',
    hosting: 'datacenter',
    blacklisted: true,
    blacklistHits: ['zen.spamhaus.org'],
    fraudScore: 85,
    fraudRisk: 'high',
    fraudVpn: true,
    fraudProvider: 'ipqs',
  });
  await emitEvents(page, [['scan:found', 100], ['scan:result', dead(1)], ['scan:result', rich]]);
  await waitText(page, '#results-tag', /^1 alive \/ 2 tested$/);
  assert.equal(await page.textContent('#tile-remaining'), '98');
  assert.match(await page.textContent('#total-line'), /^100 found · 2 tested$/);
  assert.equal(await page.$eval('#progress-bar', (n) => n.style.width), '2%');
  await waitText(page, '#tile-latency', /^380ms$/);

  // The result's ping glows in the accent at its country's place on the map and is a faint seed dot once
  // the glow is over; nothing is drawn where no ping landed.
  const pixel = (left, top) =>
    page.$eval('#pings', (c, [l, t]) => [...c.getContext('2d').getImageData(Math.floor(l * c.width), Math.floor(t * c.height), 1, 1).data], [left, top]);
  const us = [83 / 360, 52 / 180];
  const accent = [0x38, 0xd6, 0xff];
  assert.equal(await page.getAttribute('#pings', 'data-pings'), '1');
  assert.deepEqual(await pixel(...us), [...accent, 255]);
  assert.equal((await pixel(0.02, 0.95))[3], 0);
  await page.waitForTimeout(1900);
  const seed = await pixel(...us);
  assert.ok(seed.every((v, i) => Math.abs(v - [...accent, 0.4 * 255][i]) <= 3), String(seed));

  await placeRows(page);
  const row = rowAt(page, 0);
  assert.equal(await row.locator('.addr-text').textContent(), '198.51.100.7:3128');
  assert.equal(await row.locator('.lock').getAttribute('title'), 'Authenticated (user alice)');
  assert.equal(await row.locator('.type-chip').textContent(), 'http');
  assert.equal(await row.locator('.geo-cc').textContent(), 'US');
  assert.equal(await row.locator('.geo-city').textContent(), 'Ashburn');
  assert.equal(await row.locator('.c-geo').getAttribute('title'), 'Example Org · AS64500 · Ashburn, Virginia');
  assert.equal(await row.locator('.lat-text').textContent(), '380ms');
  assert.equal(await row.locator('.lat-fill').evaluate((n) => n.style.width), '90%');
  assert.equal(await row.locator('.c-speed').textContent(), '2.5 MB/s');
  const badges = await row.locator('.badge').evaluateAll((n) => n.map((b) => [b.textContent, b.className, b.title]));
  assert.deepEqual(badges, [
    ['elite', 'badge anon-elite', ''],
    ['DC', 'badge badge-host', 'datacenter (PTR heuristic)'],
    ['BL', 'badge badge-bl', 'Listed on: zen.spamhaus.org'],
    ['FR 85', 'badge fr-high', 'Fraud 85/100 (high) · vpn · ipqs'],
  ]);
  const deadRow = rowAt(page, 1);
  assert.equal(await deadRow.locator('.badge').textContent(), 'dead');
  assert.equal(await deadRow.locator('.c-lat').textContent(), '—');
  assert.match(await deadRow.getAttribute('class'), /\bdead\b/);
  await page.screenshot({ path: join(shotDir, 'page-rows.png') });

  const batch = [];
  for (let i = 2; i < 79; i++) batch.push(['scan:result', i % 4 === 0 ? dead(i) : live(i, { country: ['US', 'DE', 'FR', 'JP', 'BR', 'GB', 'NL', 'IN', 'AR'][i % 9] })]);
  await emitEvents(page, batch, { ordered: false });
  await emitEvents(page, [['scan:result', live(79, { country: 'GB' })]]);
  await waitText(page, '#results-tag', /80 tested$/);
  await waitRows(page, 60);
  assert.equal(await page.locator('.result').count(), 60);
  // Newest on top.
  assert.equal((await shownTexts(page, '.addr-text'))[0], '198.51.100.79:8079');
  // Pings only for countries in the position table (AR has none); all counted in top countries.
  assert.equal(await page.getAttribute('#pings', 'data-pings'), String(1 + batch.filter(([, x]) => x.alive && x.country !== 'AR').length + 1));
  const top = await page.locator('.country-row .cc').allTextContents();
  assert.equal(top.length, 7);
  assert.match(await page.textContent('#countries-tag'), /^9 countries$/);
  await clean(w);
});

// What a row shows, read from the document: a row element is reused for one result after another.
const rowView = (row) =>
  row.evaluate((r) => ({
    cls: r.className.replace(/ off$/, ''),
    addr: r.querySelector('.addr-text').textContent,
    addrTitle: r.querySelector('.addr-text').getAttribute('title'),
    lock: r.querySelector('.lock') ? r.querySelector('.lock').getAttribute('title') : null,
    type: r.querySelector('.type-chip').textContent,
    geo: [...r.querySelector('.c-geo').children].map((n) => n.textContent),
    geoTitle: r.querySelector('.c-geo').getAttribute('title'),
    lat: r.querySelector('.c-lat').textContent,
    bar: getComputedStyle(r.querySelector('.lat-bar')).visibility === 'visible' ? r.querySelector('.lat-fill').style.width : null,
    speed: r.querySelector('.c-speed').textContent,
    badges: [...r.querySelectorAll('.badge')].map((b) => [b.textContent, b.className, b.getAttribute('title')]),
    cells: r.children.length,
  }));

test('a reused row shows each new result whole, with nothing left from the one it showed before', async () => {
  const w = await freshPage();
  const { page } = w;
  const rich = live(5, {
    proxy: { host: '198.51.100.5', port: 1080, protocol: 'socks5', user: 'bob', pass: 'x', has_auth: true },
    protocol: 'socks5',
    latency_ms: 1900,
    speed_kbps: 300,
    country: 'JP',
    city: 'Osaka',
    org: 'Org',
    hosting: 'residential',
    blacklisted: true,
    fraudScore: 40,
    fraudRisk: 'medium',
  });
  const richView = {
    cls: 'row result alive',
    addr: '198.51.100.5:1080',
    addrTitle: '198.51.100.5:1080',
    lock: 'Authenticated (user bob)',
    type: 'socks5',
    geo: ['JP', 'Osaka'],
    geoTitle: 'Org · Osaka',
    lat: '1900ms',
    bar: '50%',
    speed: '300 KB/s',
    badges: [
      ['elite', 'badge anon-elite', null],
      ['RES', 'badge badge-host', 'residential (PTR heuristic)'],
      ['BL', 'badge badge-bl', 'DNSBL'],
      ['FR 40', 'badge fr-medium', 'Fraud 40/100 (medium)'],
    ],
    cells: 7,
  };
  const deadView = {
    cls: 'row result dead',
    addr: '203.0.113.6:9006',
    addrTitle: '203.0.113.6:9006',
    lock: null,
    type: 'socks5',
    geo: ['—'],
    geoTitle: null,
    lat: '—',
    bar: null,
    speed: '—',
    badges: [['dead', 'badge anon-other', null]],
    cells: 7,
  };
  const plainView = {
    cls: 'row result alive',
    addr: '198.51.100.7:8007',
    addrTitle: '198.51.100.7:8007',
    lock: null,
    type: 'http',
    geo: ['DE'],
    geoTitle: null,
    lat: '760ms',
    bar: '80%',
    speed: '—',
    badges: [['elite', 'badge anon-elite', null]],
    cells: 7,
  };
  const rows = page.locator('.result');
  const views = async (places) => {
    await placeRows(page);
    return Promise.all(places.map((i) => rowView(rowAt(page, i))));
  };
  await emitEvents(page, [['scan:result', rich], ['scan:result', dead(6)], ['scan:result', live(7, { latency_ms: 760 })]]);
  await waitText(page, '#results-tag', /3 tested$/);
  assert.deepEqual(await views([0, 1, 2]), [plainView, deadView, richView]);
  const fillers = Array.from({ length: 57 }, (_, i) => ['scan:result', live(100 + i)]);
  await emitEvents(page, fillers, { ordered: false });
  await waitText(page, '#results-tag', /60 tested$/);
  await waitRows(page, 60);
  assert.deepEqual(await views([57, 58, 59]), [plainView, deadView, richView]);
  await placeRows(page);
  await page.evaluate(() => {
    window.__oldest = [57, 58, 59].map((i) => document.querySelector(`.result[data-place="${i}"]`));
  });

  // The list is full: a new result takes the row of the oldest, which moves to the top, and every other
  // row keeps its result. The taken row shows the new result whole: rich → dead → plain → rich.
  const taken = async (i) => {
    await placeRows(page);
    return page.evaluate((k) => document.querySelector('.result[data-place="0"]') === window.__oldest[k], i);
  };
  await emitEvents(page, [['scan:result', dead(6)]]);
  await waitText(page, '#results-tag', /61 tested$/);
  assert.deepEqual(await views([0, 58, 59]), [deadView, plainView, deadView]);
  assert.equal(await taken(2), true, 'the oldest row element moves to the top');
  await emitEvents(page, [['scan:result', live(7, { latency_ms: 760 })]]);
  await waitText(page, '#results-tag', /62 tested$/);
  assert.deepEqual(await views([0, 1, 59]), [plainView, deadView, plainView]);
  assert.equal(await taken(1), true);
  await emitEvents(page, [['scan:result', rich]]);
  await waitText(page, '#results-tag', /63 tested$/);
  assert.deepEqual(await views([0, 1, 2]), [richView, plainView, deadView]);
  assert.equal(await taken(0), true);
  assert.equal(await rows.count(), 60);
  assert.equal(await page.locator('.result .lock svg').count(), 1);
  await clean(w);
});

test('only the rows in and next to the scrolled window of the list are drawn', async () => {
  const w = await freshPage();
  const { page } = w;
  const batch = [];
  for (let i = 0; i < 90; i++) batch.push(['scan:result', i % 5 === 0 ? dead(i) : live(i)]);
  // In order: the check below reads the newest first by arrival.
  await emitEvents(page, batch);
  await waitText(page, '#results-tag', /90 tested$/);
  await waitRows(page, 60);
  // Every row whose box meets the list's visible area is drawn (not off), and its texts are rendered;
  // rows further away are off, however many rows the list holds.
  const check = () =>
    page.evaluate(() => {
      const wrap = document.querySelector('.list-wrap').getBoundingClientRect();
      // Top to bottom as shown.
      const rows = [...document.querySelectorAll('#result-list .result')];
      const tops = new Map(rows.map((r) => [r, r.getBoundingClientRect().top]));
      rows.sort((a, b) => tops.get(a) - tops.get(b));
      const seen = rows.map((r) => {
        const box = r.getBoundingClientRect();
        return box.bottom > wrap.top && box.top < wrap.bottom;
      });
      return {
        rows: rows.length,
        seenOff: rows.filter((r, i) => seen[i] && r.classList.contains('off')).length,
        seenUnrendered: rows.filter((r, i) => seen[i] && !r.querySelector('.addr-text').checkVisibility({ contentVisibilityAuto: true })).length,
        seen: seen.filter(Boolean).length,
        drawn: rows.filter((r) => !r.classList.contains('off')).length,
        first: rows.findIndex((r, i) => seen[i]),
        // The first row seen: its address and where it is in the list's visible area.
        firstSeen: rows.filter((r, i) => seen[i]).map((r) => [r.querySelector('.addr-text').textContent, Math.round(r.getBoundingClientRect().top - wrap.top)])[0],
      };
    });
  // The list shows the 60 newest, newest first, whatever order the rows were made and moved in.
  const addresses = () => shownTexts(page, '.addr-text');
  const expected = (ids) => ids.map((i) => (i % 5 === 0 ? `203.0.113.${i}:${9000 + i}` : `198.51.100.${i}:${8000 + i}`));
  assert.deepEqual(await addresses(), expected(Array.from({ length: 60 }, (_, k) => 89 - k)));
  const top = await check();
  assert.equal(top.rows, 60);
  assert.equal(top.first, 0);
  assert.ok(top.seen >= 3, JSON.stringify(top));
  assert.deepEqual([top.seenOff, top.seenUnrendered], [0, 0], JSON.stringify(top));
  assert.ok(top.drawn <= top.seen + 6 && top.drawn < 60, JSON.stringify(top));

  for (const where of ['middle', 'bottom']) {
    await page.evaluate((at) => {
      const wrap = document.querySelector('.list-wrap');
      wrap.scrollTop = at === 'bottom' ? wrap.scrollHeight : (wrap.scrollHeight - wrap.clientHeight) / 2;
    }, where);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const after = await check();
    assert.ok(after.first > 10, `${where}: ${JSON.stringify(after)}`);
    assert.deepEqual([after.seenOff, after.seenUnrendered], [0, 0], `${where}: ${JSON.stringify(after)}`);
    assert.ok(after.drawn <= after.seen + 6, `${where}: ${JSON.stringify(after)}`);
  }
  // A new result while scrolled down moves the oldest row to the top; the rows in view stay where they
  // are and drawn.
  await page.evaluate(() => {
    const wrap = document.querySelector('.list-wrap');
    wrap.scrollTop = (wrap.scrollHeight - wrap.clientHeight) / 2;
  });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const reading = await check();
  await emitEvents(page, [['scan:result', live(91)]]);
  await waitText(page, '#results-tag', /91 tested$/);
  const later = await check();
  assert.deepEqual([later.rows, later.seenOff, later.seenUnrendered], [60, 0, 0], JSON.stringify(later));
  assert.deepEqual(later.firstSeen, reading.firstSeen, JSON.stringify([reading, later]));
  assert.deepEqual(await addresses(), expected([91, ...Array.from({ length: 59 }, (_, k) => 89 - k)]));

  // Scrolled to the end of a longer sorted list, then back to the 60 newest: the list is shorter, the
  // scroll position moves up with it, and the rows now in view are drawn.
  await page.selectOption('#f-sort', 'latency');
  await page.waitForFunction(() => document.querySelectorAll('#result-list .result').length === 91);
  await page.evaluate(() => {
    const wrap = document.querySelector('.list-wrap');
    wrap.scrollTop = wrap.scrollHeight;
  });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal((await check()).seenOff, 0);
  await page.selectOption('#f-sort', 'newest');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const shorter = await check();
  assert.deepEqual([shorter.rows, shorter.seenOff, shorter.seenUnrendered], [60, 0, 0], JSON.stringify(shorter));
  assert.ok(shorter.first > 40, JSON.stringify(shorter));
  await clean(w);
});

test('rows made ahead stay out of the list, and a first burst fills it over frames, newest on top in order', async () => {
  const w = await freshPage();
  const { page } = w;
  // Idle periods before any scan, in which the page makes its rows ahead: none of them is in the list.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        let left = 5;
        const step = () => (--left > 0 ? requestIdleCallback(step) : resolve());
        requestIdleCallback(step);
      }),
  );
  assert.equal(await page.locator('#result-list > *').count(), 0);
  assert.equal(await page.isVisible('#empty-state'), true);
  assert.match(await page.textContent('#empty-title'), /^Catalogue unavailable$/);
  // Per frame, the list's results by number, top to bottom.
  await page.evaluate(() => {
    const seen = (window.__burstFrames = []);
    const list = document.querySelector('#result-list');
    const watch = () => {
      if (window.__burstFrames !== seen) return;
      seen.push([...list.querySelectorAll('.addr-text')].map((n) => Number(n.textContent.split(':')[1]) - 8000));
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  await emitEvents(page, Array.from({ length: 75 }, (_, i) => ['scan:result', live(i)]));
  await waitText(page, '#results-tag', /^75 alive \/ 75 tested$/);
  await waitRows(page, 60);
  const frames = await page.evaluate(() => {
    const seen = window.__burstFrames;
    window.__burstFrames = null;
    return seen;
  });
  // Every frame shows consecutive results, newest on top (a row made ahead would break the run), and the
  // list ends with the 60 newest.
  for (const ids of frames) assert.deepEqual(ids, Array.from({ length: ids.length }, (_, k) => ids[0] - k), JSON.stringify(ids));
  assert.deepEqual(
    await shownTexts(page, '.addr-text'),
    Array.from({ length: 60 }, (_, k) => `198.51.100.${74 - k}:${8074 - k}`),
  );
  assert.equal(await page.isVisible('#empty-state'), false);
  await clean(w);
});

test('the unfiltered list shows the 60 newest in order after bursts of any size, a sorted list and a filter', async () => {
  const w = await freshPage();
  const { page } = w;
  const addresses = (ids) => ids.map((i) => `198.51.100.${i % 250}:${8000 + i}`);
  // The list shows these results top to bottom (a sorted or filtered list rebuilds within 150 ms).
  const shows = async (ids, what) => {
    const want = JSON.stringify(addresses(ids));
    for (let tries = 0; tries < 40 && JSON.stringify(await shownTexts(page, '.addr-text')) !== want; tries++) await page.waitForTimeout(50);
    assert.deepEqual(await shownTexts(page, '.addr-text'), addresses(ids), what);
  };
  let sent = 0;
  const newest = () => Array.from({ length: Math.min(60, sent) }, (_, k) => sent - 1 - k);
  // In order: the newest are the last to arrive. Several arrive within one frame.
  const send = async (count) => {
    const batch = Array.from({ length: count }, (_, k) => ['scan:result', live(sent + k)]);
    sent += count;
    await emitEvents(page, batch);
    await waitText(page, '#results-tag', new RegExp(`^${sent} alive`));
  };
  for (const burst of [3, 1, 70, 2, 59, 1, 61]) {
    await send(burst);
    await shows(newest(), `after a burst of ${burst}`);
  }
  // Latency grows with the result's number: sorted by latency the oldest come first.
  await page.selectOption('#f-sort', 'latency');
  await shows(Array.from({ length: sent }, (_, i) => i), 'sorted by latency');
  await page.selectOption('#f-sort', 'newest');
  await shows(newest(), 'back to newest first');
  await send(5);
  await shows(newest(), 'a burst after the sorted list');
  // A search that keeps ten.
  await page.fill('#scan-search', ':819');
  await shows(Array.from({ length: 10 }, (_, k) => 199 - k), 'filtered');
  await page.fill('#scan-search', '');
  await shows(newest(), 'the filter cleared');
  await send(2);
  await shows(newest(), 'a burst after the filter');
  // A flood over many frames, each event sent when the one before was delivered: the list and the
  // counters may take turns then, but every frame shows 60 consecutive results, newest on top, and the
  // last results and counts are drawn once the flood stops.
  await page.evaluate(() => {
    const seen = (window.__floodFrames = []);
    const list = document.querySelector('#result-list');
    const watch = () => {
      if (window.__floodFrames !== seen) return;
      seen.push([...list.querySelectorAll('.addr-text')].map((n) => Number(n.textContent.split(':')[1]) - 8000));
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  await send(400);
  await shows(newest(), 'after a flood');
  await waitText(page, '#tile-alive', new RegExp(`^${sent}$`));
  await waitText(page, '#top-countries .count', new RegExp(`^${sent}$`));
  const frames = await page.evaluate(() => {
    const seen = window.__floodFrames;
    window.__floodFrames = null;
    return seen;
  });
  assert.ok(frames.length > 2, `${frames.length} frames`);
  for (const ids of frames) {
    assert.equal(ids.length, 60, JSON.stringify(ids));
    assert.deepEqual(ids, Array.from({ length: 60 }, (_, k) => ids[0] - k), 'the newest in order');
  }
  assert.equal(await page.locator('.result').count(), 60);

  // A flood whose results arrive many to a frame (all sent at once, so in no fixed order): the list and
  // the counters take turns, and the tiles count while the list still takes new results, not only once
  // it has stopped. Per frame: the tile's text and the list's addresses.
  await page.evaluate(() => {
    const seen = (window.__tileTexts = []);
    const tile = document.querySelector('#tile-alive');
    const list = document.querySelector('#result-list');
    const watch = () => {
      if (window.__tileTexts !== seen) return;
      seen.push([tile.textContent, [...list.querySelectorAll('.addr-text')].map((n) => n.textContent).join()]);
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  const before = sent;
  const flood = Array.from({ length: 800 }, (_, k) => ['scan:result', live(sent + k)]);
  sent += flood.length;
  await emitEvents(page, flood, { ordered: false });
  const final = sent.toLocaleString('en-US');
  await waitText(page, '#results-tag', new RegExp(`^${final} alive`));
  await waitText(page, '#tile-alive', new RegExp(`^${final}$`));
  const tileTexts = await page.evaluate(() => {
    const seen = window.__tileTexts;
    window.__tileTexts = null;
    return seen;
  });
  // The counters of a flood wait for one frame that draws the list, never for a run of them: while the
  // tile shows one number the list takes new results twice at most by design (the tile's step follows its
  // count by a frame), a few times when a small count rounds to the same number, and never for long.
  let stillTile = 0;
  let worst = 0;
  tileTexts.forEach(([text, rows], i) => {
    if (i === 0) return;
    if (text !== tileTexts[i - 1][0]) stillTile = 0;
    else if (rows !== tileTexts[i - 1][1]) stillTile += 1;
    worst = Math.max(worst, stillTile);
  });
  assert.ok(tileTexts.filter(([text]) => text !== tileTexts[0][0]).length > 0, 'the tile counted the flood');
  assert.ok(worst <= 4, `the list took new results ${worst} times while the tile stood still`);
  assert.equal(await page.locator('.result').count(), 60);
  await clean(w);
});

test('sorted and filtered lists rebuild at most every 150 ms, cap at 300 rows and keep dead below alive', async () => {
  const w = await freshPage();
  const { page } = w;
  await page.selectOption('#f-sort', 'latency');
  const batch = [];
  for (let i = 0; i < 340; i++) batch.push(['scan:result', i % 3 === 0 ? dead(i) : live(i, { latency_ms: 1000 - i })]);
  // Rows are reused: a rebuild is one burst of changes anywhere in the list (one observer call).
  await page.evaluate(() => {
    window.__rebuilds = 0;
    new MutationObserver(() => {
      window.__rebuilds += 1;
    }).observe(document.querySelector('#result-list'), { childList: true, characterData: true, attributes: true, subtree: true });
  });
  const started = Date.now();
  await emitEvents(page, batch, { ordered: false });
  await waitText(page, '#results-tag', /340 tested$/);
  await page.waitForTimeout(400);
  const elapsed = Date.now() - started + 400;
  assert.equal(await page.locator('.result').count(), 300);
  // 227 alive results in a country with a position: only the last 80 pings stay.
  assert.equal(await page.getAttribute('#pings', 'data-pings'), '80');
  const rebuilds = await page.evaluate(() => window.__rebuilds);
  assert.ok(rebuilds >= 1 && rebuilds <= Math.ceil(elapsed / 150) + 1, `${rebuilds} rebuilds in ${elapsed} ms`);
  const alive = await page.locator('.result').evaluateAll((rows) =>
    rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top).map((r) => r.classList.contains('alive')),
  );
  assert.equal(alive.indexOf(false), alive.filter(Boolean).length, 'dead rows come after every alive row');
  const latencies = (await shownTexts(page, '.lat-text')).filter((t) => t !== '—');
  const values = latencies.map((t) => Number(t.replace('ms', '')));
  assert.deepEqual(values, [...values].sort((a, b) => a - b));

  // A filter with nothing to show, and no scan running: "No matches".
  await page.fill('#scan-search', 'no-such-thing');
  await waitText(page, '#empty-title', /^No matches$/);
  assert.equal(await page.isVisible('#empty-state'), true);
  await page.fill('#scan-search', '');
  assert.equal(await page.isVisible('#empty-state'), false);
  await clean(w);
});

test('targets: chips, the cap of eight, PASS/FAIL per target and the tally', async () => {
  const w = await freshPage();
  const { page } = w;
  await page.click('#btn-add-target');
  assert.equal(await page.textContent('#btn-add-target'), 'Enter a URL');
  for (let i = 0; i < 7; i++) {
    await page.fill('#target-url', `https://www.t${i}.example/page`);
    await page.fill('#target-keyword', i === 0 ? 'Welcome' : '');
    await page.press('#target-url', 'Shift+Enter');
  }
  assert.deepEqual((await page.locator('.target-chip .chip-text').allTextContents()).slice(0, 2), ['t0.example · "Welcome"', 't1.example']);
  assert.equal(await page.isDisabled('#btn-add-target'), false);
  await page.fill('#target-url', 'https://eighth.example/');
  assert.equal(await page.isDisabled('#btn-add-target'), true);
  await page.locator('.target-chip .chip-x').nth(6).click();
  assert.equal(await page.locator('.target-chip').count(), 6);
  assert.equal(await page.isDisabled('#btn-add-target'), false);
  await w.context.close();
});

test('hostile text from every outside field renders as text, runs nothing and breaks no policy', async () => {
  const w = await freshPage();
  const { page } = w;
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  const hostile = live(3, {
    proxy: { host: evil, port: 8080, protocol: evil, user: evil, has_auth: true },
    protocol: evil,
    anonymity: evil,
    country: '__proto__',
    city: evil,
    region: evil,
    org: evil,
    asn: evil,
    hosting: evil,
    blacklisted: true,
    blacklistHits: [evil],
    fraudScore: 50,
    fraudRisk: '" onmouseover="window.__pwned=3',
    fraudProvider: evil,
    target: evil,
    targets: { [evil]: 'pass' },
  });
  await emitEvents(page, [
    ['scan:meta', { sources: evil, totalActive: 1, generatedAt: evil }],
    ['scan:sample', [{ host: evil, port: 1, country: evil }, { host: '1.2.3.4', port: 1, country: 'constructor' }]],
    ['scan:sources', [{ id: evil, url: evil, kind: evil, status: evil, yield: evil, enabled: true, custom: true }]],
    ['scan:result', hostile],
    ['scan:warn', evil],
  ]);
  await waitText(page, '#results-tag', /1 tested$/);
  await waitText(page, '#toast', /^Warning: </);
  assert.equal(await page.textContent('#toast'), `Warning: ${evil}`);
  assert.equal(await page.locator('.result .addr-text').textContent(), `${evil}:8080`);
  assert.equal(await page.locator('.result .geo-city').textContent(), evil);
  assert.equal(await page.locator('.result .lock').getAttribute('title'), `Authenticated (user ${evil})`);
  assert.equal(await page.locator('.result .badge').first().getAttribute('class'), 'badge anon-other');
  assert.equal(await page.locator('.result .badge').last().getAttribute('class'), 'badge fr-low');
  assert.equal(await page.locator('#sources-body td.url-cell').textContent(), evil);
  assert.ok((await page.textContent('#source-line')).includes(evil));
  const countries = await page.locator('.country-row .cc').allTextContents();
  assert.ok(countries.includes('__proto__') && countries.includes('constructor') && countries.includes(evil), countries.join());
  await emitEvents(page, [['scan:error', evil]]);
  await waitText(page, '#toast', /^Scan error: </);
  assert.equal(await page.textContent('#source-line'), `error: ${evil}`);
  // The end event that follows a failure does not turn it into "done".
  await emitEvents(page, [['scan:done', true]]);
  await page.waitForTimeout(200);
  assert.equal(await page.textContent('#engine-state'), '● error');
  await page.hover('.result .badge >> nth=-1');
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#view-scan img, #view-scan script, #view-sources img, #toast *').count(), 0);
  await page.screenshot({ path: join(shotDir, 'page-hostile.png') });
  await clean(w);
});

test('keyboard: shortcuts act outside fields and overlays only, and never with modifiers', async () => {
  const w = await freshPage();
  const { page } = w;
  const title = () => page.textContent('#view-title');
  await page.keyboard.press('2');
  assert.equal(await title(), 'Sources');
  await page.keyboard.press('Control+3');
  assert.equal(await title(), 'Sources');
  await page.keyboard.press('Alt+3');
  assert.equal(await title(), 'Sources');
  await page.keyboard.press('3');
  assert.equal(await title(), 'Proxies');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'proxies-search');
  await page.keyboard.type('s1');
  assert.equal(await page.inputValue('#proxies-search'), 's1');
  assert.equal(await title(), 'Proxies');
  await page.click('#view-title');
  await page.keyboard.press('1');
  assert.equal(await title(), 'Live Scan');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'scan-search');
  await page.keyboard.type('s');
  assert.equal(await page.inputValue('#scan-search'), 's');
  assert.equal(await page.isDisabled('#btn-start'), false, 'typing s in a field starts nothing');
  await page.fill('#scan-search', '');
  await page.click('#view-title');

  // Help open: no other key acts; Escape closes it and marks the intro as seen.
  await page.evaluate(() => localStorage.removeItem('qrl-onboarded'));
  await page.keyboard.press('?');
  assert.equal(await page.isVisible('#overlay-help'), true);
  await page.keyboard.press('4');
  assert.equal(await title(), 'Live Scan');
  await page.keyboard.press('s');
  assert.equal(await page.isDisabled('#btn-start'), false);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#overlay-help'), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('qrl-onboarded')), '1');
  await page.keyboard.press('5');
  assert.equal(await title(), 'Settings');
  await clean(w);
});

test('theme choice persists; an unknown stored theme falls back to cyan', async () => {
  const w = await freshPage();
  const { page } = w;
  assert.equal(await page.getAttribute('html', 'data-theme'), 'cyan');
  await page.keyboard.press('5');
  await page.click('.swatch[data-theme=violet]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'violet');
  const accent = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  assert.equal(await accent(), '#a78bfa');
  await page.reload();
  await waitText(page, '#version-line', /^Quorrel v0\.1\.14$/);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'violet');
  await page.evaluate(() => localStorage.setItem('qrl-theme', 'magenta'));
  await page.reload();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'cyan');
  assert.equal(await accent(), '#38d6ff');
  await clean(w);
});

test('first-run overlay shows once; a click outside the card dismisses it for good', async () => {
  const w = await freshPage({ onboarded: false });
  const { page } = w;
  assert.equal(await page.isVisible('#overlay-intro'), true);
  assert.equal(await page.textContent('#overlay-intro .card-title'), 'Welcome to Quorrel');
  await page.screenshot({ path: join(shotDir, 'page-intro.png') });
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('#overlay-intro'), false);
  await page.reload();
  await waitText(page, '#version-line', /^Quorrel v0\.1\.14$/);
  assert.equal(await page.isVisible('#overlay-intro'), false);
  await page.keyboard.press('5');
  await page.click('#btn-show-intro');
  assert.equal(await page.isVisible('#overlay-intro'), true);
  await page.click('#btn-get-started');
  assert.equal(await page.isVisible('#overlay-intro'), false);
  await clean(w);
});

test('export and copy before any result say "Nothing yet"', async () => {
  const w = await freshPage();
  const { page } = w;
  await page.click('#btn-copy');
  await waitText(page, '#btn-copy', /^Nothing yet$/);
  await page.click('#btn-export');
  await waitText(page, '#btn-export', /^Nothing yet$/);
  await waitText(page, '#btn-export', /^Export$/, 3000);
  // Having nothing to export is no fault: no error toast for it.
  assert.doesNotMatch(await page.textContent('#toast'), /nothing to export/i);
  await clean(w);
});

// The built page served without an application behind it.

test('without a bridge the page runs its demonstration', async () => {
  const folder = process.env.QRL_PAGE_DIR;
  assert.ok(folder, 'QRL_PAGE_DIR names the built page');
  const server = await servePageFolder(folder);
  try {
    const context = await browser.newContext();
    const w = await openPage(context, `http://127.0.0.1:${server.address().port}/`);
    const { page } = w;
    await waitText(page, '#source-line', /^demo \(browser sim\) · 8 sources$/);
    assert.equal(await page.getAttribute('#pings', 'data-pings'), '10');
    assert.equal(await page.locator('#sources-body td.url-cell').textContent(), '(demo source)');
    await page.keyboard.press('5');
    await page.fill('#set-limit', '60');
    await page.click('#view-title');
    await page.keyboard.press('1');
    await page.keyboard.press('s');
    await waitText(page, '#scan-pill', /SCANNING/);
    await waitText(page, '#results-tag', /[1-9]\d* tested$/, 5000);
    await page.keyboard.press('p');
    await waitText(page, '#scan-pill', /PAUSED/);
    const frozen = await page.textContent('#results-tag');
    await page.waitForTimeout(600);
    assert.equal(await page.textContent('#results-tag'), frozen);
    await page.keyboard.press('p');
    await waitText(page, '#results-tag', /^\d+ alive \/ 60 tested$/, 20000);
    await waitText(page, '#btn-start', /^Re-scan$/);
    assert.equal(await page.textContent('#engine-state'), '● done');
    assert.equal(await page.textContent('#tile-remaining'), '0');
    await page.screenshot({ path: join(shotDir, 'page-demo.png') });
    await context.close();
    assert.deepEqual(w.problems, []);
  } finally {
    server.close();
  }
});
