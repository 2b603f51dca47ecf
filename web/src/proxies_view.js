// The Proxies view: every tested proxy (and, when asked, the known pool) with filters, sorting and
// selection. It is drawn when entered and when its controls or its data change, never per streamed result.
// Only the rows in and near the scrolled window are in the document; two spacer rows stand in for the
// others, so the scroll bar covers the whole list while a render costs the same for 50 rows or 50,000.
import { $, clear, el } from './dom.js';
import { currentViewName, flash } from './frame.js';
import {
  anonymityClass,
  authTooltip,
  blacklistTooltip,
  fraudClass,
  fraudTooltip,
  geoTooltip,
  hostingBadge,
  speedText,
  withSeparators,
} from './lib/format.js';
import {
  PROXIES_ROW_LIMIT,
  exportFilterOf,
  historyOf,
  nextSort,
  selectionState,
  trustBadge,
  uptimeBadge,
} from './lib/proxies.js';
import { ProxyTable, visibleRange } from './lib/proxy_table.js';
import { addressOf, hasCredentials, protocolOf } from './lib/results.js';
import { lockIcon } from './row.js';
import { exportFailure, state } from './scan_view.js';

const view = {
  sort: null, // { column, descending }
  selected: new Set(), // row keys
  knownPool: [],
  shownRows: [], // the matching rows, for the demonstration's local export
  drawn: [], // the rows the scroll area holds (the matching rows up to the limit)
  range: { start: 0, end: 0 }, // which of them are in the document
  nodes: new Map(), // row key → { row, tr } of the rows in the document, reused while their data stays
  rowHeight: 0, // measured from the first row drawn
  scrollQueued: false,
  warmQueued: false,
  source: null,
};

const table = new ProxyTable();

// Rows drawn beyond the visible ones on either side, so a small scroll needs no redraw.
const SPARE_ROWS = 12;
const ASSUMED_ROW_HEIGHT = 33;
// Until the scroll area has been laid out (the view is hidden), a window of this many pixels is drawn.
const ASSUMED_VIEW_HEIGHT = 900;

let backend = null;

const SELECTS = ['px-status', 'px-type', 'px-country', 'px-anon', 'px-hosting'];
const NUMBERS = ['px-max-ms', 'px-max-fraud'];

function currentFilter() {
  return {
    search: $('proxies-search').value,
    status: $('px-status').value,
    type: $('px-type').value,
    country: $('px-country').value,
    anonymity: $('px-anon').value,
    hosting: $('px-hosting').value,
    maxMs: Number($('px-max-ms').value) || 0,
    maxFraud: Number($('px-max-fraud').value) || 0,
    workingOnly: $('px-working').checked,
    notBlacklisted: $('px-clean').checked,
  };
}

// The country select lists the source's countries; its options are replaced only when they change.
function fillCountries(countries) {
  const select = $('px-country');
  const offered = [...select.options].slice(1).map((o) => o.value);
  if (offered.length === countries.length && offered.every((c, i) => c === countries[i])) return;
  const chosen = select.value;
  clear(select);
  select.append(el('option', { text: 'Any country', attrs: { value: '' } }));
  for (const c of countries) select.append(el('option', { text: c, attrs: { value: c } }));
  select.value = countries.includes(chosen) ? chosen : '';
}

function badge(look) {
  return el('span', { cls: `badge ${look.cls}`, text: look.text, title: look.title });
}

function addressCell(row) {
  const r = row.result;
  const wrap = el('span', { cls: 'px-addr mono' }, el('span', { cls: 'addr-text', text: addressOf(r), title: addressOf(r) }));
  if (hasCredentials(r)) wrap.append(lockIcon(authTooltip(r)));
  if (row.known) wrap.append(el('span', { cls: 'badge badge-grey', text: 'prev', title: 'From a previous session' }));
  return el('td', {}, wrap);
}

function hostCell(r) {
  const cell = el('td');
  if (!r.alive) return cell;
  const badges = el('span', { cls: 'px-badges' });
  const hosting = hostingBadge(r.hosting);
  if (hosting) badges.append(el('span', { cls: 'badge badge-host', text: hosting, title: `${r.hosting} (PTR heuristic)` }));
  if (r.blacklisted) badges.append(el('span', { cls: 'badge badge-bl', text: 'BL', title: blacklistTooltip(r) }));
  if (Number(r.fraudScore) > 0) {
    badges.append(el('span', { cls: `badge ${fraudClass(r.fraudRisk)}`, text: `FR ${r.fraudScore}`, title: fraudTooltip(r) }));
  }
  if (!badges.firstChild) badges.append(el('span', { cls: 'badge badge-grey', text: '—' }));
  cell.append(badges);
  return cell;
}

