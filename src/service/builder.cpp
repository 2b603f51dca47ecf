#include "service/builder.h"

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "catalog/serialize.h"
#include "geo/geo_db.h"
#include "geo/mmdb_reader.h"
#include "prober/batch.h"
#include "scrape/fetch.h"
#include "scrape/parse_source.h"
#include "service/build_lock.h"
#include "service/figures.h"

namespace qrl::service {
namespace {

std::int64_t wallSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

std::vector<scrape::Proxy> distinctCandidates(const std::vector<std::vector<scrape::Proxy>>& perSource) {
  std::vector<scrape::Proxy> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& list : perSource) {
    for (const scrape::Proxy& p : list) {
      const std::string address = p.Addr();
      const auto [it, fresh] = at.emplace(address, out.size());
      if (fresh) {
        scrape::Proxy candidate = p;
        candidate.User.clear();
        candidate.Pass.clear();
        candidate.HasAuth = false;
        out.push_back(std::move(candidate));
      } else if (out[it->second].Protocol != p.Protocol) {
        out[it->second].Protocol.clear();
      }
    }
  }
  return out;
}

ScrapedSources scrapeSources(const ContextPtr& ctx, const std::vector<catalog::Source>& sources,
                             std::size_t fetchers) {
  std::vector<SourceOutcome> outcomes(sources.size());
  std::vector<std::vector<scrape::Proxy>> lists(sources.size());
  std::atomic<std::size_t> next{0};
  const net::HttpOptions options = scrape::sourceFetchOptions();
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < sources.size(); i = next.fetch_add(1)) {
      SourceOutcome& o = outcomes[i];
      o.sourceId = sources[i].ID;
      if (ctx->done()) {
        o.error = "cancelled";
        continue;
      }
      auto body = scrape::Fetch(ctx, options, sources[i]);
      if (!body) {
        o.error = body.error().message();
        continue;
      }
      auto proxies = scrape::ParseSource(*body, sources[i]);
      if (!proxies) {
        o.error = proxies.error().message();
        continue;
      }
      o.fetched = true;
      std::unordered_map<std::string, bool> seen;
      for (const scrape::Proxy& p : *proxies) {
        std::string address = p.Addr();
        if (seen.emplace(address, true).second) o.listed.push_back(std::move(address));
      }
      lists[i] = std::move(*proxies);
    }
  };
  const std::size_t n = std::max<std::size_t>(1, std::min(fetchers, sources.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < n; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer fetchers, same result
    }
  }
  work();
  for (std::thread& t : threads)
    t.join();
  return {std::move(outcomes), distinctCandidates(lists)};
}

prober::Tester serviceTester(const ServiceSettings& s, prober::GeoLookup geo) {
  prober::Tester t;
  t.Timeout = std::chrono::seconds(s.timeoutSec);
  t.Retries = static_cast<int>(s.retries);
  t.JudgeEndpoints = s.judgeEndpoints;
  if (!s.headerEchoEndpoints.empty()) t.HeaderEchoEndpoints = s.headerEchoEndpoints;
  if (!s.addressEchoEndpoints.empty()) t.AddressEchoEndpoints = s.addressEchoEndpoints;
  t.GeoIP = std::move(geo);
  return t;
}

ProxyCheck checkOf(const prober::Result& r, std::int64_t checkedAt) {
  ProxyCheck c;
  c.address = r.Proxy.Addr();
  c.alive = r.Alive;
  if (r.Alive) {
    c.protocol = r.Protocol.empty() ? r.Proxy.Protocol : r.Protocol;
    c.latencyMs = r.LatencyMs;
    c.anonymity = r.Anonymity;
    c.country = r.Country;
    c.speedKBps = r.SpeedKBps;
  }
  c.checkedAt = checkedAt;
  return c;
}

