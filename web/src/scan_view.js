// The Live Scan view: tiles, results list, targets, map, counters, scan controls and scan events.
import { $, clear, el, setText, setTitle } from './dom.js';
import { animateNumber, flash, holdCountingWhen, setButtonLabel, setNumber, showView, toast } from './frame.js';
import { catalogueFailureLine, catalogueLine, emptyState } from './lib/catalogue.js';
import { checksPerMinute, engineStateText, exportFailureView, withSeparators } from './lib/format.js';
import { COUNTRY_POSITIONS, pingPosition, ScanCounters, topCountries } from './lib/counters.js';
import { FILTERED_ROW_LIMIT, LIVE_ROW_LIMIT, VisibleRows, addressOf, isUnfiltered } from './lib/results.js';
import { TargetTallies, addTargetRefusal, displayHost, targetList, MAX_TARGETS } from './lib/targets.js';
import { ROW_HEIGHT, RowList } from './row.js';
import { PingLayer } from './map.js';
import { MAX_PINGS } from './lib/pings.js';
import { StreamCadence } from './lib/stream_cadence.js';

const REBUILD_MS = 150;
// A draw of the unfiltered list adds at most this many rows to it: a list that starts empty under a flood
// is filled over a few frames, the drawn window first, rather than in one long frame. Each step shows the
// newest results in order, and the list is whole after the last. (A sorted or filtered list is rebuilt
// whole: its rebuilds come at most every REBUILD_MS.)
const GROW_ROWS = 16;
// What the rows made ahead are written with once (RowList.prepare): a result with every part a row can
// show, so that the code for all of them is compiled before a scan.
const SAMPLE_RESULT = Object.freeze({
  proxy: { host: '192.0.2.1', port: 1080, protocol: 'socks5', has_auth: true, user: 'u' },
  protocol: 'socks5',
  alive: true,
  latency_ms: 240,
  speed_kbps: 900,
  country: 'DE',
  city: 'Berlin',
  anonymity: 'elite',
  hosting: 'datacenter',
  blacklisted: true,
  fraudScore: 12,
  fraudRisk: 'low',
});

export const PRESETS = [
  { url: 'https://www.google.com/', keyword: 'Google' },
  { url: 'https://www.cloudflare.com/cdn-cgi/trace', keyword: 'ip=' },
  { url: 'https://www.instagram.com/', keyword: 'Instagram' },
  { url: 'https://httpbin.org/status/200', keyword: '' },
];

export const state = {
  results: [],
  counters: new ScanCounters(),
  countryCounts: new Map(),
  historyCache: new Map(),
  pingTimes: [],
  scanning: false,
  paused: false,
  hasScanned: false,
  ended: null, // 'stopped' or 'error' after such an end, until the next scan
  catalogueError: null, // why no catalogue could be loaded, until one is
  targets: [],
  targetMode: false,
  tallies: new TargetTallies([]),
  added: [],
};

let backend = null;
let rebuildTimer = null;
let rowList = null;
// The rows of the last rebuild; under a stream a rebuild looks only at the results that came since.
const visibleRows = new VisibleRows();
// Under a flood the unfiltered list is drawn every other frame (lib/stream_cadence.js).
const cadence = new StreamCadence();

// ---- settings form values used by a scan

function numberField(id, fallback) {
  const v = Math.trunc(Number($(id).value));
  return v > 0 ? v : fallback;
}

export function scanConfig() {
  const targets = targetList($('target-url').value, $('target-keyword').value, state.added);
  const config = {
    limit: numberField('set-limit', 3000),
    concurrency: numberField('set-concurrency', 200),
    timeoutSec: numberField('set-timeout', 8),
    targetURL: targets.length ? targets[0].url : '',
    targetKeyword: targets.length ? targets[0].keyword : '',
  };
  if (targets.length) config.targets = targets;
  return config;
}

// ---- filters and the list

function filters() {
  return {
    search: $('scan-search').value,
    status: $('f-status').value,
    type: $('f-type').value,
    anon: $('f-anon').value,
  };
}