function proxyRow(row) {
  const r = row.result;
  const history = historyOf(r, state.historyCache);
  const check = el('input', { attrs: { type: 'checkbox', 'aria-label': 'Select' } });
  check.checked = view.selected.has(row.key);
  check.addEventListener('change', () => {
    if (check.checked) view.selected.add(row.key);
    else view.selected.delete(row.key);
    renderSelection();
  });
  const anon = r.alive ? r.anonymity || 'unknown' : '';
  const anonCell = el('td');
  if (anon) anonCell.append(el('span', { cls: `badge px-anon ${anonymityClass(anon)}`, text: anon, title: anon }));
  return el(
    'tr',
    { cls: r.alive ? 'alive' : 'dead' },
    el('td', { cls: 'col-check' }, check),
    el('td', {}, el('span', { cls: `pill ${r.alive ? 'pill-green' : 'pill-grey'}`, text: r.alive ? 'alive' : 'dead' })),
    el('td', {}, badge(trustBadge(r, history))),
    addressCell(row),
    el('td', { text: protocolOf(r) || '—' }),
    el('td', { cls: 'px-geo', text: r.country || '—', title: geoTooltip(r) }),
    el('td', { cls: 'num', text: r.alive ? `${Number(r.latency_ms) || 0}ms` : '—' }),
    el('td', { cls: 'num', text: speedText(r) }),
    anonCell,
    el('td', {}, badge(uptimeBadge(history))),
    hostCell(r),
  );
}

const shownKeys = () => view.shownRows.map((row) => row.key);

function renderSelection() {
  const all = $('px-select-all');
  // Without a selection (the usual case) there is nothing to count among tens of thousands of rows.
  const keys = view.selected.size ? shownKeys() : [];
  const which = selectionState(keys, view.selected);
  all.checked = which === 'all';
  all.indeterminate = which === 'some';
  let count = 0;
  for (const key of keys) if (view.selected.has(key)) count += 1;
  $('px-summary').textContent = `${withSeparators(view.shownRows.length)} shown · ${withSeparators(count)} selected`;
}

function renderHeaders() {
  for (const th of document.querySelectorAll('#px-head th[data-sort]')) {
    const active = view.sort && view.sort.column === th.dataset.sort;
    th.classList.toggle('sorted', Boolean(active));
    th.classList.toggle('asc', Boolean(active && !view.sort.descending));
    th.classList.toggle('desc', Boolean(active && view.sort.descending));
  }
}

export function renderProxies() {
  const source = table.source(state.results, view.knownPool, $('px-known').checked, state.historyCache);
  // New data may bring new history for a drawn address: rows are reused only within one source.
  if (source !== view.source) view.nodes.clear();
  view.source = source;
  fillCountries(table.countries());
  const matching = table.matching(currentFilter(), view.sort);
  view.shownRows = matching;
  view.drawn = matching.length > PROXIES_ROW_LIMIT ? matching.slice(0, PROXIES_ROW_LIMIT) : matching;
  drawWindow(true);
  $('proxies-tag').textContent = withSeparators(matching.length);
  const empty = !matching.length;
  $('px-empty').hidden = !empty;
  if (empty) {
    const none = !source.length;
    $('px-empty-title').textContent = none ? 'No proxies yet' : 'No matches';
    $('px-empty-text').textContent = none
      ? 'Run a scan or import a list. Every tested proxy lands here, fully filterable and sortable.'
      : 'No proxies match the current filters — adjust or clear them.';
  }
  renderHeaders();
  renderSelection();
  scheduleWarmUp();
}

// While the page is idle, the table builds ahead what the first search and the first click on each
// header would need, so that neither waits for it.
function scheduleWarmUp() {
  if (view.warmQueued || typeof requestIdleCallback !== 'function') return;
  view.warmQueued = true;
  const step = (deadline) => {
    view.warmQueued = false;
    if (currentViewName() !== 'proxies') return;
    if (!table.warmUp(() => deadline.timeRemaining() > 2)) {
      view.warmQueued = true;
      requestIdleCallback(step);
    }
  };
  requestIdleCallback(step);
}

function setPad(id, rows) {
  const pad = $(id);
  pad.hidden = rows === 0;
  pad.firstChild.firstChild.style.height = `${rows * (view.rowHeight || ASSUMED_ROW_HEIGHT)}px`;
}

