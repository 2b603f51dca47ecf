// The Local endpoint panel in Debian's chromium against `quorrel-headless --web`: the endpoint it starts
// is real, so the tests reach its port from here. Also the panel in the demonstration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { join } from 'node:path';
import { callsFromPage, emitEvents, launchBrowser, openPage, servePageFolder, shotDir, startWebShell, waitText } from './page_support.mjs';

let shell, browser;

before(async () => {
  shell = await startWebShell();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (shell) await shell.stop();
});

// A port nobody listens on right now (the kernel's choice, released at once).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createTcpServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A listener that holds a port so the endpoint cannot bind it.
function occupiedPort() {
  return new Promise((resolve, reject) => {
    const server = createTcpServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// One proxy request to the endpoint; resolves to its status code, or to the connection error's code.
// The pool is empty in these tests, so a listening endpoint answers with its own reply.
function probe(port) {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, method: 'GET', path: 'http://192.0.2.1/', timeout: 5000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve(e.code || e.message));
    req.end();
  });
}

// `slowSaves` holds back every SaveEndpoint the page sends by that many milliseconds, as a busy
// application would answer it late.
async function settingsPage({ slowSaves = 0 } = {}) {
  const context = await browser.newContext();
  if (slowSaves > 0) {
    await context.addInitScript((delay) => {
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (text) {
        if (typeof text === 'string' && text.includes('"SaveEndpoint"')) setTimeout(() => send.call(this, text), delay);
        else send.call(this, text);
      };
    }, slowSaves);
  }
  const wrapped = await openPage(context, shell.url);
  await wrapped.page.waitForFunction(() => /^Quorrel v\d/.test(document.querySelector('#version-line').textContent));
  await wrapped.page.click('.nav-item[data-view="settings"]');
  return { ...wrapped, context };
}

async function clean(w) {
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
  await w.context.close();
}

const panel = (page) =>
  page.evaluate(() => ({
    tag: document.querySelector('#endpoint-tag').textContent,
    addr: document.querySelector('#endpoint-addr').textContent,
    dotOn: document.querySelector('#endpoint-dot').classList.contains('on'),
    startDisabled: document.querySelector('#btn-endpoint-start').disabled,
    stopDisabled: document.querySelector('#btn-endpoint-stop').disabled,
    port: document.querySelector('#endpoint-port').value,
    mode: document.querySelector('#endpoint-mode').value,
    minutes: document.querySelector('#endpoint-rotate').value,
    rotateShown: !document.querySelector('#endpoint-rotate-row').hidden && document.querySelector('#endpoint-rotate-row').offsetParent !== null,
    modeNote: document.querySelector('#endpoint-mode-note').textContent,
    note: document.querySelector('#endpoint-note').textContent,
  }));

const savedSettings = async (page) => (await callsFromPage(page, [['GetEndpoint']]))[0].result;

async function stopEndpoint(page) {
  await callsFromPage(page, [['StopEndpoint']]);
  await waitText(page, '#endpoint-tag', /^stopped$/);
}

test('start, running tag and address, port change while running, stop', async () => {
  const w = await settingsPage();
  const { page } = w;
  const first = await freePort();
  await page.fill('#endpoint-port', String(first));
  await page.locator('#endpoint-port').dispatchEvent('change');
  await page.waitForFunction((p) => document.querySelector('#endpoint-addr').textContent === `127.0.0.1:${p}`, first);
  let view = await panel(page);
  assert.equal(view.tag, 'stopped');
  assert.equal(view.dotOn, false);
  assert.equal(view.stopDisabled, true);

  await page.click('#btn-endpoint-start');
  await waitText(page, '#btn-endpoint-start', /^Started ✓$/);
  view = await panel(page);
  assert.equal(view.tag, 'running');
  assert.equal(view.addr, `127.0.0.1:${first}`);
  assert.equal(view.dotOn, true);
  assert.equal(view.startDisabled, true);
  assert.equal(view.stopDisabled, false);
  assert.equal(view.note, '');
  assert.equal(typeof (await probe(first)), 'number', 'the endpoint answers on its port');
  await page.screenshot({ path: join(shotDir, 'endpoint-running.png'), fullPage: true });

  // A new port while running: the new one answers, the old one is closed.
  const second = await freePort();
  await page.fill('#endpoint-port', String(second));
  await page.locator('#endpoint-port').dispatchEvent('change');
  await page.waitForFunction((p) => document.querySelector('#endpoint-addr').textContent === `127.0.0.1:${p}`, second);
  assert.equal((await panel(page)).tag, 'running');
  assert.equal(typeof (await probe(second)), 'number');
  assert.equal(await probe(first), 'ECONNREFUSED');
  assert.equal((await savedSettings(page)).port, second);

  await page.click('#btn-endpoint-stop');
  await waitText(page, '#btn-endpoint-stop', /^Stopped$/);
  view = await panel(page);
  assert.equal(view.tag, 'stopped');
  assert.equal(view.dotOn, false);
  assert.equal(view.startDisabled, false);
  assert.equal(view.stopDisabled, true);
  assert.equal(await probe(second), 'ECONNREFUSED', 'stopping closes the listener');
  await clean(w);
});

