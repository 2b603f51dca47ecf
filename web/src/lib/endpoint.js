// Pure logic of the local endpoint panel: the rotation modes' notes, the settings a change saves, and
// the panel state that a status object gives.

export const ENDPOINT_MODES = ['random', 'roundrobin', 'rotateN', 'sticky'];

export const MODE_NOTES = {
  random: 'A fresh random working proxy on every request — maximum IP churn.',
  roundrobin: 'Cycles through the working pool in order, one step per request — even spread.',
  rotateN: 'Pins one proxy per session, then swaps it on the interval below. Session = proxy username, else client.',
  sticky: 'Pins one proxy per session for as long as it stays alive. Session = proxy username, else client.',
};

export const DEFAULT_PORT = 8899;
export const DEFAULT_ROTATE_MIN = 10;

export function modeNote(mode) {
  return MODE_NOTES[mode] || MODE_NOTES.random;
}

// Only the timed mode has an interval to show.
export const showsRotateRow = (mode) => mode === 'rotateN';

// An empty or unreadable number field falls back to its default; the application normalises the rest.
function fieldNumber(text, fallback) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return fallback;
  const n = Number(trimmed);
  return Number.isFinite(n) && n !== 0 ? Math.trunc(n) : fallback;
}

// The argument of SaveEndpoint, from the panel's three fields as typed.
export function endpointSaveArgs({ port, mode, rotateMin }) {
  return {
    port: fieldNumber(port, DEFAULT_PORT),
    mode: mode ? String(mode) : 'random',
    rotateMin: fieldNumber(rotateMin, DEFAULT_ROTATE_MIN),
  };
}

// What the panel shows after a status object (GetEndpoint, SaveEndpoint, "endpoint:status", start or
// stop). `portField` is the port field's text, used for the address when the status carries none.
// Fields the status does not mention stay as they are (undefined here).
export function endpointView(status, portField) {
  const s = status && typeof status === 'object' ? status : {};
  const view = {
    port: Number.isInteger(s.port) && s.port > 0 ? s.port : undefined,
    rotateMin: Number.isInteger(s.rotateMin) && s.rotateMin > 0 ? s.rotateMin : undefined,
    mode: typeof s.mode === 'string' && s.mode !== '' ? s.mode : undefined,
    running: s.running === true,
  };
  const shownPort = view.port !== undefined ? String(view.port) : String(portField ?? '').trim() || String(DEFAULT_PORT);
  view.addr = typeof s.addr === 'string' && s.addr !== '' ? s.addr : `127.0.0.1:${shownPort}`;
  return view;
}
