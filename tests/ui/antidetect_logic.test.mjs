// The antidetect panel's pure logic: the demonstration's import lists and what each answer shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyOutcome, detectionView, importList, pushOutcome } from '../../web/src/lib/antidetect.js';

const result = (host, port, protocol, alive = true, tested = '') => ({ proxy: { host, port, protocol, user: 'u', pass: 'p' }, protocol: tested, alive });

test('import lists: each tool’s line form, working results only, pool order, no credentials', () => {
  const results = [
    result('203.0.113.1', 80, 'http'),
    result('203.0.113.2', 81, 'http', false),
    result('2001:db8::7', 1080, 'http', true, 'socks5'),
    result('203.0.113.3', 1080, 'socks4'),
    result('203.0.113.4', 443, 'HTTPS'),
  ];
  const cases = [
    ['dolphin', 'http://203.0.113.1:80\nsocks5://[2001:db8::7]:1080\nhttp://203.0.113.3:1080\nhttps://203.0.113.4:443\n'],
    ['gologin', '203.0.113.1:80:http\n[2001:db8::7]:1080:socks5\n203.0.113.3:1080:http\n203.0.113.4:443:https\n'],
    ['adspower', '203.0.113.1:80:http\n[2001:db8::7]:1080:socks5\n203.0.113.3:1080:http\n203.0.113.4:443:https\n'],
  ];
  for (const [tool, text] of cases) assert.deepEqual(importList(tool, results), { count: 4, text }, tool);
  assert.deepEqual(importList('dolphin', [result('203.0.113.9', 1, 'http', false)]), { count: 0, text: '' });
  const many = Array.from({ length: 250 }, (_, i) => result(`198.51.100.${i % 250}`, 1000 + i, 'http'));
  assert.equal(importList('gologin', many).count, 200);
});

test('detection: dots, details with their fallbacks, tag and note', () => {
  const none = detectionView([
    { tool: 'adspower', reachable: false, detail: 'not running on :50325' },
    { tool: 'dolphin', reachable: false, detail: '' },
  ]);
  assert.deepEqual(none.cards, [
    { key: 'adspower', reachable: false, detail: 'not running on :50325' },
    { key: 'dolphin', reachable: false, detail: 'not detected' },
    { key: 'gologin', reachable: false, detail: 'not detected' },
  ]);
  assert.equal(none.tag, 'none running');
  assert.equal(none.note, 'No antidetect browser detected — Copy import list still works.');
  const one = detectionView([{ tool: 'gologin', reachable: true }, { tool: 'evil', reachable: true, detail: 'x' }, null]);
  assert.deepEqual(one.cards[2], { key: 'gologin', reachable: true, detail: 'running' });
  assert.equal(one.tag, 'tools found');
  assert.equal(one.note, '');
  assert.equal(detectionView(null).tag, 'none running');
});

test('push and copy answers', () => {
  const cases = [
    [pushOutcome({ ok: true, pushed: 3, message: 'created 3 AdsPower profile(s) of 3 working' }),
      { flash: 'Pushed 3', toast: 'created 3 AdsPower profile(s) of 3 working', error: false, tag: 'pushed 3' }],
    [pushOutcome({ ok: true, pushed: 2 }), { flash: 'Pushed 2', toast: 'Pushed 2', error: false, tag: 'pushed 2' }],
    [pushOutcome({ ok: false, mode: 'copy', message: 'AdsPower not reachable' }), { copy: true }],
    [pushOutcome({ ok: false, mode: '', message: 'no working proxies to push — run a scan first' }),
      { flash: 'No proxies', toast: 'no working proxies to push — run a scan first', error: true }],
    [pushOutcome({ ok: false, mode: 'api' }), { flash: 'No proxies', toast: 'Push failed', error: true }],
    [pushOutcome(null), { flash: 'Failed' }],
    [copyOutcome({ ok: true, copied: 5, message: 'copied 5 working proxies in GoLogin import format' }),
      { flash: 'Copied 5', toast: 'copied 5 working proxies in GoLogin import format', error: false }],
    [copyOutcome({ ok: false, message: '' }), { flash: 'Nothing yet', toast: '', error: false }],
    [copyOutcome(undefined), { flash: 'Failed' }],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
});
