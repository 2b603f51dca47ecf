// Targets of a scan: the fields plus the added ones, their display hosts, verdicts and tallies.

export const MAX_TARGETS = 8;

export function displayHost(url) {
  const text = String(url || '').trim();
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `https://${text}`;
  try {
    const host = new URL(withScheme).hostname;
    if (host) return host.replace(/^www\./i, '');
  } catch (e) {
    // fall through to the plain text form
  }
  return text.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').split('/')[0];
}

// Fields first, then the added targets; trimmed, empty URLs dropped, duplicates (by lower-cased
// URL) dropped, at most eight.
export function targetList(fieldURL, fieldKeyword, added) {
  const seen = new Set();
  const out = [];
  for (const t of [{ url: fieldURL, keyword: fieldKeyword }, ...added]) {
    const url = String(t.url || '').trim();
    if (!url) continue;
    const key = url.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ url, keyword: String(t.keyword || '').trim() });
    if (out.length === MAX_TARGETS) break;
  }
  return out;
}

// What "+ Add target" does with the fields: an error text to flash, or null to append.
export function addTargetRefusal(fieldURL, added) {
  if (!String(fieldURL || '').trim()) return 'Enter a URL';
  if (added.length >= MAX_TARGETS - 1) return `Max ${MAX_TARGETS}`;
  return null;
}

// "pass", "fail" or null for target number `index` of a result.
export function verdictFor(result, index, url) {
  const map = result.targets;
  if (map && typeof map === 'object' && Object.prototype.hasOwnProperty.call(map, url)) {
    const v = map[url];
    return v === 'pass' || v === 'fail' ? v : null;
  }
  if (index === 0 && (result.target === 'pass' || result.target === 'fail')) return result.target;
  return null;
}

// Per-target passes and totals among alive results; keyed by the untrusted URL text, so a Map.
export class TargetTallies {
  constructor(targets) {
    this.targets = targets;
    this.tallies = new Map(targets.map((t) => [t.url, { passes: 0, total: 0 }]));
  }

  add(result) {
    if (!result.alive) return;
    this.targets.forEach((t, i) => {
      const v = verdictFor(result, i, t.url);
      if (!v) return;
      const tally = this.tallies.get(t.url);
      tally.total += 1;
      if (v === 'pass') tally.passes += 1;
    });
  }

  summary() {
    return this.targets.map((t) => {
      const tally = this.tallies.get(t.url);
      return `${displayHost(t.url)} ${tally.passes}/${tally.total}`;
    });
  }
}