function sortKey() {
  return $('f-sort').value;
}

function rowTargets() {
  return state.targetMode ? state.targets : null;
}

function rebuildList() {
  clearTimeout(rebuildTimer);
  rebuildTimer = null;
  const f = filters();
  const sort = sortKey();
  const limit = isUnfiltered(f, sort) ? LIVE_ROW_LIMIT : FILTERED_ROW_LIMIT;
  renderRows(visibleRows.update(state.results, f, sort, limit));
  updateEmptyState();
}

// The rows in and next to the list's scrolled window; the others are off (see RowList).
function updateRowWindow() {
  const list = $('result-list');
  const wrap = list.parentElement;
  const top = wrap.scrollTop - list.offsetTop;
  rowList.setWindow(Math.max(0, Math.floor(top / ROW_HEIGHT) - 2), Math.ceil((top + wrap.clientHeight) / ROW_HEIGHT) + 2);
}

function scheduleRebuild() {
  if (rebuildTimer !== null) return;
  rebuildTimer = setTimeout(rebuildList, REBUILD_MS);
}

// Newest first at the top; the list keeps its 60 most recent rows. Returns whether the list is whole.
function streamRows() {
  const results = state.results;
  const newest = [];
  for (let i = results.length - 1; i >= 0 && newest.length < LIVE_ROW_LIMIT; i--) newest.push(results[i]);
  const grown = rowList.length + GROW_ROWS;
  renderRows(newest.length > grown ? newest.slice(0, grown) : newest, cadence.flooded);
  return newest.length <= grown;
}

// A list that got shorter may have moved its scroll position up: the window follows at once rather than
// waiting for the browser's scroll event.
function renderRows(results, inPlace = false) {
  const before = rowList.length;
  rowList.render(results, rowTargets(), inPlace);
  if (rowList.length < before) updateRowWindow();
}

// Rows are made in idle time, a few per idle period, until a full filtered list's worth wait.
function prepareRows() {
  if (typeof requestIdleCallback !== 'function') return;
  const step = (deadline) => {
    if (!rowList.prepare(FILTERED_ROW_LIMIT, SAMPLE_RESULT, () => deadline.timeRemaining() > 2)) requestIdleCallback(step);
  };
  requestIdleCallback(step);
}

// Setting `hidden` to the value it has still makes the browser look at the element's style again.
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

let shownEmptyParts = null;

function updateEmptyState() {
  const card = $('empty-state');
  const shown = emptyState({
    results: state.results.length,
    rows: rowList.length,
    scanning: state.scanning,
    catalogueError: state.catalogueError,
  });
  if (!shown) {
    setHidden(card, true);
    return;
  }
  setText($('empty-title'), shown.title);
  // Built again only when it changes, so that a focused link keeps the focus while events arrive.
  const key = JSON.stringify(shown.parts);
  if (key !== shownEmptyParts) {
    shownEmptyParts = key;
    const text = $('empty-text');
    clear(text);
    for (const part of shown.parts) text.append(emptyStatePart(part));
  }
  setHidden(card, false);
}

function emptyStatePart(part) {
  if (typeof part === 'string') return part;
  if (part.link === undefined) return el('b', { text: part.bold });
  const link = el('button', { cls: 'empty-link', text: part.link, attrs: { type: 'button' } });
  link.addEventListener('click', () => {
    showView(part.view);
    const field = document.getElementById(part.focus);
    if (field) field.focus();
  });
  return link;
}

// The source line and its tooltip; outside text goes in as text and as an attribute only.
function showSourceLine({ text, title }) {
  setText($('source-line'), text);
  setTitle($('source-line'), title);
}

// Seed's answer: the catalogue summary, the kept copy's note, or why there is no catalogue.
export function applyCatalogue(seed) {
  if (seed.generatedAt || seed.sources || typeof seed.keptAt === 'string') {
    showSourceLine(catalogueLine(seed, true));
    state.catalogueError = null;
  } else if (seed.err) {
    showSourceLine(catalogueFailureLine(seed.err, true));
    state.catalogueError = String(seed.err);
  }
  updateEmptyState();
}

