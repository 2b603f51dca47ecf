// The map's pings as data: where each is, when it landed, and how it looks at a given time. Pure: no DOM.

export const MAX_PINGS = 80;
// A live ping glows this long, then shows as a seed dot.
export const GLOW_MS = 1700;
// Its ripple grows to RIPPLE_SCALE times its size and fades out over this time.
export const RIPPLE_MS = 1600;
export const RIPPLE_SCALE = 4;

export const easeOutCubic = (t) => 1 - (1 - t) ** 3;

// At most `limit` pings, the oldest leaving first. A ping is { left, top } (fractions of the map box,
// see pingPosition) and the time it landed; a sample ping is a seed dot from the start.
export class PingField {
  constructor(limit = MAX_PINGS) {
    this.limit = limit;
    this.pings = [];
  }

  add(positions, live, now) {
    for (const { left, top } of positions) this.pings.push({ left, top, born: live ? now : -Infinity });
    if (this.pings.length > this.limit) this.pings.splice(0, this.pings.length - this.limit);
  }

  clear() {
    this.pings.length = 0;
  }

  get length() {
    return this.pings.length;
  }

  // How `ping` looks at `now`: glowing or a seed dot, and its ripple ({ scale, alpha }) or null.
  // A frame's time may come just before the landing time of a ping added in that frame: age 0 then.
  static look(ping, now) {
    const age = Math.max(0, now - ping.born);
    const glow = age < GLOW_MS;
    if (!(age < RIPPLE_MS)) return { glow, ripple: null };
    const t = easeOutCubic(age / RIPPLE_MS);
    return { glow, ripple: { scale: 1 + (RIPPLE_SCALE - 1) * t, alpha: 1 - t } };
  }

  // Whether the picture still changes after `now` without a new ping.
  changing(now) {
    return this.pings.some((p) => now - p.born < GLOW_MS);
  }
}
