// Line formats for the demonstration's Export and Copy, which have no application to ask.
import { addressOf, protocolOf } from './results.js';

export function filterForExport(results, filter) {
  return results.filter((r) => {
    if (filter.onlyWorking && !r.alive) return false;
    if (filter.protocol && protocolOf(r).toLowerCase() !== filter.protocol.toLowerCase()) return false;
    if (filter.anonymity && String(r.anonymity || '').toLowerCase() !== filter.anonymity.toLowerCase()) return false;
    return true;
  });
}

const csvField = (v) => {
  const s = v === undefined || v === null ? '' : String(v);
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
};

function grouped(results, keyOf) {
  const groups = new Map();
  for (const r of results) {
    const key = keyOf(r);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(addressOf(r));
  }
  return [...groups.keys()]
    .sort()
    .map((k) => `# ${k}\n${groups.get(k).join('\n')}`)
    .join('\n\n');
}

export function formatResults(results, format) {
  switch (format) {
    case 'ip_port_auth':
      return results
        .map((r) => (r.proxy.user || r.proxy.pass ? `${addressOf(r)}:${r.proxy.user || ''}:${r.proxy.pass || ''}` : addressOf(r)))
        .join('\n');
    case 'csv': {
      const head = 'host,port,protocol,country,latency_ms,anonymity,alive,hosting,blacklisted,asn,org,city,region,fraud_score,fraud_risk';
      const lines = results.map((r) =>
        [r.proxy.host, r.proxy.port, protocolOf(r), r.country, r.latency_ms || 0, r.anonymity, Boolean(r.alive), r.hosting,
          Boolean(r.blacklisted), r.asn, r.org, r.city, r.region, r.fraudScore || 0, r.fraudRisk].map(csvField).join(','),
      );
      return [head, ...lines].join('\n');
    }
    case 'json':
      return JSON.stringify(results, null, 2);
    case 'group_country':
      return grouped(results, (r) => String(r.country || '??').toUpperCase());
    case 'group_proto':
      return grouped(results, (r) => protocolOf(r) || 'unknown');
    default:
      return results.map(addressOf).join('\n');
  }
}

export function fileEnding(format) {
  if (format === 'csv') return 'csv';
  if (format === 'json') return 'json';
  return 'txt';
}
