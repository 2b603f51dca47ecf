/*
 * Asks one IP-reputation service about an IPv4 address and turns its answer into a FraudScore.
 * score() is the entry point: it checks the host, looks in the cache, picks the provider method
 * and stores a successful answer. Each provider method builds its own request, sends it through
 * fraudGetObject() and fraudGet(), and maps its own JSON members onto the common form. Only the
 * cache changes after construction, so only the cache is locked. Errors travel back as values
 * until score() turns them into an empty FraudScore.
 */
#include "prober/fraud.h"

#include "base/format.h"
#include "base/json_doc.h"
#include "base/untrusted_json.h"
#include "net/ip_address.h"
#include "net/url.h"
#include "prober/endpoints.h"

namespace qrl::prober {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text
// cannot loop: with "RED" as the key, "xRED" becomes "xREDACTED" and the scan goes on at its end.
// An empty search text would match at every position, hence the early return.
void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// The members of a JSON object body; null counts as an object without members.
Expected<Json> parseObject(const std::string& body) {
  // A null body becomes an empty object, so the provider methods decide what missing members mean:
  // ipqs() then fails on success=false, while abuseipdb() yields score 0 and "low".
  auto doc = parseUntrustedJson(body);
  if (!doc) return doc.error();
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) return Error("decode: not a JSON object");
  return orderedFromSorted(*doc);
}

Error decodeError(const JsonFieldReader& r) {
  return errorf("decode: %s", {r.failure()});
}

}  // namespace

bool isFraudProvider(std::string_view name) {
  return name == "ipqs" || name == "abuseipdb" || name == "scamalytics";
}

std::int64_t clampScore(std::int64_t score) {
  return score < 0 ? 0 : (score > 100 ? 100 : score);
}

std::string riskBand(std::int64_t score) {
  if (score >= 85) return "critical";
  if (score >= 60) return "high";
  if (score >= 25) return "medium";
  return "low";
}

// A zero or negative timeout falls back to the 6,000 ms default, so client_ and the context made
// in score() get the same positive limit.
FraudScorer::FraudScorer(std::string provider, std::string apiKey, std::chrono::milliseconds timeout,
                         std::string baseURL)
    : provider_(std::move(provider)),
      apiKey_(std::move(apiKey)),
      timeout_(timeout.count() > 0 ? timeout : kDefaultFraudTimeout),
      baseURL_(std::move(baseURL)) {
  // A direct client with the platform's defaults, its overall time-out the scorer's.
  client_.timeout = timeout_;
  client_.maxBodyBytes = kFraudBodyBytes;
  client_.addressRule = net::AddressRule::kAny;
}

std::string FraudScorer::base(const char* builtin) const {
  return baseURL_.empty() ? std::string(builtin) : baseURL_;
}

// Replaces the key in its raw, path-escaped and query-escaped spellings, because ipqs() and
// scamalytics() put it in the URL. Causes are redacted by recursion, so the whole chain is
// rebuilt; the innermost error keeps its kind.
Error FraudScorer::redact(const Error& err) const {
  std::string message = err.message();
  for (const std::string& spelling : {apiKey_, net::pathEscape(apiKey_), net::queryEscape(apiKey_)})
    replaceAll(message, spelling, "REDACTED");
  if (err.cause() == nullptr) return Error(std::move(message), err.kind());
  return Error::wrapping(std::move(message), redact(*err.cause()));
}

Expected<std::string> FraudScorer::fraudGet(const ContextPtr& ctx, const net::HttpRequest& request) const {
  auto response = net::httpDo(ctx, request, client_);
  if (!response) return redact(response.error());
  if (response->status < 200 || response->status > 299) return errorf("status %d", {response->status});
  return std::move(response->body);
}

Expected<Json> FraudScorer::fraudGetObject(const ContextPtr& ctx, const net::HttpRequest& request) const {
  auto body = fraudGet(ctx, request);
  if (!body) return body.error();
  return parseObject(*body);
}

