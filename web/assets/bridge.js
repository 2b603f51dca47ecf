// The page's one way to the application: bound-method calls and named events, over whichever
// transport the hosting shell offers (the desktop window's message handler, or the headless shell's
// WebSocket). Without either the page runs in demonstration mode and calls fail.
(function () {
  'use strict';

  const pending = new Map();
  const listeners = new Map();
  const anyListeners = new Set();
  let nextId = 1;
  let send = null;
  let mode = 'demo';
  const queued = [];

  function deliver(text) {
    let msg;
    try {
      msg = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (e) {
      return;
    }
    if (msg === null || typeof msg !== 'object') return;
    if ('id' in msg) {
      const waiter = pending.get(msg.id);
      if (!waiter) return;
      pending.delete(msg.id);
      if ('error' in msg) waiter.reject(new Error(String(msg.error)));
      else waiter.resolve(msg.result === undefined ? null : msg.result);
    } else if (typeof msg.event === 'string') {
      const payload = msg.payload === undefined ? null : msg.payload;
      for (const fn of listeners.get(msg.event) || []) safely(fn, payload, msg.event);
      for (const fn of anyListeners) safely(fn, msg.event, payload);
    } else if (typeof msg.clipboard === 'string') {
      if (navigator.clipboard) navigator.clipboard.writeText(msg.clipboard).catch(() => {});
    } else if (typeof msg.openURL === 'string' && /^https?:\/\//i.test(msg.openURL)) {
      window.open(msg.openURL, '_blank', 'noopener,noreferrer');
    }
  }

  function safely(fn, a, b) {
    try {
      fn(a, b);
    } catch (e) {
      console.error(e);
    }
  }

  function transmit(text) {
    if (send) send(text);
    else queued.push(text);
  }

  function flush() {
    while (queued.length && send) send(queued.shift());
  }

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qrl;
  if (handler) {
    mode = 'desktop';
    window.__qrlDeliver = deliver;
    send = (text) => handler.postMessage(text);
  } else if (location.protocol === 'http:' && new URLSearchParams(location.search).has('token')) {
    mode = 'web';
    const token = new URLSearchParams(location.search).get('token');
    const connect = (attempt) => {
      const ws = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
      ws.onopen = () => {
        send = (text) => ws.send(text);
        flush();
      };
      ws.onmessage = (e) => deliver(e.data);
      ws.onclose = () => {
        send = null;
        if (attempt < 20) setTimeout(() => connect(attempt + 1), Math.min(5000, 250 * (attempt + 1)));
      };
    };
    connect(0);
  }

  window.qrl = {
    get mode() {
      return mode;
    },
    call(method, ...args) {
      if (mode === 'demo') return Promise.reject(new Error('demonstration mode'));
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        transmit(JSON.stringify({ id, method, args }));
      });
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    onAny(fn) {
      anyListeners.add(fn);
      return () => anyListeners.delete(fn);
    },
  };
})();
