// The page's pure logic: ordering and filtering, targets, trust score, counters and texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { VisibleRows, addressOf, isUnfiltered, matchesFilters, visibleResults } from '../../web/src/lib/results.js';
import { TargetTallies, addTargetRefusal, displayHost, targetList, verdictFor } from '../../web/src/lib/targets.js';
import { trustScore, uptimePercent } from '../../web/src/lib/trust.js';
import { ScanCounters, pingPosition, topCountries } from '../../web/src/lib/counters.js';
import {
  anonymityClass,
  blacklistTooltip,
  checksPerMinute,
  engineStateText,
  exportFailureView,
  fraudClass,
  fraudTooltip,
  geoTooltip,
  latencyBarWidth,
  sourceLine,
  speedText,
} from '../../web/src/lib/format.js';
import { catalogueFailureLine, catalogueLine, catalogueTime, emptyState } from '../../web/src/lib/catalogue.js';
import { filterForExport, formatResults } from '../../web/src/lib/export_text.js';
import { demoResult } from '../../web/src/lib/demo_results.js';
import { cost, planRows } from '../../web/src/lib/row_plan.js';
import { GLOW_MS, MAX_PINGS, PingField, RIPPLE_MS } from '../../web/src/lib/pings.js';
import { FLOOD_RESULTS, MAX_DEFER_MS, StreamCadence } from '../../web/src/lib/stream_cadence.js';

const r = (host, port, extra = {}) => ({ proxy: { host, port, protocol: extra.listed || 'http' }, ...extra });
const noFilter = { search: '', status: '', type: '', anon: '' };

test('display host of a target', () => {
  const cases = [
    ['https://www.example.com/path', 'example.com'],
    ['example.com', 'example.com'],
    ['http://WWW.Shop.Example.org:8080/x?y', 'shop.example.org'],
    ['sub.www.example.net', 'sub.www.example.net'],
    ['  https://example.com  ', 'example.com'],
    ['http://exa mple.com/a/b', 'exa mple.com'],
  ];
  for (const [input, want] of cases) assert.equal(displayHost(input), want, input);
});

test('target list: fields first, trimmed, empties and case-blind duplicates dropped, at most eight', () => {
  const added = [
    { url: ' https://a.example/ ', keyword: ' ok ' },
    { url: '', keyword: 'ignored' },
    { url: 'HTTPS://A.EXAMPLE/', keyword: 'dup' },
    ...Array.from({ length: 9 }, (_, i) => ({ url: `https://t${i}.example/`, keyword: '' })),
  ];
  const list = targetList('https://first.example/', 'Kw', added);
  assert.equal(list.length, 8);
  assert.deepEqual(list[0], { url: 'https://first.example/', keyword: 'Kw' });
  assert.deepEqual(list[1], { url: 'https://a.example/', keyword: 'ok' });
  assert.equal(list[2].url, 'https://t0.example/');
  assert.equal(list[7].url, 'https://t5.example/');
  assert.deepEqual(targetList('  ', 'kw', []), []);
});

test('adding a target: empty URL and the cap are refused', () => {
  const seven = Array.from({ length: 7 }, (_, i) => ({ url: `u${i}` }));
  assert.equal(addTargetRefusal('', []), 'Enter a URL');
  assert.equal(addTargetRefusal('   ', []), 'Enter a URL');
  assert.equal(addTargetRefusal('x.example', seven), 'Max 8');
  assert.equal(addTargetRefusal('x.example', seven.slice(1)), null);
});

test('verdicts per target and their tallies among alive results', () => {
  const targets = [{ url: 'https://a/' }, { url: 'https://b/' }];
  const cases = [
    [{ alive: true, target: 'pass' }, ['pass', null]],
    [{ alive: true, target: 'fail', targets: { 'https://a/': 'pass', 'https://b/': 'fail' } }, ['pass', 'fail']],
    [{ alive: true, targets: { 'https://b/': 'pass' }, target: 'fail' }, ['fail', 'pass']],
    [{ alive: true, targets: { 'https://b/': '<b>x</b>' } }, [null, null]],
  ];
  for (const [result, want] of cases) {
    assert.deepEqual(targets.map((t, i) => verdictFor(result, i, t.url)), want, JSON.stringify(result));
  }
  const tallies = new TargetTallies(targets);
  for (const [result] of cases) tallies.add(result);
  tallies.add({ alive: false, target: 'pass' });
  assert.deepEqual(tallies.summary(), ['a 2/3', 'b 1/2']);
  // A target URL named like an object member is an ordinary key.
  const odd = new TargetTallies([{ url: '__proto__' }, { url: 'constructor' }]);
  odd.add(JSON.parse('{"alive": true, "targets": {"__proto__": "pass", "constructor": "fail"}}'));
  odd.add({ alive: true, targets: {} });
  assert.deepEqual(odd.summary(), ['__proto__ 1/1', 'constructor 0/1']);
  assert.equal(verdictFor({ alive: true, targets: {}, target: 'pass' }, 0, 'constructor'), 'pass');
  assert.equal(verdictFor({ alive: true, targets: {}, target: 'pass' }, 1, 'toString'), null);
});

