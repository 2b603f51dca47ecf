// One row of the Live Scan results list.
import { attach, el, setClass, setText, setTitle } from './dom.js';
import {
  anonymityClass,
  authTooltip,
  blacklistTooltip,
  fraudClass,
  fraudTooltip,
  geoTooltip,
  hostingBadge,
  latencyBarWidth,
  speedText,
} from './lib/format.js';
import { addressOf, hasCredentials, protocolOf } from './lib/results.js';
import { verdictFor } from './lib/targets.js';
import { planRows, positionalPlan } from './lib/row_plan.js';

const verdictClasses = new Map([
  ['pass', 'verdict-pass'],
  ['fail', 'verdict-fail'],
]);

const SVG = 'http://www.w3.org/2000/svg';

// A small padlock drawn in the text colour; fonts of a Linux desktop often have no padlock glyph.
export function lockIcon(tooltip) {
  const wrap = el('span', { cls: 'lock', title: tooltip });
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 12 12');
  svg.setAttribute('aria-hidden', 'true');
  const body = document.createElementNS(SVG, 'rect');
  for (const [k, v] of [['x', '2'], ['y', '5.5'], ['width', '8'], ['height', '5.5'], ['rx', '1.2']]) body.setAttribute(k, v);
  const shackle = document.createElementNS(SVG, 'path');
  shackle.setAttribute('d', 'M4 5.5V4a2 2 0 0 1 4 0v1.5');
  svg.append(body, shackle);
  wrap.append(svg);
  return wrap;
}

function verdictText(v) {
  return v === 'pass' ? 'PASS' : v === 'fail' ? 'FAIL' : '—';
}

// The badges of the anonymity cell: [class, text, title].
function badgesOf(result) {
  if (!result.alive) return [['badge anon-other', 'dead', '']];
  const anon = result.anonymity || 'unknown';
  const badges = [[`badge ${anonymityClass(anon)}`, anon, '']];
  const hosting = hostingBadge(result.hosting);
  if (hosting) badges.push(['badge badge-host', hosting, `${result.hosting} (PTR heuristic)`]);
  if (result.blacklisted) badges.push(['badge badge-bl', 'BL', blacklistTooltip(result)]);
  if (result.fraudScore > 0) badges.push([`badge ${fraudClass(result.fraudRisk)}`, `FR ${result.fraudScore}`, fraudTooltip(result)]);
  return badges;
}

// Makes `cell` hold exactly `specs.length` spans ([class, text, title] each), reusing the spans it
// already has. `pool` keeps them; the attached ones are always a prefix of it.
function syncSpans(cell, pool, specs) {
  specs.forEach(([cls, text, title], i) => {
    if (!pool[i]) pool[i] = document.createElement('span');
    const span = pool[i];
    setClass(span, cls);
    setText(span, text);
    setTitle(span, title);
    if (span.parentNode !== cell) cell.append(span);
  });
  for (let i = specs.length; i < pool.length; i++) attach(cell, pool[i], false);
}

// One row of the Live Scan results list. A row element is made once and then shows one result after
// another: show() changes only the texts, classes and cells that differ, so a list whose rows move down
// under a stream of results costs text updates rather than new elements, styles and layout objects.
export class ResultRow {
  constructor() {
    this.result = undefined;
    this.off = false;
    this.addrText = el('span', { cls: 'addr-text' });
    this.lock = lockIcon('');
    this.addr = el('span', { cls: 'c-addr mono' }, this.addrText);
    this.typeChip = el('span', { cls: 'type-chip' });
    this.geoCC = el('span', { cls: 'geo-cc' });
    this.geoCity = el('span', { cls: 'geo-city' });
    this.geo = el('span', { cls: 'c-geo' }, this.geoCC);
    this.latFill = el('span', { cls: 'lat-fill' });
    this.latBar = el('span', { cls: 'lat-bar' }, this.latFill);
    this.latText = el('span', { cls: 'lat-text num' });
    this.latWidth = '';
    this.lat = el('span', { cls: 'c-lat' }, this.latBar, this.latText);
    this.speed = el('span', { cls: 'c-speed num' });
    this.anon = el('span', { cls: 'c-anon' });
    this.badges = [];
    this.targetCell = el('span', { cls: 'c-targets' });
    this.verdicts = [];
    this.element = el(
      'div',
      { cls: 'row result dead' },
      el('span', { cls: 'c-dot' }, el('span', { cls: 'status-dot' })),
      this.addr,
      el('span', { cls: 'c-type' }, this.typeChip),
      this.geo,
      this.lat,
      this.speed,
      this.anon,
    );
  }

