// The Proxies view: every tested proxy (and, when asked, the known pool) with filters, sorting and
// selection. It is drawn when entered and when its controls or its data change, never per streamed result.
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
  countriesOf,
  exportFilterOf,
  historyOf,
  matchesProxyFilter,
  nextSort,
  proxyRows,
  selectionState,
  sortProxyRows,
  trustBadge,
  uptimeBadge,
} from './lib/proxies.js';
import { addressOf, hasCredentials, protocolOf } from './lib/results.js';
import { lockIcon } from './row.js';
import { exportFailure, state } from './scan_view.js';

const view = {
  sort: null, // { column, descending }
  selected: new Set(), // row keys
  knownPool: [],
  shownKeys: [],
  shownRows: [], // the matching rows, for the demonstration's local export
};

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

function fillCountries(rows) {
  const select = $('px-country');
  const chosen = select.value;
  const countries = countriesOf(rows);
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

function renderSelection() {
  const all = $('px-select-all');
  const which = selectionState(view.shownKeys, view.selected);
  all.checked = which === 'all';
  all.indeterminate = which === 'some';
  let count = 0;
  for (const key of view.shownKeys) if (view.selected.has(key)) count += 1;
  $('px-summary').textContent = `${withSeparators(view.shownKeys.length)} shown · ${withSeparators(count)} selected`;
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
  const source = proxyRows(state.results, view.knownPool, $('px-known').checked);
  fillCountries(source);
  const filter = currentFilter();
  const matching = sortProxyRows(
    source.filter((row) => matchesProxyFilter(row.result, filter)),
    view.sort,
    state.historyCache,
  );
  view.shownRows = matching;
  view.shownKeys = matching.map((row) => row.key);
  const body = $('px-body');
  clear(body);
  const drawn = matching.length > PROXIES_ROW_LIMIT ? matching.slice(0, PROXIES_ROW_LIMIT) : matching;
  const fragment = document.createDocumentFragment();
  for (const row of drawn) fragment.append(proxyRow(row));
  body.append(fragment);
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
}

// Data that arrived from elsewhere (history, known pool) shows at once only when the view is open.
export function proxiesDataChanged() {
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
  for (const key of view.shownKeys) {
    if (all) view.selected.add(key);
    else view.selected.delete(key);
  }
  renderProxies();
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