test('filters: status, type (tested else listed), anonymity, search over address, country and protocol', () => {
  const results = [
    r('1.1.1.1', 80, { alive: true, protocol: 'socks5', country: 'DE', anonymity: 'elite' }),
    r('2.2.2.2', 8080, { alive: false, listed: 'https' }),
    r('2001:db8::1', 3128, { alive: true, protocol: 'http', country: 'US', anonymity: 'transparent' }),
  ];
  const cases = [
    [{ status: 'alive' }, ['1.1.1.1:80', '[2001:db8::1]:3128']],
    [{ status: 'dead' }, ['2.2.2.2:8080']],
    [{ type: 'https' }, ['2.2.2.2:8080']],
    [{ type: 'socks5' }, ['1.1.1.1:80']],
    [{ anon: 'elite' }, ['1.1.1.1:80']],
    [{ search: '  de ' }, ['1.1.1.1:80']],
    [{ search: 'SOCKS' }, ['1.1.1.1:80']],
    [{ search: '[2001:db8' }, ['[2001:db8::1]:3128']],
    [{ search: ':8080' }, ['2.2.2.2:8080']],
  ];
  for (const [f, want] of cases) {
    const got = results.filter((x) => matchesFilters(x, { ...noFilter, ...f })).map(addressOf);
    assert.deepEqual(got, want, JSON.stringify(f));
  }
  assert.equal(isUnfiltered(noFilter, 'newest'), true);
  assert.equal(isUnfiltered({ ...noFilter, search: '  ' }, 'newest'), true);
  assert.equal(isUnfiltered(noFilter, 'latency'), false);
  assert.equal(isUnfiltered({ ...noFilter, status: 'dead' }, 'newest'), false);
});

test('ordering: newest first, latency and speed put alive first, country with missing last', () => {
  const results = [
    r('a', 1, { alive: true, latency_ms: 900, speed_kbps: 10, country: 'US' }),
    r('b', 2, { alive: false, country: 'AR' }),
    r('c', 3, { alive: true, latency_ms: 120, speed_kbps: 900 }),
    r('d', 4, { alive: true, latency_ms: 0, speed_kbps: 300, country: 'DE' }),
    r('e', 5, { alive: true, latency_ms: 500, country: 'de' }),
  ];
  const order = (sort) => visibleResults(results, noFilter, sort).map((x) => x.proxy.host).join('');
  assert.equal(order('newest'), 'edcba');
  assert.equal(order('latency'), 'ceadb');
  assert.equal(order('speed'), 'cdaeb');
  assert.equal(order('country').slice(-1), 'c');
  assert.equal(order('country').indexOf('b'), 0);
  const many = Array.from({ length: 700 }, (_, i) => r('h', i, { alive: true }));
  assert.equal(visibleResults(many, noFilter, 'newest').length, 300);
  assert.equal(visibleResults(many, noFilter, 'newest', 60).length, 60);
  assert.equal(visibleResults(many, noFilter, 'newest', 60)[0].proxy.port, 699);
});

