/*
 * Refreshes the list of working proxies, either from the current alive results or from a newly
 * gathered set. Both entry points note the scan generation first, stand aside if a scan is active,
 * and pass their proxies to `testAndPublish`. That step tests them, records each completed result
 * in the history and the pool, and offers the alive ones to `publish` with the noted generation. A
 * token that ends on the way yields a cancelled outcome and no publication.
 */
#include "automation/refresh.h"

#include <array>
#include <deque>
#include <map>
#include <optional>

#include "prober/batch.h"
#include "scan/scan_config.h"

namespace qrl::automation {
namespace {

constexpr const char* kPublicIPWarning =
    "could not determine public IP \xe2\x80\x94 anonymity verdicts may be unreliable this cycle";

config::AppSettings settingsOf(const RefreshServices& services) {
  return services.loadSettings ? services.loadSettings() : config::loadSettings();
}

// Tests `proxies` as a scan would, records what finished before the token ended, and publishes the
// working ones unless the token ended or a scan took over the results.
RefreshOutcome testAndPublish(const ContextPtr& token, const RefreshServices& services,
                              const std::vector<scrape::Proxy>& proxies, const config::AppSettings& settings,
                              std::uint64_t generation) {
  RefreshOutcome outcome;
  // The lookup captures `geo` by reference, so it must stay open until the tests are over. Without
  // a database the lookup stays empty.
  geo::DB geo = services.openGeo ? services.openGeo() : geo::DB();
  prober::GeoLookup lookup;
  if (geo) {
    lookup = [&geo](const std::string& host) {
      geo::Location where = geo.Lookup(host);
      return std::array<std::string, 5>{std::move(where.Country), std::move(where.ASN), std::move(where.Org),
                                        std::move(where.City), std::move(where.Region)};
    };
  }
  // The scan's tester, built from the saved limits alone: no target checks.
  scan::ScanConfig config;
  config.Limit = settings.Limit;
  config.Concurrency = settings.Concurrency;
  config.TimeoutSec = settings.TimeoutSec;
  config = scan::applySettingsDefaults(std::move(config), settings,
                                       services.resolver ? services.resolver : net::systemResolver());
  // Cleared after the saved defaults are applied, so that no target they bring in survives.
  config.TargetURL.clear();
  config.TargetKeyword.clear();
  config.Targets.clear();
  prober::Tester tester = scan::newTester(std::move(lookup), config);
  if (services.tuneTester) services.tuneTester(tester);
  // A failure only warns and the tests go on; no warning is sent when the token's end may be the
  // cause.
  if (Status found = tester.DiscoverPublicIP(token); !found && !token->done()) {
    services.emit("auto:warn", kPublicIPWarning);
  }

  // Results arrive in the order tests finish; each goes back to its place in the tested list.
  std::map<std::string, std::deque<std::size_t>> positions;
  // A key can occur more than once, so each has a queue of places. For A, B, A the queues are A:
  // 0, 2 and B: 1; the first result for A fills place 0, the second place 2.
  for (std::size_t i = 0; i < proxies.size(); ++i)
    positions[proxies[i].Key()].push_back(i);
  std::vector<std::optional<prober::Result>> finished(proxies.size());

  store::HistoryStore& history = services.history();
  store::ProxyPool& known = services.pool();
  {
    const int workers = static_cast<int>(std::max<std::int64_t>(1, config.Concurrency));
    // The inner scope destroys the stream before the stores are flushed and `geo` is closed.
    prober::TestStream stream(tester, token, proxies, workers);
    while (auto result = stream.next()) {
      // A test the token cut short is no verdict on its proxy: neither recorded nor published.
      if (token->done()) break;
      history.record(*result);
      known.record(*result);
      auto& queue = positions[result->Proxy.Key()];
      // A result with no place left is still recorded above, but does not enter the working list.
      if (queue.empty()) continue;
      finished[queue.front()] = std::move(*result);
      queue.pop_front();
    }
  }
  (void)history.flush();
  (void)known.flush();
  (void)geo.Close();

  // Checked after the flushes, so verdicts recorded before a cancellation are kept even though
  // nothing is published.
  if (token->done()) {
    outcome.cancelled = true;
    return outcome;
  }
  for (auto& result : finished) {
    if (result && result->Alive) outcome.working.push_back(std::move(*result));
  }
  // `working` is returned even when a scan took over and `published` is false.
  outcome.published = services.publish(generation, outcome.working);
  return outcome;
}

}  // namespace

RefreshOutcome recheckWorkingPool(const ContextPtr& token, const RefreshServices& services) {
  // Read before `scanActive`: a scan starting between the two calls is seen as active, and a later
  // one advances the generation, so `publish` refuses. In the reverse order, a short scan could
  // slip in unnoticed.
  const std::uint64_t generation = services.scanGeneration();
  if (services.scanActive()) {
    services.emit("auto:warn", "scan in progress; skipping this re-check cycle");
    return {};
  }
  std::vector<scrape::Proxy> alive;
  for (const prober::Result& result : services.currentResults()) {
    if (result.Alive) alive.push_back(result.Proxy);
  }
  // With nothing to test, the function returns without publishing, so the current results stay as
  // they are.
  if (alive.empty()) return {};
  const config::AppSettings settings = settingsOf(services);
  return testAndPublish(token, services, alive, settings, generation);
}

RefreshOutcome freshScrapeWorkingPool(const ContextPtr& token, const RefreshServices& services) {
  const std::uint64_t generation = services.scanGeneration();
  if (services.scanActive()) {
    services.emit("auto:warn", "scan in progress; skipping this scrape cycle");
    return {};
  }
  const config::AppSettings settings = settingsOf(services);
  auto candidates = services.gather(token, settings.Limit);
  if (!candidates) {
    // A failed gather under an ended token counts as a cancellation, not as a catalogue error
    // worth a warning.
    if (token->done()) return RefreshOutcome{{}, true, false};
    services.emit("auto:warn", candidates.error().message());
    return {};
  }
  if (token->done()) return RefreshOutcome{{}, true, false};
  // An empty set stops here; testing it would publish an empty list over the current results.
  if (candidates->empty()) {
    services.emit("auto:warn", "scrape found no proxies this cycle");
    return {};
  }
  Json found = Json::object();
  found["phase"] = "found";
  found["candidates"] = candidates->size();
  services.emit("auto:cycle", found);
  return testAndPublish(token, services, *candidates, settings, generation);
}

}  // namespace qrl::automation
