// The working-pool refresh: re-testing the proxies that work now, or gathering and testing a fresh set,
// with the same tester a scan would build. Outcomes are recorded in both stores; the working list
// replaces the application's results only when no scan started or ran meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_doc.h"
#include "config/settings.h"
#include "geo/geo_db.h"
#include "net/resolver.h"
#include "prober/result.h"
#include "prober/tester.h"
#include "scrape/proxy.h"
#include "store/history_store.h"
#include "store/proxy_pool.h"

namespace qrl::automation {

using EventSink = std::function<void(const std::string& name, const Json& payload)>;

// What the refresh borrows from the rest of the application.
struct RefreshServices {
  EventSink emit;
  std::function<config::AppSettings()> loadSettings;  // default: the settings file
  net::Resolver resolver;                             // default: the system resolver
  std::function<geo::DB()> openGeo;                   // optional
  std::function<store::HistoryStore&()> history;
  std::function<store::ProxyPool&()> pool;
  std::function<void(prober::Tester& tester)> tuneTester;  // optional
  // The scan engine's state: whether a user scan runs, and its generation, which every scan advances.
  std::function<bool()> scanActive;
  std::function<std::uint64_t()> scanGeneration;
  std::function<std::vector<prober::Result>()> currentResults;
  // Replaces the current results by `working` when the generation is still `generation` and no scan is
  // active; false when it left them alone.
  std::function<bool(std::uint64_t generation, const std::vector<prober::Result>& working)> publish;
  // The full scan's catalogue (reloaded) and scraping steps, stopping early at twice `limit`; the error is
  // the catalogue loader's.
  std::function<Expected<std::vector<scrape::Proxy>>(const ContextPtr& token, std::int64_t limit)> gather;
};

struct RefreshOutcome {
  std::vector<prober::Result> working;  // the alive results of this refresh, in the order tested
  bool cancelled = false;               // the token ended the tests: nothing was published
  bool published = false;               // `working` became the application's current results
};

RefreshOutcome recheckWorkingPool(const ContextPtr& token, const RefreshServices& services);
RefreshOutcome freshScrapeWorkingPool(const ContextPtr& token, const RefreshServices& services);

}  // namespace qrl::automation
