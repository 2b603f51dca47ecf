// The Proxies view's kept row list: whatever it keeps between renders, its matches must equal filtering and
// sorting the source afresh, and it must notice when its data changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { matchesProxyFilter, proxyRows, sortProxyRows } from '../../web/src/lib/proxies.js';
import { ProxyTable, visibleRange } from '../../web/src/lib/proxy_table.js';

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

// Few distinct values, so that sorts meet many ties and stability shows.
const COUNTRIES = ['DE', 'US', 'NL', undefined];
function result(i, net = 10) {
  const alive = i % 3 !== 0;
  return {
    proxy: { host: `${net}.0.${i % 7}.${i}`, port: [80, 8080, 3128][i % 3], protocol: 'http' },
    alive,
    protocol: ['http', 'socks5', 'https', undefined][i % 4],
    latency_ms: alive ? 100 * (i % 5) : 0,
    country: COUNTRIES[i % 4],
    anonymity: ['elite', 'anonymous', undefined][i % 3],
    hosting: i % 2 ? 'datacenter' : 'residential',
    blacklisted: i % 5 === 0,
    fraudScore: (i * 13) % 90,
    speed_kbps: (i * 37) % 400,
  };
}
const scan = Array.from({ length: 120 }, (_, i) => result(i));
// Half of the pool repeats scan results (same keys), half is new.
const pool = Array.from({ length: 60 }, (_, i) => (i % 2 ? result(i) : result(i, 172)));

const fresh = (results, known, withKnown, filter, sort, cache) =>
  sortProxyRows(
    proxyRows(results, known, withKnown).filter((row) => matchesProxyFilter(row.result, filter)),
    sort,
    cache,
  ).map((row) => row.key);
const keys = (rows) => rows.map((row) => row.key);

test('matches equal a fresh filter and sort across a session of keystrokes, sorts and filter changes', () => {
  const table = new ProxyTable();
  const cache = new Map();
  const steps = [
    [{}, null],
    [{ search: '1' }, null],
    [{ search: '10' }, { column: 'latency', descending: false }],
    [{ search: '10.0' }, { column: 'latency', descending: false }],
    [{ search: '10.0.1' }, { column: 'latency', descending: true }],
    [{ search: '10.0' }, { column: 'latency', descending: true }], // wider again: not narrowed from the last
    [{ search: ' DE ' }, { column: 'addr', descending: false }],
    [{ search: 'de', status: 'alive' }, { column: 'addr', descending: false }],
    [{ search: 'de h', status: 'alive' }, { column: 'addr', descending: false }], // grows: country, protocol
    [{ search: '10', status: 'dead' }, { column: 'addr', descending: false }],
    [{ search: '10.' }, { column: 'addr', descending: false }], // grows, but the status filter went
    [{ search: 'socks', type: 'socks5', notBlacklisted: true }, { column: 'host', descending: true }],
    [{ maxMs: 200, maxFraud: 40 }, { column: 'trust', descending: false }],
    [{ country: 'NL', anonymity: 'elite' }, { column: 'geo', descending: false }],
    [{}, { column: 'uptime', descending: false }],
    [{}, null],
    // Typing and deleting under one order finds earlier searches again, but only under the same conditions.
    [{ search: 'de' }, null],
    [{ search: 'de h' }, null],
    [{ search: 'de' }, null],
    [{ search: 'de', status: 'alive' }, null],
    [{ search: 'de' }, null],
    [{ search: 'de' }, { column: 'status', descending: false }],
  ];
  // Idle work done ahead in small slices between the steps must not change what they give.
  let slices = 0;
  const twoChunks = () => {
    slices += 1;
    return slices % 2 === 0;
  };
  for (const withKnown of [false, true]) {
    for (const [change, sort] of steps) {
      const filter = { ...noFilter, ...change };
      table.source(scan, pool, withKnown, cache);
      table.warmUp(twoChunks);
      assert.deepEqual(
        keys(table.matching(filter, sort)),
        fresh(scan, pool, withKnown, filter, sort, cache),
        `${withKnown} ${JSON.stringify(change)} ${JSON.stringify(sort)}`,
      );
    }
  }
});