test('ordering keeps only the first rows of a long list, exactly those a full stable sort puts first', () => {
  // Few distinct values, so most results tie with others, and some have no latency or country.
  const results = Array.from({ length: 2000 }, (_, i) =>
    r(`h${i}`, i, {
      alive: i % 4 !== 0,
      latency_ms: [0, 120, 500, 900, 120][i % 5],
      speed_kbps: (i * 7) % 3,
      country: ['DE', 'US', '', 'ar'][i % 4],
      protocol: i % 3 ? 'http' : 'socks5',
    }),
  );
  const comparators = {
    latency: (a, b) => (a.alive === b.alive ? 0 : a.alive ? -1 : 1) || (a.latency_ms || Infinity) - (b.latency_ms || Infinity) || 0,
    speed: (a, b) => (a.alive === b.alive ? 0 : a.alive ? -1 : 1) || b.speed_kbps - a.speed_kbps,
    country: (a, b) => (!a.country || !b.country ? (a.country ? 0 : 1) - (b.country ? 0 : 1) : new Intl.Collator().compare(a.country, b.country)),
  };
  for (const sort of ['latency', 'speed', 'country']) {
    for (const f of [noFilter, { ...noFilter, type: 'socks5' }]) {
      const full = results.filter((x) => matchesFilters(x, f)).reverse();
      full.sort((a, b) => comparators[sort](a, b) || 0);
      for (const limit of [1, 60, 300, 5000]) {
        const got = visibleResults(results, f, sort, limit).map((x) => x.proxy.host);
        assert.deepEqual(got, full.slice(0, limit).map((x) => x.proxy.host), `${sort} ${f.type} ${limit}`);
      }
    }
  }
});

test('rows kept between rebuilds of a growing list are exactly the rows picked afresh', () => {
  // Ties on every key, results with no latency or country, and arrivals of very different sizes.
  const make = (i) =>
    r(`h${i}`, i, {
      alive: i % 4 !== 0,
      latency_ms: [0, 120, 500, 900, 120, 60][i % 6],
      speed_kbps: (i * 7) % 3,
      country: ['DE', 'US', '', 'ar', 'DE'][i % 5],
      protocol: i % 3 ? 'http' : 'socks5',
    });
  const chunks = [1, 0, 7, 150, 2, 300, 1, 1, 640, 33, 0, 5];
  const socks = { ...noFilter, type: 'socks5' };
  const cases = [
    ['latency', noFilter, 300],
    ['latency', socks, 60],
    ['speed', noFilter, 300],
    ['country', noFilter, 300],
    ['country', { ...noFilter, search: 'h1' }, 300],
    ['newest', { ...noFilter, status: 'dead' }, 300],
    ['latency', noFilter, 1],
  ];
  for (const [sort, f, limit] of cases) {
    const kept = new VisibleRows();
    const results = [];
    let n = 0;
    for (const size of chunks) {
      for (let k = 0; k < size; k++) results.push(make(n++));
      const got = kept.update(results, f, sort, limit).map((x) => x.proxy.host);
      assert.deepEqual(got, visibleResults(results, f, sort, limit).map((x) => x.proxy.host), `${sort} ${JSON.stringify(f)} ${limit} after ${n}`);
    }
  }

  // Another order, filter or limit, or a new list after a reset, picks afresh rather than merging.
  const kept = new VisibleRows();
  const results = Array.from({ length: 400 }, (_, i) => make(i));
  kept.update(results, noFilter, 'latency', 300);
  const steps = [
    [results, noFilter, 'speed', 300],
    [results, socks, 'speed', 300],
    [results, socks, 'speed', 60],
    [results.slice(0, 50), socks, 'speed', 60],
    // A new list longer than the last one seen is still another list.
    [Array.from({ length: 80 }, (_, i) => make(5001 + i * 2)), socks, 'speed', 60],
    [[make(9000), make(9001)], socks, 'speed', 60],
  ];
  for (const [list, f, sort, limit] of steps) {
    const got = kept.update(list, f, sort, limit).map((x) => x.proxy.host);
    assert.deepEqual(got, visibleResults(list, f, sort, limit).map((x) => x.proxy.host), `${sort} ${f.type} ${limit} over ${list.length}`);
  }
});