test('the rotation mode shows its note and the minutes only for timed rotation, and saves at once', async () => {
  const w = await settingsPage();
  const { page } = w;
  const cases = [
    ['rotateN', true, /swaps it on the interval below/],
    ['sticky', false, /for as long as it stays alive/],
    ['roundrobin', false, /in order, one step per request/],
    ['random', false, /maximum IP churn/],
  ];
  for (const [mode, minutesShown, note] of cases) {
    await page.selectOption('#endpoint-mode', mode);
    const view = await panel(page);
    assert.equal(view.rotateShown, minutesShown, mode);
    assert.match(view.modeNote, note);
    let saved;
    for (let i = 0; i < 50 && (saved = await savedSettings(page)).mode !== mode; i++) await page.waitForTimeout(100);
    assert.equal(saved.mode, mode, `${mode} saved without pressing anything`);
  }
  await page.selectOption('#endpoint-mode', 'rotateN');
  await page.fill('#endpoint-rotate', '45');
  await page.locator('#endpoint-rotate').dispatchEvent('change');
  let saved;
  for (let i = 0; i < 50 && (saved = await savedSettings(page)).rotateMin !== 45; i++) await page.waitForTimeout(100);
  assert.deepEqual([saved.mode, saved.rotateMin], ['rotateN', 45]);
  await page.screenshot({ path: join(shotDir, 'endpoint-rotating.png'), fullPage: true });
  await page.selectOption('#endpoint-mode', 'random');
  await clean(w);
});

test('a port in use: start fails with the note and a toast, a port change keeps the old endpoint', async () => {
  const w = await settingsPage();
  const { page } = w;
  const holder = await occupiedPort();
  const busy = holder.address().port;
  try {
    await page.fill('#endpoint-port', String(busy));
    await page.click('#btn-endpoint-start');
    await waitText(page, '#btn-endpoint-start', /^Failed$/);
    let view = await panel(page);
    assert.equal(view.tag, 'stopped');
    assert.equal(view.startDisabled, false);
    assert.notEqual(view.note, '');
    await waitText(page, '#toast', /^Endpoint: /);
    assert.equal(await page.evaluate(() => document.querySelector('#toast').classList.contains('error')), true);
    assert.ok((await page.textContent('#toast')).includes(view.note), 'the toast and the note give the same error');

    const free = await freePort();
    await page.fill('#endpoint-port', String(free));
    await page.click('#btn-endpoint-start');
    await waitText(page, '#endpoint-tag', /^running$/);
    await page.evaluate(() => {
      document.querySelector('#toast').textContent = '';
    });
    await page.fill('#endpoint-port', String(busy));
    await page.locator('#endpoint-port').dispatchEvent('change');
    await waitText(page, '#toast', /^Endpoint: /);
    view = await panel(page);
    assert.equal(view.tag, 'running');
    assert.equal(view.addr, `127.0.0.1:${free}`, 'the old endpoint keeps running and is shown');
    assert.equal(typeof (await probe(free)), 'number');
    await page.screenshot({ path: join(shotDir, 'endpoint-port-in-use.png'), fullPage: true });
    await stopEndpoint(page);
  } finally {
    holder.close();
  }
  await clean(w);
});

