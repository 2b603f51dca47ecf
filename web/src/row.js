// One row of the Live Scan results list.
import { el } from './dom.js';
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

function addressCell(result) {
  const cell = el('span', { cls: 'c-addr mono' }, el('span', { cls: 'addr-text', text: addressOf(result), title: addressOf(result) }));
  if (hasCredentials(result)) cell.append(lockIcon(authTooltip(result)));
  return cell;
}

function geoCell(result) {
  const cell = el('span', { cls: 'c-geo', title: geoTooltip(result) }, el('span', { cls: 'geo-cc', text: result.country || '—' }));
  if (result.city) cell.append(el('span', { cls: 'geo-city', text: result.city }));
  return cell;
}

function latencyCell(result) {
  if (!result.alive) return el('span', { cls: 'c-lat', text: '—' });
  const bar = el('span', { cls: 'lat-fill' });
  bar.style.width = `${latencyBarWidth(result.latency_ms)}%`;
  return el('span', { cls: 'c-lat' }, el('span', { cls: 'lat-bar' }, bar), el('span', { cls: 'lat-text num', text: `${result.latency_ms || 0}ms` }));
}

function anonymityCell(result) {
  const cell = el('span', { cls: 'c-anon' });
  if (!result.alive) {
    cell.append(el('span', { cls: 'badge anon-other', text: 'dead' }));
    return cell;
  }
  const anon = result.anonymity || 'unknown';
  cell.append(el('span', { cls: `badge ${anonymityClass(anon)}`, text: anon }));
  const hosting = hostingBadge(result.hosting);
  if (hosting) cell.append(el('span', { cls: 'badge badge-host', text: hosting, title: `${result.hosting} (PTR heuristic)` }));
  if (result.blacklisted) cell.append(el('span', { cls: 'badge badge-bl', text: 'BL', title: blacklistTooltip(result) }));
  if (result.fraudScore > 0) {
    cell.append(el('span', { cls: `badge ${fraudClass(result.fraudRisk)}`, text: `FR ${result.fraudScore}`, title: fraudTooltip(result) }));
  }
  return cell;
}

function targetCells(result, targets) {
  const cell = el('span', { cls: 'c-targets' });
  targets.forEach((t, i) => {
    const v = result.alive ? verdictFor(result, i, t.url) : null;
    const text = v === 'pass' ? 'PASS' : v === 'fail' ? 'FAIL' : '—';
    cell.append(el('span', { cls: `verdict ${verdictClasses.get(v) || 'verdict-none'}`, text }));
  });
  return cell;
}

// targets: the scan's targets when target mode is on, else null.
export function resultRow(result, targets) {
  const row = el(
    'div',
    { cls: result.alive ? 'row result alive' : 'row result dead' },
    el('span', { cls: 'c-dot' }, el('span', { cls: 'status-dot' })),
    addressCell(result),
    el('span', { cls: 'c-type' }, el('span', { cls: 'type-chip', text: protocolOf(result) || '?' })),
    geoCell(result),
    latencyCell(result),
    el('span', { cls: 'c-speed num', text: speedText(result) }),
    anonymityCell(result),
  );
  if (targets) row.append(targetCells(result, targets));
  return row;
}