test('trust score by the table of adjustments', () => {
  const cases = [
    [{ alive: false, latency_ms: 100 }, null, 0],
    [{ alive: true, confidence: 77 }, null, 77],
    [{ alive: true }, null, 50],
    [{ alive: true, latency_ms: 299, anonymity: 'elite' }, null, 88],
    [{ alive: true, latency_ms: 300 }, null, 64],
    [{ alive: true, latency_ms: 1499 }, null, 58],
    [{ alive: true, latency_ms: 2999 }, null, 52],
    [{ alive: true, latency_ms: 3000, anonymity: 'transparent' }, null, 32],
    [{ alive: true, anonymity: 'anonymous', speed_kbps: 1000 }, null, 68],
    [{ alive: true, speed_kbps: 99 }, null, 47],
    [{ alive: true, speed_kbps: 100 }, null, 51],
    [{ alive: true, speed_kbps: 300 }, null, 54],
    [{ alive: true, fraudScore: 40, blacklisted: true }, null, 25],
    [{ alive: true, target: 'pass' }, null, 62],
    [{ alive: true, target: 'fail' }, null, 40],
    [{ alive: true }, { checks: 8, passes: 8 }, 75],
    [{ alive: true }, { checks: 4, passes: 0 }, 38],
    [{ alive: true, history: { checks: 2, passes: 2 } }, { checks: 8, passes: 0 }, 56],
    [{ alive: true, fraudScore: 100, blacklisted: true, anonymity: 'transparent', latency_ms: 5000 }, null, 1],
    [{ alive: true, latency_ms: 10, anonymity: 'elite', speed_kbps: 5000, target: 'pass' }, { checks: 9, passes: 9 }, 100],
  ];
  for (const [result, history, want] of cases) assert.equal(trustScore(result, history), want, JSON.stringify([result, history]));
  assert.equal(uptimePercent(null), null);
  assert.equal(uptimePercent({ checks: 0, passes: 0 }), null);
  assert.equal(uptimePercent({ checks: 3, passes: 2 }), 67);
});

test('counters: remaining, progress and average latency', () => {
  const c = new ScanCounters();
  assert.equal(c.remaining(), null);
  assert.equal(c.progressPercent(), 0);
  c.found = 0;
  assert.equal(c.remaining(), 0);
  assert.equal(c.progressPercent(), 0);
  c.found = 3;
  c.add({ alive: true, latency_ms: 100 });
  c.add({ alive: true, latency_ms: 201 });
  c.add({ alive: false });
  c.add({ alive: false });
  assert.deepEqual([c.tested, c.alive, c.dead, c.avgLatency(), c.remaining(), c.progressPercent()], [4, 2, 2, 151, 0, 100]);
});

test('map pings: placed by the formula, none for countries outside the table; top countries', () => {
  assert.deepEqual(pingPosition('US'), { left: 83 / 360, top: 52 / 180 });
  assert.deepEqual(pingPosition('BR'), { left: 125 / 360, top: 100 / 180 });
  assert.equal(pingPosition('AR'), null);
  assert.equal(pingPosition('__proto__'), null);
  const counts = new Map([['AR', 5], ['US', 9], ['DE', 1], ['FR', 5], ['GB', 2], ['NL', 2], ['JP', 3], ['ZZ', 4], ['IN', 1]]);
  assert.deepEqual(topCountries(counts).map(([c]) => c), ['US', 'AR', 'FR', 'ZZ', 'JP', 'GB', 'NL']);
});

test('checks per minute count the last ten seconds six-fold and drop older ones', () => {
  const times = [0, 1000, 5000, 14000, 15000];
  assert.equal(checksPerMinute(times, 15000), 18);
  assert.deepEqual(times, [5000, 14000, 15000]);
  assert.equal(checksPerMinute([], 1), 0);
});

test('latency bar and speed texts', () => {
  const widths = [[0, 100], [38, 99], [380, 90], [3420, 10], [3800, 8], [100000, 8]];
  for (const [ms, want] of widths) assert.equal(latencyBarWidth(ms), want, String(ms));
  const speeds = [
    [{ alive: true, speed_kbps: 512 }, '512 KB/s'],
    [{ alive: true, speed_kbps: 1023 }, '1023 KB/s'],
    [{ alive: true, speed_kbps: 1024 }, '1.0 MB/s'],
    [{ alive: true, speed_kbps: 2560 }, '2.5 MB/s'],
    [{ alive: true, speed_kbps: 0 }, '—'],
    [{ alive: false, speed_kbps: 900 }, '—'],
  ];
  for (const [result, want] of speeds) assert.equal(speedText(result), want, JSON.stringify(result));
});

