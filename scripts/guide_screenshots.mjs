// Takes the user guide's screenshots (data/guide/*.png) from `quorrel-headless --web` of a test build in
// Debian's chromium. Run by scripts/guide_screenshots.sh inside a network namespace with only loopback:
// the catalogue comes from a kept copy written into a fresh configuration folder, the scan's results are
// invented (documentation addresses only) and pushed through the test build's DebugEmit, and the endpoint
// the picture shows running listens on loopback.
// Usage: QRL_HEADLESS_BIN=… node scripts/guide_screenshots.mjs <output folder>
import { join, resolve } from 'node:path';
import { callsFromPage, emitEvents, launchBrowser, openPage, startWebShell, waitText } from '../tests/ui/page_support.mjs';

const out = resolve(process.argv[2] || 'data/guide');
const VIEWPORT = { width: 1280, height: 800 };
const HOURS = 3600e3;
const iso = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z');
const now = Date.now();

// A fixed sequence, so that a new run draws the same pictures.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rng = generator(20261218);
const pick = (list) => list[Math.floor(rng() * list.length)];
const NETS = ['192.0.2', '198.51.100', '203.0.113'];
const PORTS = [80, 3128, 8080, 8888, 1080, 4145, 9050, 8000, 59166, 31280];
const PLACES = [
  ['US', 'Ashburn', 'Virginia', 'AS64500', 'Example Hosting LLC'],
  ['DE', 'Frankfurt am Main', 'Hesse', 'AS64501', 'Beispiel Rechenzentrum GmbH'],
  ['NL', 'Amsterdam', 'North Holland', 'AS64502', 'Voorbeeld Cloud B.V.'],
  ['FR', 'Paris', 'Île-de-France', 'AS64503', 'Exemple Réseaux SAS'],
  ['GB', 'London', 'England', 'AS64504', 'Sample Broadband Ltd'],
  ['SG', 'Singapore', 'Singapore', 'AS64505', 'Example Asia Pte'],
  ['JP', 'Tokyo', 'Tokyo', 'AS64506', 'Example KK'],
  ['BR', 'São Paulo', 'São Paulo', 'AS64507', 'Exemplo Telecom'],
  ['IN', 'Mumbai', 'Maharashtra', 'AS64508', 'Example Infotech'],
  ['CA', 'Toronto', 'Ontario', 'AS64509', 'Example Networks Inc'],
  ['PL', 'Warsaw', 'Mazovia', 'AS64510', 'Przyklad Sp. z o.o.'],
  ['VN', 'Hanoi', 'Hanoi', 'AS64511', 'Example VN'],
];
const used = new Set();
function address() {
  for (;;) {
    const host = `${pick(NETS)}.${1 + Math.floor(rng() * 254)}`;
    const port = pick(PORTS);
    if (!used.has(`${host}:${port}`)) {
      used.add(`${host}:${port}`);
      return { host, port };
    }
  }
}

// One invented result of a scan with the blacklist, bandwidth and fraud checks on and one target.
function result() {
  const { host, port } = address();
  const protocol = pick(['http', 'http', 'https', 'socks4', 'socks5', 'socks5']);
  const checks = 1 + Math.floor(rng() * 14);
  if (rng() > 0.38) {
    const passes = Math.floor(rng() * checks * 0.4);
    return { proxy: { host, port, protocol }, alive: false, err: 'no relay', confidence: 0, history: { checks, passes, updated: iso(now) } };
  }
  const [country, city, region, asn, org] = pick(PLACES);
  const latency = 120 + Math.floor(rng() * rng() * 3200);
  const r = {
    proxy: { host, port, protocol },
    alive: true,
    protocol,
    latency_ms: latency,
    speed_kbps: 60 + Math.floor(rng() * 2400),
    country,
    city,
    region,
    asn,
    org,
    anonymity: pick(['elite', 'elite', 'anonymous', 'transparent']),
    hosting: rng() < 0.65 ? 'datacenter' : 'residential',
    target: rng() < 0.72 ? 'pass' : 'fail',
  };
  if (rng() < 0.12) Object.assign(r, { blacklisted: true, blacklistHits: ['zen.spamhaus.org'] });
  if (rng() < 0.5) {
    r.fraudScore = 2 + Math.floor(rng() * 90);
    r.fraudRisk = r.fraudScore >= 85 ? 'critical' : r.fraudScore >= 60 ? 'high' : r.fraudScore >= 25 ? 'medium' : 'low';
    r.fraudProvider = 'ipqs';
  }
  if (rng() < 0.1) Object.assign(r.proxy, { has_auth: true, user: 'member' });
  const passes = Math.max(1, Math.round(checks * (0.25 + rng() * 0.75)));
  r.history = { checks, passes, lastSeen: iso(now), lastLatency: latency, updated: iso(now) };
  let score = (latency < 300 ? 70 : latency < 800 ? 64 : latency < 1500 ? 58 : latency < 3000 ? 52 : 44) +
    ({ elite: 18, anonymous: 10, transparent: -12 }[r.anonymity] || 0) +
    ((passes / checks) * 100 - 50) * 0.5 * (Math.min(checks, 8) / 8) +
    (r.speed_kbps >= 1000 ? 8 : r.speed_kbps >= 300 ? 4 : r.speed_kbps >= 100 ? 1 : -3) +
    (r.target === 'pass' ? 12 : -10) - 0.25 * (r.fraudScore || 0) - (r.blacklisted ? 15 : 0);
  r.confidence = Math.min(100, Math.max(1, Math.round(score)));
  return r;
}

