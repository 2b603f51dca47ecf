// Run by tests/lab/test_settings_page.py inside the lab's app namespace: the Settings view against the
// running web shell (QRL_PAGE_URL), with the built-in service and download hosts answered by the lab's web
// server, whose answers this test scripts through routes.json in QRL_LAB_DIR. The demonstration is served
// from the built page folder (QRL_PAGE_DIR).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callsFromPage, launchBrowser, openPage, servePageFolder, shotDir, waitText } from './page_support.mjs';

const url = process.env.QRL_PAGE_URL;
const labDir = process.env.QRL_LAB_DIR;
const configDir = process.env.QRL_CONFIG_DIR;
const fixtures = process.env.QRL_GEO_FIXTURES;
const geoMonth = process.env.QRL_GEO_MONTH;
const MESSAGE = 'Automatic install is coming soon. Opening the download page to update manually.';
let browser, context, w, page;

// The lab web server's scripted answers (see tests/lab/labweb.py), replacing earlier ones.
async function setRoutes(table) {
  const tmp = join(labDir, 'routes.json.tmp');
  writeFileSync(tmp, JSON.stringify(table));
  renameSync(tmp, join(labDir, 'routes.json'));
  await new Promise((resolve) => setTimeout(resolve, 20)); // the server notices by modification time
}

// The settings file as the application wrote it, and its bytes.
const settingsText = () => readFileSync(join(configDir, 'settings.json'), 'utf8');
const settingsFile = () => JSON.parse(settingsText());

// The requests the lab's web server has answered so far (see tests/lab/labweb.py).
const labRequests = () =>
  readFileSync(join(labDir, 'requests.jsonl'), 'utf8')
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => JSON.parse(line));

// "Save settings" pressed once its label is its own again (a flash lasts a moment), then its answer.
async function save(answer) {
  await waitText(page, '#btn-save-settings', /^Save settings$/);
  await page.click('#btn-save-settings');
  await waitText(page, '#btn-save-settings', answer);
}

const manifestRoute = (manifest) => ({ '/appcast.json': { type: 'application/json', body: JSON.stringify(manifest) } });

// Every text the node showed, recorded from now on.
async function recordTexts(selector) {
  await page.evaluate((sel) => {
    const node = document.querySelector(sel);
    window.__texts = window.__texts || {};
    window.__texts[sel] = [];
    new MutationObserver(() => window.__texts[sel].push(node.textContent)).observe(node, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  }, selector);
}
const recorded = (selector) => page.evaluate((sel) => window.__texts[sel], selector);

async function settingsView(p = page) {
  await p.click('.nav-item[data-view="settings"]');
  await p.waitForSelector('#panel-settings', { state: 'visible' });
}

before(async () => {
  assert.ok(url && labDir && configDir && fixtures && geoMonth, 'the lab scenario sets the environment');
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1360, height: 1000 } });
  // Where the page would hand an address to the browser: recorded instead of opening a window.
  await context.addInitScript(() => {
    window.__opened = [];
    window.open = (target) => {
      window.__opened.push(String(target));
      return null;
    };
  });
  w = await openPage(context, url);
  page = w.page;
  await settingsView();
});

after(async () => {
  if (browser) await browser.close();
});

