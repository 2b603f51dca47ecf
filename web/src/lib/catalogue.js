// What the Live Scan view says about the source catalogue: the source line with its tooltip, and the
// empty-state card, from Seed's answer and the scan's events. Pure: no DOM.
import { sourceLine } from './format.js';

// An RFC 3339 UTC time as the page shows a moment: date and minute ("2026-12-01 10:20 UTC").
export function catalogueTime(iso) {
  const text = typeof iso === 'string' ? iso : '';
  if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d/.test(text)) return 'an earlier session';
  return `${text.slice(0, 10)} ${text.slice(11, 16)} UTC`;
}

// The source line of a catalogue summary (Seed's answer or "scan:meta"): the kept copy says so, with the
// reason the service's catalogue could not be used as its tooltip.
export function catalogueLine(info, withUptime) {
  if (typeof info.keptAt === 'string') {
    return { text: `catalogue from ${catalogueTime(info.keptAt)} (service unreachable)`, title: String(info.err ?? '') };
  }
  return { text: sourceLine(info, withUptime), title: '' };
}

// The source line when there is no catalogue at all: at start-up (Seed) or when a scan's load failed.
export function catalogueFailureLine(error, atStartup) {
  const text = String(error ?? '');
  return { text: atStartup ? 'catalogue unavailable' : `error: ${text}`, title: text };
}

// The empty-state card: null while it is hidden. `parts` are texts, { bold } spans and { link } buttons,
// in order; a link opens `view` and puts the focus on the field `focus`.
export function emptyState({ results, rows, scanning, catalogueError }) {
  if (scanning) return null;
  if (results > 0) {
    if (rows > 0) return null;
    return { title: 'No matches', parts: ['No proxies match the current filters — adjust or clear them.'] };
  }
  if (catalogueError) {
    return {
      title: 'Catalogue unavailable',
      parts: [
        'The source catalogue could not be loaded, so a full scan has no sources. Paste a list under ',
        { bold: 'Sources' },
        ' and press ',
        { bold: 'Test list' },
        ' (it needs no catalogue), or check the ',
        { link: 'Catalogue address', view: 'settings', focus: 'set-artifact-url' },
        ' in ',
        { bold: 'Settings' },
        '.',
      ],
    };
  }
  return {
    title: 'Ready to scan',
    parts: ['Press ', { bold: 'Start scan' }, ' to pull the curated pool and test proxies live. The map shows the latest verified sample.'],
  };
}