// ---- map and countries

let pingLayer = null;

function addPings(countries, live = true) {
  pingLayer.add(countries.map(pingPosition).filter(Boolean), live);
}

function countCountry(country) {
  if (typeof country !== 'string' || !country) return;
  state.countryCounts.set(country, (state.countryCounts.get(country) || 0) + 1);
}

// The rows of the top countries, reused from frame to frame: [row, code, fill, count, width shown].
const countryRows = [];

export function renderTopCountries() {
  const box = $('top-countries');
  const top = topCountries(state.countryCounts);
  const highest = top.length ? top[0][1] : 1;
  top.forEach(([code, count], i) => {
    if (!countryRows[i]) {
      const fill = el('span', { cls: 'bar-fill' });
      const parts = [el('span', { cls: 'cc mono' }), fill, el('span', { cls: 'count num' })];
      countryRows[i] = { row: el('div', { cls: 'country-row' }, parts[0], el('span', { cls: 'bar' }, fill), parts[2]), code: parts[0], fill, count: parts[2], width: '' };
    }
    const r = countryRows[i];
    setText(r.code, code);
    setText(r.count, withSeparators(count));
    const width = `${(count / highest) * 100}%`;
    if (width !== r.width) {
      r.fill.style.width = width;
      r.width = width;
    }
    if (r.row.parentNode !== box) box.append(r.row);
  });
  for (let i = top.length; i < countryRows.length; i++) if (countryRows[i].row.parentNode) countryRows[i].row.remove();
  setText($('countries-tag'), `${state.countryCounts.size} countries`);
}

export function addSample(sample) {
  if (!Array.isArray(sample)) return;
  for (const entry of sample) {
    if (!entry || typeof entry.country !== 'string' || !entry.country) continue;
    countCountry(entry.country);
  }
  addPings(
    sample.filter((entry) => entry && typeof entry.country === 'string' && entry.country).map((entry) => entry.country),
    false,
  );
  renderTopCountries();
}

// ---- counters and controls

function renderTotals() {
  const c = state.counters;
  setText($('results-tag'), `${withSeparators(c.alive)} alive / ${withSeparators(c.tested)} tested`);
  setText($('total-line'), c.found === null ? `${withSeparators(c.tested)} tested` : `${withSeparators(c.found)} found · ${withSeparators(c.tested)} tested`);
  if (c.found !== null) {
    setNumber($('tile-remaining'), c.remaining(), withSeparators(c.remaining()));
    $('progress-bar').style.width = `${c.progressPercent()}%`;
  }
}

function renderTargetSummary() {
  const box = $('target-summary');
  clear(box);
  if (!state.targetMode) return;
  for (const text of state.tallies.summary()) box.append(el('span', { cls: 'target-tally', text }));
}

const engineClasses = new Map([
  ['● scanning', 'engine-scanning'],
  ['● paused', 'engine-paused'],
  ['● done', 'engine-done'],
  ['● stopped', 'engine-stopped'],
  ['● error', 'engine-error'],
]);

function renderControls() {
  const start = $('btn-start');
  start.disabled = state.scanning;
  // The label changes when a scan ends, not while the first one runs.
  if (!state.scanning) setButtonLabel(start, state.hasScanned ? 'Re-scan' : 'Start scan');
  $('btn-stop').disabled = !state.scanning;
  $('btn-pause').disabled = !state.scanning;
  setButtonLabel($('btn-pause'), state.paused ? 'Resume' : 'Pause');
  const pill = $('scan-pill');
  const pillState = !state.scanning ? 'idle' : state.paused ? 'paused' : 'scanning';
  pill.className = `pill pill-${pillState}`;
  pill.querySelector('.pill-text').textContent = pillState.toUpperCase();
  const engine = engineStateText(state);
  $('engine-state').textContent = engine;
  $('engine-state').className = `engine ${engineClasses.get(engine) || 'engine-idle'}`;
}

