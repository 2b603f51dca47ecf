// The Proxies view's rows: the row source with the known pool, the filter, the sort keys, the badges and
// the count a pasted list shows. Pure functions: no DOM here.
import { addressOf, protocolOf } from './results.js';
import { trustScore, uptimePercent } from './trust.js';

export const PROXIES_ROW_LIMIT = 3000;

// One address and protocol is one row, whether it came from this scan or an earlier session.
export function rowKey(result) {
  const proxy = result.proxy || {};
  return `${proxy.host ?? ''}:${proxy.port ?? ''}|${protocolOf(result)}`;
}

// The scan's results, then (when asked for) the known-pool results it does not already hold. A result of
// this scan wins over a saved one with the same key; each entry says where it came from.
export function proxyRows(scanResults, knownPool, withKnown) {
  const rows = [];
  const seen = new Set();
  for (const result of scanResults) {
    if (!result || typeof result !== 'object' || !result.proxy) continue;
    const key = rowKey(result);
    seen.add(key);
    rows.push({ result, key, known: false });
  }
  if (!withKnown || !Array.isArray(knownPool)) return rows;
  for (const result of knownPool) {
    if (!result || typeof result !== 'object' || !result.proxy) continue;
    const key = rowKey(result);
    if (seen.has(key)) continue;
    seen.add(key);
    rows.push({ result, key, known: true });
  }
  return rows;
}

// The lower-cased text the search box looks in: host:port, country, protocol and anonymity.
export function searchTextOf(result) {
  return `${addressOf(result)} ${result.country || ''} ${protocolOf(result)} ${result.anonymity || ''}`.toLowerCase();
}

// filter: { search, status: ''|'alive'|'dead', type, country, anonymity, hosting, maxMs, maxFraud,
// workingOnly, notBlacklisted }; empty texts and zero limits set no condition. Returns a test of a row
// ({ result }) that keeps the row's search text on it, so a row's text is built once however often it
// is searched.
export function compileProxyFilter(filter) {
  const aliveOnly = filter.workingOnly || filter.status === 'alive';
  const deadOnly = filter.status === 'dead';
  const maxFraud = Number(filter.maxFraud) || 0;
  const maxMs = Number(filter.maxMs) || 0;
  const needle = String(filter.search || '')
    .trim()
    .toLowerCase();
  return (row) => {
    const result = row.result;
    if (aliveOnly && !result.alive) return false;
    if (deadOnly && result.alive) return false;
    if (filter.type && protocolOf(result) !== filter.type) return false;
    if (filter.country && (result.country || '') !== filter.country) return false;
    if (filter.anonymity && (result.anonymity || '') !== filter.anonymity) return false;
    if (filter.hosting && (result.hosting || '') !== filter.hosting) return false;
    if (filter.notBlacklisted && result.blacklisted) return false;
    const fraud = Number(result.fraudScore) || 0;
    if (maxFraud > 0 && fraud > 0 && fraud > maxFraud) return false;
    if (maxMs > 0 && (Number(result.latency_ms) || 0) > maxMs) return false;
    if (needle) {
      if (row.hay === undefined) row.hay = searchTextOf(result);
      if (!row.hay.includes(needle)) return false;
    }
    return true;
  };
}

// True when the filter sets no condition at all.
export function proxyFilterIsEmpty(filter) {
  return !(
    filter.workingOnly ||
    filter.status ||
    filter.type ||
    filter.country ||
    filter.anonymity ||
    filter.hosting ||
    filter.notBlacklisted ||
    Number(filter.maxFraud) > 0 ||
    Number(filter.maxMs) > 0 ||
    String(filter.search || '').trim()
  );
}

export function matchesProxyFilter(result, filter) {
  return compileProxyFilter(filter)({ result });
}

// The distinct countries of the rows, sorted, for the country select.
export function countriesOf(rows) {
  const set = new Set();
  for (const row of rows) if (typeof row.result.country === 'string' && row.result.country) set.add(row.result.country);
  return [...set].sort();
}

export function historyOf(result, historyCache) {
  if (result.history && result.history.checks > 0) return result.history;
  const cached = historyCache && historyCache.get(addressOf(result));
  return cached && cached.checks > 0 ? cached : null;
}

