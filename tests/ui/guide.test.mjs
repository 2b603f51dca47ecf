// The user guide (data/guide), opened from a file:// URL in Debian's chromium as the desktop window opens
// it: every internal link lands on a heading, every picture is there with a text alternative and its
// real size, nothing is run or fetched from anywhere, the labels it quotes are the window's own, and axe
// finds no serious or critical accessibility fault in either colour scheme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, extname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchBrowser } from './page_support.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const guideDir = join(root, 'data', 'guide');
const guideURL = pathToFileURL(join(guideDir, 'guide.html')).href;
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The topics a new user must be able to find, by the id of their heading.
const TOPICS = [
  'what', 'first-scan', 'limits', 'counters', 'anonymity', 'confidence', 'targets', 'pasted-list', 'sources',
  'own-sources', 'switch-off', 'proxies', 'known-pool', 'export', 'settings', 'enrich', 'speed', 'fraud', 'geoip',
  'advanced', 'catalogue-address', 'updates', 'endpoint', 'rotation', 'point-apps', 'automation', 'deliveries',
  'antidetect', 'offline', 'privacy', 'first-scan-report', 'device-id', 'files', 'troubleshooting',
];
const MAX_PICTURE_BYTES = 400 * 1024;

function filesUnder(folder, endings) {
  const out = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(path, endings));
    else if (endings.includes(extname(entry.name))) out.push(path);
  }
  return out;
}

// Markup and script text with entities decoded and white space collapsed, so a label is found however
// its source wraps or escapes it.
function searchable(paths) {
  return paths
    .map((p) => readFileSync(p, 'utf8'))
    .join('\n')
    .replace(/&amp;/g, '&')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#10;/g, ' ')
    .replace(/\s+/g, ' ');
}

const pageText = searchable([join(root, 'web', 'index.html'), ...filesUnder(join(root, 'web', 'src'), ['.js'])]);
const programText = pageText + searchable(filesUnder(join(root, 'src'), ['.cpp', '.h']));

