// The faint world outline behind the pings, generated at build time (equirectangular, 360 × 180), and
// the pings drawn over it.
import { WORLD_PATH } from 'virtual:world-map';
import { PingField } from './lib/pings.js';

export function drawWorldMap(svg) {
  const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', WORLD_PATH);
  path.setAttribute('class', 'land');
  svg.append(path);
}

// A ping: a dot of PING_SIZE px; a glowing one has a halo of GLOW_BLUR px and a ring that starts
// RING_SIZE px wide.
const PING_SIZE = 5;
const GLOW_BLUR = 8;
const RING_SIZE = 9;
const SEED_ALPHA = 0.4;

// The pings are drawn on one canvas, once per frame while any of them glows or ripples, and not at all
// otherwise. A flood of results then costs the page one changed picture a frame, not a restyle, a layer
// and an animation for each of up to 80 pings.
export class PingLayer {
  // held(now): whether a frame leaves the pings to the next one (a frame busy with the results list).
  constructor(canvas, held = () => false) {
    this.canvas = canvas;
    this.held = held;
    this.field = new PingField();
    this.width = 0;
    this.height = 0;
    this.scale = 1;
    this.accent = '';
    this.sprite = null;
    this.spriteImage = null;
    this.frame = 0;
    this.draw = this.draw.bind(this);
    new ResizeObserver(() => this.resize()).observe(canvas.parentElement);
    // The accent follows the theme.
    new MutationObserver(() => this.themeChanged()).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  }

  add(positions, live) {
    if (!positions.length) return;
    this.field.add(positions, live, performance.now());
    if (this.canvas.dataset.pings !== String(this.field.length)) this.canvas.dataset.pings = String(this.field.length);
    this.schedule();
  }

  clear() {
    this.field.clear();
    this.canvas.dataset.pings = '0';
    this.schedule();
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(this.draw);
  }

  resize() {
    const box = this.canvas.parentElement.getBoundingClientRect();
    this.width = box.width;
    this.height = box.height;
    this.scale = window.devicePixelRatio || 1;
    this.canvas.width = Math.round(box.width * this.scale);
    this.canvas.height = Math.round(box.height * this.scale);
    this.sprite = null;
    this.schedule();
  }

  themeChanged() {
    this.accent = '';
    this.sprite = null;
    this.schedule();
  }

  // A glowing dot with its halo, drawn once for the accent and the pixel scale and then copied.
  glowSprite() {
    if (this.sprite) return this.sprite;
    const size = Math.ceil((PING_SIZE + 2 * GLOW_BLUR + 2) * this.scale);
    const sprite = document.createElement('canvas');
    sprite.width = sprite.height = size;
    const ctx = sprite.getContext('2d');
    ctx.fillStyle = this.accent;
    ctx.shadowColor = this.accent;
    ctx.shadowBlur = GLOW_BLUR * this.scale;
    ctx.beginPath();
    ctx.arc(size / 2, size / 2, (PING_SIZE / 2) * this.scale, 0, 2 * Math.PI);
    ctx.fill();
    this.sprite = sprite;
    this.spriteImage = sprite;
    // Copying from a canvas costs the browser a snapshot of it per copy; a bitmap of it is copied as is.
    createImageBitmap(sprite).then(
      (bitmap) => {
        if (this.sprite === sprite) this.spriteImage = bitmap;
      },
      () => {},
    );
    return sprite;
  }

  draw(now) {
    this.frame = 0;
    if (this.held(now)) {
      this.schedule();
      return;
    }
    if (!this.width || !this.height) return; // hidden: drawn again when it gets a size
    if (!this.accent) this.accent = getComputedStyle(this.canvas).getPropertyValue('--accent').trim() || '#38d6ff';
    const ctx = (this.ctx ||= this.canvas.getContext('2d'));
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(this.scale, 0, 0, this.scale, 0, 0);
    ctx.fillStyle = ctx.strokeStyle = this.accent;
    const sprite = this.glowSprite();
    const image = this.spriteImage;
    const half = sprite.width / this.scale / 2;
    for (const ping of this.field.pings) {
      const x = ping.left * this.width;
      const y = ping.top * this.height;
      const look = PingField.look(ping, now);
      if (look.glow) {
        ctx.globalAlpha = 1;
        ctx.drawImage(image, x - half, y - half, 2 * half, 2 * half);
      } else {
        ctx.globalAlpha = SEED_ALPHA;
        ctx.beginPath();
        ctx.arc(x, y, PING_SIZE / 2, 0, 2 * Math.PI);
        ctx.fill();
      }
      if (look.ripple) {
        ctx.globalAlpha = look.ripple.alpha;
        ctx.lineWidth = look.ripple.scale;
        ctx.beginPath();
        ctx.arc(x, y, ((RING_SIZE - 1) / 2) * look.ripple.scale, 0, 2 * Math.PI);
        ctx.stroke();
      }
    }
    if (this.field.changing(now)) this.schedule();
  }
}
