// The Proxies and Sources views' pure logic: row source with the known pool, filter, sort keys, badges,
// selection state and the count of a pasted list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  countListedProxies,
  exportFilterOf,
  matchesProxyFilter,
  nextSort,
  proxyRows,
  rowKey,
  selectionState,
  sortProxyRows,
  trustBadge,
  uptimeBadge,
} from '../../web/src/lib/proxies.js';

const p = (host, port, extra = {}) => ({ proxy: { host, port, protocol: extra.listed || 'http' }, alive: true, ...extra });
const noFilter = {
  search: '',
  status: '',
  type: '',
  country: '',
  anonymity: '',
  hosting: '',
  maxMs: 0,
  maxFraud: 0,
  workingOnly: false,
  notBlacklisted: false,
};

test('row key: host, port and the tested protocol, else the listed one', () => {
  assert.equal(rowKey(p('1.2.3.4', 80, { protocol: 'socks5' })), '1.2.3.4:80|socks5');
  assert.equal(rowKey(p('1.2.3.4', 80, { listed: 'https' })), '1.2.3.4:80|https');
  assert.equal(rowKey(p('2001:db8::1', 3128)), '2001:db8::1:3128|http');
});

test('known pool: added only when asked, a scan result wins over a saved one with the same key', () => {
  const scan = [p('1.1.1.1', 80, { protocol: 'http', latency_ms: 5 }), p('2.2.2.2', 1080, { protocol: 'socks5' })];
  const known = [
    p('1.1.1.1', 80, { protocol: 'http', latency_ms: 999 }), // same key as a scan result
    p('1.1.1.1', 80, { protocol: 'socks4' }), // same address, other protocol: its own row
    p('3.3.3.3', 8080, { listed: 'https' }),
    p('3.3.3.3', 8080, { listed: 'https' }), // saved twice
    { alive: true }, // no proxy: skipped
  ];
  assert.equal(proxyRows(scan, known, false).length, 2);
  const rows = proxyRows(scan, known, true);
  assert.deepEqual(
    rows.map((row) => [row.key, row.known]),
    [
      ['1.1.1.1:80|http', false],
      ['2.2.2.2:1080|socks5', false],
      ['1.1.1.1:80|socks4', true],
      ['3.3.3.3:8080|https', true],
    ],
  );
  assert.equal(rows[0].result.latency_ms, 5);
});

test('filter: every condition', () => {
  const dead = p('9.9.9.9', 80, { alive: false });
  const rich = p('5.6.7.8', 3128, {
    protocol: 'https',
    country: 'DE',
    anonymity: 'elite',
    hosting: 'datacenter',
    latency_ms: 400,
    fraudScore: 60,
    blacklisted: true,
  });
  const plain = p('10.0.0.1', 8080, { anonymity: 'unknown', latency_ms: 100 });
  const noScore = p('10.0.0.2', 8080, { anonymity: '', latency_ms: 50 });
  const cases = [
    // [filter changes, row, kept]
    [{}, dead, true],
    [{ workingOnly: true }, dead, false],
    [{ status: 'alive' }, dead, false],
    [{ status: 'dead' }, dead, true],
    [{ status: 'dead' }, rich, false],
    [{ type: 'https' }, rich, true],
    [{ type: 'http' }, rich, false],
    [{ country: 'DE' }, rich, true],
    [{ country: 'D' }, rich, false],
    [{ anonymity: 'elite' }, rich, true],
    [{ anonymity: 'unknown' }, plain, true],
    [{ anonymity: 'unknown' }, noScore, false], // no anonymity is not "unknown"
    [{ hosting: 'datacenter' }, rich, true],
    [{ hosting: 'residential' }, rich, false],
    [{ notBlacklisted: true }, rich, false],
    [{ notBlacklisted: true }, plain, true],
    [{ maxFraud: 50 }, rich, false],
    [{ maxFraud: 60 }, rich, true],
    [{ maxFraud: 50 }, noScore, true], // no fraud score: kept
    [{ maxMs: 399 }, rich, false],
    [{ maxMs: 400 }, rich, true],
    [{ search: '  5.6.7.8:3128 ' }, rich, true],
    [{ search: 'de' }, rich, true],
    [{ search: 'HTTPS' }, rich, true],
    [{ search: 'elite' }, rich, true],
    [{ search: 'socks' }, rich, false],
    [{ search: '[2001:db8::1]:1080' }, p('2001:db8::1', 1080), true],
  ];
  for (const [change, row, kept] of cases) {
    assert.equal(matchesProxyFilter(row, { ...noFilter, ...change }), kept, JSON.stringify(change));
  }
});

