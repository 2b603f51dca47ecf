// The demonstration: without an application the page invents a scan so that every part can be seen.
import { $ } from './dom.js';
import { DEMO_COUNTRIES, demoCustomSource, demoResult } from './lib/demo_results.js';
import { fileEnding, filterForExport, formatResults } from './lib/export_text.js';
import { state } from './scan_view.js';

const RESULT_EVERY_MS = 180;
const MAX_DEMO_RESULTS = 240;

function download(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function demoBackend(bridge) {
  let timer = null;
  let paused = false;
  let sources = DEMO_SOURCES.map((s) => ({ ...s }));

  const run = (found, config) => {
    clearInterval(timer);
    paused = false;
    bridge.emitLocal('scan:found', found);
    const options = { targets: config.targetURL ? config.targets || [{ url: config.targetURL }] : [] };
    let produced = 0;
    const total = Math.min(MAX_DEMO_RESULTS, found);
    timer = setInterval(() => {
      if (paused) return;
      if (produced >= total) {
        clearInterval(timer);
        timer = null;
        bridge.emitLocal('scan:done', true);
        return;
      }
      produced += 1;
      bridge.emitLocal('scan:result', demoResult(Math.random, options));
    }, RESULT_EVERY_MS);
    return Promise.resolve(null);
  };

  // The Proxies view hands over its rows (selected or filtered); the other views only a filter.
  const exported = (format, filter, rows) => {
    const picked = Array.isArray(rows) ? rows : filterForExport(state.results, filter);
    if (!picked.length) return Promise.reject(new Error('nothing to export yet'));
    return { picked, text: formatResults(picked, format) };
  };

  return {
    startScan: (config) => run(config.limit, config),
    testList: (text, config, count) => run(count > 0 ? count : 50, config),
    stop: () => {
      clearInterval(timer);
      timer = null;
      return Promise.resolve(null);
    },
    pause: () => {
      paused = true;
      return Promise.resolve(null);
    },
    resume: () => {
      paused = false;
      return Promise.resolve(null);
    },
    exportResults: async (format, filter, rows) => {
      const { text } = await exported(format, filter, rows);
      const name = `proxies.${fileEnding(format)}`;
      download(name, text);
      return name;
    },
    copyResults: async (format, filter, rows) => {
      const { picked, text } = await exported(format, filter, rows);
      await navigator.clipboard.writeText(text);
      return picked.length;
    },
    refreshSources: () => Promise.resolve(sources.slice()),
    addSource: (url, hint) => {
      sources.push(demoCustomSource(url, hint, Date.now()));
      return Promise.resolve(sources.slice());
    },
    setSourceEnabled: (id, on) => {
      for (const s of sources) if (s.id === id) s.enabled = Boolean(on);
      return Promise.resolve(sources.slice());
    },
    removeSource: (id) => {
      sources = sources.filter((s) => !(s.custom && s.id === id));
      return Promise.resolve(sources.slice());
    },
    knownPool: () => Promise.resolve([]),
  };
}

export const DEMO_SOURCES = [{ id: 'demo', url: '(demo source)', kind: 'raw_txt', yield: 18, status: 'active', enabled: true }];

export function demoSeedCountries() {
  return DEMO_COUNTRIES.slice(0, 10).map(([country]) => ({ country }));
}

export function demoSourceLine() {
  $('source-line').textContent = 'demo (browser sim) · 8 sources';
}