test('the source is kept while its inputs stay, and rebuilt when results arrive, the pool or the box changes', () => {
  const table = new ProxyTable();
  const results = scan.slice(0, 10);
  const first = table.source(results, pool, false, new Map());
  const cache = table.inputs.historyCache;
  assert.equal(table.source(results, pool, false, cache), first, 'same inputs, same rows');

  results.push(result(500));
  const grown = table.source(results, pool, false, cache);
  assert.equal(grown.length, 11);
  assert.deepEqual(keys(table.matching({ ...noFilter, search: '10.0.3.500' }, null)), ['10.0.3.500:3128|http']);

  assert.equal(table.source(results, pool, true, cache).length, 11 + 30 + 25); // the pool's new keys
  const newPool = [result(900, 192)];
  assert.deepEqual(keys(table.source(results, newPool, true, cache)).slice(11), ['192.0.4.900:80|http']);
  assert.deepEqual(table.countries(), ['DE', 'NL', 'US']);
});

test('history that changes in place is seen after invalidate: the uptime sort follows it', () => {
  const table = new ProxyTable();
  const results = [result(1), result(2), result(4)];
  const cache = new Map();
  const none = [];
  const byUptime = { column: 'uptime', descending: true };
  table.source(results, none, false, cache);
  assert.deepEqual(keys(table.matching(noFilter, byUptime)), keys(proxyRows(results, none, false)), 'no history: source order');

  cache.set('10.0.4.4:8080', { checks: 4, passes: 4 });
  table.invalidate();
  table.source(results, none, false, cache);
  assert.equal(table.matching(noFilter, byUptime)[0].key, '10.0.4.4:8080|http');
});

test('idle work fills every search text and sort key in slices, and says when it is done', () => {
  const many = Array.from({ length: 5000 }, (_, i) => result(i));
  const table = new ProxyTable();
  const cache = new Map();
  table.source(many, [], false, cache);
  let calls = 0;
  let rounds = 0;
  while (!table.warmUp(() => ++calls % 3 !== 0)) rounds += 1;
  assert.ok(rounds > 1, 'the work was split');
  assert.ok(table.rows.every((row) => typeof row.hay === 'string'));
  for (const column of ['status', 'trust', 'addr', 'latency', 'uptime', 'host']) {
    const keys = table.keys.get(column);
    assert.equal(keys.length, many.length);
    assert.ok(Array.from(keys).every((k) => k !== undefined), column); // Array.from: `every` skips holes
  }
  assert.equal(table.warmUp(() => false), true, 'nothing left');
  assert.deepEqual(
    keys(table.matching({ ...noFilter, search: '10.0.3' }, { column: 'trust', descending: true })),
    fresh(many, [], false, { ...noFilter, search: '10.0.3' }, { column: 'trust', descending: true }, cache),
  );
});

test('visible range: the scrolled rows with spare rows either side, inside the list', () => {
  const cases = [
    // [top, height, rowHeight, total, spare, start, end]
    [0, 300, 30, 1000, 5, 0, 16], // 10 visible + 1 partly + 5 spare below
    [3000, 300, 30, 1000, 5, 95, 116],
    [3015, 300, 30, 1000, 5, 95, 116], // half a row scrolled
    [29900, 300, 30, 1000, 5, 991, 1000], // the end: clamped
    [99999, 300, 30, 1000, 5, 994, 1000], // past the end (list shrank under the scroll position)
    [0, 300, 30, 4, 5, 0, 4],
    [0, 300, 30, 0, 5, 0, 0],
    [0, 0, 30, 100, 0, 0, 1],
  ];
  for (const [top, height, rowHeight, total, spare, start, end] of cases) {
    assert.deepEqual(visibleRange(top, height, rowHeight, total, spare), { start, end }, `${top} ${total}`);
  }
});