test('sort keys: zero-padded port, dead rows last by latency, missing values after texts', () => {
  const keys = (rows) => rows.map((row) => row.key);
  const rows = proxyRows(
    [
      p('1.1.1.1', 8080, { latency_ms: 30, country: 'US' }),
      p('1.1.1.1', 80, { alive: false, latency_ms: 0 }),
      p('1.1.1.1', 443, { latency_ms: 30, country: 'AT' }),
      p('0.9.9.9', 9, { latency_ms: 10 }),
    ],
    [],
    false,
  );
  assert.deepEqual(keys(sortProxyRows(rows, { column: 'addr', descending: false })), [
    '0.9.9.9:9|http',
    '1.1.1.1:80|http',
    '1.1.1.1:443|http',
    '1.1.1.1:8080|http',
  ]);
  // equal latencies (8080 and 443) keep source order in both directions
  assert.deepEqual(keys(sortProxyRows(rows, { column: 'latency', descending: false })), [
    '0.9.9.9:9|http',
    '1.1.1.1:8080|http',
    '1.1.1.1:443|http',
    '1.1.1.1:80|http',
  ]);
  assert.deepEqual(keys(sortProxyRows(rows, { column: 'latency', descending: true })), [
    '1.1.1.1:80|http',
    '1.1.1.1:8080|http',
    '1.1.1.1:443|http',
    '0.9.9.9:9|http',
  ]);
  assert.deepEqual(keys(sortProxyRows(rows, { column: 'geo', descending: false })), [
    '1.1.1.1:443|http',
    '1.1.1.1:8080|http',
    '1.1.1.1:80|http',
    '0.9.9.9:9|http',
  ]);
  assert.deepEqual(keys(sortProxyRows(rows, null)), keys(rows));
  assert.deepEqual(keys(sortProxyRows(rows, { column: 'nonsense' })), keys(rows));
});

test('sort keys of the other columns', () => {
  const cache = new Map([['2.2.2.2:80', { checks: 4, passes: 1 }]]);
  const a = p('1.1.1.1', 80, { speed_kbps: 900, anonymity: 'elite', hosting: 'residential', history: { checks: 2, passes: 2 } });
  const b = p('2.2.2.2', 80, { speed_kbps: 10, blacklisted: true, hosting: 'datacenter' });
  const c = p('3.3.3.3', 80, { alive: false, speed_kbps: 5000 });
  const rows = proxyRows([a, b, c], [], false);
  const order = (column, descending = false) =>
    sortProxyRows(rows, { column, descending }, cache).map((row) => row.result.proxy.host);
  assert.deepEqual(order('status'), ['3.3.3.3', '1.1.1.1', '2.2.2.2']);
  assert.deepEqual(order('speed'), ['3.3.3.3', '2.2.2.2', '1.1.1.1']);
  assert.deepEqual(order('anon'), ['1.1.1.1', '2.2.2.2', '3.3.3.3']);
  assert.deepEqual(order('uptime'), ['3.3.3.3', '2.2.2.2', '1.1.1.1']);
  assert.deepEqual(order('host'), ['2.2.2.2', '1.1.1.1', '3.3.3.3']);
  assert.deepEqual(order('trust'), ['3.3.3.3', '2.2.2.2', '1.1.1.1']);
});

