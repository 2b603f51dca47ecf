// The Export view.
import { $ } from './dom.js';
import { flash } from './frame.js';
import { withSeparators } from './lib/format.js';
import { exportFailure, state } from './scan_view.js';

function renderExportSummary() {
  const alive = state.results.filter((r) => r.alive).length;
  $('export-summary').textContent = `${withSeparators(alive)} working / ${withSeparators(state.results.length)} total`;
}

function exportViewFilter() {
  return { onlyWorking: $('export-working').checked, protocol: '', country: '', anonymity: '', maxLatency: 0 };
}

export function wireExportView(backend, onViewEnter) {
  onViewEnter('export', renderExportSummary);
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
