// The Proxies view's row list with what it costs to compute kept between renders. With tens of thousands
// of rows a keystroke must not merge the known pool, build search texts, compute sort keys or sort again:
// the merged source lives until its data changes, every row carries its search text and sort keys, the
// sorted source lives until the sort changes, and a search that only grows narrows the last matches.
// Pure: no DOM here.
import { compileProxyFilter, countriesOf, isSortColumn, proxyRows, sortKeyOf, sortProxyRows } from './proxies.js';

// The filter without its search text, to tell whether only the search changed between two filters.
function withoutSearch(filter) {
  return JSON.stringify({ ...filter, search: '' });
}

const needleOf = (filter) =>
  String(filter.search || '')
    .trim()
    .toLowerCase();

export class ProxyTable {
  constructor() {
    this.inputs = null; // what the source was built from
    this.version = 0; // bumped when data the rows depend on changed in place (history)
    this.rows = [];
    this.countryList = [];
    this.sortedFor = null; // the sort `sorted` holds
    this.sorted = [];
    this.orders = new Map(); // "column asc|desc" → the source in that order
    this.last = null; // { sorted, rest, needle, rows }: the last filter's outcome
  }

  // Data the rows depend on changed without a new array (the history cache): rebuild at the next call.
  invalidate() {
    this.version += 1;
  }

  // The row source (scan results, then the known pool's new keys when asked), rebuilt only when one of
  // its inputs changed. Results are only ever appended to the scan's array, so its length tells a change.
  source(scanResults, knownPool, withKnown, historyCache) {
    const inputs = { scanResults, length: scanResults.length, knownPool, withKnown, historyCache, version: this.version };
    const old = this.inputs;
    if (old && Object.keys(inputs).every((k) => old[k] === inputs[k])) return this.rows;
    this.inputs = inputs;
    this.rows = proxyRows(scanResults, knownPool, withKnown);
    this.countryList = countriesOf(this.rows);
    this.orders = new Map();
    this.sortedFor = null;
    this.last = null;
    return this.rows;
  }

  countries() {
    return this.countryList;
  }

  // The source in the order of `sort` (stable; source order without a sort). Each order is sorted once
  // per source; the reverse of an order is derived from it without sorting again.
  sortedRows(sort) {
    const column = sort ? sort.column : null;
    const descending = Boolean(sort && sort.descending);
    const same = this.sortedFor && this.sortedFor.column === column && this.sortedFor.descending === descending;
    if (same) return this.sorted;
    this.sorted = this.order(column, descending);
    this.sortedFor = { column, descending };
    this.last = null;
    return this.sorted;
  }

  order(column, descending) {
    if (!isSortColumn(column)) return this.rows;
    const name = `${column} ${descending ? 'desc' : 'asc'}`;
    const kept = this.orders.get(name);
    if (kept) return kept;
    const cache = this.inputs ? this.inputs.historyCache : undefined;
    const keyOf = (row) => {
      if (!row.sortKeys) row.sortKeys = new Map();
      if (!row.sortKeys.has(column)) row.sortKeys.set(column, sortKeyOf(column, row.result, cache));
      return row.sortKeys.get(column);
    };
    const reverse = this.orders.get(`${column} ${descending ? 'asc' : 'desc'}`);
    const rows = reverse
      ? reversedKeepingTies(reverse, keyOf)
      : sortProxyRows(this.rows, { column, descending }, cache, keyOf);
    this.orders.set(name, rows);
    return rows;
  }

  // The matching rows in sort order. Filtering a stably sorted list keeps its order, so this equals
  // sorting the matches.
  matching(filter, sort) {
    const sorted = this.sortedRows(sort);
    const rest = withoutSearch(filter);
    const needle = needleOf(filter);
    const last = this.last;
    let from = sorted;
    // A search that contains the last one can only drop rows: narrow the last matches instead.
    if (last && last.sorted === sorted && last.rest === rest && needle.includes(last.needle)) from = last.rows;
    const keep = compileProxyFilter(filter);
    const rows = from.filter(keep);
    this.last = { sorted, rest, needle, rows };
    return rows;
  }
}

// A stable order turned round: groups of equal keys in reverse, the rows within a group in the order they
// had (which is source order), as a stable sort the other way gives.
export function reversedKeepingTies(rows, keyOf) {
  const out = new Array(rows.length);
  let n = 0;
  let end = rows.length;
  while (end > 0) {
    const key = keyOf(rows[end - 1]);
    let start = end - 1;
    while (start > 0) {
      const other = keyOf(rows[start - 1]);
      if (other < key || other > key) break;
      start -= 1;
    }
    for (let i = start; i < end; i += 1) out[n++] = rows[i];
    end = start;
  }
  return out;
}

// Which rows of a list of `total` rows of `rowHeight` pixels to draw when `top` pixels of it are scrolled
// past and `height` pixels show, with `spare` rows either side so that small scrolls need no redraw.
export function visibleRange(top, height, rowHeight, total, spare) {
  if (total <= 0 || rowHeight <= 0) return { start: 0, end: 0 };
  const first = Math.min(total - 1, Math.max(0, Math.floor(top / rowHeight)));
  const count = Math.ceil(Math.max(0, height) / rowHeight) + 1;
  return { start: Math.max(0, first - spare), end: Math.min(total, first + count + spare) };
}