test('header clicks: ascending first, the same header flips, a column without a key changes nothing', () => {
  let sort = nextSort(null, 'addr');
  assert.deepEqual(sort, { column: 'addr', descending: false });
  sort = nextSort(sort, 'addr');
  assert.deepEqual(sort, { column: 'addr', descending: true });
  sort = nextSort(sort, 'latency');
  assert.deepEqual(sort, { column: 'latency', descending: false });
  assert.equal(nextSort(sort, 'select'), sort);
});

test('header check box: all, some or none of the shown rows', () => {
  const selected = new Set(['a', 'x']);
  assert.equal(selectionState(['a'], selected), 'all');
  assert.equal(selectionState(['a', 'b'], selected), 'some');
  assert.equal(selectionState(['b'], selected), 'none');
  assert.equal(selectionState([], selected), 'none');
});

test('trust badge: grey for dead, coloured by score', () => {
  assert.deepEqual(trustBadge(p('1.1.1.1', 1, { alive: false, confidence: 90 }), null), { text: '—', cls: 'badge-grey', title: '' });
  const cases = [
    [75, 'badge-good'],
    [74, 'badge-warn'],
    [50, 'badge-warn'],
    [49, 'badge-poor'],
  ];
  for (const [score, cls] of cases) {
    const badge = trustBadge(p('1.1.1.1', 1, { confidence: score }), null);
    assert.equal(badge.text, String(score));
    assert.equal(badge.cls, cls, String(score));
    assert.equal(badge.title, `Confidence ${score}/100 — fuses uptime, anonymity, latency, speed, fraud & target`);
  }
});

test('uptime badge: none without checks, counts, colours and last seen', () => {
  const cases = [
    [null, '—', 'badge-grey', 'No history yet'],
    [{ checks: 0, passes: 0 }, '—', 'badge-grey', 'No history yet'],
    [{ checks: 1, passes: 1 }, '100% · 1 check', 'badge-good', '1/1 alive'],
    [{ checks: 5, passes: 4, lastSeen: '2026-12-01T08:09:10Z' }, '80% · 5 checks', 'badge-good', '4/5 alive · last seen 2026-12-01 08:09'],
    [{ checks: 10, passes: 7 }, '70% · 10 checks', 'badge-warn', '7/10 alive'],
    [{ checks: 2, passes: 1 }, '50% · 2 checks', 'badge-warn', '1/2 alive'],
    [{ checks: 3, passes: 1 }, '33% · 3 checks', 'badge-poor', '1/3 alive'],
  ];
  for (const [history, text, cls, title] of cases) {
    assert.deepEqual(uptimeBadge(history), { text, cls, title }, JSON.stringify(history));
  }
});

test('pasted list: dotted-quad address and port pairs are counted', () => {
  const cases = [
    ['', 0],
    ['1.2.3.4:80', 1],
    ['1.2.3.4:8080:user:pa:ss\nsocks5://5.6.7.8:1080\nhttp://9.9.9.9:3128', 3],
    ['1.2.3.4:8 too short port', 0],
    ['1.2.3.4:123456 too long port', 0],
    ['1234.2.3.4:80 too many digits', 0],
    ['[2001:db8::1]:80 and example.com:80', 0],
    ['a 1.2.3.4:80, 1.2.3.5:81; 1.2.3.6:82', 3],
  ];
  for (const [text, count] of cases) assert.equal(countListedProxies(text), count, text);
});

test('export filter from the view', () => {
  assert.deepEqual(
    exportFilterOf({ ...noFilter, status: 'alive', type: 'socks5', country: 'NL', anonymity: 'elite', hosting: 'residential', maxMs: 500, maxFraud: 40, notBlacklisted: true }),
    { onlyWorking: true, protocol: 'socks5', country: 'NL', anonymity: 'elite', maxLatency: 500, hosting: 'residential', cleanOnly: true, maxFraud: 40 },
  );
  assert.equal(exportFilterOf({ ...noFilter, workingOnly: true }).onlyWorking, true);
  assert.equal(exportFilterOf({ ...noFilter, status: 'dead' }).onlyWorking, false);
});
