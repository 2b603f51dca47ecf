// The trust score the page shows for results that carry no confidence of their own.

export function trustScore(result, history) {
  if (result.confidence > 0) return result.confidence;
  if (!result.alive) return 0;
  let score = 50;
  const latency = Number(result.latency_ms) || 0;
  if (latency > 0) {
    if (latency < 300) score += 20;
    else if (latency < 800) score += 14;
    else if (latency < 1500) score += 8;
    else if (latency < 3000) score += 2;
    else score -= 6;
  }
  if (result.anonymity === 'elite') score += 18;
  else if (result.anonymity === 'anonymous') score += 10;
  else if (result.anonymity === 'transparent') score -= 12;
  const h = result.history && result.history.checks > 0 ? result.history : history;
  if (h && h.checks > 0) {
    score += ((h.passes / h.checks) * 100 - 50) * 0.5 * (Math.min(h.checks, 8) / 8);
  }
  const speed = Number(result.speed_kbps) || 0;
  if (speed > 0) {
    if (speed >= 1000) score += 8;
    else if (speed >= 300) score += 4;
    else if (speed >= 100) score += 1;
    else score -= 3;
  }
  if (result.fraudScore > 0) score -= 0.25 * result.fraudScore;
  if (result.blacklisted) score -= 15;
  if (result.target === 'pass') score += 12;
  else if (result.target === 'fail') score -= 10;
  return Math.min(100, Math.max(1, Math.round(score)));
}

export function uptimePercent(history) {
  if (!history || !(history.checks > 0)) return null;
  return Math.round((history.passes / history.checks) * 100);
}
