// The Sources, Export and Settings views as far as Live Scan needs them: the source table, the
// pasted-list test, export of the current results, the scan fields and the theme.
import { $, clear, el } from './dom.js';
import { flash, showView, toast } from './frame.js';
import { withSeparators } from './lib/format.js';
import { beginScan, exportFailure, scanConfig, state } from './scan_view.js';

const statusClasses = new Map([['active', 'pill-green']]);

export function renderSources(rows) {
  if (!Array.isArray(rows)) return;
  const body = $('sources-body');
  clear(body);
  let enabled = 0;
  for (const row of rows) {
    if (!row || typeof row !== 'object') continue;
    if (row.enabled) enabled += 1;
    const toggle = el('input', { attrs: { type: 'checkbox' } });
    toggle.checked = Boolean(row.enabled);
    toggle.disabled = true;
    const kind = el('td', {}, el('span', { text: String(row.kind ?? '') }));
    if (row.custom) kind.append(' · ', el('span', { cls: 'pill pill-grey', text: 'custom' }));
    const yieldText = `${row.alive > 0 ? `${withSeparators(row.alive)} live · ` : ''}${(Number(row.yield) || 0).toFixed(1)}%`;
    body.append(
      el(
        'tr',
        {},
        el('td', {}, toggle),
        el('td', { cls: 'mono url-cell', text: String(row.url ?? ''), title: String(row.url ?? '') }),
        kind,
        el('td', { cls: 'num', text: yieldText }),
        el('td', {}, el('span', { cls: `pill ${statusClasses.get(row.status) || 'pill-grey'}`, text: String(row.status ?? '') })),
        el('td'),
      ),
    );
  }
  $('sources-tag').textContent = `${enabled} on / ${rows.length}`;
}

// Dotted-quad address and port pairs; the application parses the list itself.
export function countListedProxies(text) {
  return (String(text).match(/\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d{2,5}\b/g) || []).length;
}

function renderExportSummary() {
  const alive = state.results.filter((r) => r.alive).length;
  $('export-summary').textContent = `${withSeparators(alive)} working / ${withSeparators(state.results.length)} total`;
}

function exportViewFilter() {
  return { onlyWorking: $('export-working').checked, protocol: '', country: '', anonymity: '', maxLatency: 0 };
}

export function fillSettings(settings) {
  if (!settings || typeof settings !== 'object') return;
  if (settings.concurrency > 0) $('set-concurrency').value = String(settings.concurrency);
  if (settings.timeoutSec > 0) $('set-timeout').value = String(settings.timeoutSec);
  if (settings.limit > 0) $('set-limit').value = String(settings.limit);
}

export function wireViews(backend, onViewEnter) {
  onViewEnter('export', renderExportSummary);
  onViewEnter('sources', () => {
    backend.refreshSources().then(renderSources, () => {});
  });
  $('btn-test-list').addEventListener('click', () => {
    const text = $('import-text').value.trim();
    if (!text) return;
    const count = countListedProxies(text);
    $('import-note').textContent = `${withSeparators(count)} proxies queued`;
    const config = scanConfig();
    beginScan(config);
    showView('scan');
    backend.testList(text, config, count).catch((e) => toast(`Scan error: ${e.message}`, true));
  });
  $('btn-export-file').addEventListener('click', (e) => {
    const button = e.currentTarget;
    backend
      .exportResults($('export-format').value, exportViewFilter())
      .then((path) => {
        if (path) flash(button, 'Saved ✓');
      })
      .catch((err) => exportFailure(button, err));
  });
  $('btn-export-copy').addEventListener('click', (e) => {
    const button = e.currentTarget;
    backend
      .copyResults($('export-format').value, exportViewFilter())
      .then((count) => flash(button, `${withSeparators(count)} copied`))
      .catch((err) => exportFailure(button, err));
  });
}
