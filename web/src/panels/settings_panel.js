// Settings panel: the settings form, the extended geolocation download, and in the side bar the version
// line and the update chip. bridge.live is false in the demonstration, where the panel acts in the page
// alone.
import './settings_panel.css';
import { $ } from '../dom.js';
import { flash, setButtonLabel, toast } from '../frame.js';
import {
  formFromSettings,
  geoProgressText,
  geoStatusView,
  settingsFromForm,
  updateChipView,
  versionLine,
} from '../lib/settings_form.js';

const NUMBER_FIELDS = {
  concurrency: 'set-concurrency',
  timeoutSec: 'set-timeout',
  limit: 'set-limit',
};
const TEXT_FIELDS = {
  artifactURL: 'set-artifact-url',
  updateURL: 'set-update-url',
  fraudProvider: 'set-fraud-provider',
  fraudApiKey: 'set-fraud-key',
  httpTimeoutSec: 'set-http-timeout',
  httpsTimeoutSec: 'set-https-timeout',
  socks4TimeoutSec: 'set-socks4-timeout',
  socks5TimeoutSec: 'set-socks5-timeout',
  retries: 'set-retries',
  judgeEndpoints: 'set-judges',
};
const CHECK_FIELDS = {
  enrich: 'set-enrich',
  speed: 'set-speed',
  fraudEnabled: 'set-fraud-enabled',
  backgroundOnClose: 'set-background',
  startMinimized: 'set-minimized',
  launchOnStartup: 'set-launch',
};

export function fillSettings(settings) {
  if (!settings || typeof settings !== 'object') return;
  const form = formFromSettings(settings);
  for (const [key, id] of Object.entries(NUMBER_FIELDS)) if (form[key] !== null) $(id).value = form[key];
  for (const [key, id] of Object.entries(TEXT_FIELDS)) $(id).value = form[key];
  for (const [key, id] of Object.entries(CHECK_FIELDS)) $(id).checked = form[key];
}

function readForm() {
  const form = {};
  for (const [key, id] of Object.entries({ ...NUMBER_FIELDS, ...TEXT_FIELDS })) form[key] = $(id).value;
  for (const [key, id] of Object.entries(CHECK_FIELDS)) form[key] = $(id).checked;
  return form;
}

function wireSave(bridge) {
  $('btn-save-settings').addEventListener('click', (e) => {
    const button = e.currentTarget;
    if (!bridge.live) {
      flash(button, 'Saved ✓');
      return;
    }
    bridge.call('SaveSettings', settingsFromForm(readForm())).then(
      (saved) => {
        fillSettings(saved);
        flash(button, 'Saved ✓');
        $('settings-note').textContent = '';
      },
      (err) => {
        flash(button, 'Failed');
        $('settings-note').textContent = err && err.message ? err.message : String(err);
      },
    );
  });
}

function showGeoStatus(status) {
  const view = geoStatusView(status);
  $('geo-status').textContent = view.text;
  setButtonLabel($('btn-geo-download'), view.button);
}

function refreshGeoStatus(bridge) {
  return bridge.call('GeoExtendedStatus').then(showGeoStatus, () => {});
}

function wireGeo(bridge) {
  const button = $('btn-geo-download');
  if (!bridge.live) {
    $('geo-status').textContent = 'Desktop only';
    button.addEventListener('click', () => toast('Extended GeoIP downloads in the desktop app.'));
    return;
  }
  bridge.on('geo:download', (event) => {
    const text = geoProgressText(event);
    if (text !== null) $('geo-progress').textContent = text;
  });
  button.addEventListener('click', () => {
    button.disabled = true;
    flash(button, 'Downloading…');
    bridge
      .call('DownloadGeoExtended')
      .then(
        () => toast('Extended GeoIP installed — applies to the next scan.'),
        (err) => toast(`GeoIP download failed: ${err && err.message ? err.message : String(err)}`, true),
      )
      .then(() => {
        button.disabled = false;
        return refreshGeoStatus(bridge);
      });
  });
  refreshGeoStatus(bridge);
}

function showUpdate(status) {
  const chip = $('update-chip');
  const view = updateChipView(status);
  if (!view.visible) return;
  chip.textContent = view.text;
  chip.title = view.title;
  chip.hidden = false;
}

function wireUpdates(bridge) {
  const chip = $('update-chip');
  chip.addEventListener('click', () => {
    if (!bridge.live) {
      toast('Updates are delivered in the desktop app.');
      return;
    }
    // The application opens the download page in the browser itself, and only a web page.
    bridge.call('ApplyUpdate').then(
      (answer) => {
        if (answer && typeof answer.message === 'string' && answer.message) toast(answer.message);
      },
      (err) => toast(err && err.message ? err.message : String(err), true),
    );
  });
  if (!bridge.live) return;
  bridge.on('update:status', showUpdate);
  bridge.call('AppVersion').then((v) => {
    const line = versionLine(v);
    if (line) $('version-line').textContent = line;
  }, () => {});
  bridge.call('CheckForUpdate').then(showUpdate, () => {});
}

export function wireSettingsPanel(bridge) {
  wireSave(bridge);
  wireGeo(bridge);
  wireUpdates(bridge);
  if (bridge.live) bridge.call('GetSettings').then(fillSettings, () => {});
}
