// The endpoint panel's pure logic: what a change saves and what a status object shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { endpointSaveArgs, endpointView, modeNote, showsRotateRow } from '../../web/src/lib/endpoint.js';

test('the saved settings take defaults for empty fields', () => {
  const cases = [
    [{ port: '9000', mode: 'sticky', rotateMin: '30' }, { port: 9000, mode: 'sticky', rotateMin: 30 }],
    [{ port: '', mode: '', rotateMin: '' }, { port: 8899, mode: 'random', rotateMin: 10 }],
    [{ port: '  ', mode: 'rotateN', rotateMin: 'abc' }, { port: 8899, mode: 'rotateN', rotateMin: 10 }],
    [{ port: '0', mode: 'roundrobin', rotateMin: '0' }, { port: 8899, mode: 'roundrobin', rotateMin: 10 }],
    // Out-of-range values are the application's to normalise; the page sends them as typed.
    [{ port: '70000', mode: 'random', rotateMin: '5000' }, { port: 70000, mode: 'random', rotateMin: 5000 }],
  ];
  for (const [fields, want] of cases) assert.deepEqual(endpointSaveArgs(fields), want, JSON.stringify(fields));
});

test('a status shows its address, else the port field’s, and leaves unmentioned fields alone', () => {
  const cases = [
    [{ running: true, addr: '127.0.0.1:9001' }, '9000', { running: true, addr: '127.0.0.1:9001', port: undefined, mode: undefined }],
    [{ running: false }, '9000', { running: false, addr: '127.0.0.1:9000', port: undefined, mode: undefined }],
    [{ running: false }, '', { running: false, addr: '127.0.0.1:8899', port: undefined, mode: undefined }],
    [{ port: 8123, mode: 'sticky', rotateMin: 5, running: false }, '9000', { running: false, addr: '127.0.0.1:8123', port: 8123, mode: 'sticky' }],
    [{ running: 'yes', err: 'bind failed' }, '1', { running: false, addr: '127.0.0.1:1', port: undefined, mode: undefined }],
    [null, '7', { running: false, addr: '127.0.0.1:7', port: undefined, mode: undefined }],
  ];
  for (const [status, field, want] of cases) {
    const got = endpointView(status, field);
    assert.deepEqual({ running: got.running, addr: got.addr, port: got.port, mode: got.mode }, want, JSON.stringify(status));
  }
});

test('each mode has its own note; only timed rotation shows the minutes', () => {
  const notes = new Set(['random', 'roundrobin', 'rotateN', 'sticky'].map(modeNote));
  assert.equal(notes.size, 4);
  assert.equal(modeNote('bogus'), modeNote('random'));
  assert.deepEqual(['random', 'roundrobin', 'rotateN', 'sticky'].map(showsRotateRow), [false, false, true, false]);
});