// Typing a port and pressing Start at once: the start must come after the save of that port, or the
// endpoint would listen on the port saved before while the panel shows the new one.
test('start right after a port change starts on the new port', async () => {
  const w = await settingsPage({ slowSaves: 400 });
  const { page } = w;
  for (let round = 0; round < 3; round++) {
    const port = await freePort();
    await page.fill('#endpoint-port', String(port));
    await page.click('#btn-endpoint-start'); // the click's blur delivers the field's change
    await waitText(page, '#endpoint-tag', /^running$/);
    await waitText(page, '#btn-endpoint-start', /^Started ✓$/);
    assert.equal((await panel(page)).addr, `127.0.0.1:${port}`);
    assert.equal(typeof (await probe(port)), 'number', `round ${round}: listening on the port typed`);
    assert.equal((await savedSettings(page)).addr, `127.0.0.1:${port}`);
    await stopEndpoint(page);
  }
  await clean(w);
});

// A status event or an earlier save's reply that arrives while the user is typing must not put the old
// value back into the field: the save on change would then send the old value.
test('a status event while typing keeps the typed port and minutes, and the change saves them', async () => {
  const w = await settingsPage();
  const { page } = w;
  const port = await freePort();
  await page.selectOption('#endpoint-mode', 'rotateN');
  await page.waitForFunction(() => !document.querySelector('#endpoint-rotate-row').hidden);
  // The event's error text comes back as a toast, which no save reply touches: it shows that the event
  // has been handled even when a reply lands after it.
  const statusWhileTyping = async (status, marker) => {
    await emitEvents(page, [['endpoint:status', { running: false, mode: 'rotateN', err: marker, ...status }]]);
    await waitText(page, '#toast', new RegExp(`^Endpoint: ${marker}$`));
    return panel(page);
  };

  await page.fill('#endpoint-port', String(port));
  let view = await statusWhileTyping({ port: 8899, rotateMin: 10 }, 'typing-1');
  assert.equal(view.port, String(port), 'the typed port survives the event');
  // Leaving the field saves it; its reply shows the address again before the minutes are typed.
  await page.locator('#endpoint-port').blur();
  await page.waitForFunction((p) => document.querySelector('#endpoint-addr').textContent === `127.0.0.1:${p}`, port);
  assert.equal((await savedSettings(page)).port, port);

  await page.fill('#endpoint-rotate', '45');
  view = await statusWhileTyping({ port, rotateMin: 10 }, 'typing-2');
  assert.equal(view.minutes, '45', 'the typed minutes survive the event');
  await page.locator('#endpoint-rotate').blur();
  let saved;
  for (let i = 0; i < 50 && (saved = await savedSettings(page)).rotateMin !== 45; i++) await page.waitForTimeout(100);
  assert.deepEqual([saved.port, saved.mode, saved.rotateMin], [port, 'rotateN', 45]);

  // Once saved, status events fill the fields again.
  await emitEvents(page, [['endpoint:status', { running: false, port: 8899, mode: 'random', rotateMin: 10 }]]);
  await page.waitForFunction(() => document.querySelector('#endpoint-port').value === '8899');
  view = await panel(page);
  assert.deepEqual([view.port, view.mode, view.minutes], ['8899', 'random', '10']);
  await callsFromPage(page, [['SaveEndpoint', { port: 8899, mode: 'random', rotateMin: 10 }]]);
  await clean(w);
});

// ---- the demonstration: the page without an application behind it


test('demonstration: defaults, start shows running without an endpoint, stop', async () => {
  const folder = process.env.QRL_PAGE_DIR;
  assert.ok(folder, 'QRL_PAGE_DIR names the bundled page');
  const server = await servePageFolder(folder);
  const context = await browser.newContext();
  try {
    const w = await openPage(context, `http://127.0.0.1:${server.address().port}/`);
    const { page } = w;
    await page.click('.nav-item[data-view="settings"]');
    let view = await panel(page);
    assert.deepEqual([view.port, view.mode, view.minutes, view.tag, view.addr], ['8899', 'random', '10', 'stopped', '127.0.0.1:8899']);
    await page.click('#btn-endpoint-start');
    await waitText(page, '#btn-endpoint-start', /^Desktop only$/);
    view = await panel(page);
    assert.equal(view.tag, 'running');
    assert.equal(view.note, 'Demo: the endpoint runs in the desktop app.');
    await page.click('#btn-endpoint-stop');
    assert.equal((await panel(page)).tag, 'stopped');
    assert.deepEqual(w.problems, []);
  } finally {
    await context.close();
    server.close();
  }
});
