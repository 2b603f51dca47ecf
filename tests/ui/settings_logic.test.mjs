// The settings form's rules: filling, the settings a save sends, the geolocation and update texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formFromSettings,
  geoProgressText,
  geoStatusView,
  judgeLines,
  settingsFromForm,
  updateChipView,
  versionLine,
} from '../../web/src/lib/settings_form.js';

const emptyForm = {
  concurrency: '',
  timeoutSec: '',
  limit: '',
  fraudProvider: '',
  fraudApiKey: '',
  httpTimeoutSec: '',
  httpsTimeoutSec: '',
  socks4TimeoutSec: '',
  socks5TimeoutSec: '',
  retries: '',
  judgeEndpoints: '',
  artifactURL: '',
  updateURL: '',
};

test('a save from an empty form sends the defaults and both service addresses empty (the built-in ones)', () => {
  assert.deepEqual(settingsFromForm(emptyForm), {
    concurrency: 200,
    timeoutSec: 8,
    limit: 3000,
    artifactURL: '',
    updateURL: '',
    enrich: false,
    speed: false,
    fraudEnabled: false,
    fraudProvider: 'ipqs',
    fraudApiKey: '',
    httpTimeoutSec: 0,
    httpsTimeoutSec: 0,
    socks4TimeoutSec: 0,
    socks5TimeoutSec: 0,
    retries: 0,
    judgeEndpoints: [],
    backgroundOnClose: false,
    startMinimized: false,
    launchOnStartup: false,
  });
});

test('a save carries what the form holds', () => {
  const sent = settingsFromForm({
    ...emptyForm,
    concurrency: '0',
    timeoutSec: ' 12 ',
    limit: '500',
    enrich: true,
    fraudEnabled: true,
    fraudProvider: 'scamalytics',
    fraudApiKey: '  k-123  ',
    socks5TimeoutSec: '30',
    retries: '2',
    judgeEndpoints: ' https://a.example/ip \n\n   \r\nhttps://b.example/\n',
    launchOnStartup: true,
  });
  assert.equal(sent.concurrency, 200); // 0 counts as empty
  assert.equal(sent.timeoutSec, 12);
  assert.equal(sent.limit, 500);
  assert.equal(sent.fraudApiKey, 'k-123');
  assert.equal(sent.fraudProvider, 'scamalytics');
  assert.equal(sent.socks5TimeoutSec, 30);
  assert.equal(sent.retries, 2);
  assert.deepEqual(sent.judgeEndpoints, ['https://a.example/ip', 'https://b.example/']);
  assert.equal(sent.enrich, true);
  assert.equal(sent.speed, false);
  assert.equal(sent.launchOnStartup, true);
});

test('service addresses: stored settings to the form and back, trimmed, empty stays empty', () => {
  const stored = { artifactURL: 'https://mirror.example/curated.json', updateURL: '' };
  const form = formFromSettings(stored);
  assert.deepEqual([form.artifactURL, form.updateURL], ['https://mirror.example/curated.json', '']);
  const sent = settingsFromForm({ ...emptyForm, artifactURL: form.artifactURL, updateURL: form.updateURL });
  assert.deepEqual([sent.artifactURL, sent.updateURL], [stored.artifactURL, stored.updateURL]);

  // What the user typed: each address is sent trimmed, and blanks are sent as the built-in address.
  const typed = [
    ['  https://mirror.example/curated.json \t', 'https://mirror.example/curated.json'],
    ['\nhttp://203.0.113.9/appcast.json  ', 'http://203.0.113.9/appcast.json'],
    ['   ', ''],
    ['', ''],
    [undefined, ''],
  ];
  for (const [text, want] of typed) {
    const out = settingsFromForm({ ...emptyForm, artifactURL: text, updateURL: text });
    assert.deepEqual([out.artifactURL, out.updateURL], [want, want], JSON.stringify(text));
  }
  // A local address is the application's to refuse: the page sends it as typed.
  assert.equal(settingsFromForm({ ...emptyForm, artifactURL: 'http://127.0.0.1/x' }).artifactURL, 'http://127.0.0.1/x');

  // Settings without the addresses, or with values of the wrong kind, fill empty fields.
  for (const settings of [{}, null, { artifactURL: 7, updateURL: null }]) {
    const filled = formFromSettings(settings);
    assert.deepEqual([filled.artifactURL, filled.updateURL], ['', ''], JSON.stringify(settings));
  }
});

