// The page frame: views, toasts, button flashes, animated numbers, overlays, theme and keyboard.
import { $, isTextEntry, setText } from './dom.js';
import { withSeparators } from './lib/format.js';

// ---- views

export const VIEWS = ['scan', 'sources', 'proxies', 'export', 'settings'];
const TITLES = new Map([
  ['scan', 'Live Scan'],
  ['sources', 'Sources'],
  ['proxies', 'Proxies'],
  ['export', 'Export'],
  ['settings', 'Settings'],
]);
const enterHooks = new Map();
let currentView = 'scan';

export function onViewEnter(name, fn) {
  enterHooks.set(name, fn);
}

export function currentViewName() {
  return currentView;
}

export function showView(name) {
  if (!TITLES.has(name)) return;
  currentView = name;
  for (const v of VIEWS) $(`view-${v}`).hidden = v !== name;
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.view === name);
  }
  $('view-title').textContent = TITLES.get(name);
  const hook = enterHooks.get(name);
  if (hook) hook();
}

// ---- toasts and flashes

let toastTimer = null;
export function toast(text, isError = false) {
  const node = $('toast');
  node.textContent = String(text);
  node.classList.toggle('error', Boolean(isError));
  node.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    node.hidden = true;
  }, 4200);
}

const flashes = new WeakMap();
export function flash(button, text) {
  const running = flashes.get(button);
  const original = running ? running.label : button.textContent;
  if (running) clearTimeout(running.timer);
  button.textContent = text;
  // The entry's label, not `original`: setButtonLabel may change it while the flash runs.
  const entry = { label: original, timer: null };
  entry.timer = setTimeout(() => {
    button.textContent = entry.label;
    flashes.delete(button);
  }, 1200);
  flashes.set(button, entry);
}

// A label that a flash is showing is not the button's own; this gives the own one.
export function setButtonLabel(button, text) {
  const running = flashes.get(button);
  if (running) running.label = text;
  else button.textContent = text;
}

// ---- animated numbers

const animations = new WeakMap();
const easeOutCubic = (t) => 1 - (1 - t) ** 3;
// A frame that draws the dearest part of the page may leave the counting to the next frame: the number
// keeps its curve in time and skips only that frame's step.
let countingHeld = () => false;

export function holdCountingWhen(held) {
  countingHeld = held;
}

export function animateNumber(node, to, suffix = '') {
  const state = animations.get(node) || { value: 0, frame: 0 };
  cancelAnimationFrame(state.frame);
  const from = state.value;
  const start = performance.now();
  // The text is made and written only when the shown whole number changes: under a stream the tiles count
  // in every frame, most of them without a visible change.
  const step = (now) => {
    if (countingHeld(now)) {
      state.frame = requestAnimationFrame(step);
      return;
    }
    const t = Math.min(1, (now - start) / 420);
    const v = from + (to - from) * easeOutCubic(t);
    const shown = Math.round(v);
    if (shown !== state.shown) {
      state.shown = shown;
      setText(node, withSeparators(shown) + suffix);
    }
    state.value = t < 1 ? v : to;
    if (t < 1) state.frame = requestAnimationFrame(step);
  };
  animations.set(node, state);
  if (from === to) {
    state.shown = Math.round(to);
    setText(node, withSeparators(to) + suffix);
    return;
  }
  state.frame = requestAnimationFrame(step);
}

// Sets a tile at once (and the base of its next animation).
export function setNumber(node, value, text) {
  const state = animations.get(node);
  if (state) cancelAnimationFrame(state.frame);
  animations.set(node, { value, frame: 0, shown: undefined });
  setText(node, text);
}

// ---- overlays

function markOnboarded() {
  try {
    localStorage.setItem('qrl-onboarded', '1');
  } catch (e) {
    // storage may be unavailable; the overlay then shows again next time
  }
}

export function isOnboarded() {
  try {
    return localStorage.getItem('qrl-onboarded') === '1';
  } catch (e) {
    return false;
  }
}

export function openIntro() {
  $('overlay-intro').hidden = false;
}

export function overlayOpen() {
  return !$('overlay-intro').hidden || !$('overlay-help').hidden;
}

export function closeOverlays() {
  $('overlay-intro').hidden = true;
  $('overlay-help').hidden = true;
  markOnboarded();
}

function toggleHelp() {
  const help = $('overlay-help');
  if (help.hidden) help.hidden = false;
  else closeOverlays();
}

// ---- theme

const THEMES = new Set(['cyan', 'violet', 'lime']);

export function storedTheme() {
  let value = null;
  try {
    value = localStorage.getItem('qrl-theme');
  } catch (e) {
    value = null;
  }
  return THEMES.has(value) ? value : 'cyan';
}

export function applyTheme(name) {
  const theme = THEMES.has(name) ? name : 'cyan';
  document.documentElement.dataset.theme = theme;
  for (const sw of document.querySelectorAll('.swatch')) sw.classList.toggle('active', sw.dataset.theme === theme);
  return theme;
}

export function chooseTheme(name) {
  const theme = applyTheme(name);
  try {
    localStorage.setItem('qrl-theme', theme);
  } catch (e) {
    // the choice still holds for this run
  }
}

// ---- wiring

export function wireFrame() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => showView(item.dataset.view));
  }
  for (const id of ['overlay-intro', 'overlay-help']) {
    const layer = $(id);
    layer.addEventListener('click', (e) => {
      if (e.target === layer) closeOverlays();
    });
  }
  $('btn-get-started').addEventListener('click', closeOverlays);
  $('btn-help-close').addEventListener('click', closeOverlays);
  $('help-button').addEventListener('click', toggleHelp);
  $('btn-show-intro').addEventListener('click', openIntro);
  for (const sw of document.querySelectorAll('.swatch')) {
    sw.addEventListener('click', () => chooseTheme(sw.dataset.theme));
  }
}

const pressIfEnabled = (id) => {
  const button = $(id);
  if (!button.disabled) button.click();
};

export function handleKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key === 'Escape') {
    if (overlayOpen()) closeOverlays();
    else pressIfEnabled('btn-stop');
    e.preventDefault();
    return;
  }
  if (overlayOpen()) return;
  if (isTextEntry(e.target)) return;
  if (e.key === '/') {
    const box = currentView === 'proxies' ? $('proxies-search') : $('scan-search');
    box.focus();
    box.select();
    e.preventDefault();
  } else if (e.key === '?') {
    toggleHelp();
  } else if (e.key === 's' || e.key === 'S') {
    pressIfEnabled('btn-start');
  } else if (e.key === 'p' || e.key === 'P') {
    pressIfEnabled('btn-pause');
  } else if (e.key >= '1' && e.key <= '5' && e.key.length === 1) {
    showView(VIEWS[Number(e.key) - 1]);
  }
}
