// The Proxies view's row list with what it costs to compute kept between renders. With tens of thousands
// of rows a keystroke must not merge the known pool, build search texts, compute sort keys or sort again:
// the merged source lives until its data changes, every row carries its search text and sort keys, the
// sorted source lives until the sort changes, and a search that only grows narrows the last matches.
// Pure: no DOM here.
import {
  SORT_COLUMNS,
  compileProxyFilter,
  countriesOf,
  isSortColumn,
  proxyFilterIsEmpty,
  proxyRows,
  searchTextOf,
  sortKeyOf,
} from './proxies.js';

// The filter without its search text, to tell whether only the search changed between two filters.
function withoutSearch(filter) {
  return JSON.stringify({ ...filter, search: '' });
}

const needleOf = (filter) =>
  String(filter.search || '')
    .trim()
    .toLowerCase();

const KEPT_SEARCHES = 12;
// Rows handled between checks of the idle time left.
const WARM_CHUNK = 2000;

export class ProxyTable {
  constructor() {
    this.inputs = null; // what the source was built from
    this.version = 0; // bumped when data the rows depend on changed in place (history)
    this.rows = [];
    this.countryList = [];
    this.sortedFor = null; // the sort `sorted` holds
    this.sorted = [];
    this.orders = new Map(); // "column asc|desc" → the source in that order (with its index array)
    this.keys = new Map(); // column → the sort key of each source row, by source position
    this.keysDone = new Map(); // column → how many of its keys are computed
    this.hayDone = 0; // rows whose search text is built ahead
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
    this.keys = new Map();
    this.keysDone = new Map();
    this.hayDone = 0;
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

  // Sorting compares keys kept in one array per column (computed once per source) through an index array,
  // with the source position settling ties: the same order a stable sort of the rows gives, without
  // building an object per row at every sort.
  order(column, descending) {
    if (!isSortColumn(column)) return this.rows;
    const name = `${column} ${descending ? 'desc' : 'asc'}`;
    const kept = this.orders.get(name);
    if (kept) return kept;
    const keys = this.keysOf(column);
    const reverse = this.orders.get(`${column} ${descending ? 'asc' : 'desc'}`);
    let index;
    if (reverse) {
      index = reversedKeepingTies(reverse.index, keys);
    } else {
      index = new Uint32Array(keys.length);
      for (let i = 0; i < index.length; i += 1) index[i] = i;
      const sign = descending ? -1 : 1;
      index.sort((a, b) => {
        const x = keys[a];
        const y = keys[b];
        return x < y ? -sign : x > y ? sign : a - b;
      });
    }
    const rows = new Array(index.length);
    for (let i = 0; i < index.length; i += 1) rows[i] = this.rows[index[i]];
    rows.index = index;
    this.orders.set(name, rows);
    return rows;
  }

  keysOf(column) {
    let keys = this.keys.get(column);
    if (!keys) {
      keys = new Array(this.rows.length);
      this.keys.set(column, keys);
      this.keysDone.set(column, 0);
    }
    this.fillKeys(column, keys, () => true);
    return keys;
  }

  // Computes the keys of `column` from where the last call stopped, while `hasTime()`; true when all are in.
  fillKeys(column, keys, hasTime) {
    const cache = this.inputs ? this.inputs.historyCache : undefined;
    let i = this.keysDone.get(column);
    while (i < keys.length) {
      const end = Math.min(keys.length, i + WARM_CHUNK);
      for (; i < end; i += 1) keys[i] = sortKeyOf(column, this.rows[i].result, cache);
      this.keysDone.set(column, i);
      if (i < keys.length && !hasTime()) return false;
    }
    return true;
  }

  // Work the first search and the first click on each header would otherwise do, done ahead in slices
  // while the page is idle: every row's search text, then every column's sort keys. Returns true when
  // nothing is left for this source.
  warmUp(hasTime) {
    while (this.hayDone < this.rows.length) {
      const end = Math.min(this.rows.length, this.hayDone + WARM_CHUNK);
      for (let i = this.hayDone; i < end; i += 1) {
        const row = this.rows[i];
        if (row.hay === undefined) row.hay = searchTextOf(row.result);
      }
      this.hayDone = end;
      if (!hasTime()) return false;
    }
    for (const column of SORT_COLUMNS) {
      let keys = this.keys.get(column);
      if (!keys) {
        keys = new Array(this.rows.length);
        this.keys.set(column, keys);
        this.keysDone.set(column, 0);
      }
      if (!this.fillKeys(column, keys, hasTime)) return false;
    }
    return true;
  }



  // The matching rows in sort order. Filtering a stably sorted list keeps its order, so this equals
  // sorting the matches.
  matching(filter, sort) {
    const sorted = this.sortedRows(sort);
    const rest = withoutSearch(filter);
    const needle = needleOf(filter);
    const last = this.last;
    // The matches of the last few searches under the same order and other conditions: deleting what was
    // just typed finds them again.
    const same = last && last.sorted === sorted && last.rest === rest;
    const searches = same ? last.searches : new Map();
    let rows = searches.get(needle);
    if (!rows) {
      let from = sorted;
      // A search that contains the last one can only drop rows: narrow the last matches instead.
      if (same && needle.includes(last.needle)) from = last.rows;
      // Nothing to test: the matches are the sorted source itself (it is not changed by the caller).
      rows = proxyFilterIsEmpty(filter) ? sorted : from.filter(compileProxyFilter(filter));
      searches.set(needle, rows);
      if (searches.size > KEPT_SEARCHES) searches.delete(searches.keys().next().value);
    }
    this.last = { sorted, rest, needle, rows, searches };
    return rows;
  }
}

// A stable order (an index array into `keys`) turned round: groups of equal keys in reverse, the
// positions within a group in the order they had (which is source order), as a stable sort the other way
// gives.
export function reversedKeepingTies(index, keys) {
  const out = new Uint32Array(index.length);
  let n = 0;
  let end = index.length;
  while (end > 0) {
    const key = keys[index[end - 1]];
    let start = end - 1;
    while (start > 0) {
      const other = keys[index[start - 1]];
      if (other < key || other > key) break;
      start -= 1;
    }
    for (let i = start; i < end; i += 1) out[n++] = index[i];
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
