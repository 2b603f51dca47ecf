/*
 * Decides whether a tested result meets the user's conditions, rejecting it at the first one that
 * fails, and reads those conditions from JSON.
 */
#include "export/export_filter.h"

#include "base/strings.h"

namespace qrl::exporting {
namespace {

// Unset (empty) conditions pass; set ones compare with Unicode case folding.
bool sameFolded(const std::string& wanted, const std::string& actual) {
  return wanted.empty() || toLowerUnicode(wanted) == toLowerUnicode(actual);
}

}  // namespace

// Returns a reference into `result`, valid only as long as that result lives.
const std::string& effectiveProtocol(const prober::Result& result) {
  return result.Protocol.empty() ? result.Proxy.Protocol : result.Protocol;
}

bool ExportFilter::match(const prober::Result& r) const {
  if (OnlyWorking && !r.Alive) return false;
  if (!sameFolded(Protocol, effectiveProtocol(r))) return false;
  if (!sameFolded(Country, r.Country)) return false;
  if (!sameFolded(Anonymity, r.Anonymity)) return false;
  // The limit is inclusive: with MaxLatency 500, a latency of 500 passes and 501 fails.
  if (MaxLatency > 0 && r.LatencyMs > MaxLatency) return false;
  if (!sameFolded(Hosting, r.Enrich.Hosting)) return false;
  if (CleanOnly && r.Enrich.Blacklisted) return false;
  // A score of 0 passes whatever the limit: with MaxFraud 50, scores 0 and 50 pass and 51 fails.
  if (MaxFraud > 0 && r.Fraud.Score > 0 && r.Fraud.Score > MaxFraud) return false;
  return true;
}

bool exportFilterFromJson(const Json& value, ExportFilter& f) {
  // Drops conditions left from an earlier use, so null really yields the empty filter.
  f = ExportFilter{};
  if (value.is_null()) return true;
  JsonFieldReader r(value);
  if (!r.isObject()) return false;
  r.read("onlyWorking", f.OnlyWorking);
  r.read("protocol", f.Protocol);
  r.read("country", f.Country);
  r.read("anonymity", f.Anonymity);
  r.read("maxLatency", f.MaxLatency);
  r.read("hosting", f.Hosting);
  r.read("cleanOnly", f.CleanOnly);
  r.read("maxFraud", f.MaxFraud);
  return !r.failed();
}

}  // namespace qrl::exporting