  // targets: the scan's targets when target mode is on, else null.
  show(result, targets) {
    this.result = result;
    this.applyClass();
    const address = addressOf(result);
    setText(this.addrText, address);
    setTitle(this.addrText, address);
    const locked = hasCredentials(result);
    if (locked) setTitle(this.lock, authTooltip(result));
    attach(this.addr, this.lock, locked);
    setText(this.typeChip, protocolOf(result) || '?');
    setTitle(this.geo, geoTooltip(result));
    setText(this.geoCC, result.country || '—');
    if (result.city) setText(this.geoCity, result.city);
    attach(this.geo, this.geoCity, Boolean(result.city));
    this.showLatency(result);
    setText(this.speed, speedText(result));
    syncSpans(this.anon, this.badges, badgesOf(result));
    if (targets) {
      const specs = targets.map((t, i) => {
        const v = result.alive ? verdictFor(result, i, t.url) : null;
        return [`verdict ${verdictClasses.get(v) || 'verdict-none'}`, verdictText(v), ''];
      });
      syncSpans(this.targetCell, this.verdicts, specs);
    }
    attach(this.element, this.targetCell, Boolean(targets));
    return this;
  }

  // An off row is outside the list's scrolled window: it keeps its texts but is neither styled, laid
  // out nor painted until it comes back.
  setOff(off) {
    if (off === this.off) return;
    this.off = off;
    this.applyClass();
  }

  applyClass() {
    const state = this.result && this.result.alive ? 'row result alive' : 'row result dead';
    setClass(this.element, this.off ? `${state} off` : state);
  }

  // The cell keeps its bar and text for every result (a dead row hides the bar and shows "—"), so a row
  // that changes between alive and dead results never rebuilds it.
  showLatency(result) {
    if (!result.alive) {
      setText(this.latText, '—');
      return;
    }
    const width = `${latencyBarWidth(result.latency_ms)}%`;
    if (width !== this.latWidth) {
      this.latFill.style.width = width;
      this.latWidth = width;
    }
    setText(this.latText, `${result.latency_ms || 0}ms`);
  }
}

// The height of a row of the results list, as the style sheet fixes it (.result).
export const ROW_HEIGHT = 40;

// The rows of the results list, kept in order in `list`. render() shows the given results top to
// bottom by the plan of planRows(): a row keeps the result it shows while that result stays in the list,
// moving with it, and only the rows of results new to the list are written. Rows outside the scrolled
// window [first, last] are off. Under a flood the work of a frame is bounded by the rows in the window,
// and under a stream by the rows of the results that arrived in it.
//
// Row elements are made ahead of need (prepare(), in idle time before a scan) and wait out of the
// document in `spare`, as do the rows a render takes out: the first frames of a stream then write texts
// into rows that exist rather than making a few hundred elements. A spare row is never in the list, so it
// is neither shown nor read as a result.
export class RowList {
  constructor(list) {
    this.list = list;
    this.rows = [];
    this.spare = [];
    this.targets = null;
    this.first = 0;
    this.last = Infinity;
  }

  setWindow(first, last) {
    this.first = first;
    this.last = last;
    this.rows.forEach((row, i) => row.setOff(i < first || i > last));
  }

  // Makes rows until the list and the spare rows together hold `count`, stopping early when `more()` says
  // no (an idle period running out); returns whether it made them all. A row made here is written once
  // with `sample`, so that the code a stream runs for its rows is compiled before the stream comes; the
  // row then forgets it and is written in full when it takes a result.
  prepare(count, sample, more = () => true) {
    while (this.rows.length + this.spare.length < count) {
      if (!more()) return false;
      const row = new ResultRow();
      if (sample) row.show(sample, null).result = undefined;
      this.spare.push(row);
    }
    return true;
  }

  // inPlace: every row keeps its place and takes the result that now belongs there (see streamRows).
  render(results, targets, inPlace = false) {
    if (targets !== this.targets) {
      this.targets = targets;
      for (const row of this.rows) row.result = undefined;
    }
    const { from, stay } = (inPlace ? positionalPlan : planRows)(
      this.rows.map((row) => row.result),
      results,
    );
    const kept = new Set(from);
    this.rows.forEach((row, i) => {
      if (kept.has(i)) return;
      row.element.remove();
      row.result = undefined;
      this.spare.push(row);
    });
    const rows = from.map((f) => (f >= 0 ? this.rows[f] : this.spare.pop() || new ResultRow()));
    // Bottom up, each row that moves (or is new) goes before the row below it; the rows that stay are
    // already in order.
    let below = null;
    for (let i = rows.length - 1; i >= 0; i--) {
      const row = rows[i];
      row.setOff(i < this.first || i > this.last);
      if (row.result !== results[i]) row.show(results[i], targets);
      if (!stay[i]) this.list.insertBefore(row.element, below);
      below = row.element;
    }
    this.rows = rows;
  }

  get length() {
    return this.rows.length;
  }
}
