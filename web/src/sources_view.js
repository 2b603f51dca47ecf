// The Sources view: the source table with adding, toggling and removing, and the pasted-list test.
import { $, clear, el } from './dom.js';
import { showView, toast } from './frame.js';
import { withSeparators } from './lib/format.js';
import { countListedProxies } from './lib/proxies.js';
import { beginScan, scanConfig } from './scan_view.js';

const statusClasses = new Map([['active', 'pill-green']]);

let backend = null;

// Each change answers with the whole table; a refused change answers with an error and the table stays.
function apply(promise) {
  return promise.then(
    (rows) => {
      renderSources(rows);
      return true;
    },
    () => false,
  );
}

function sourceRow(row) {
  const id = String(row.id ?? '');
  const toggle = el('input', { attrs: { type: 'checkbox', 'aria-label': 'Enabled' } });
  toggle.checked = Boolean(row.enabled);
  toggle.addEventListener('change', () => {
    const on = toggle.checked;
    apply(backend.setSourceEnabled(id, on)).then((ok) => {
      if (!ok) toggle.checked = !on;
    });
  });
  const kind = el('td', {}, el('span', { text: String(row.kind ?? '') }));
  if (row.custom) kind.append(' · ', el('span', { cls: 'pill pill-grey', text: 'custom' }));
  const alive = Number(row.alive) || 0;
  const yieldText = `${alive > 0 ? `${withSeparators(alive)} live · ` : ''}${(Number(row.yield) || 0).toFixed(1)}%`;
  const last = el('td');
  if (row.custom) {
    const remove = el('button', { cls: 'btn-link', text: 'remove', attrs: { type: 'button' } });
    remove.addEventListener('click', () => apply(backend.removeSource(id)));
    last.append(remove);
  }
  const url = String(row.url ?? '');
  return el(
    'tr',
    {},
    el('td', {}, toggle),
    // Plain text: a source URL is a stranger's text and never a link.
    el('td', { cls: 'mono url-cell', text: url, title: url }),
    kind,
    el('td', { cls: 'num', text: yieldText }),
    el('td', {}, el('span', { cls: `pill ${statusClasses.get(row.status) || 'pill-grey'}`, text: String(row.status ?? '') })),
    last,
  );
}

export function renderSources(rows) {
  if (!Array.isArray(rows)) return;
  const body = $('sources-body');
  clear(body);
  let enabled = 0;
  let total = 0;
  for (const row of rows) {
    if (!row || typeof row !== 'object') continue;
    total += 1;
    if (row.enabled) enabled += 1;
    body.append(sourceRow(row));
  }
  $('sources-tag').textContent = `${enabled} on / ${total}`;
}

// A refused URL stays in the field: the table not growing and the text still there tell the user it was
// not added.
function addSource() {
  const field = $('source-url');
  const url = field.value.trim();
  if (!url) return;
  apply(backend.addSource(url, $('source-hint').value)).then((ok) => {
    if (ok && field.value.trim() === url) field.value = '';
  });
}

function testList() {
  const text = $('import-text').value.trim();
  if (!text) return;
  const count = countListedProxies(text);
  $('import-note').textContent = `${withSeparators(count)} proxies queued`;
  const config = scanConfig();
  beginScan(config);
  showView('scan');
  backend.testList(text, config, count).catch((e) => toast(`Scan error: ${e.message}`, true));
}

export function wireSourcesView(sourcesBackend, onViewEnter) {
  backend = sourcesBackend;
  onViewEnter('sources', () => {
    backend.refreshSources().then(renderSources, () => {});
  });
  $('btn-add-source').addEventListener('click', addSource);
  $('source-url').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      addSource();
    }
  });
  $('btn-test-list').addEventListener('click', testList);
}
