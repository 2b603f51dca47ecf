// Automation panel: the settings form, Run now, and the auto:* events.
// bridge.live is false in the demonstration, where the panel acts in the page alone.
import './automation_panel.css';
import { $ } from '../dom.js';
import { flash, toast } from '../frame.js';
import { createTagState, idleTag, settingsFromForm } from '../lib/automation.js';

const checks = {
  enabled: 'auto-enabled',
  autoScrape: 'auto-scrape',
  exportEnabled: 'auto-export-enabled',
  ftpEnabled: 'auto-ftp-enabled',
  webhookEnabled: 'auto-webhook-enabled',
};
const texts = {
  formatTemplate: 'auto-template',
  exportPath: 'auto-export-path',
  ftpHost: 'auto-ftp-host',
  ftpUser: 'auto-ftp-user',
  ftpPass: 'auto-ftp-pass',
  ftpPath: 'auto-ftp-path',
  webhookURL: 'auto-webhook-url',
};

function readForm() {
  const form = { intervalMin: $('auto-interval').value, format: $('auto-format').value };
  for (const [key, id] of Object.entries(checks)) form[key] = $(id).checked;
  for (const [key, id] of Object.entries(texts)) form[key] = $(id).value;
  return settingsFromForm(form);
}

function showTemplateRow() {
  $('auto-template-row').hidden = $('auto-format').value !== 'template';
}

export function wireAutomationPanel(bridge) {
  const tag = createTagState();
  const setTag = (text) => {
    $('automation-tag').textContent = text;
  };
  const note = $('auto-note');

  function fill(settings) {
    if (!settings || typeof settings !== 'object') return;
    for (const [key, id] of Object.entries(checks)) $(id).checked = Boolean(settings[key]);
    // A member left out (the password, in the answer to a save) keeps what the field holds.
    for (const [key, id] of Object.entries(texts)) {
      if (key in settings) $(id).value = settings[key] == null ? '' : String(settings[key]);
    }
    if (settings.intervalMin) $('auto-interval').value = String(settings.intervalMin);
    if (settings.format) $('auto-format').value = settings.format;
    showTemplateRow();
    setTag(tag.status({ running: Boolean(settings.enabled), intervalMin: settings.intervalMin }));
  }

  $('auto-format').addEventListener('change', showTemplateRow);
  // A fresh scrape needs at least half an hour between cycles; a re-check five minutes.
  $('auto-scrape').addEventListener('change', () => {
    const interval = Number.parseInt($('auto-interval').value, 10) || 0;
    const floor = $('auto-scrape').checked ? 30 : 5;
    if (interval < floor) $('auto-interval').value = String(floor);
  });

  const save = $('btn-auto-save');
  save.addEventListener('click', () => {
    const settings = readForm();
    if (!bridge.live) {
      fill(settings);
      flash(save, 'Saved ✓');
      note.textContent = 'Demo: automation runs in the desktop app.';
      return;
    }
    bridge.call('SaveAutomation', settings).then(
      (saved) => {
        fill(saved);
        flash(save, 'Saved ✓');
        note.textContent = '';
      },
      (e) => {
        flash(save, 'Failed');
        note.textContent = e.message;
      },
    );
  });

  const run = $('btn-auto-run');
  run.addEventListener('click', () => {
    if (!bridge.live) {
      flash(run, 'Desktop only');
      return;
    }
    flash(run, 'Running…');
    bridge.call('RunAutomationNow').catch((e) => toast(`Automation: ${e.message}`, true));
  });

  setTag(idleTag(false));
  showTemplateRow();
  if (!bridge.live) return;

  bridge.on('auto:status', (p) => setTag(tag.status(p)));
  bridge.on('auto:cycle', (p) => setTag(tag.cycle(p)));
  bridge.on('auto:push', (p) => {
    setTag(tag.push(p));
    toast(`Automation: pushed ${p?.count ?? 0} working via ${p?.sink ?? ''}`);
  });
  bridge.on('auto:warn', (text) => {
    setTag(tag.warn(text));
    toast(`Automation: ${text}`, true);
  });
  bridge.call('GetAutomation').then(fill, () => {});
}