// Puts the rows of the scrolled window in the document: rows that stay keep their element (moved, not
// rebuilt) as long as their result and history are the ones they were drawn from. `changed` says the
// list itself changed; without it nothing is done while the window is the same.
function drawWindow(changed) {
  const scroller = $('px-scroll');
  const rowHeight = view.rowHeight || ASSUMED_ROW_HEIGHT;
  const headHeight = $('px-head').offsetHeight;
  const height = scroller.clientHeight || ASSUMED_VIEW_HEIGHT;
  // A list that just got shorter may leave the scroll position past its end until the browser pulls it
  // back: draw the rows it will show then.
  const top = Math.max(0, Math.min(scroller.scrollTop - headHeight, view.drawn.length * rowHeight - height));
  const range = visibleRange(top, height, rowHeight, view.drawn.length, SPARE_ROWS);
  if (!changed && range.start === view.range.start && range.end === view.range.end) return;
  view.range = range;
  const body = $('px-body');
  const kept = new Map();
  const fragment = document.createDocumentFragment();
  for (let i = range.start; i < range.end; i += 1) {
    const row = view.drawn[i];
    const old = view.nodes.get(row.key);
    const tr = old && old.row.result === row.result && old.row.known === row.known ? old.tr : proxyRow(row);
    tr.firstChild.firstChild.checked = view.selected.has(row.key);
    kept.set(row.key, { row, tr });
    fragment.append(tr);
  }
  view.nodes = kept;
  clear(body);
  body.append(fragment);
  setPad('px-pad-top', range.start);
  setPad('px-pad-bottom', view.drawn.length - range.end);
  if (!view.rowHeight && body.firstChild && scroller.clientHeight) {
    const measured = body.firstChild.getBoundingClientRect().height;
    if (measured > 0) {
      view.rowHeight = measured;
      if (Math.abs(measured - rowHeight) > 0.5) drawWindow(true);
    }
  }
}

function onScroll() {
  if (view.scrollQueued) return;
  view.scrollQueued = true;
  requestAnimationFrame(() => {
    view.scrollQueued = false;
    drawWindow(false);
  });
}

// Data that arrived from elsewhere (history, known pool) shows at once only when the view is open.
export function proxiesDataChanged() {
  table.invalidate();
  view.nodes.clear();
  if (currentViewName() === 'proxies') renderProxies();
}

function loadKnownPool() {
  backend.knownPool().then(
    (pool) => {
      view.knownPool = Array.isArray(pool) ? pool : [];
      proxiesDataChanged();
    },
    () => {},
  );
}

function clearFilters() {
  $('proxies-search').value = '';
  for (const id of NUMBERS) $(id).value = '';
  for (const id of SELECTS) $(id).value = '';
  $('px-working').checked = false;
  $('px-clean').checked = false;
  view.sort = null;
  renderProxies();
}

function selectAllShown() {
  const all = $('px-select-all').checked;
  for (const key of shownKeys()) {
    if (all) view.selected.add(key);
    else view.selected.delete(key);
  }
  for (const { tr } of view.nodes.values()) tr.firstChild.firstChild.checked = all;
  renderSelection();
}

// The demonstration has no application to filter for it: it is handed the rows (selected ones if any).
function localRows() {
  const picked = view.shownRows.filter((row) => view.selected.has(row.key));
  return (picked.length ? picked : view.shownRows).map((row) => row.result);
}

function exportProxies(button) {
  backend
    .exportResults($('px-format').value, exportFilterOf(currentFilter()), localRows())
    .then((path) => {
      if (path) flash(button, 'Saved ✓');
    })
    .catch((e) => exportFailure(button, e));
}

function copyProxies(button) {
  backend
    .copyResults($('px-format').value, exportFilterOf(currentFilter()), localRows())
    .then((count) => flash(button, `${withSeparators(count)} copied`))
    .catch((e) => exportFailure(button, e));
}

export function wireProxiesView(proxiesBackend, onViewEnter, bridge) {
  backend = proxiesBackend;
  onViewEnter('proxies', renderProxies);
  for (const id of ['proxies-search', ...NUMBERS]) $(id).addEventListener('input', renderProxies);
  for (const id of [...SELECTS, 'px-working', 'px-clean']) $(id).addEventListener('change', renderProxies);
  $('px-known').addEventListener('change', () => {
    if ($('px-known').checked) loadKnownPool();
    renderProxies();
  });
  $('px-clear').addEventListener('click', clearFilters);
  $('px-scroll').addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('resize', () => {
    if (currentViewName() === 'proxies') onScroll();
  });
  $('px-select-all').addEventListener('change', selectAllShown);
  for (const th of document.querySelectorAll('#px-head th[data-sort]')) {
    th.addEventListener('click', () => {
      view.sort = nextSort(view.sort, th.dataset.sort);
      renderProxies();
    });
  }
  $('px-export').addEventListener('click', (e) => exportProxies(e.currentTarget));
  $('px-copy').addEventListener('click', (e) => copyProxies(e.currentTarget));
  bridge.on('scan:done', () => {
    if ($('px-known').checked) loadKnownPool();
  });
}
