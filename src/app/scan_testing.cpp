// The testing phase of a scan: every proxy tested in parallel, each result recorded in the stores,
// scored and streamed to the page as soon as it exists.
#include <algorithm>

#include "app/app.h"
#include "prober/batch.h"
#include "scan/confidence.h"

namespace qrl::app {
namespace {

constexpr const char* kPublicIPWarning =
    "could not determine this machine's public IP \xe2\x80\x94 anonymity verdicts may be unreliable";

Json resultWithHistory(const prober::Result& result, const store::HistoryEntry& entry,
                       std::int64_t confidence) {
  Json payload = prober::toJson(result);
  payload["history"] = store::toJson(entry);
  payload["confidence"] = confidence;
  return payload;
}

}  // namespace

TestPhaseStats App::testAndStream(const ScanHandle& scan, const std::vector<scrape::Proxy>& proxies,
                                  const scan::ScanConfig& config) {
  TestPhaseStats stats;
  if (scan.token->done()) {
    emitDone(scan.generation);
    return stats;
  }
  emit("scan:found", proxies.size());

  geo::DB geo = openGeo();
  prober::GeoLookup lookup;
  if (geo) {
    lookup = [&geo](const std::string& host) {
      geo::Location where = geo.Lookup(host);
      return std::array<std::string, 5>{std::move(where.Country), std::move(where.ASN), std::move(where.Org),
                                        std::move(where.City), std::move(where.Region)};
    };
  }
  prober::Tester tester = scan::newTester(std::move(lookup), config);
  tester.TargetURL = config.TargetURL;
  tester.TargetKeyword = config.TargetKeyword;
  tester.Targets = config.Targets;
  if (tuneTester_) tuneTester_(tester);

  if (Status found = tester.DiscoverPublicIP(scan.token); !found) {
    emit("scan:warn", kPublicIPWarning);
  } else {
    stats.publicIPKnown = true;
  }

  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (scan.generation == scanGen_) {
      scanActive_ = true;
      results_.clear();
      endpoint_->updatePool(results_, 0);
    }
  }
  store::HistoryStore& history = hist();
  store::ProxyPool& known = pool();

  {
    prober::TestStream stream(tester, scan.token, proxies,
                              static_cast<int>(std::max<std::int64_t>(1, config.Concurrency)));
    while (auto result = stream.next()) {
      // A result taken after a stop (or while stopping a pause) is dropped: neither recorded nor shown.
      if (scan.token->done()) break;
      if (isPaused() && !waitWhilePaused(scan.token)) break;
      {
        const std::lock_guard<std::mutex> lock(mu_);
        if (scan.generation != scanGen_) break;
        results_.push_back(*result);
        endpoint_->updatePool(results_, results_.size() - 1);
      }
      const store::HistoryEntry entry = history.record(*result);
      known.record(*result);
      const std::int64_t confidence = scan::confidenceScore(entry, *result);
      emit("scan:result", resultWithHistory(*result, entry, confidence));
      ++stats.tested;
      if (result->Alive) ++stats.alive;
    }
    // Leaving the block cancels the tests still running and waits for them.
  }

  // Both files are rewritten even when the scan was stopped or superseded, so its records are kept; a
  // failed write leaves the stores current for the next flush.
  (void)history.flush();
  (void)known.flush();
  emitDone(scan.generation);
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (scan.generation == scanGen_) scanActive_ = false;
  }
  (void)geo.Close();
  return stats;
}

}  // namespace qrl::app