// The kept catalogue: the last one that loaded, which Quorrel scans from when the service is unreachable.
const listsBase = 'https://lists.example.org/';
const catalogue = {
  schema_version: 1,
  generated_at: iso(now - 5 * HOURS),
  geoip_db_version: '2026-12',
  sources: [
    ['free/http.txt', 'raw_txt', null, 'http', 31.4, 'active', 412, 1312],
    ['free/socks5.txt', 'raw_txt', null, 'socks5', 22.8, 'active', 268, 1175],
    ['daily/list.html', 'css', { row: 'table#list tbody tr', host: 'td.ip', port: 'td.port' }, '', 18.2, 'active', 190, 1044],
    ['api/v2/proxies.json', 'json', { list: 'data.items', host: 'ip', port: 'port', protocol: 'type' }, '', 26.5, 'active', 330, 1245],
    ['mirror/proxies.txt', 'regex', '(?P<host>[0-9.]+)\\s+(?P<port>\\d+)\\s+(?P<protocol>\\w+)', '', 12.9, 'active', 96, 744],
    ['free/socks4.txt', 'raw_txt', null, 'socks4', 9.6, 'active', 58, 604],
    ['community/fresh.txt', 'raw_txt', null, '', 15.1, 'active', 121, 801],
    ['old/archive.txt', 'raw_txt', null, 'http', 0.4, 'retired', 0, 512],
  ].map(([path, kind, rule, hint, yieldPct, status, alive, scraped], i) => ({
    id: 101 + i,
    url: listsBase + path,
    parser_kind: kind,
    parser_rule: rule,
    type_hint: hint,
    yield_pct: yieldPct,
    status,
    rank: i + 1,
    alive_count: alive,
    scraped_count: scraped,
  })),
  verified_sample: PLACES.slice(0, 10).map(([country], i) => ({
    host: `203.0.113.${200 + i}`,
    port: 8080,
    protocol: 'http',
    country,
    anonymity: 'elite',
    latency_ms: 300,
    checked_at: iso(now - 6 * HOURS),
    uptime_pct: 90,
    checks: 10,
  })),
  total_active_proxies: 1614,
};

// An earlier session: its known pool and the check record of its addresses.
const knownPool = {};
const history = {};
for (let i = 0; i < 40; i++) {
  const { host, port } = address();
  const protocol = pick(['http', 'socks5', 'socks4', 'https']);
  const alive = rng() < 0.55;
  const seen = iso(now - (2 + Math.floor(rng() * 200)) * HOURS);
  knownPool[`${host}:${port}|${protocol}`] = {
    host, port, protocol, alive, country: pick(PLACES)[0], anonymity: alive ? pick(['elite', 'anonymous']) : '',
    latencyMs: alive ? 200 + Math.floor(rng() * 1500) : 0, firstSeen: seen, lastSeen: seen, lastAlive: alive ? seen : '', updated: seen,
  };
  const checks = 2 + Math.floor(rng() * 20);
  history[`${host}:${port}`] = { checks, passes: alive ? Math.ceil(checks * (0.6 + rng() * 0.4)) : Math.floor(checks * 0.3), lastSeen: seen, updated: seen };
}

const sources = {
  custom: [{ id: `c${(now - 48 * HOURS) * 1e6}`, url: 'https://my-lists.example.net/private/proxies.txt', hint: 'socks5', enabled: true }],
  disabled: [106],
};

