// Invented results for the demonstration (the page opened with no application behind it).

const PROTOCOLS = ['http', 'https', 'socks4', 'socks5'];
const ANONYMITY = ['elite', 'anonymous', 'transparent'];
// Country and weight; the first ten are also the demo's seed pings.
export const DEMO_COUNTRIES = [
  ['US', 22], ['DE', 12], ['RU', 9], ['FR', 7], ['GB', 7], ['NL', 6], ['JP', 5], ['SG', 5], ['BR', 5], ['IN', 6],
  ['CA', 3], ['PL', 3], ['UA', 2], ['VN', 2], ['ID', 2], ['TR', 2], ['KR', 1], ['ZZ', 1],
];
const TOTAL_WEIGHT = DEMO_COUNTRIES.reduce((s, [, w]) => s + w, 0);

const pick = (rng, list) => list[Math.floor(rng() * list.length)];

function country(rng) {
  let x = rng() * TOTAL_WEIGHT;
  for (const [code, w] of DEMO_COUNTRIES) {
    x -= w;
    if (x < 0) return code;
  }
  return DEMO_COUNTRIES[0][0];
}

// options: { targets, enrich, speed, fraud }
export function demoResult(rng, options = {}) {
  const host = [1 + Math.floor(rng() * 222), Math.floor(rng() * 256), Math.floor(rng() * 256), 1 + Math.floor(rng() * 254)].join('.');
  const port = 80 + Math.floor(rng() * (9999 - 80 + 1));
  const protocol = pick(rng, PROTOCOLS);
  const result = { proxy: { host, port, protocol }, alive: rng() < 0.33 };
  if (!result.alive) {
    result.err = 'dial: connection timed out';
    return result;
  }
  result.protocol = protocol;
  result.latency_ms = 140 + Math.floor(rng() * (3600 - 140 + 1));
  result.anonymity = pick(rng, ANONYMITY);
  result.country = country(rng);
  const targets = options.targets || [];
  if (targets.length) {
    const verdicts = targets.map(() => (rng() < 0.7 ? 'pass' : 'fail'));
    result.target = verdicts[0];
    if (targets.length > 1) result.targets = Object.fromEntries(targets.map((t, i) => [t.url, verdicts[i]]));
  }
  if (options.enrich) {
    result.hosting = rng() < 0.6 ? 'datacenter' : 'residential';
    if (rng() < 0.15) {
      result.blacklisted = true;
      result.blacklistHits = ['zen.spamhaus.org'];
    }
  }
  if (options.speed) result.speed_kbps = 40 + Math.floor(rng() * 3000);
  if (options.fraud) {
    result.fraudScore = Math.floor(rng() * 100);
    result.fraudRisk = result.fraudScore >= 90 ? 'critical' : result.fraudScore >= 75 ? 'high' : result.fraudScore >= 40 ? 'medium' : 'low';
    result.fraudProvider = 'ipqs';
  }
  return result;
}

// A source the user adds in the demonstration: kept in the page only.
export function demoCustomSource(url, hint, nowMs) {
  return { id: `c${nowMs}`, url, kind: 'raw_txt', hint, yield: 0, alive: 0, status: 'custom', enabled: true, custom: true };
}
