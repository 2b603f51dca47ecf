// The automation panel's logic: what "Save automation" sends and what the tag shows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createTagState, settingsFromForm } from '../../web/src/lib/automation.js';

test('save sends trimmed fields, defaults and the password as typed', () => {
  const s = settingsFromForm({
    enabled: true, intervalMin: '', format: '', autoScrape: false, formatTemplate: '  {ip}:{port} ',
    exportEnabled: true, exportPath: ' ~/out.txt ', ftpEnabled: true, ftpHost: ' ftp.example.net ',
    ftpUser: ' me ', ftpPass: ' pw ', ftpPath: ' /a/b.txt ', webhookEnabled: false, webhookURL: ' https://h.example/x ',
  });
  assert.deepEqual(s, {
    enabled: true, intervalMin: 15, format: 'ip_port', autoScrape: false, formatTemplate: '{ip}:{port}',
    exportEnabled: true, exportPath: '~/out.txt', ftpEnabled: true, ftpHost: 'ftp.example.net', ftpUser: 'me',
    ftpPass: ' pw ', ftpPath: '/a/b.txt', webhookEnabled: false, webhookURL: 'https://h.example/x',
  });
  assert.equal(settingsFromForm({ intervalMin: '0' }).intervalMin, 15);
  assert.equal(settingsFromForm({ intervalMin: '45' }).intervalMin, 45);
});

test('tag follows a cycle and says when nothing was pushed', () => {
  const cases = [
    { events: [['status', { running: true, intervalMin: 20 }]], want: 'every 20 min' },
    { events: [['status', { running: false }]], want: 'off' },
    { events: [['cycle', { phase: 'recheck' }]], want: 're-checking…' },
    { events: [['cycle', { phase: 'scrape' }], ['cycle', { phase: 'found', candidates: 40 }]], want: 'testing 40…' },
    {
      events: [['cycle', { phase: 'recheck' }], ['cycle', { phase: 'rechecked', working: 3 }], ['push', {}],
        ['warn', 'ftp push failed: dial: x'], ['cycle', { phase: 'done', working: 3 }]],
      want: 'pushed 3 working',
    },
    {
      events: [['cycle', { phase: 'recheck' }], ['warn', 'webhook push failed: status 500'],
        ['cycle', { phase: 'done', working: 3 }]],
      want: 'nothing pushed',
    },
    {
      events: [['status', { running: true, intervalMin: 15 }], ['cycle', { phase: 'recheck' }],
        ['cycle', { phase: 'rechecked', working: 0 }], ['warn', 'no working proxies this cycle; nothing pushed']],
      want: 'every 15 min',
    },
    {
      events: [['cycle', { phase: 'recheck' }], ['warn', 'an automation cycle is already running; skipping']],
      want: 're-checking…',
    },
    {
      events: [['cycle', { phase: 'recheck' }], ['warn', 'automation cycle cancelled; nothing pushed']],
      want: 'off',
    },
  ];
  for (const { events, want } of cases) {
    const tag = createTagState();
    for (const [kind, payload] of events) tag[kind](payload);
    assert.equal(tag.text, want, JSON.stringify(events));
  }
});

test('a push from an earlier cycle does not count for the next one', () => {
  const tag = createTagState();
  tag.cycle({ phase: 'recheck' });
  tag.push({});
  tag.cycle({ phase: 'done', working: 2 });
  tag.cycle({ phase: 'recheck' });
  tag.cycle({ phase: 'done', working: 2 });
  assert.equal(tag.text, 'nothing pushed');
});
