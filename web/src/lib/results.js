// Filtering and ordering of scan results for the Live Scan list. Pure functions: no DOM here.

export const LIVE_ROW_LIMIT = 60;
export const FILTERED_ROW_LIMIT = 300;

// The tested protocol, else the one the list gave, else empty.
export function protocolOf(result) {
  return result.protocol || (result.proxy && result.proxy.protocol) || '';
}

// "host:port", an IPv6 host in square brackets (the proxy record's address form).
export function addressOf(result) {
  const proxy = result.proxy || {};
  const host = String(proxy.host ?? '');
  const shown = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  return `${shown}:${proxy.port ?? ''}`;
}

export function hasCredentials(result) {
  const proxy = result.proxy || {};
  return Boolean(proxy.has_auth || proxy.user || proxy.pass);
}

// filters: { search, status: ''|'alive'|'dead', type, anon }; empty strings set no condition.
export function matchesFilters(result, filters) {
  if (filters.status === 'alive' && !result.alive) return false;
  if (filters.status === 'dead' && result.alive) return false;
  if (filters.type && protocolOf(result) !== filters.type) return false;
  if (filters.anon && (result.anonymity || '') !== filters.anon) return false;
  const needle = (filters.search || '').trim().toLowerCase();
  if (needle) {
    const hay = `${addressOf(result)} ${result.country || ''} ${protocolOf(result)}`.toLowerCase();
    if (!hay.includes(needle)) return false;
  }
  return true;
}

export function isUnfiltered(filters, sort) {
  return !(filters.search || '').trim() && !filters.status && !filters.type && !filters.anon && sort === 'newest';
}

const aliveFirst = (a, b) => (a.alive === b.alive ? 0 : a.alive ? -1 : 1);
const latencyKey = (r) => (r.latency_ms > 0 ? r.latency_ms : Infinity);
const collator = typeof Intl !== 'undefined' ? new Intl.Collator() : null;

const comparators = {
  latency: (a, b) => aliveFirst(a, b) || latencyKey(a) - latencyKey(b) || 0,
  speed: (a, b) => aliveFirst(a, b) || (b.speed_kbps || 0) - (a.speed_kbps || 0),
  country: (a, b) => {
    if (!a.country || !b.country) return (a.country ? 0 : 1) - (b.country ? 0 : 1);
    return collator ? collator.compare(a.country, b.country) : a.country < b.country ? -1 : a.country > b.country ? 1 : 0;
  },
};

// Picks the rows from `count` results given newest first by `at(i)`: the matching ones in the chosen
// order, at most `limit`. It never sorts them all: one pass keeps the best `limit` in order, and most
// results cost one comparison with the worst kept.
function pick(count, at, filters, sort, limit) {
  const base = comparators[sort];
  const picked = [];
  if (!base) {
    for (let i = 0; i < count && picked.length < limit; i++) {
      const r = at(i);
      if (matchesFilters(r, filters)) picked.push(r);
    }
    return picked;
  }
  const cmp = (a, b) => {
    const d = base(a, b);
    return Number.isNaN(d) ? 0 : d;
  };
  if (limit <= 0) return picked;
  // Newest first, and a result goes after every kept one that is not worse: equal keys keep newest-first
  // order, as a stable sort would leave them.
  for (let i = 0; i < count; i++) {
    const r = at(i);
    if (picked.length === limit && cmp(r, picked[limit - 1]) >= 0) continue;
    if (!matchesFilters(r, filters)) continue;
    let lo = 0;
    let hi = picked.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cmp(r, picked[mid]) < 0) hi = mid;
      else lo = mid + 1;
    }
    picked.splice(lo, 0, r);
    if (picked.length > limit) picked.pop();
  }
  return picked;
}

// The rows to render: matching results in the chosen order, at most `limit`. `results` is in arrival
// order; "newest" shows the most recent first.
export function visibleResults(results, filters, sort, limit = FILTERED_ROW_LIMIT) {
  const last = results.length - 1;
  return pick(results.length, (i) => results[last - i], filters, sort, limit);
}

// The rows of visibleResults kept from one rebuild to the next. While the filters, the order and the
// limit stay the same and the same results list only grows, update() looks at the results added since
// the last call and the rows it gave then, not at every result so far: a result left out then stays
// out, since every row it lost to is still there or gave way to a better one. Anything else (another
// filter, order or limit, a new list after a reset) picks afresh.
export class VisibleRows {
  constructor() {
    this.key = '';
    this.source = null;
    this.seen = 0;
    this.rows = [];
  }

  update(results, filters, sort, limit = FILTERED_ROW_LIMIT) {
    const key = JSON.stringify([filters.search || '', filters.status || '', filters.type || '', filters.anon || '', sort, limit]);
    const added = results.length - this.seen;
    if (key !== this.key || results !== this.source || added < 0) {
      this.rows = visibleResults(results, filters, sort, limit);
    } else if (added > 0) {
      const last = results.length - 1;
      const before = this.rows;
      this.rows = pick(added + before.length, (i) => (i < added ? results[last - i] : before[i - added]), filters, sort, limit);
    }
    this.key = key;
    this.source = results;
    this.seen = results.length;
    return this.rows;
  }
}