test('version line and the update chip from the start-up check, notes shown as text', async () => {
  await waitText(page, '#version-line', /^Quorrel v0\.1\.14$/);
  await page.waitForSelector('#update-chip', { state: 'visible', timeout: 20000 });
  assert.equal(await page.textContent('#update-chip'), 'Update available · v0.2.0');
  assert.equal(
    await page.getAttribute('#update-chip', 'title'),
    '<img src=x onerror="window.__owned=1">Faster scans — Click to update (required)',
  );
  assert.equal(await page.locator('#update-chip *').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

test('clicking the chip shows the message and opens only an https download page', async () => {
  await page.click('#update-chip');
  await waitText(page, '#toast', new RegExp(`^${MESSAGE}$`));
  await page.waitForFunction(() => window.__opened.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__opened), ['https://quorrel.app/download']);

  // A manifest naming a script address: the message still shows, nothing is opened.
  await setRoutes(manifestRoute({ version: '0.3.0', url: 'javascript:window.__owned=1' }));
  await page.evaluate(() => document.querySelector('#toast').setAttribute('hidden', ''));
  await page.click('#update-chip');
  await page.waitForSelector('#toast', { state: 'visible' });
  assert.equal(await page.textContent('#toast'), MESSAGE);
  // The check behind the click told the page about 0.3.0.
  await waitText(page, '#update-chip', /^Update available · v0\.3\.0$/);
  assert.equal(await page.getAttribute('#update-chip', 'title'), 'Click to update');
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(await page.evaluate(() => window.__opened), ['https://quorrel.app/download']);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

test('the form shows the stored settings', async () => {
  const expected = {
    '#set-concurrency': '350',
    '#set-timeout': '12',
    '#set-limit': '900',
    '#set-https-timeout': '20',
    '#set-http-timeout': '0',
    '#set-retries': '2',
    '#set-fraud-provider': 'abuseipdb',
    '#set-judges': 'https://api.ipify.org/\nhttps://icanhazip.com/',
    '#set-artifact-url': 'https://lists.lab.test/curated.json',
    '#set-update-url': 'https://lists.lab.test/appcast.json',
  };
  await page.waitForFunction(() => document.querySelector('#set-concurrency').value === '350');
  for (const [selector, value] of Object.entries(expected)) assert.equal(await page.inputValue(selector), value, selector);
  // Fraud scoring was switched on without a key, which the stored settings turn off.
  const checks = { '#set-enrich': true, '#set-speed': false, '#set-fraud-enabled': false, '#set-minimized': true, '#set-launch': false };
  for (const [selector, on] of Object.entries(checks)) assert.equal(await page.isChecked(selector), on, selector);
  // The addresses the fields show are the ones the application uses: the start-up check asked there.
  assert.ok(labRequests().some((r) => r.host === 'lists.lab.test' && r.path === '/appcast.json'));
  assert.ok(!labRequests().some((r) => r.host === 'api.quorrel.app' && r.path === '/appcast.json'));
  // Each field is named by a visible label of its own, and empty means the built-in address.
  const labels = { '#set-artifact-url': 'Catalogue address', '#set-update-url': 'Update manifest address' };
  for (const [selector, label] of Object.entries(labels)) {
    const field = page.getByLabel(label, { exact: true });
    assert.equal(await field.count(), 1, label);
    assert.equal(await field.evaluate((n) => `#${n.id}`), selector);
    assert.equal(await page.locator(`label[for="${selector.slice(1)}"]`).isVisible(), true, label);
    assert.equal(await page.getAttribute(selector, 'placeholder'), 'built-in address');
  }
});

test('saving sends the form and refills it with the stored, normalised values', async () => {
  await page.click('#set-advanced summary');
  await page.fill('#set-concurrency', '5000');
  await page.fill('#set-limit', '');
  await page.fill('#set-socks5-timeout', '900');
  await page.fill('#set-judges', '\n  https://api.ipify.org/  \n\n\nhttp://127.0.0.1/ip\n');
  await page.check('#set-fraud-enabled');
  await page.selectOption('#set-fraud-provider', 'scamalytics');
  await page.fill('#set-fraud-key', '  key-123  ');
  await page.check('#set-speed');
  await page.uncheck('#set-minimized');
  await page.check('#set-background');
  await page.click('#btn-save-settings');
  await waitText(page, '#btn-save-settings', /^Saved ✓$/);
  assert.equal(await page.inputValue('#set-concurrency'), '1000');
  assert.equal(await page.inputValue('#set-limit'), '3000');
  assert.equal(await page.inputValue('#set-socks5-timeout'), '300');
  // Blank lines are not sent, and an address on this machine is not kept.
  assert.equal(await page.inputValue('#set-judges'), 'https://api.ipify.org/');
  assert.equal(await page.inputValue('#set-fraud-key'), 'key-123');
  assert.equal(await page.textContent('#settings-note'), '');

  const [reply] = await callsFromPage(page, [['GetSettings']]);
  const stored = reply.result;
  assert.equal(stored.concurrency, 1000);
  assert.equal(stored.fraudProvider, 'scamalytics');
  assert.equal(stored.fraudEnabled, true);
  assert.equal(await page.isChecked('#set-fraud-enabled'), true);
  // Fields the user left alone: a save keeps the stored addresses, in the file as well.
  assert.equal(stored.artifactURL, 'https://lists.lab.test/curated.json');
  assert.equal(stored.updateURL, 'https://lists.lab.test/appcast.json');
  assert.equal(settingsFile().artifactURL, 'https://lists.lab.test/curated.json');
  assert.equal(settingsFile().updateURL, 'https://lists.lab.test/appcast.json');
  assert.deepEqual(stored.judgeEndpoints, ['https://api.ipify.org/']);
  assert.equal(stored.speed, true);
  assert.equal(stored.startMinimized, false);
  assert.equal(stored.backgroundOnClose, true);
});

test('service addresses: a save stores them trimmed, an emptied one goes back to the built-in address', async () => {
  // Pasted with spaces around it.
  await page.fill('#set-artifact-url', '  https://lists.lab.test/curated.json?mirror=2  ');
  await page.fill('#set-update-url', '');
  await save(/^Saved ✓$/);
  assert.equal(await page.inputValue('#set-artifact-url'), 'https://lists.lab.test/curated.json?mirror=2');
  assert.equal(await page.inputValue('#set-update-url'), '');
  const [reply] = await callsFromPage(page, [['GetSettings']]);
  const file = settingsFile();
  assert.deepEqual([reply.result.artifactURL, reply.result.updateURL], ['https://lists.lab.test/curated.json?mirror=2', '']);
  assert.deepEqual([file.artifactURL, file.updateURL], ['https://lists.lab.test/curated.json?mirror=2', '']);
});

test('service addresses on this machine are refused with the reason in the note, and nothing is saved', async () => {
  await page.fill('#set-artifact-url', 'https://lists.lab.test/curated.json');
  await page.fill('#set-update-url', 'https://lists.lab.test/appcast.json');
  await save(/^Saved ✓$/);
  const cases = [
    ['#set-artifact-url', 'http://127.0.0.1/x', 'refusing private/loopback host 127.0.0.1'],
    ['#set-update-url', 'https://localhost/appcast.json', 'refusing loopback host localhost'],
    ['#set-artifact-url', 'http://[::1]:8080/curated.json', 'refusing private/loopback host ::1'],
  ];
  for (const [selector, address, reason] of cases) {
    const before = settingsText();
    // Another change in the same save, which must not be stored either.
    await page.fill('#set-concurrency', '42');
    await page.fill(selector, address);
    await save(/^Failed$/);
    assert.equal(await page.textContent('#settings-note'), reason, address);
    assert.equal(await page.isVisible('#settings-note'), true);
    assert.equal(settingsText(), before, address);
    const [reply] = await callsFromPage(page, [['GetSettings']]);
    assert.notEqual(reply.result.concurrency, 42);
    // The refused address stays in its field to be corrected.
    assert.equal(await page.inputValue(selector), address);
    const stored = selector === '#set-artifact-url' ? 'https://lists.lab.test/curated.json' : 'https://lists.lab.test/appcast.json';
    await page.fill(selector, stored);
  }
  // Corrected, the save goes through and the note is cleared.
  await save(/^Saved ✓$/);
  assert.equal(await page.textContent('#settings-note'), '');
  assert.equal(settingsFile().concurrency, 42);
  assert.equal(settingsFile().artifactURL, 'https://lists.lab.test/curated.json');
});

test('extended GeoIP: download from the stand-in, progress and status', async () => {
  await waitText(page, '#geo-status', /^ASN ✗ · City ✗$/);
  assert.equal(await page.textContent('#btn-geo-download'), 'Download');
  const route = (kind) => ({
    [`/free/dbip-${kind}-lite-${geoMonth}.mmdb.gz`]: { file: join(fixtures, `${kind}.mmdb`), gzip: true, type: 'application/gzip' },
  });
  await setRoutes({ ...route('asn'), ...route('city') });
  await recordTexts('#geo-progress');
  await page.click('#btn-geo-download');
  await waitText(page, '#toast', /^Extended GeoIP installed — applies to the next scan\.$/, 60000);
  await waitText(page, '#geo-status', /^ASN ✓ · City ✓$/);
  await waitText(page, '#btn-geo-download', /^Re-download$/);
  assert.equal(await page.isDisabled('#btn-geo-download'), false);
  const texts = await recorded('#geo-progress');
  assert.equal(texts[0], 'starting…');
  assert.ok(texts.includes('0 MB'), texts.join(' | '));
  assert.equal(texts.at(-1), 'done');

  // Nothing to download any more: an error toast with the cause, the installed files stay.
  await setRoutes({});
  await page.click('#btn-geo-download');
  await waitText(page, "#toast", /^GeoIP download failed: download dbip-asn-lite\.mmdb: /, 60000);
  assert.equal(await page.textContent('#geo-progress'), 'error');
  assert.equal(await page.textContent('#geo-status'), 'ASN ✓ · City ✓');
  assert.equal(await page.isDisabled('#btn-geo-download'), false);
  await page.screenshot({ path: join(shotDir, 'settings-view.png'), fullPage: true });
});

test('theme swatches apply at once and stay after a reload; Show intro opens the overlay', async () => {
  await page.click('.swatch[data-theme="violet"]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'violet');
  await page.reload();
  await settingsView();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'violet');
  assert.equal(await page.locator('.swatch.active').getAttribute('data-theme'), 'violet');
  await page.click('#btn-show-intro');
  await page.waitForSelector('#overlay-intro', { state: 'visible' });
  await page.click('#btn-get-started');
  await page.click('.swatch[data-theme="cyan"]');
  assert.deepEqual(w.problems, []);
  assert.deepEqual(await w.cspViolations(), []);
});


test('demonstration: the Settings view acts in the page alone', async () => {
  const folder = process.env.QRL_PAGE_DIR;
  assert.ok(folder, 'QRL_PAGE_DIR names the built page');
  const server = await servePageFolder(folder);
  try {
    const demo = await openPage(await browser.newContext({ viewport: { width: 1360, height: 1000 } }), `http://127.0.0.1:${server.address().port}/`);
    const p = demo.page;
    await settingsView(p);
    assert.equal(await p.textContent('#version-line'), 'Quorrel v0.1.0');
    assert.equal(await p.textContent('#geo-status'), 'Desktop only');
    await p.click('#btn-geo-download');
    await waitText(p, '#toast', /^Extended GeoIP downloads in the desktop app\.$/);
    await p.click('#btn-save-settings');
    await waitText(p, '#btn-save-settings', /^Saved ✓$/);
    assert.equal(await p.isVisible('#update-chip'), false);
    await p.evaluate(() => {
      document.querySelector('#update-chip').hidden = false;
    });
    await p.click('#update-chip');
    await waitText(p, '#toast', /^Updates are delivered in the desktop app\.$/);
    await p.screenshot({ path: join(shotDir, 'settings-view-demo.png'), fullPage: true });
    assert.deepEqual(demo.problems, []);
  } finally {
    server.close();
  }
});
