// The faint world outline behind the pings, generated at build time (equirectangular, 360 × 180).
import { WORLD_PATH } from 'virtual:world-map';

export function drawWorldMap(svg) {
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', WORLD_PATH);
  path.setAttribute('class', 'land');
  svg.append(path);
}
