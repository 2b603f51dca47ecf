// Counters of the Live Scan view and the map's country table.

export class ScanCounters {
  constructor() {
    this.reset();
  }

  reset() {
    this.tested = 0;
    this.alive = 0;
    this.dead = 0;
    this.latencySum = 0;
    this.found = null;
  }

  add(result) {
    this.tested += 1;
    if (result.alive) {
      this.alive += 1;
      this.latencySum += Number(result.latency_ms) || 0;
    } else {
      this.dead += 1;
    }
  }

  avgLatency() {
    return this.alive ? Math.round(this.latencySum / this.alive) : null;
  }

  remaining() {
    return this.found === null ? null : Math.max(0, this.found - this.tested);
  }

  progressPercent() {
    if (this.found === null) return 0;
    if (this.found <= 0) return 0;
    return Math.min(100, (this.tested / this.found) * 100);
  }
}

export const COUNTRY_POSITIONS = new Map([
  ['US', [38, -97]], ['DE', [51, 10]], ['RU', [61, 105]], ['FR', [46, 2]], ['GB', [54, -2]],
  ['NL', [52, 5]], ['IN', [22, 79]], ['BR', [-10, -55]], ['SG', [1.3, 103.8]], ['JP', [36, 138]],
  ['KH', [12, 105]], ['CA', [56, -106]], ['VN', [16, 108]], ['ID', [-2, 118]], ['CN', [35, 103]],
  ['TR', [39, 35]], ['UA', [49, 32]], ['PL', [52, 19]], ['ES', [40, -4]], ['IT', [42, 12]],
  ['MX', [23, -102]], ['AU', [-25, 133]], ['ZA', [-29, 24]], ['KR', [36, 128]], ['TH', [15, 100]],
  ['BD', [24, 90]],
]);

// Position of a country's ping as fractions of the map box, or null for a country with no entry.
export function pingPosition(country) {
  const pos = COUNTRY_POSITIONS.get(country);
  if (!pos) return null;
  const [lat, lon] = pos;
  return { left: (lon + 180) / 360, top: (90 - lat) / 180 };
}

// The countries with the highest counts, highest first; ties keep first-counted order.
export function topCountries(counts, n = 7) {
  return [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, n);
}