Expected<FraudScore> FraudScorer::ipqs(const ContextPtr& ctx, const std::string& address) const {
  net::HttpRequest request;
  request.url = base(kIpqsBaseURL) + "/api/json/ip/" + net::pathEscape(apiKey_) + "/" +
                net::pathEscape(address) + "?fast=true&strictness=0";
  auto doc = fraudGetObject(ctx, request);
  if (!doc) return doc.error();
  JsonFieldReader r(*doc);
  bool success = false;
  std::int64_t score = 0;
  FraudScore s;
  r.read("success", success);
  r.read("fraud_score", score);
  r.read("proxy", s.Proxy);
  r.read("vpn", s.VPN);
  r.read("tor", s.Tor);
  r.read("recent_abuse", s.RecentAbuse);
  if (r.failed()) return decodeError(r);
  // A 2xx answer can still carry a refusal; a missing success member stays false and counts as
  // one.
  if (!success) return Error("ipqs success=false");
  s.Score = clampScore(score);
  s.Risk = riskBand(s.Score);
  return s;
}

Expected<FraudScore> FraudScorer::abuseipdb(const ContextPtr& ctx, const std::string& address) const {
  net::HttpRequest request;
  request.url =
      base(kAbuseIpdbBaseURL) + "/api/v2/check?ipAddress=" + net::queryEscape(address) + "&maxAgeInDays=90";
  request.setHeader("Key", apiKey_);
  request.setHeader("Accept", "application/json");
  auto doc = fraudGetObject(ctx, request);
  if (!doc) return doc.error();
  JsonFieldReader top(*doc);
  std::int64_t score = 0;
  std::int64_t reports = 0;
  FraudScore s;
  if (const Json* data = top.find("data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) return Error("decode: cannot decode member \"data\"");
    JsonFieldReader r(*data);
    r.read("abuseConfidenceScore", score);
    r.read("totalReports", reports);
    r.read("isTor", s.Tor);
    if (r.failed()) return decodeError(r);
  }
  s.Score = clampScore(score);
  s.Risk = riskBand(s.Score);
  s.RecentAbuse = reports > 0;
  return s;
}

Expected<FraudScore> FraudScorer::scamalytics(const ContextPtr& ctx, const std::string& address) const {
  net::HttpRequest request;
  request.url = base(kScamalyticsBaseURL) + "/v3/?key=" + net::queryEscape(apiKey_) +
                "&ip=" + net::queryEscape(address);
  auto doc = fraudGetObject(ctx, request);
  if (!doc) return doc.error();
  JsonFieldReader r(*doc);
  std::int64_t score = 0;
  std::string risk;
  r.read("score", score);
  r.read("risk", risk);
  if (r.failed()) return decodeError(r);
  FraudScore s;
  s.Score = clampScore(score);
  // The service's own word wins over the band; score 60 without one becomes "high".
  s.Risk = risk.empty() ? riskBand(s.Score) : risk;
  return s;
}

FraudScore FraudScorer::score(const ContextPtr& ctx, const std::string& host) {
  const auto ip = net::IpAddress::parse(host);
  if (!ip || !ip->asV4()) return {};
  {
    // This lock ends with the block. Two workers that miss on the same host at once both ask, and
    // the later answer replaces the earlier one.
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto it = cache_.find(host); it != cache_.end()) return it->second;
  }
  // The service is asked without the lock: other workers keep scoring while this request runs.
  const ContextPtr child = Context::withTimeout(ctx, timeout_);
  const auto v4 = *ip->asV4();
  // The dotted form, also for an IPv4-mapped host.
  const std::string address = net::IpAddress::v4(v4[0], v4[1], v4[2], v4[3]).toString();
  // The starting error stands when no branch matches, so an unknown name ends as an empty score
  // without a request.
  Expected<FraudScore> got = Error("unknown provider");
  if (provider_ == "ipqs") {
    got = ipqs(child, address);
  } else if (provider_ == "abuseipdb") {
    got = abuseipdb(child, address);
  } else if (provider_ == "scamalytics") {
    got = scamalytics(child, address);
  }
  child->cancel();
  if (!got) return {};
  FraudScore s = std::move(*got);
  // Set here for all providers, so an empty Provider marks a missing score, even though a real
  // score may be 0.
  s.Provider = provider_;
  std::lock_guard<std::mutex> lock(mu_);
  cache_[host] = s;
  return s;
}

}  // namespace qrl::prober
