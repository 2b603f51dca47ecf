// The Automation panel in Debian's chromium against `quorrel-headless --web` of the test build, and in
// the demonstration.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { emitEvents, launchBrowser, openPage, servePageFolder, shotDir, startWebShell, waitText } from './page_support.mjs';

let shell, browser;

before(async () => {
  shell = await startWebShell();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (shell) await shell.stop();
});

async function settingsPage(url) {
  const context = await browser.newContext();
  const wrapped = await openPage(context, url);
  await wrapped.page.click('.nav-item[data-view="settings"]');
  return wrapped;
}

test('form: template row, fresh scrape floor, save round trip and its failure', async () => {
  const w = await settingsPage(shell.url);
  const { page } = w;
  await page.waitForFunction(() => /^Quorrel v\d/.test(document.querySelector('#version-line').textContent));
  assert.equal(await page.isVisible('#auto-template-row'), false);
  await page.selectOption('#auto-format', 'template');
  assert.equal(await page.isVisible('#auto-template-row'), true);
  await page.selectOption('#auto-format', 'csv');
  assert.equal(await page.isVisible('#auto-template-row'), false);

  await page.fill('#auto-interval', '10');
  await page.check('#auto-scrape');
  assert.equal(await page.inputValue('#auto-interval'), '30');
  await page.uncheck('#auto-scrape');
  await page.fill('#auto-interval', '3');

  await page.check('#auto-enabled');
  await page.selectOption('#auto-format', 'template');
  await page.fill('#auto-template', '  {ip}:{port}  ');
  await page.check('#auto-ftp-enabled');
  await page.fill('#auto-ftp-host', ' ftp.example.net ');
  await page.fill('#auto-ftp-pass', ' spaced pw ');
  await page.click('#btn-auto-save');
  await waitText(page, '#btn-auto-save', /^Saved ✓$/);
  // The answer is the normalised settings: a re-check interval is at least five minutes.
  assert.equal(await page.inputValue('#auto-interval'), '5');
  assert.equal(await page.inputValue('#auto-template'), '{ip}:{port}');
  assert.equal(await page.inputValue('#auto-ftp-host'), 'ftp.example.net');
  assert.equal(await page.inputValue('#auto-ftp-pass'), ' spaced pw ');
  await waitText(page, '#automation-tag', /^every 5 min$/);

  await page.fill('#auto-export-path', 'relative/list.txt');
  await page.click('#btn-auto-save');
  await waitText(page, '#btn-auto-save', /^Failed$/);
  await waitText(page, '#auto-note', /relative/);

  // A reload fills the form from the saved file.
  await page.reload();
  await page.click('.nav-item[data-view="settings"]');
  await page.waitForFunction(() => document.querySelector('#auto-interval').value === '5');
  assert.equal(await page.inputValue('#auto-format'), 'template');
  assert.equal(await page.isVisible('#auto-template-row'), true);
  assert.equal(await page.isChecked('#auto-enabled'), true);
  await waitText(page, '#automation-tag', /^every 5 min$/);
  await page.screenshot({ path: join(shotDir, 'automation-panel.png'), fullPage: true });
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
});

test('Run now with nothing working: warning toast, tag back to idle', async () => {
  const w = await settingsPage(shell.url);
  const { page } = w;
  await page.waitForFunction(() => /^Quorrel v\d/.test(document.querySelector('#version-line').textContent));
  await emitEvents(page, [['auto:status', { running: true, intervalMin: 20 }]]);
  await waitText(page, '#automation-tag', /^every 20 min$/);
  await page.click('#btn-auto-run');
  await waitText(page, '#btn-auto-run', /^Running…$/);
  await waitText(page, '#toast', /^Automation: no working proxies this cycle; nothing pushed$/);
  assert.equal(await page.evaluate(() => document.querySelector('#toast').classList.contains('error')), true);
  await waitText(page, '#automation-tag', /^every 20 min$/);
  assert.deepEqual(w.problems, []);
});

test('tag phases and toasts follow the events', async () => {
  const w = await settingsPage(shell.url);
  const { page } = w;
  await page.waitForFunction(() => /^Quorrel v\d/.test(document.querySelector('#version-line').textContent));
  await emitEvents(page, [['auto:cycle', { phase: 'scrape', at: '2026-12-15T10:00:00Z' }]]);
  await waitText(page, '#automation-tag', /^scraping…$/);
  await emitEvents(page, [['auto:cycle', { phase: 'found', candidates: 120 }]]);
  await waitText(page, '#automation-tag', /^testing 120…$/);
  await emitEvents(page, [['auto:cycle', { phase: 'scraped', working: 7 }], ['auto:push', { sink: 'file', path: '/x', count: 7 }]]);
  await waitText(page, '#toast', /^Automation: pushed 7 working via file$/);
  await emitEvents(page, [['auto:warn', 'ftp push failed: login: 530 Login incorrect.']]);
  await waitText(page, '#toast', /^Automation: ftp push failed: login: 530 Login incorrect\.$/);
  await emitEvents(page, [['auto:cycle', { phase: 'done', working: 7 }]]);
  await waitText(page, '#automation-tag', /^pushed 7 working$/);

  // Every sink failed: "done" says nothing was pushed.
  await emitEvents(page, [['auto:cycle', { phase: 'recheck', at: '2026-12-15T10:00:00Z' }], ['auto:warn', 'webhook push failed: status 500'], ['auto:cycle', { phase: 'done', working: 4 }]]);
  await waitText(page, '#automation-tag', /^nothing pushed$/);
  assert.deepEqual(w.problems, []);
});


test('demonstration: save refills and notes, Run now is desktop only', async () => {
  const folder = process.env.QRL_PAGE_DIR;
  assert.ok(folder, 'QRL_PAGE_DIR names the built page');
  const server = await servePageFolder(folder);
  try {
    const w = await settingsPage(`http://127.0.0.1:${server.address().port}/`);
    const { page } = w;
    await page.check('#auto-enabled');
    await page.fill('#auto-interval', '45');
    await page.fill('#auto-webhook-url', '  https://hooks.example.com/x  ');
    await page.click('#btn-auto-save');
    await waitText(page, '#btn-auto-save', /^Saved ✓$/);
    await waitText(page, '#auto-note', /^Demo: automation runs in the desktop app\.$/);
    assert.equal(await page.inputValue('#auto-webhook-url'), 'https://hooks.example.com/x');
    await waitText(page, '#automation-tag', /^every 45 min$/);
    await page.click('#btn-auto-run');
    await waitText(page, '#btn-auto-run', /^Desktop only$/);
    assert.deepEqual(w.problems, []);
  } finally {
    server.close();
  }
});