function setScanning(on) {
  state.scanning = on;
  if (!on) {
    state.paused = false;
    state.pingTimes.length = 0;
    $('cpm-value').textContent = '0';
  }
  renderControls();
  updateEmptyState();
}

function renderColumns() {
  const head = $('col-targets');
  clear(head);
  head.hidden = !state.targetMode;
  if (!state.targetMode) return;
  if (state.targets.length === 1) {
    head.append(el('span', { cls: 'verdict-head', text: 'TARGET' }));
  } else {
    for (const t of state.targets) head.append(el('span', { cls: 'verdict-head', text: displayHost(t.url), title: t.url }));
  }
  document.documentElement.style.setProperty('--target-cols', String(state.targetMode ? state.targets.length : 0));
}

function resetView(config) {
  clearPending();
  state.results = [];
  state.counters.reset();
  state.countryCounts.clear();
  state.pingTimes.length = 0;
  state.targets = config.targets || [];
  state.targetMode = Boolean(config.targetURL);
  state.tallies = new TargetTallies(state.targetMode ? state.targets : []);
  state.ended = null;
  pingLayer.clear();
  renderTopCountries();
  for (const id of ['tile-alive', 'tile-dead', 'tile-remaining']) setNumber($(id), 0, '0');
  setNumber($('tile-latency'), 0, '—');
  $('progress-bar').style.width = '0%';
  $('results-tag').textContent = '0 alive / 0 tested';
  $('total-line').textContent = '0 found';
  renderTargetSummary();
  renderColumns();
  rowList.render([], null);
  cadence.reset();
}

// Shared by "Start scan" and the Sources view's "Test list".
export function beginScan(config) {
  resetView(config);
  $('threads').textContent = withSeparators(config.concurrency);
  state.hasScanned = true;
  setScanning(true);
}

function startScan() {
  const config = scanConfig();
  beginScan(config);
  backend.startScan(config).catch((e) => toast(`Scan error: ${e.message}`, true));
}

function stopScan() {
  backend.stop().catch(() => {});
  setScanning(false);
  state.ended = 'stopped';
  renderControls();
}

function togglePause() {
  if (!state.scanning) return;
  const next = !state.paused;
  (next ? backend.pause() : backend.resume()).catch(() => {});
  state.paused = next;
  renderControls();
}

function exportFilter() {
  return { onlyWorking: true, protocol: $('f-type').value, country: '', anonymity: $('f-anon').value, maxLatency: 0 };
}

// "nothing to export yet" is the one failure that is not a fault.
export function exportFailure(button, error) {
  const view = exportFailureView(error.message);
  flash(button, view.label);
  if (view.toast) toast(view.toast, true);
}

function exportResults(button) {
  backend
    .exportResults($('scan-format').value, exportFilter())
    .then((path) => {
      if (path) flash(button, 'Saved ✓');
    })
    .catch((e) => exportFailure(button, e));
}

function copyResults(button) {
  backend
    .copyResults($('scan-format').value, exportFilter())
    .then((count) => flash(button, `${withSeparators(count)} copied`))
    .catch((e) => exportFailure(button, e));
}

// ---- targets

function renderTargetChips() {
  const box = $('target-chips');
  clear(box);
  state.added.forEach((t, i) => {
    const remove = el('button', { cls: 'chip-x', text: '×', title: 'Remove', attrs: { type: 'button' } });
    remove.addEventListener('click', () => {
      state.added.splice(i, 1);
      renderTargetChips();
    });
    const label = t.keyword ? `${displayHost(t.url)} · "${t.keyword}"` : displayHost(t.url);
    box.append(el('span', { cls: 'chip target-chip', title: t.url }, el('span', { cls: 'chip-text', text: label }), remove));
  });
  updateAddTarget();
}

function updateAddTarget() {
  const count = targetList($('target-url').value, $('target-keyword').value, state.added).length;
  $('btn-add-target').disabled = count >= MAX_TARGETS;
}