std::string bundledGeoVersion() {
  auto reader = geo::mmdb::Reader::openBytes(geo::bundledCountryDatabase());
  if (!reader || reader->metadata().buildEpoch == 0) return {};
  const std::time_t t = static_cast<std::time_t>(reader->metadata().buildEpoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

std::filesystem::path buildLockFile(const BuildOptions& options) {
  return options.publicFolder.parent_path() / "build.lock";
}

BuildSummary runBuild(const ContextPtr& ctx, Store& store, CatalogueShelf& shelf, BuildStateBoard& board,
                      const BuildOptions& options) {
  const auto clock = options.now ? options.now : std::function<std::int64_t()>(wallSeconds);
  const auto started = std::chrono::steady_clock::now();
  BuildSummary summary;
  const BuildLock lock(buildLockFile(options));
  if (!lock.held()) {
    summary.outcome = "another build of this data folder is running";
    return summary;
  }
  BuildState state = board.get();
  state.building = true;
  state.lastStartedAt = clock();
  board.set(state);

  auto finish = [&](std::string outcome, std::int64_t build) {
    summary.outcome = outcome;
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (build > 0) (void)store.finishBuild(build, clock(), outcome);
    BuildState done = board.get();
    done.building = false;
    done.lastFinishedAt = clock();
    done.lastOutcome = std::move(outcome);
    board.set(std::move(done));
    return summary;
  };

  auto curated = readCuratedSources(options.sourcesFile);
  if (!curated) return finish("sources: " + curated.error().message(), 0);
  summary.sources = static_cast<std::int64_t>(curated->size());
  auto build = store.beginBuild(state.lastStartedAt);
  if (!build) return finish(build.error().message(), 0);

  ScrapedSources scraped =
      scrapeSources(ctx, *curated, static_cast<std::size_t>(options.settings.sourceFetchers));
  for (const SourceOutcome& o : scraped.outcomes)
    summary.sourcesFetched += o.fetched ? 1 : 0;
  summary.candidates = static_cast<std::int64_t>(scraped.candidates.size());
  if (ctx->done()) return finish("cancelled", *build);
  if (Status s = store.recordSources(*build, scraped.outcomes); !s)
    return finish(s.error().message(), *build);

  // Locations from the built-in database, read by every test at once.
  auto geo = geo::DB::OpenBundled();
  prober::GeoLookup lookup;
  if (geo) {
    lookup = [&db = *geo](const std::string& host) {
      geo::Location where = db.Lookup(host);
      return std::array<std::string, 5>{std::move(where.Country), std::move(where.ASN), std::move(where.Org),
                                        std::move(where.City), std::move(where.Region)};
    };
  }
  prober::Tester tester = serviceTester(options.settings, std::move(lookup));
  if (options.tuneTester) options.tuneTester(tester);
  (void)tester.DiscoverPublicIP(ctx);  // without it anonymity is judged from the headers alone
  const int workers = static_cast<int>(
      prober::workersForTester(tester, static_cast<std::size_t>(options.settings.concurrency)));
  std::vector<prober::Result> results = prober::TestAll(tester, ctx, scraped.candidates, workers);
  if (ctx->done()) return finish("cancelled", *build);

  const std::int64_t checkedAt = clock();
  std::vector<ProxyCheck> checks;
  checks.reserve(results.size());
  for (const prober::Result& r : results) {
    checks.push_back(checkOf(r, checkedAt));
    summary.alive += r.Alive ? 1 : 0;
  }
  if (Status s = store.recordChecks(*build, checks); !s) return finish(s.error().message(), *build);

  BuildFigures figures;
  figures.curated = std::move(*curated);
  figures.outcomes = std::move(scraped.outcomes);
  figures.checks = std::move(checks);
  figures.builtAt = checkedAt;
  figures.geoipDBVersion = bundledGeoVersion();
  auto uptime = store.uptimeSince(checkedAt - kUptimeWindowSeconds);
  if (!uptime) return finish(uptime.error().message(), *build);
  figures.uptime = std::move(*uptime);
  for (const SourceOutcome& o : figures.outcomes) {
    if (o.fetched) continue;
    // The store counts finished builds; this one is not finished yet.
    auto before = store.failedBuildsInARow(o.sourceId);
    figures.failedInARow[o.sourceId] = (before ? *before : 0) + 1;
  }
  const catalog::Artifact artifact = computeCatalogue(figures);

  const std::shared_ptr<const PublishedCatalogue> last = shelf.current();
  if (std::string why = implausibility(artifact, last ? last->liveProxies : -1); !why.empty()) {
    return finish("kept the last catalogue: " + why, *build);
  }
  auto document = catalog::Serialize(artifact);
  if (!document) return finish(document.error().message(), *build);
  auto published = makePublished(std::move(*document), checkedAt);
  if (!published) return finish(published.error().message(), *build);
  if (Status s = publishCatalogue(options.publicFolder, **published); !s) {
    return finish("kept the last catalogue: " + s.error().message(), *build);
  }
  shelf.replace(*published);
  summary.published = true;
  return finish("published", *build);
}

}  // namespace qrl::service