test('badge classes come from fixed tables; tooltips', () => {
  assert.equal(fraudClass('HIGH'), 'fr-high');
  assert.equal(fraudClass('critical'), 'fr-critical');
  assert.equal(fraudClass(undefined), 'fr-low');
  assert.equal(fraudClass('x" onclick="y'), 'fr-low');
  assert.equal(anonymityClass('elite'), 'anon-elite');
  assert.equal(anonymityClass('unknown'), 'anon-other');
  assert.equal(fraudTooltip({ fraudScore: 80 }), 'Fraud 80/100');
  assert.equal(
    fraudTooltip({ fraudScore: 80, fraudRisk: 'high', fraudVpn: true, fraudRecentAbuse: true, fraudProvider: 'ipqs' }),
    'Fraud 80/100 (high) · vpn, recent abuse · ipqs',
  );
  assert.equal(blacklistTooltip({ blacklistHits: [] }), 'DNSBL');
  assert.equal(blacklistTooltip({ blacklistHits: ['zen.spamhaus.org', 'dnsbl.dronebl.org'] }), 'Listed on: zen.spamhaus.org, dnsbl.dronebl.org');
  assert.equal(geoTooltip({ org: 'Org', asn: 'AS1', city: 'Berlin', region: 'Land' }), 'Org · AS1 · Berlin, Land');
  assert.equal(geoTooltip({ city: 'Berlin' }), 'Berlin');
});

test('source line and engine state', () => {
  const info = { sources: 12, totalActive: 3400, poolUptimePct: 81, generatedAt: '2026-05-01T07:45:00Z' };
  assert.match(sourceLine(info, true), /^12 sources · 3.400 live · 81% avg uptime · refreshed 07:45 UTC$/);
  assert.equal(sourceLine({ ...info, totalActive: 0 }, false), '12 sources · refreshed 07:45 UTC');
  const cases = [
    [{ scanning: false, hasScanned: false, ended: null }, '● idle'],
    [{ scanning: true, paused: false }, '● scanning'],
    [{ scanning: true, paused: true }, '● paused'],
    [{ scanning: false, hasScanned: true, ended: null }, '● done'],
    // A stop or a failure is not turned into "done" by the end event that follows it.
    [{ scanning: false, hasScanned: true, ended: 'stopped' }, '● stopped'],
    [{ scanning: false, hasScanned: true, ended: 'error' }, '● error'],
  ];
  for (const [s, want] of cases) assert.equal(engineStateText(s), want, JSON.stringify(s));
});

test('demonstration export formats and filter', () => {
  const results = [
    r('1.1.1.1', 80, { alive: true, protocol: 'http', country: 'de', anonymity: 'elite', org: 'A, "B"' }),
    { proxy: { host: '2.2.2.2', port: 1080, protocol: 'socks5', user: 'u', pass: 'p' }, alive: true, protocol: 'socks5', country: 'US' },
    r('3.3.3.3', 81, { alive: false }),
  ];
  const working = filterForExport(results, { onlyWorking: true });
  assert.equal(working.length, 2);
  assert.equal(filterForExport(results, { protocol: 'SOCKS5' }).length, 1);
  assert.equal(formatResults(working, 'ip_port'), '1.1.1.1:80\n2.2.2.2:1080');
  assert.equal(formatResults(working, 'ip_port_auth'), '1.1.1.1:80\n2.2.2.2:1080:u:p');
  const csv = formatResults(working, 'csv').split('\n');
  assert.equal(csv[0], 'host,port,protocol,country,latency_ms,anonymity,alive,hosting,blacklisted,asn,org,city,region,fraud_score,fraud_risk');
  assert.equal(csv[1], '1.1.1.1,80,http,de,0,elite,true,,false,,"A, ""B""",,,0,');
  assert.equal(formatResults(working, 'group_country'), '# DE\n1.1.1.1:80\n\n# US\n2.2.2.2:1080');
  assert.deepEqual(JSON.parse(formatResults(working, 'json')), working);
});

test('demonstration results stay within their ranges', () => {
  let seed = 7;
  const rng = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const targets = [{ url: 'https://a/' }, { url: 'https://b/' }];
  let alive = 0;
  for (let i = 0; i < 2000; i++) {
    const res = demoResult(rng, { targets, enrich: true, speed: true, fraud: true });
    assert.ok(res.proxy.port >= 80 && res.proxy.port <= 9999);
    assert.match(res.proxy.host, /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/);
    if (!res.alive) continue;
    alive += 1;
    assert.ok(res.latency_ms >= 140 && res.latency_ms <= 3600, String(res.latency_ms));
    assert.ok(['pass', 'fail'].includes(res.targets['https://b/']));
    assert.equal(res.target, res.targets['https://a/']);
  }
  assert.ok(alive > 560 && alive < 760, String(alive));
});