function addTarget() {
  const button = $('btn-add-target');
  const refusal = addTargetRefusal($('target-url').value, state.added);
  if (refusal) {
    flash(button, refusal);
    return;
  }
  state.added.push({ url: $('target-url').value.trim(), keyword: $('target-keyword').value.trim() });
  $('target-url').value = '';
  $('target-keyword').value = '';
  for (const chip of document.querySelectorAll('.preset')) chip.classList.remove('active');
  renderTargetChips();
}

function choosePreset(index) {
  const preset = PRESETS[index];
  $('target-url').value = preset.url;
  $('target-keyword').value = preset.keyword;
  for (const chip of document.querySelectorAll('.preset')) chip.classList.toggle('active', Number(chip.dataset.preset) === index);
  updateAddTarget();
}

// ---- events

// Results change the page state at once; the screen follows once per frame, however many arrived,
// so a flood of results costs one render per frame rather than one per result. A result costs no more
// than counting it here: the rows are taken from the results when the frame comes.
const pending = { rows: false, pings: [], alive: false, dead: false, countries: false };
let frameRequested = false;

export function onResult(result) {
  if (!result || typeof result !== 'object' || !result.proxy) return;
  state.results.push(result);
  state.counters.add(result);
  state.pingTimes.push(Date.now());
  if (result.alive) pending.alive = true;
  else pending.dead = true;
  if (typeof result.country === 'string' && result.country) {
    countCountry(result.country);
    pending.countries = true;
    if (COUNTRY_POSITIONS.has(result.country)) {
      pending.pings.push(result.country);
      // Only the last MAX_PINGS can show; while no frame comes (a hidden window) the rest are dropped.
      if (pending.pings.length >= 2 * MAX_PINGS) pending.pings.splice(0, pending.pings.length - MAX_PINGS);
    }
  }
  if (result.history && result.history.checks > 0) state.historyCache.set(addressOf(result), result.history);
  if (state.targetMode) state.tallies.add(result);
  pending.rows = true;
  requestFrame();
}

function requestFrame() {
  if (!frameRequested) {
    frameRequested = true;
    requestAnimationFrame(renderPending);
  }
}

// What a frame draws, decided once per frame by the first of its callbacks that asks (the tiles' counting
// and the map's pings run before renderPending): all callbacks of a frame get the same time.
const plan = { at: -1, rows: false, counters: true };

function framePlan(now) {
  if (plan.at === now) return plan;
  plan.at = now;
  plan.rows = pending.rows && isUnfiltered(filters(), sortKey()) && cadence.shouldDraw(state.results.length, now);
  plan.counters = !cadence.holdCounters(plan.rows, now);
  return plan;
}

// Whether this frame leaves counting and pings for the next one (see StreamCadence).
export function countersHeld(now) {
  return !framePlan(now).counters;
}

function renderCounters(now) {
  const c = state.counters;
  if (pending.alive) {
    animateNumber($('tile-alive'), c.alive);
    animateNumber($('tile-latency'), c.avgLatency(), 'ms');
  }
  if (pending.dead) animateNumber($('tile-dead'), c.dead);
  addPings(pending.pings.length > MAX_PINGS ? pending.pings.slice(-MAX_PINGS) : pending.pings);
  if (pending.countries) renderTopCountries();
  if (state.targetMode) renderTargetSummary();
  renderTotals();
  pending.pings = [];
  pending.alive = pending.dead = pending.countries = false;
  cadence.countersDrawn(now);
}

function renderPending(now) {
  frameRequested = false;
  const { rows, counters } = framePlan(now);
  if (counters) renderCounters(now);
  if (pending.rows) {
    if (!isUnfiltered(filters(), sortKey())) {
      scheduleRebuild();
      pending.rows = false;
    } else if (rows) {
      // A list still filling up is drawn again next frame, however few results come meanwhile.
      pending.rows = !streamRows();
      updateEmptyState();
      cadence.drawn(state.results.length, now);
    }
  }
  // What this frame left (the rows under a flood, or the counters in a frame that drew the rows) is drawn
  // in the next frame even if no other result comes.
  if (pending.rows || !counters) requestFrame();
}