// The PNG's own width and height, from its header.
function pngSize(path) {
  const bytes = readFileSync(path);
  assert.equal(bytes.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', `${path} is a PNG`);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

let browser;
let page;
const requests = [];
const failed = [];

before(async () => {
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('request', (r) => requests.push(r.url()));
  page.on('requestfailed', (r) => failed.push(r.url()));
  await page.goto(guideURL, { waitUntil: 'load' });
});

after(async () => {
  if (browser) await browser.close();
});

test('runs nothing and loads nothing but its own files', async () => {
  const found = await page.evaluate(() => {
    const handlers = [];
    for (const node of document.querySelectorAll('*')) {
      for (const attr of node.attributes) {
        if (/^on/i.test(attr.name) || /^\s*javascript:/i.test(attr.value)) handlers.push(`${node.localName} ${attr.name}`);
      }
    }
    return {
      scripts: document.querySelectorAll('script').length,
      frames: document.querySelectorAll('iframe, frame, object, embed').length,
      handlers,
    };
  });
  assert.deepEqual(found, { scripts: 0, frames: 0, handlers: [] });
  const outside = requests.filter((url) => !url.startsWith('file://'));
  assert.deepEqual(outside, [], 'every resource is a local file');
  assert.deepEqual(failed, [], 'every local resource exists');
  for (const url of requests) {
    const path = fileURLToPath(url);
    assert.ok(!relative(guideDir, path).startsWith('..'), `${url} lies in the guide's folder`);
  }
  // A style sheet could still pull a font or an image from the web when some rule matches later.
  for (const sheet of [join(guideDir, 'guide.css')]) {
    const css = readFileSync(sheet, 'utf8');
    assert.doesNotMatch(css, /@import|url\(\s*['"]?\s*(?:[a-z][a-z0-9+.-]*:|\/\/)/i, `${sheet} loads nothing`);
  }
});

test('every internal link lands on an element, and the contents list every section in order', async () => {
  const links = await page.evaluate(() => {
    const ids = [...document.querySelectorAll('[id]')].map((n) => n.id);
    const broken = [...document.querySelectorAll('a[href^="#"]')]
      .map((a) => decodeURIComponent(a.getAttribute('href').slice(1)))
      .filter((id) => !document.getElementById(id));
    const sections = [...document.querySelectorAll('main h2')].map((h) => h.id);
    const contents = [...document.querySelectorAll('nav a[href^="#"]')].map((a) => a.getAttribute('href').slice(1));
    return { duplicates: ids.filter((id, i) => ids.indexOf(id) !== i), broken, sections, contents };
  });
  assert.deepEqual(links.broken, []);
  assert.deepEqual(links.duplicates, []);
  assert.ok(links.sections.every(Boolean), 'every section heading has an id');
  assert.deepEqual(links.contents, links.sections);
});

test('covers every topic a new user needs, each under a heading', async () => {
  const headings = await page.evaluate(() => [...document.querySelectorAll('h2[id], h3[id]')].map((h) => h.id));
  assert.deepEqual(TOPICS.filter((id) => !headings.includes(id)), []);
});

test('landmarks, language and heading order', async () => {
  const outline = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    banner: document.querySelectorAll('body > header').length,
    nav: document.querySelectorAll('nav').length,
    main: document.querySelectorAll('main').length,
    levels: [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')].map((h) => Number(h.localName[1])),
  }));
  assert.match(outline.lang, /^en\b/);
  assert.ok(outline.title.trim());
  assert.deepEqual([outline.banner, outline.nav, outline.main], [1, 1, 1]);
  assert.equal(outline.levels[0], 1);
  assert.equal(outline.levels.filter((l) => l === 1).length, 1, 'one h1');
  outline.levels.forEach((level, i) => {
    if (i > 0) assert.ok(level <= outline.levels[i - 1] + 1, `heading ${i} (h${level}) skips a level`);
  });
});

test('every picture exists, is shown at its own size, is small and has a text alternative', async () => {
  const pictures = await page.evaluate(() =>
    [...document.images].map((img) => ({
      src: img.getAttribute('src'),
      alt: img.getAttribute('alt'),
      width: Number(img.getAttribute('width')),
      height: Number(img.getAttribute('height')),
      shown: img.complete && img.naturalWidth > 0,
    })),
  );
  assert.ok(pictures.length >= 5, 'the guide shows the views it explains');
  for (const p of pictures) {
    assert.ok(p.alt && p.alt.trim().length >= 20, `${p.src} has a describing alt text`);
    assert.doesNotMatch(p.src, /^(?:[a-z][a-z0-9+.-]*:|\/)/i, `${p.src} is relative, so every copy of the guide finds it`);
    const path = join(guideDir, p.src);
    assert.ok(existsSync(path), `${p.src} exists`);
    assert.ok(p.shown, `${p.src} is shown`);
    assert.deepEqual({ width: p.width, height: p.height }, pngSize(path), `${p.src}'s width and height attributes`);
    assert.ok(statSync(path).size <= MAX_PICTURE_BYTES, `${p.src} is at most ${MAX_PICTURE_BYTES} bytes`);
  }
  const shown = new Set(pictures.map((p) => p.src));
  const unused = readdirSync(guideDir).filter((name) => name.endsWith('.png') && !shown.has(name));
  assert.deepEqual(unused, [], 'every installed picture is used');
});

test("the labels and messages it quotes are the program's own", async () => {
  const quoted = await page.evaluate(() => ({
    labels: [...document.querySelectorAll('.ui')].map((n) => n.textContent.replace(/\s+/g, ' ').trim()),
    messages: [...document.querySelectorAll('samp')].map((n) => n.textContent.replace(/\s+/g, ' ').trim()),
  }));
  assert.ok(quoted.labels.length > 50 && quoted.messages.length > 5);
  assert.deepEqual([...new Set(quoted.labels.filter((t) => !pageText.includes(t)))], [], 'labels not in the page');
  assert.deepEqual([...new Set(quoted.messages.filter((t) => !programText.includes(t)))], [], 'messages the program never shows');
});

for (const colorScheme of ['light', 'dark']) {
  test(`axe finds no serious or critical fault (${colorScheme})`, async () => {
    // A page of its own: the engine is a script, and the guide's own page must stay without one.
    const checked = await browser.newPage({ colorScheme });
    await checked.goto(guideURL, { waitUntil: 'load' });
    await checked.addScriptTag({ content: axeSource });
    const violations = await checked.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')),
      }));
    });
    await checked.close();
    assert.deepEqual(violations.filter((v) => v.impact === 'serious' || v.impact === 'critical'), []);
  });
}