test('catalogue line: the summary, the kept copy with its reason as tooltip, and no catalogue at all', () => {
  const summary = { sources: 12, totalActive: 0, generatedAt: '2026-05-01T07:45:00Z' };
  const err = 'fetch artifact https://api.example/curated.json: status 503';
  const cases = [
    [catalogueLine(summary, false), { text: '12 sources · refreshed 07:45 UTC', title: '' }],
    // The kept copy's own figures are not what the service has now: the line says only where it is from.
    [catalogueLine({ ...summary, keptAt: '2026-04-30T22:05:09.5Z', err }, true), { text: 'catalogue from 2026-04-30 22:05 UTC (service unreachable)', title: err }],
    [catalogueLine({ sources: 0, keptAt: '', err }, true), { text: 'catalogue from an earlier session (service unreachable)', title: err }],
    // Only a text names a kept copy: a member of another type is no such note.
    [catalogueLine({ ...summary, keptAt: 1 }, false), { text: '12 sources · refreshed 07:45 UTC', title: '' }],
    [catalogueFailureLine(err, true), { text: 'catalogue unavailable', title: err }],
    [catalogueFailureLine(err, false), { text: `error: ${err}`, title: err }],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
  for (const bad of [undefined, null, 17, 'yesterday', '2026-05-01']) assert.equal(catalogueTime(bad), 'an earlier session', String(bad));
});

test('empty state: hidden while scanning or showing rows; no catalogue points to the pasted list and Settings', () => {
  const text = (shown) => (shown ? shown.parts.map((p) => (typeof p === 'string' ? p : p.bold ?? p.link)).join('') : null);
  const bold = (shown) => shown.parts.filter((p) => typeof p !== 'string' && p.bold !== undefined).map((p) => p.bold);
  const links = (shown) => shown.parts.filter((p) => typeof p !== 'string' && p.link !== undefined);
  const err = 'fetch artifact https://api.example/curated.json: status 503';
  const cases = [
    [{ results: 0, rows: 0, scanning: false, catalogueError: null }, 'Ready to scan'],
    [{ results: 0, rows: 0, scanning: false, catalogueError: err }, 'Catalogue unavailable'],
    [{ results: 0, rows: 0, scanning: true, catalogueError: err }, null],
    [{ results: 5, rows: 0, scanning: true, catalogueError: null }, null],
    [{ results: 5, rows: 3, scanning: false, catalogueError: err }, null],
    // Results from a pasted list: the filters, not the catalogue, leave the list empty.
    [{ results: 5, rows: 0, scanning: false, catalogueError: err }, 'No matches'],
  ];
  for (const [input, title] of cases) assert.equal(emptyState(input)?.title ?? null, title, JSON.stringify(input));
  const offline = emptyState({ results: 0, rows: 0, scanning: false, catalogueError: err });
  assert.deepEqual(bold(offline), ['Sources', 'Test list', 'Settings']);
  assert.match(text(offline), /could not be loaded.*Paste a list under Sources and press Test list \(it needs no catalogue\), or check the Catalogue address in Settings\.$/);
  // The link says what the field is called and leads to it.
  assert.deepEqual(links(offline), [{ link: 'Catalogue address', view: 'settings', focus: 'set-artifact-url' }]);
  assert.deepEqual(links(emptyState({ results: 0, rows: 0, scanning: false, catalogueError: null })), []);
  assert.equal(bold(emptyState({ results: 0, rows: 0, scanning: false, catalogueError: null }))[0], 'Start scan');
});

test('a failed export or copy: "Nothing yet" only when there is nothing to export', () => {
  const cases = [
    ['nothing to export yet', { label: 'Nothing yet', toast: null }],
    ['write /home/u/proxies.txt: permission denied', { label: 'Failed', toast: 'write /home/u/proxies.txt: permission denied' }],
    ['clipboard: no display', { label: 'Failed', toast: 'clipboard: no display' }],
    ['export: nothing to export yet', { label: 'Failed', toast: 'export: nothing to export yet' }],
  ];
  for (const [message, want] of cases) assert.deepEqual(exportFailureView(message), want, message);
});

// The list's rows as RowList keeps them: plan, remove the rows left over, write, then move bottom up.
function renderModel(rows, next) {
  const shown = rows.map((row) => row.result);
  const plan = planRows(shown, next);
  const kept = new Set(plan.from);
  let doc = rows.filter((_, i) => kept.has(i));
  let made = 0;
  const placed = plan.from.map((f) => (f >= 0 ? rows[f] : { id: `new${made++}`, result: undefined }));
  const touched = new Set();
  let below = null;
  for (let i = placed.length - 1; i >= 0; i--) {
    const row = placed[i];
    if (row.result !== next[i]) {
      row.result = next[i];
      touched.add(row);
    }
    if (!plan.stay[i]) {
      doc = doc.filter((x) => x !== row);
      doc.splice(below ? doc.indexOf(below) : doc.length, 0, row);
      touched.add(row);
    }
    below = row;
  }
  return { doc, placed, touched: touched.size, cost: cost(plan, shown, next) };
}

const rowsOf = (results) => results.map((result, i) => ({ id: i, result }));
const items = (prefix, n) => Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i}` }));

test('row plan: a stream writes and moves only the rows of new results; rows keep their results', () => {
  const old = items('a', 60);
  const fresh = items('n', 40);
  const cases = [
    // [what, shown, next, rows written or moved]
    ['one new result on a full list', old, [fresh[0], ...old.slice(0, 59)], 1],
    ['five new results on a full list', old, [...fresh.slice(0, 5), ...old.slice(0, 55)], 5],
    ['the list still growing', old.slice(0, 3), [fresh[0], ...old.slice(0, 3)], 1],
    ['the first result', [], [fresh[0]], 1],
    ['a new result sorted into the middle, the worst dropped', old, [...old.slice(0, 20), fresh[0], ...old.slice(20, 59)], 1],
    ['a row leaving the middle, a new one at the end', old, [...old.slice(0, 10), ...old.slice(11), fresh[0]], 1],
    ['a shorter list of the same order', old, old.slice(0, 20), 0],
    ['nothing to show', old, [], 0],
    // Every row but one moves; nothing is written.
    ['a reversed list', old.slice(0, 10), old.slice(0, 10).reverse(), 9],
    // Two rows swap places and a third is replaced: writing the two in place beats moving.
    ['a swap', old.slice(0, 5), [old[0], old[3], old[2], fresh[0], old[4]], 2],
    // As many rows touched as writing every row in place.
    ['forty new results', old, [...fresh, ...old.slice(0, 20)], 60],
  ];
  for (const [what, shown, next, want] of cases) {
    const rows = rowsOf(shown);
    const got = renderModel(rows, next);
    assert.deepEqual(got.doc.map((row) => row.result), next, what);
    assert.deepEqual(got.doc, got.placed, what);
    assert.equal(got.touched, want, what);
    assert.equal(got.cost, want, what);
  }
  // A result that stays keeps its row element under a stream.
  const rows = rowsOf(old);
  const { doc } = renderModel(rows, [fresh[0], fresh[1], ...old.slice(0, 58)]);
  assert.deepEqual(
    doc.slice(2).map((row) => row.id),
    Array.from({ length: 58 }, (_, i) => i),
  );
});

test('row plan: any change of list shows the new results in order and never costs more than writing in place', () => {
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const pool = items('p', 80);
  for (let round = 0; round < 400; round++) {
    const pickSome = (n) => {
      const out = [];
      for (let k = 0; k < n; k++) out.push(pool[random(pool.length)]);
      return out;
    };
    const shown = [...new Set(pickSome(random(40)))];
    // Rows to write again (another target set) show nothing usable; a result may be listed twice.
    const rows = rowsOf(shown.map((x) => (random(10) === 0 ? undefined : x)));
    const next = pickSome(random(45));
    const before = rows.map((row) => row.result);
    const got = renderModel(rows, next);
    assert.deepEqual(got.doc.map((row) => row.result), next, `round ${round}`);
    assert.equal(new Set(got.doc).size, got.doc.length, `round ${round}: a row placed twice`);
    assert.ok(got.touched <= cost(null, before, next), `round ${round}`);
    assert.equal(got.touched, got.cost, `round ${round}`);
  }
});

test('map pings: at most 80, the oldest leaving first; a live ping glows and ripples, then is a seed dot', () => {
  const field = new PingField();
  const at = (i) => ({ left: i / 1000, top: 0.5 });
  field.add([at(0), at(1)], false, 0);
  field.add(Array.from({ length: 79 }, (_, i) => at(i + 2)), true, 1000);
  assert.equal(field.length, MAX_PINGS);
  assert.deepEqual(
    field.pings.map((p) => p.left),
    Array.from({ length: 80 }, (_, i) => (i + 1) / 1000),
  );
  // One burst larger than the limit keeps its last 80.
  const burst = new PingField();
  burst.add(Array.from({ length: 200 }, (_, i) => at(i)), true, 0);
  assert.deepEqual([burst.length, burst.pings[0].left], [80, 120 / 1000]);

  const sample = field.pings[0];
  const live = field.pings[1];
  const cases = [
    // [ping, now, glow, ripple scale, ripple alpha]
    [sample, 1000, false, null, null],
    [live, 990, true, 1, 1], // a frame that started just before the ping landed
    [live, 1000, true, 1, 1],
    [live, 1000 + RIPPLE_MS / 2, true, 1 + 3 * 0.875, 0.125],
    [live, 1000 + RIPPLE_MS, true, null, null],
    [live, 1000 + GLOW_MS - 1, true, null, null],
    [live, 1000 + GLOW_MS, false, null, null],
  ];
  for (const [ping, now, glow, scale, alpha] of cases) {
    const look = PingField.look(ping, now);
    assert.equal(look.glow, glow, `glow at ${now}`);
    if (scale === null) assert.equal(look.ripple, null, `ripple at ${now}`);
    else assert.deepEqual([look.ripple.scale.toFixed(6), look.ripple.alpha.toFixed(6)], [scale.toFixed(6), alpha.toFixed(6)], `ripple at ${now}`);
  }
  assert.equal(field.changing(1000 + GLOW_MS - 1), true);
  assert.equal(field.changing(1000 + GLOW_MS), false);
  field.clear();
  assert.equal(field.length, 0);
});

// Frames of a stream: each [results arriving before the frame, ms since the frame before]. Returns, per
// frame, what it drew as the page drives the cadence (a frame comes while results or counters wait):
// 'L' the list, 'C' the counters, both, '-' neither, null for no frame.
function runCadence(frames) {
  const cadence = new StreamCadence();
  let count = 0;
  let drawnCount = 0;
  let countersWait = false;
  let now = 0;
  const drawn = [];
  for (const [arriving, gap] of frames) {
    count += arriving;
    now += gap;
    countersWait ||= arriving > 0;
    if (count === drawnCount && !countersWait) {
      drawn.push(null); // no frame: nothing waits
      continue;
    }
    const list = count !== drawnCount && cadence.shouldDraw(count, now);
    if (list) {
      cadence.drawn(count, now);
      drawnCount = count;
    }
    const counters = !cadence.holdCounters(list, now);
    if (counters) {
      cadence.countersDrawn(now);
      countersWait = false;
    }
    drawn.push(`${list ? 'L' : ''}${counters ? 'C' : ''}` || '-');
  }
  return drawn;
}

test('stream cadence: under a flood the list and the counters take turns, neither more than a frame or 50 ms behind', () => {
  const repeat = (n, frame) => Array.from({ length: n }, () => frame);
  const cases = [
    // [what, frames, drawn per frame]
    ['a result per frame', repeat(6, [1, 16.7]), repeat(6, 'LC')],
    [`${FLOOD_RESULTS} results per frame`, repeat(6, [FLOOD_RESULTS, 16.7]), repeat(6, 'LC')],
    ['a flood', repeat(6, [16, 16.7]), ['LC', 'C', 'L', 'C', 'L', 'C']],
    // What waits is drawn in the next frame though no more results come.
    ['a flood that stops', [[16, 16.7], [16, 16.7], [16, 16.7], [0, 16.7], [0, 16.7]], ['LC', 'C', 'L', 'C', null]],
    ['a flood that stops after a counting frame', [[16, 16.7], [16, 16.7], [0, 16.7], [0, 16.7]], ['LC', 'C', 'L', null]],
    // Frames that come late are not made later still: at 33 ms apart the two parts still take turns, at
    // 50 ms each frame draws both.
    ['a flood with late frames', repeat(5, [30, 33.4]), ['LC', 'C', 'L', 'C', 'L']],
    ['a flood with slow frames', repeat(4, [60, MAX_DEFER_MS]), repeat(4, 'LC')],
    ['a flood then a trickle', [[16, 16.7], [16, 16.7], [16, 16.7], [1, 16.7], [1, 16.7]], ['LC', 'C', 'L', 'LC', 'LC']],
  ];
  for (const [what, frames, want] of cases) assert.deepEqual(runCadence(frames), want, what);
  // A new scan draws its first rows at once.
  const cadence = new StreamCadence();
  assert.equal(cadence.shouldDraw(50, 0), true);
  cadence.drawn(50, 0);
  assert.equal(cadence.shouldDraw(100, 16), false);
  cadence.reset();
  assert.equal(cadence.shouldDraw(40, 17), true);
});
