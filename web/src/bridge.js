// The page's one way to the application: bound-method calls and named events, over whichever
// transport the hosting shell offers (the desktop window's message handler, or the headless shell's
// WebSocket). Without either the page runs its demonstration and calls nothing.

const pending = new Map();
const listeners = new Map();
let nextId = 1;
let send = null;
let mode = 'demo';
const queued = [];

function safely(fn, payload, name) {
  try {
    fn(payload, name);
  } catch (e) {
    console.error(e);
  }
}

// Only web pages and e-mail are handed to the browser.
export function isOpenableURL(url) {
  return typeof url === 'string' && /^(https?:\/\/|mailto:)/i.test(url);
}

function deliver(text) {
  let msg;
  try {
    msg = typeof text === 'string' ? JSON.parse(text) : text;
  } catch (e) {
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  // Events that came close together arrive as one array, in order.
  if (Array.isArray(msg)) {
    for (const one of msg) if (!Array.isArray(one)) deliver(one);
    return;
  }
  if ('id' in msg) {
    const waiter = pending.get(msg.id);
    if (!waiter) return;
    pending.delete(msg.id);
    if ('error' in msg) waiter.reject(new Error(String(msg.error)));
    else waiter.resolve(msg.result === undefined ? null : msg.result);
  } else if (typeof msg.event === 'string') {
    const payload = msg.payload === undefined ? null : msg.payload;
    for (const fn of listeners.get(msg.event) || []) safely(fn, payload, msg.event);
    for (const fn of listeners.get('*') || []) safely(fn, payload, msg.event);
  } else if (typeof msg.clipboard === 'string') {
    if (navigator.clipboard) navigator.clipboard.writeText(msg.clipboard).catch(() => {});
  } else if (isOpenableURL(msg.openURL)) {
    window.open(msg.openURL, '_blank', 'noopener,noreferrer');
  }
}

function transmit(text) {
  if (send) send(text);
  else queued.push(text);
}

function flush() {
  while (queued.length && send) send(queued.shift());
}

function connectWebSocket(token) {
  const open = (attempt) => {
    const ws = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
    ws.onopen = () => {
      send = (text) => ws.send(text);
      flush();
    };
    ws.onmessage = (e) => deliver(e.data);
    ws.onclose = () => {
      send = null;
      if (attempt < 20) setTimeout(() => open(attempt + 1), Math.min(5000, 250 * (attempt + 1)));
    };
  };
  open(0);
}

const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qrl;
if (handler) {
  mode = 'desktop';
  window.__qrlDeliver = deliver;
  send = (text) => handler.postMessage(text);
} else if (location.protocol === 'http:' && new URLSearchParams(location.search).has('token')) {
  mode = 'web';
  connectWebSocket(new URLSearchParams(location.search).get('token'));
}

export const bridge = {
  get mode() {
    return mode;
  },
  get live() {
    return mode !== 'demo';
  },
  call(method, ...args) {
    if (mode === 'demo') return Promise.reject(new Error('demonstration mode'));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      transmit(JSON.stringify({ id, method, args }));
    });
  },
  // '*' subscribes to every event.
  on(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => listeners.get(name).delete(fn);
  },
  // Lets the demonstration feed the same handlers as the application.
  emitLocal(name, payload) {
    deliver({ event: name, payload });
  },
};
