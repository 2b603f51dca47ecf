#include "service/figures.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/time_format.h"
#include "scrape/proxy.h"

namespace qrl::service {
namespace {

std::string stamp(std::int64_t unixSeconds) {
  return formatTimestamp(WallTime(std::chrono::seconds(unixSeconds)));
}

// "host:port" or "[v6]:port" into its parts; false when it is neither.
bool splitAddress(const std::string& address, std::string& host, std::int64_t& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    const char c = address[i];
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535;
}

struct SampleCandidate {
  const ProxyCheck* check;
  std::int64_t uptime;
  std::int64_t checks;
};

bool better(const SampleCandidate& a, const SampleCandidate& b) {
  if (a.uptime != b.uptime) return a.uptime > b.uptime;
  if (a.check->latencyMs != b.check->latencyMs) return a.check->latencyMs < b.check->latencyMs;
  return a.check->address < b.check->address;
}

std::vector<catalog::VerifiedProxy> verifiedSample(const BuildFigures& in) {
  std::vector<SampleCandidate> live;
  for (const ProxyCheck& c : in.checks) {
    if (!c.alive) continue;
    const auto u = in.uptime.find(c.address);
    const Uptime seen = u == in.uptime.end() ? Uptime{1, 1} : u->second;
    live.push_back({&c, uptimePercent(seen), seen.checks});
  }
  std::sort(live.begin(), live.end(), better);
  // The best of every protocol first, so a protocol with few live proxies is never crowded out.
  std::vector<bool> taken(live.size(), false);
  std::set<std::string> protocols;
  std::vector<SampleCandidate> chosen;
  for (std::size_t i = 0; i < live.size() && chosen.size() < kMaxVerifiedSample; ++i) {
    if (protocols.insert(live[i].check->protocol).second) {
      chosen.push_back(live[i]);
      taken[i] = true;
    }
  }
  for (std::size_t i = 0; i < live.size() && chosen.size() < kMaxVerifiedSample; ++i) {
    if (!taken[i]) chosen.push_back(live[i]);
  }
  std::sort(chosen.begin(), chosen.end(), better);

  std::vector<catalog::VerifiedProxy> sample;
  sample.reserve(chosen.size());
  for (const SampleCandidate& s : chosen) {
    catalog::VerifiedProxy p;
    if (!splitAddress(s.check->address, p.Host, p.Port)) continue;
    p.Protocol = s.check->protocol;
    if (!s.check->country.empty()) p.Country = s.check->country;
    p.Anonymity = s.check->anonymity;
    p.LatencyMs = s.check->latencyMs;
    p.CheckedAt = stamp(s.check->checkedAt);
    p.UptimePct = s.uptime;
    p.Checks = s.checks;
    p.SpeedKBps = s.check->speedKBps;
    sample.push_back(std::move(p));
  }
  return sample;
}

}  // namespace

std::int64_t uptimePercent(const Uptime& u) {
  if (u.checks <= 0) return 0;
  const std::int64_t alive = std::clamp<std::int64_t>(u.alive, 0, u.checks);
  return (alive * 200 + u.checks) / (2 * u.checks);
}

catalog::Artifact computeCatalogue(const BuildFigures& in) {
  std::unordered_map<std::string, const ProxyCheck*> byAddress;
  for (const ProxyCheck& c : in.checks)
    byAddress.emplace(c.address, &c);
  std::map<std::int64_t, const SourceOutcome*> outcomes;
  for (const SourceOutcome& o : in.outcomes)
    outcomes.emplace(o.sourceId, &o);

  catalog::Artifact a;
  a.SchemaVersion = 1;
  a.GeneratedAt = stamp(in.builtAt);
  a.GeoIPDBVersion = in.geoipDBVersion;
  for (const catalog::Source& curated : in.curated) {
    catalog::Source s = curated;
    s.YieldPct = 0;
    s.AvgLatencyMs = 0;
    s.AliveCount = 0;
    s.ScrapedCount = 0;
    s.Rank = 0;
    s.LastChecked = stamp(in.builtAt);
    const auto o = outcomes.find(s.ID);
    if (o == outcomes.end() || !o->second->fetched) {
      const auto failed = in.failedInARow.find(s.ID);
      const std::int64_t inARow = failed == in.failedInARow.end() ? 1 : failed->second;
      s.Status = inARow >= kFailingAfterBuilds ? "failing" : "unreachable";
      a.Sources.push_back(std::move(s));
      continue;
    }
    std::int64_t latencySum = 0;
    for (const std::string& address : o->second->listed) {
      s.ScrapedCount += 1;
      const auto c = byAddress.find(address);
      if (c != byAddress.end() && c->second->alive) {
        s.AliveCount += 1;
        latencySum += c->second->latencyMs;
      }
    }
    if (s.ScrapedCount > 0) {
      s.YieldPct = static_cast<double>(s.AliveCount) * 100.0 / static_cast<double>(s.ScrapedCount);
    }
    if (s.AliveCount > 0)
      s.AvgLatencyMs = static_cast<double>(latencySum) / static_cast<double>(s.AliveCount);
    s.Status = s.AliveCount > 0 ? "active" : "idle";
    a.Sources.push_back(std::move(s));
  }

  std::vector<catalog::Source*> order;
  for (catalog::Source& s : a.Sources)
    order.push_back(&s);
  std::sort(order.begin(), order.end(), [](const catalog::Source* x, const catalog::Source* y) {
    const bool xa = x->Status == "active", ya = y->Status == "active";
    if (xa != ya) return xa;
    if (x->YieldPct != y->YieldPct) return x->YieldPct > y->YieldPct;
    if (x->AliveCount != y->AliveCount) return x->AliveCount > y->AliveCount;
    return x->ID < y->ID;
  });
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i]->Rank = static_cast<std::int64_t>(i) + 1;

  for (const ProxyCheck& c : in.checks)
    if (c.alive) a.TotalActiveProxies += 1;
  a.VerifiedSample = verifiedSample(in);
  return a;
}

std::string implausibility(const catalog::Artifact& next, std::int64_t lastLive) {
  const bool anyActive = std::any_of(next.Sources.begin(), next.Sources.end(),
                                     [](const catalog::Source& s) { return s.Status == "active"; });
  if (!anyActive) return "no active source";
  if (lastLive > 0 && next.TotalActiveProxies * 2 < lastLive) {
    return "only " + std::to_string(next.TotalActiveProxies) + " live proxies, fewer than half of the " +
           std::to_string(lastLive) + " published";
  }
  return {};
}

}  // namespace qrl::service
