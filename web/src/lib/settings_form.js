// The settings form's rules, apart from the page: which values fill the form, the settings a save
// sends, and the texts of the extended geolocation block and the update chip.

const PROVIDERS = ['ipqs', 'abuseipdb', 'scamalytics'];

function wholeNumber(text, fallback) {
  const n = Number.parseInt(String(text ?? '').trim(), 10);
  return Number.isFinite(n) && n !== 0 ? n : fallback;
}

function nonNegative(value) {
  return Number.isFinite(value) && value > 0 ? Math.trunc(value) : 0;
}

// The judge endpoints of the text area: one per line, trimmed, blank lines dropped.
export function judgeLines(text) {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

// The form's values from stored settings: numbers only when above 0 (else the field keeps its value,
// given as null), the provider "ipqs" when empty, missing tuning values 0, a missing service address
// empty (the built-in one).
export function formFromSettings(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const positive = (v) => (typeof v === 'number' && v > 0 ? String(v) : null);
  const provider = typeof s.fraudProvider === 'string' && s.fraudProvider ? s.fraudProvider : 'ipqs';
  return {
    concurrency: positive(s.concurrency),
    timeoutSec: positive(s.timeoutSec),
    limit: positive(s.limit),
    artifactURL: typeof s.artifactURL === 'string' ? s.artifactURL : '',
    updateURL: typeof s.updateURL === 'string' ? s.updateURL : '',
    enrich: s.enrich === true,
    speed: s.speed === true,
    fraudEnabled: s.fraudEnabled === true,
    fraudProvider: PROVIDERS.includes(provider) ? provider : 'ipqs',
    fraudApiKey: typeof s.fraudApiKey === 'string' ? s.fraudApiKey : '',
    httpTimeoutSec: String(nonNegative(s.httpTimeoutSec)),
    httpsTimeoutSec: String(nonNegative(s.httpsTimeoutSec)),
    socks4TimeoutSec: String(nonNegative(s.socks4TimeoutSec)),
    socks5TimeoutSec: String(nonNegative(s.socks5TimeoutSec)),
    retries: String(nonNegative(s.retries)),
    judgeEndpoints: Array.isArray(s.judgeEndpoints) ? s.judgeEndpoints.map(String).join('\n') : '',
    backgroundOnClose: s.backgroundOnClose === true,
    startMinimized: s.startMinimized === true,
    launchOnStartup: s.launchOnStartup === true,
  };
}

// The settings a save sends, from the form's raw values. An empty service address means the built-in
// one; the application judges a non-empty one and refuses the whole save when it is not public.
export function settingsFromForm(form) {
  return {
    concurrency: wholeNumber(form.concurrency, 200),
    timeoutSec: wholeNumber(form.timeoutSec, 8),
    limit: wholeNumber(form.limit, 3000),
    artifactURL: String(form.artifactURL ?? '').trim(),
    updateURL: String(form.updateURL ?? '').trim(),
    enrich: Boolean(form.enrich),
    speed: Boolean(form.speed),
    fraudEnabled: Boolean(form.fraudEnabled),
    fraudProvider: form.fraudProvider || 'ipqs',
    fraudApiKey: String(form.fraudApiKey ?? '').trim(),
    httpTimeoutSec: wholeNumber(form.httpTimeoutSec, 0),
    httpsTimeoutSec: wholeNumber(form.httpsTimeoutSec, 0),
    socks4TimeoutSec: wholeNumber(form.socks4TimeoutSec, 0),
    socks5TimeoutSec: wholeNumber(form.socks5TimeoutSec, 0),
    retries: wholeNumber(form.retries, 0),
    judgeEndpoints: judgeLines(form.judgeEndpoints),
    backgroundOnClose: Boolean(form.backgroundOnClose),
    startMinimized: Boolean(form.startMinimized),
    launchOnStartup: Boolean(form.launchOnStartup),
  };
}

// "ASN ✓ · City ✗" and the button's label for a GeoExtendedStatus answer.
export function geoStatusView(status) {
  const s = status && typeof status === 'object' ? status : {};
  const mark = (v) => (v === true ? '✓' : '✗');
  return {
    text: `ASN ${mark(s.asn)} · City ${mark(s.city)}`,
    button: s.asn === true && s.city === true ? 'Re-download' : 'Download',
  };
}

// The progress text for one "geo:download" event; null leaves the text as it is.
export function geoProgressText(event) {
  if (!event || typeof event !== 'object') return null;
  switch (event.phase) {
    case 'start':
      return 'starting…';
    case 'progress':
      return typeof event.done === 'number' && Number.isFinite(event.done)
        ? `${Math.round(event.done / 1048576)} MB`
        : null;
    case 'done':
      return 'done';
    case 'error':
      return 'error';
    default:
      return null;
  }
}

// The update chip for a check's answer: hidden unless an update is available.
export function updateChipView(status) {
  if (!status || typeof status !== 'object' || status.available !== true) return { visible: false };
  const latest = typeof status.latest === 'string' ? status.latest : '';
  const notes = typeof status.notes === 'string' ? status.notes : '';
  let title = notes ? `${notes} — Click to update` : 'Click to update';
  if (status.mandatory === true) title += ' (required)';
  return { visible: true, text: latest ? `Update available · v${latest}` : 'Update available', title };
}

// The side bar's version line.
export function versionLine(version) {
  return typeof version === 'string' && version ? `Quorrel v${version}` : null;
}