// Drops what a reset makes stale.
function clearPending() {
  pending.rows = false;
  pending.pings = [];
  pending.alive = pending.dead = pending.countries = false;
}

function onFound(count) {
  const n = Math.max(0, Math.trunc(Number(count) || 0));
  state.counters.found = n;
  $('total-line').textContent = `${withSeparators(n)} found`;
  setNumber($('tile-remaining'), n, withSeparators(n));
}

function onMeta(meta) {
  if (!meta || typeof meta !== 'object') return;
  showSourceLine(catalogueLine(meta, false));
  state.catalogueError = null;
  updateEmptyState();
  for (const label of document.querySelectorAll('.geo-label')) label.textContent = 'DB-IP Lite';
}

function onDone() {
  setScanning(false);
}

// A full scan fails only when it has no catalogue.
function onError(text) {
  showSourceLine(catalogueFailureLine(text, false));
  state.catalogueError = text;
  setScanning(false);
  state.ended = 'error';
  renderControls();
  toast(`Scan error: ${text}`, true);
}

export function subscribeScanEvents(bridge) {
  bridge.on('scan:meta', onMeta);
  bridge.on('scan:sample', addSample);
  bridge.on('scan:found', onFound);
  bridge.on('scan:result', onResult);
  bridge.on('scan:done', onDone);
  bridge.on('scan:paused', (paused) => {
    state.paused = Boolean(paused) && state.scanning;
    renderControls();
  });
  bridge.on('scan:error', (text) => onError(String(text)));
  bridge.on('scan:warn', (text) => toast(`Warning: ${text}`, true));
}

export function applyHistory(history) {
  if (!history || typeof history !== 'object') return;
  for (const [addr, entry] of Object.entries(history)) {
    if (entry && typeof entry === 'object') state.historyCache.set(addr, entry);
  }
}

function tickChecksPerMinute() {
  if (!state.scanning) {
    state.pingTimes.length = 0;
    $('cpm-value').textContent = '0';
    return;
  }
  setText($('cpm-value'), withSeparators(checksPerMinute(state.pingTimes, Date.now())));
}

export function startTicking() {
  setInterval(tickChecksPerMinute, 500);
}

export function wireScanView(scanBackend) {
  backend = scanBackend;
  $('btn-start').addEventListener('click', startScan);
  $('btn-stop').addEventListener('click', stopScan);
  $('btn-pause').addEventListener('click', togglePause);
  $('btn-export').addEventListener('click', (e) => exportResults(e.currentTarget));
  $('btn-copy').addEventListener('click', (e) => copyResults(e.currentTarget));
  $('btn-add-target').addEventListener('click', addTarget);
  $('target-url').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.shiftKey) {
      e.preventDefault();
      addTarget();
    }
  });
  for (const id of ['target-url', 'target-keyword']) $(id).addEventListener('input', updateAddTarget);
  for (const chip of document.querySelectorAll('.preset')) chip.addEventListener('click', () => choosePreset(Number(chip.dataset.preset)));
  $('scan-search').addEventListener('input', rebuildList);
  for (const id of ['f-status', 'f-type', 'f-anon', 'f-sort']) $(id).addEventListener('change', rebuildList);
  rowList = new RowList($('result-list'));
  pingLayer = new PingLayer($('pings'), countersHeld);
  holdCountingWhen(countersHeld);
  const wrap = $('result-list').parentElement;
  wrap.addEventListener('scroll', updateRowWindow, { passive: true });
  new ResizeObserver(updateRowWindow).observe(wrap);
  renderControls();
  updateEmptyState();
  prepareRows();
}

export function initialControls() {
  $('btn-stop').disabled = true;
  $('btn-pause').disabled = true;
}

export { COUNTRY_POSITIONS };
