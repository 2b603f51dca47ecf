// Texts and widths the page derives from result values.

const numberFormat = typeof Intl !== 'undefined' ? new Intl.NumberFormat() : null;

export function withSeparators(n) {
  const v = Math.round(Number(n) || 0);
  return numberFormat ? numberFormat.format(v) : String(v);
}

// Width of the latency bar in percent: short for slow proxies, never below 8.
export function latencyBarWidth(latencyMs) {
  return Math.max(8, 100 - Math.min(95, (Number(latencyMs) || 0) / 38));
}

export function speedText(result) {
  const kbps = Number(result.speed_kbps) || 0;
  if (!result.alive || kbps <= 0) return '—';
  if (kbps >= 1024) return `${(kbps / 1024).toFixed(1)} MB/s`;
  return `${Math.round(kbps)} KB/s`;
}

export function geoTooltip(result) {
  const place = [result.city, result.region].filter(Boolean).join(', ');
  return [result.org, result.asn, place].filter(Boolean).join(' · ');
}

export function authTooltip(result) {
  const user = result.proxy && result.proxy.user;
  return user ? `Authenticated (user ${user})` : 'Authenticated proxy';
}

// Class names from data go through fixed tables; anything unknown gets the default.
const fraudClasses = new Map([
  ['low', 'fr-low'],
  ['medium', 'fr-medium'],
  ['high', 'fr-high'],
  ['critical', 'fr-critical'],
]);
export function fraudClass(risk) {
  return fraudClasses.get(String(risk || '').toLowerCase()) || 'fr-low';
}

const anonClasses = new Map([
  ['elite', 'anon-elite'],
  ['anonymous', 'anon-anonymous'],
]);
export function anonymityClass(anonymity) {
  return anonClasses.get(anonymity) || 'anon-other';
}

export function hostingBadge(hosting) {
  if (hosting === 'datacenter') return 'DC';
  if (hosting === 'residential') return 'RES';
  return '';
}

export function blacklistTooltip(result) {
  const hits = Array.isArray(result.blacklistHits) ? result.blacklistHits.filter((h) => typeof h === 'string') : [];
  return hits.length ? `Listed on: ${hits.join(', ')}` : 'DNSBL';
}

export function fraudTooltip(result) {
  let text = `Fraud ${result.fraudScore}/100`;
  if (result.fraudRisk) text += ` (${result.fraudRisk})`;
  const flags = [
    [result.fraudProxy, 'proxy'],
    [result.fraudVpn, 'vpn'],
    [result.fraudTor, 'tor'],
    [result.fraudRecentAbuse, 'recent abuse'],
  ]
    .filter(([on]) => on)
    .map(([, name]) => name);
  if (flags.length) text += ` · ${flags.join(', ')}`;
  if (result.fraudProvider) text += ` · ${result.fraudProvider}`;
  return text;
}

// Source line from a catalogue summary ("scan:meta" or Seed).
export function sourceLine(info, withUptime) {
  let text = `${info.sources || 0} sources · `;
  if (info.totalActive > 0) text += `${withSeparators(info.totalActive)} live · `;
  if (withUptime && info.poolUptimePct > 0) text += `${info.poolUptimePct}% avg uptime · `;
  text += `refreshed ${String(info.generatedAt || '').slice(11, 16)} UTC`;
  return text;
}

// Checks per minute from the arrival times of the last ten seconds.
export function checksPerMinute(times, now) {
  let drop = 0;
  while (drop < times.length && now - times[drop] > 10000) drop += 1;
  if (drop) times.splice(0, drop);
  return times.length * 6;
}

// The engine state line; a stop or an error stays until the next scan starts.
export function engineStateText({ scanning, paused, hasScanned, ended }) {
  if (scanning) return paused ? '● paused' : '● scanning';
  if (ended === 'stopped') return '● stopped';
  if (ended === 'error') return '● error';
  return hasScanned ? '● done' : '● idle';
}

// What a failed Export or Copy shows: having nothing to export is no fault and only flashes; any other
// failure (a write error, the clipboard) flashes "Failed" and shows its text.
export function exportFailureView(message) {
  if (/^nothing to export/.test(String(message))) return { label: 'Nothing yet', toast: null };
  return { label: 'Failed', toast: String(message) };
}