async function waitNoToast(page) {
  await page.waitForFunction(() => document.querySelector('#toast').hidden, null, { timeout: 15000 });
}

async function shot(page, name, locator) {
  await waitNoToast(page);
  // Past any button's flash (1.2 s) and the counters' animation.
  await page.waitForTimeout(1500);
  // A view keeps the scroll position a focused field gave it; the pictures show each view from its top.
  await page.evaluate(() => {
    for (const node of document.querySelectorAll('*')) if (node.scrollTop) node.scrollTop = 0;
  });
  const path = join(out, name);
  if (locator) await page.locator(locator).screenshot({ path });
  else await page.screenshot({ path });
  console.log(`wrote ${path}`);
}

const shell = await startWebShell([], {
  'catalogue-cache.json': JSON.stringify(catalogue),
  'proxies.json': JSON.stringify(knownPool),
  'history.json': JSON.stringify(history),
  'sources.json': JSON.stringify(sources),
});
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
  const { page, problems } = await openPage(context, shell.url);
  await page.waitForFunction(() => /^Quorrel v\d/.test(document.querySelector('#version-line').textContent));
  // Start-up's own catalogue answer (the kept copy, noted as such) comes first; the pictures then show
  // the line of a catalogue fresh from the service.
  await page.waitForFunction(() => document.querySelector('#source-line').textContent !== 'connecting…');
  // The summary a scan from the service's own catalogue shows.
  const meta = { sources: catalogue.sources.length, totalActive: catalogue.total_active_proxies, generatedAt: catalogue.generated_at };
  await emitEvents(page, [['scan:meta', meta]]);
  await shot(page, 'live-scan-idle.png');

  // A pasted list (documentation addresses, unreachable here) gives the page a real scan that ends; the
  // invented results follow it.
  await page.click('.chip.preset[data-preset="1"]');
  await page.click('.nav-item[data-view="sources"]');
  const pasted = Array.from({ length: 6 }, (_, i) => `192.0.2.${240 + i}:8080`).join('\n');
  await page.fill('#import-text', pasted);
  await page.click('#btn-test-list');
  await waitText(page, '#engine-state', /done/, 60000);
  const results = Array.from({ length: 170 }, result);
  const tested = await page.evaluate(() => document.querySelectorAll('#result-list .result').length);
  await emitEvents(page, [['scan:meta', meta], ['scan:found', tested + results.length]]);
  for (let i = 0; i < results.length; i += 20) {
    await emitEvents(page, results.slice(i, i + 20).map((r) => ['scan:result', r]));
  }
  await waitText(page, '#results-tag', new RegExp(`/ ${tested + results.length} tested`));
  await shot(page, 'live-scan-results.png');

  await page.click('.nav-item[data-view="sources"]');
  await waitText(page, '#sources-tag', /^\d+ on \/ \d+$/);
  await shot(page, 'sources.png');

  await page.click('.nav-item[data-view="proxies"]');
  await page.check('#px-known');
  // The earlier session's proxies join the list below the scan's own.
  await page.waitForFunction((n) => Number(document.querySelector('#proxies-tag').textContent.replace(/\D/g, '')) > n, results.length + tested);
  // Working proxies by country: the scan's and the earlier session's side by side.
  await page.check('#px-working');
  await page.click('#px-head th[data-sort="geo"]');
  await shot(page, 'proxies.png');

  // The Settings panels are taller than the window: a tall one shows each whole.
  await page.setViewportSize({ width: VIEWPORT.width, height: 1800 });
  await page.click('.nav-item[data-view="settings"]');
  await page.check('#set-enrich');
  await page.check('#set-speed');
  await shot(page, 'settings.png', '#panel-settings');

  await page.selectOption('#endpoint-mode', 'rotateN');
  await page.click('#btn-endpoint-start');
  await waitText(page, '#endpoint-tag', /^running$/);
  await shot(page, 'endpoint.png', '#panel-endpoint');
  await callsFromPage(page, [['StopEndpoint']]);

  await page.check('#auto-enabled');
  await page.check('#auto-export-enabled');
  await page.fill('#auto-export-path', '~/proxies/working.txt');
  await page.check('#auto-webhook-enabled');
  await page.fill('#auto-webhook-url', 'https://hooks.example.com/proxies');
  await page.click('#btn-auto-save');
  await waitText(page, '#automation-tag', /^every 15 min$/);
  await shot(page, 'automation.png', '#panel-automation');

  if (problems.length) console.warn(`page problems: ${problems.join('; ')}`);
} finally {
  await browser.close();
  await shell.stop();
}
