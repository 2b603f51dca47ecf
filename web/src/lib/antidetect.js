// The antidetect hand-off's page logic: what a detection shows, what a push answer leads to, and the
// import lists the demonstration builds itself.
import { addressOf, protocolOf } from './results.js';

export const TOOLS = [
  { key: 'adspower', name: 'AdsPower', canPush: true },
  { key: 'dolphin', name: 'Dolphin Anty', canPush: false },
  { key: 'gologin', name: 'GoLogin', canPush: false },
];
const NAMES = new Map(TOOLS.map((t) => [t.key, t.name]));
export const MAX_HAND_OFF = 200;

export function importScheme(protocol) {
  const p = String(protocol || '').toLowerCase();
  return p === 'socks5' || p === 'https' ? p : 'http';
}

// Dolphin Anty reads scheme://host:port; the others host:port:scheme.
export function importLine(tool, result) {
  const scheme = importScheme(protocolOf(result));
  return tool === 'dolphin' ? `${scheme}://${addressOf(result)}` : `${addressOf(result)}:${scheme}`;
}

// The working results in order (at most 200), one line each, each ending in a line break.
export function importList(tool, results) {
  const working = (results || []).filter((r) => r && r.alive).slice(0, MAX_HAND_OFF);
  return { count: working.length, text: working.map((r) => `${importLine(tool, r)}\n`).join('') };
}

export function copiedMessage(tool, count) {
  return `copied ${count} working proxies in ${NAMES.get(tool) || tool} import format`;
}

// One card per known tool from a detection answer: lit dot, detail line; the panel's tag and note.
export function detectionView(statuses) {
  const byTool = new Map();
  for (const s of Array.isArray(statuses) ? statuses : []) {
    if (s && typeof s === 'object' && typeof s.tool === 'string') byTool.set(s.tool, s);
  }
  const cards = TOOLS.map(({ key }) => {
    const s = byTool.get(key);
    const reachable = Boolean(s && s.reachable);
    const detail = s && typeof s.detail === 'string' && s.detail ? s.detail : reachable ? 'running' : 'not detected';
    return { key, reachable, detail };
  });
  const any = cards.some((c) => c.reachable);
  return {
    cards,
    tag: any ? 'tools found' : 'none running',
    note: any ? '' : 'No antidetect browser detected — Copy import list still works.',
  };
}

// What the panel does with a push answer: { flash, toast, error, tag, copy }.
export function pushOutcome(result) {
  if (!result || typeof result !== 'object') return { flash: 'Failed' };
  const message = typeof result.message === 'string' ? result.message : '';
  if (result.ok) {
    const pushed = Number(result.pushed) || 0;
    return { flash: `Pushed ${pushed}`, toast: message || `Pushed ${pushed}`, error: false, tag: `pushed ${pushed}` };
  }
  if (result.mode === 'copy') return { copy: true };
  return { flash: 'No proxies', toast: message || 'Push failed', error: true };
}

// What the panel does with a copy answer.
export function copyOutcome(result) {
  if (!result || typeof result !== 'object') return { flash: 'Failed' };
  const message = typeof result.message === 'string' ? result.message : '';
  if (result.ok) {
    const copied = Number(result.copied) || 0;
    return { flash: `Copied ${copied}`, toast: message || `Copied ${copied}`, error: false };
  }
  return { flash: 'Nothing yet', toast: message || '', error: false };
}

export const DEMO_STATUSES = [
  { tool: 'adspower', reachable: true, detail: 'demo · local API on local.adspower.net:50325' },
  { tool: 'dolphin', reachable: false, detail: 'demo · not running on :3001 · copy import list' },
  { tool: 'gologin', reachable: false, detail: 'demo · copy import list for GoLogin' },
];