test('judge lines: trimmed, blank lines dropped', () => {
  const cases = [
    ['', []],
    ['\n\n', []],
    ['a\r\nb', ['a', 'b']],
    ['  x  \n', ['x']],
  ];
  for (const [text, lines] of cases) assert.deepEqual(judgeLines(text), lines, JSON.stringify(text));
});

test('filling: numbers only above 0, provider and tuning defaults, endpoints one per line', () => {
  const form = formFromSettings({
    concurrency: 0,
    timeoutSec: 15,
    limit: -4,
    fraudProvider: '',
    retries: 3,
    judgeEndpoints: ['https://a.example/', 'https://b.example/'],
    startMinimized: true,
  });
  assert.equal(form.concurrency, null);
  assert.equal(form.timeoutSec, '15');
  assert.equal(form.limit, null);
  assert.equal(form.fraudProvider, 'ipqs');
  assert.equal(form.httpTimeoutSec, '0');
  assert.equal(form.retries, '3');
  assert.equal(form.judgeEndpoints, 'https://a.example/\nhttps://b.example/');
  assert.equal(form.startMinimized, true);
  assert.equal(form.launchOnStartup, false);
  assert.equal(formFromSettings({ fraudProvider: 'abuseipdb' }).fraudProvider, 'abuseipdb');
  assert.equal(formFromSettings(null).fraudProvider, 'ipqs');
});

test('extended geolocation status and progress', () => {
  assert.deepEqual(geoStatusView({ asn: true, city: false }), { text: 'ASN ✓ · City ✗', button: 'Download' });
  assert.deepEqual(geoStatusView({ asn: true, city: true }), { text: 'ASN ✓ · City ✓', button: 'Re-download' });
  assert.deepEqual(geoStatusView(null), { text: 'ASN ✗ · City ✗', button: 'Download' });
  const cases = [
    [{ phase: 'start' }, 'starting…'],
    [{ phase: 'progress', done: 0, total: -1 }, '0 MB'],
    [{ phase: 'progress', done: 5 * 1048576 + 600000, total: -1 }, '6 MB'],
    [{ phase: 'progress', done: 'x' }, null],
    [{ phase: 'done' }, 'done'],
    [{ phase: 'error', err: '<b>x</b>' }, 'error'],
    [{ phase: 'other' }, null],
    [null, null],
  ];
  for (const [event, text] of cases) assert.equal(geoProgressText(event), text, JSON.stringify(event));
});

test('update chip', () => {
  const cases = [
    [{ available: false, latest: '0.2.0' }, { visible: false }],
    [null, { visible: false }],
    [{ available: true, latest: '0.2.0' }, { visible: true, text: 'Update available · v0.2.0', title: 'Click to update' }],
    [
      { available: true, latest: '0.2.0', notes: 'Faster scans', mandatory: true },
      { visible: true, text: 'Update available · v0.2.0', title: 'Faster scans — Click to update (required)' },
    ],
    [{ available: true, mandatory: true }, { visible: true, text: 'Update available', title: 'Click to update (required)' }],
  ];
  for (const [status, view] of cases) assert.deepEqual(updateChipView(status), view, JSON.stringify(status));
});

test('version line', () => {
  assert.equal(versionLine('0.1.14'), 'Quorrel v0.1.14');
  assert.equal(versionLine(''), null);
  assert.equal(versionLine(7), null);
});