// Sort key per column; a column not named here does not sort.
const sortKeys = new Map([
  ['status', (r) => (r.alive ? 1 : 0)],
  ['trust', (r, cache) => (r.alive ? trustScore(r, historyOf(r, cache)) : -1)],
  ['addr', (r) => `${(r.proxy && r.proxy.host) ?? ''}:${String((r.proxy && r.proxy.port) ?? '').padStart(6, '0')}`],
  ['type', (r) => protocolOf(r)],
  ['geo', (r) => r.country || '~'],
  ['latency', (r) => (r.alive ? Number(r.latency_ms) || 0 : 1e12)],
  ['speed', (r) => (r.alive ? Number(r.speed_kbps) || 0 : -1)],
  ['anon', (r) => r.anonymity || '~'],
  ['uptime', (r, cache) => uptimePercent(historyOf(r, cache)) ?? -1],
  ['host', (r) => `${r.blacklisted ? '0' : '1'}${r.hosting || '~'}`],
]);

export const SORT_COLUMNS = [...sortKeys.keys()];

export function isSortColumn(column) {
  return sortKeys.has(column);
}

export function sortKeyOf(column, result, historyCache) {
  const key = sortKeys.get(column);
  return key ? key(result, historyCache) : undefined;
}

// Stable: rows with equal keys keep their order in either direction. Without a known column the rows keep
// source order. `keyOf(row)`, when given, supplies a row's key (kept from an earlier sort). Returns a new
// array.
export function sortProxyRows(rows, sort, historyCache, keyOf) {
  if (!sort || !sortKeys.has(sort.column)) return rows.slice();
  const sign = sort.descending ? -1 : 1;
  const key = keyOf || ((row) => sortKeyOf(sort.column, row.result, historyCache));
  const keyed = rows.map((row) => ({ row, key: key(row) }));
  keyed.sort((a, b) => (a.key < b.key ? -sign : a.key > b.key ? sign : 0));
  return keyed.map((k) => k.row);
}

// Clicking a header: a new column sorts ascending, the same column again flips the direction.
export function nextSort(current, column) {
  if (!sortKeys.has(column)) return current;
  if (current && current.column === column) return { column, descending: !current.descending };
  return { column, descending: false };
}

// Header check box: 'all', 'some' or 'none' of the shown rows selected.
export function selectionState(shownKeys, selected) {
  if (selected.size === 0) return 'none';
  let count = 0;
  for (const key of shownKeys) if (selected.has(key)) count += 1;
  if (count === 0) return 'none';
  return count === shownKeys.length ? 'all' : 'some';
}

const GREY = 'badge-grey';
const scoreClass = (score, green, amber) => (score >= green ? 'badge-good' : score >= amber ? 'badge-warn' : 'badge-poor');

export function trustBadge(result, history) {
  if (!result.alive) return { text: '—', cls: GREY, title: '' };
  const score = trustScore(result, history);
  return {
    text: String(score),
    cls: scoreClass(score, 75, 50),
    title: `Confidence ${score}/100 — fuses uptime, anonymity, latency, speed, fraud & target`,
  };
}

export function uptimeBadge(history) {
  const percent = uptimePercent(history);
  if (percent === null) return { text: '—', cls: GREY, title: 'No history yet' };
  const checks = history.checks;
  let title = `${history.passes || 0}/${checks} alive`;
  if (typeof history.lastSeen === 'string' && history.lastSeen) {
    title += ` · last seen ${history.lastSeen.slice(0, 16).replace('T', ' ')}`;
  }
  return { text: `${percent}% · ${checks} ${checks === 1 ? 'check' : 'checks'}`, cls: scoreClass(percent, 80, 50), title };
}

// Dotted-quad address and port pairs in a pasted list; the application parses the list itself.
export function countListedProxies(text) {
  return (String(text).match(/\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d{2,5}\b/g) || []).length;
}

// What the application is asked to export: the view's filter in the method's terms.
export function exportFilterOf(filter) {
  return {
    onlyWorking: Boolean(filter.workingOnly || filter.status === 'alive'),
    protocol: filter.type || '',
    country: filter.country || '',
    anonymity: filter.anonymity || '',
    maxLatency: Number(filter.maxMs) || 0,
    hosting: filter.hosting || '',
    cleanOnly: Boolean(filter.notBlacklisted),
    maxFraud: Number(filter.maxFraud) || 0,
  };
}
