// Fraud scores of live proxies' addresses from one of three IP-reputation services, asked directly (never
// through the proxy) and cached per tester. The service key never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "prober/result.h"

namespace qrl::prober {

inline constexpr std::chrono::milliseconds kDefaultFraudTimeout{6000};
inline constexpr std::size_t kFraudBodyBytes = 1u << 20;

// "ipqs", "abuseipdb" or "scamalytics".
bool isFraudProvider(std::string_view name);
// A score limited to 0...100.
std::int64_t clampScore(std::int64_t score);
// "low" (0-24), "medium" (25-59), "high" (60-84), "critical" (85-100).
std::string riskBand(std::int64_t score);

class FraudScorer {
 public:
  // `baseURL` replaces the provider's scheme and host when not empty (tests only).
  FraudScorer(std::string provider, std::string apiKey, std::chrono::milliseconds timeout,
              std::string baseURL = {});

  // Empty when the host is not an IPv4 address (or an IPv4-mapped one) or the service gave no score.
  // Successful scores are cached by host; failures are asked again next time.
  FraudScore score(const ContextPtr& ctx, const std::string& host);

  // The body of a 2xx answer, at most 1 MiB; "status %d" otherwise.
  Expected<std::string> fraudGet(const ContextPtr& ctx, const net::HttpRequest& request) const;
  // fraudGet, with the body decoded as a JSON object.
  Expected<Json> fraudGetObject(const ContextPtr& ctx, const net::HttpRequest& request) const;

  Expected<FraudScore> ipqs(const ContextPtr& ctx, const std::string& address) const;
  Expected<FraudScore> abuseipdb(const ContextPtr& ctx, const std::string& address) const;
  Expected<FraudScore> scamalytics(const ContextPtr& ctx, const std::string& address) const;

  const std::string& provider() const { return provider_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string base(const char* builtin) const;
  // The error with every spelling of the key taken out of its messages.
  Error redact(const Error& err) const;

  const std::string provider_;
  const std::string apiKey_;
  const std::chrono::milliseconds timeout_;
  const std::string baseURL_;
  net::HttpOptions client_;

  std::mutex mu_;  // guards cache_ only; never held across a request
  std::map<std::string, FraudScore> cache_;
};

}  // namespace qrl::prober
