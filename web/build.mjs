// Builds the page: one script and one style sheet bundled by esbuild, the world outline generated
// from world-atlas, fonts inlined into the style sheet. Usage: node web/build.mjs <output folder>
import { build } from 'esbuild';
import { geoEquirectangular, geoPath } from 'd3-geo';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { feature } from 'topojson-client';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node web/build.mjs <output folder>');
  process.exit(2);
}

// Land outline projected so that longitude -180…180 maps to x 0…360 and latitude 90…-90 to y 0…180,
// the same frame the pings are placed in.
function worldPath() {
  const require = createRequire(import.meta.url);
  const topology = JSON.parse(readFileSync(require.resolve('world-atlas/land-110m.json'), 'utf8'));
  const land = feature(topology, topology.objects.land);
  const projection = geoEquirectangular().scale(180 / Math.PI).translate([180, 90]).precision(0.5);
  return geoPath(projection).digits(1)(land);
}

const worldMapPlugin = {
  name: 'world-map',
  setup(b) {
    b.onResolve({ filter: /^virtual:world-map$/ }, () => ({ path: 'world-map', namespace: 'world-map' }));
    b.onLoad({ filter: /.*/, namespace: 'world-map' }, () => ({
      contents: `export const WORLD_PATH = ${JSON.stringify(worldPath())};`,
      loader: 'js',
    }));
  },
};

mkdirSync(join(out, 'assets'), { recursive: true });
await build({
  entryPoints: { app: join(here, 'src/main.js') },
  bundle: true,
  format: 'iife',
  target: ['chrome100', 'safari15'],
  minify: true,
  legalComments: 'eof',
  outdir: join(out, 'assets'),
  loader: { '.woff2': 'dataurl' },
  plugins: [worldMapPlugin],
  logLevel: 'warning',
});
copyFileSync(join(here, 'index.html'), join(out, 'index.html'));
