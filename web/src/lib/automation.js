// Automation panel logic without the page: the settings sent on save, and the tag's text for the
// scheduler's state and a cycle's progress.

const trim = (v) => String(v ?? '').trim();

// The AutomationSettings object "Save automation" sends, from the form's raw values.
export function settingsFromForm(form) {
  const interval = Number.parseInt(form.intervalMin, 10);
  return {
    enabled: Boolean(form.enabled),
    intervalMin: Number.isFinite(interval) && interval !== 0 ? interval : 15,
    format: trim(form.format) || 'ip_port',
    autoScrape: Boolean(form.autoScrape),
    formatTemplate: trim(form.formatTemplate),
    exportEnabled: Boolean(form.exportEnabled),
    exportPath: trim(form.exportPath),
    ftpEnabled: Boolean(form.ftpEnabled),
    ftpHost: trim(form.ftpHost),
    ftpUser: trim(form.ftpUser),
    ftpPass: String(form.ftpPass ?? ''), // as typed: a password may begin or end with spaces
    ftpPath: trim(form.ftpPath),
    webhookEnabled: Boolean(form.webhookEnabled),
    webhookURL: trim(form.webhookURL),
  };
}

// The tag while no cycle runs.
export function idleTag(running, intervalMin) {
  return running ? `every ${intervalMin || 15} min` : 'off';
}

// Warnings after which a cycle sends nothing more: the tag goes back to its idle text.
const endingWarnings = [
  'no working proxies this cycle',
  'a scan started during re-check',
  'automation cycle cancelled',
  'format failed',
];

export function warningEndsCycle(text) {
  const t = String(text ?? '');
  return endingWarnings.some((w) => t.startsWith(w));
}

// Follows one automation's events and says what the tag shows. `pushed` counts the sinks that
// succeeded in the running cycle, so "done" tells a delivered list from one nobody received.
export function createTagState() {
  let idle = 'off';
  let inCycle = false;
  let pushed = 0;
  let text = idle;
  return {
    get text() {
      return text;
    },
    status(payload) {
      idle = idleTag(Boolean(payload && payload.running), payload && payload.intervalMin);
      if (!inCycle) text = idle;
      return text;
    },
    cycle(payload) {
      const phase = payload && payload.phase;
      if (phase === 'recheck' || phase === 'scrape') {
        inCycle = true;
        pushed = 0;
        text = phase === 'recheck' ? 're-checking…' : 'scraping…';
      } else if (phase === 'found') {
        text = `testing ${payload.candidates ?? 0}…`;
      } else if (phase === 'done') {
        inCycle = false;
        text = pushed > 0 ? `pushed ${payload.working ?? 0} working` : 'nothing pushed';
      }
      return text;
    },
    push() {
      pushed += 1;
      return text;
    },
    warn(message) {
      if (inCycle && warningEndsCycle(message)) {
        inCycle = false;
        text = idle;
      }
      return text;
    },
  };
}
