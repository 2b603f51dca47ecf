// Testing one proxy: which protocol it relays, how fast, how well it hides its user, where it is, and
// whether it reaches the user's target sites.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/http_client.h"
#include "prober/result.h"
#include "scrape/proxy.h"

namespace qrl::prober {

inline constexpr const char* kTesterUserAgent = "Quorrel/0.1";
inline constexpr std::size_t kLivenessBodyBytes = 4096;
inline constexpr std::size_t kPageBodyBytes = 1u << 20;

// Country, ASN, organisation, city and region of an address text; all empty when unknown.
using GeoLookup = std::function<std::array<std::string, 5>(const std::string& host)>;

struct Tester {
  std::chrono::milliseconds Timeout{8000};
  GeoLookup GeoIP;  // none: no geolocation
  std::string PublicIP;
  std::string TargetURL;
  std::string TargetKeyword;
  std::vector<Target> Targets;
  std::map<std::string, std::chrono::milliseconds> ProtoTimeout;  // only positive values
  int Retries = 0;
  std::vector<std::string> JudgeEndpoints;

  // The services used when no override is given; tests point these at their own servers.
  std::vector<std::string> HeaderEchoEndpoints;
  std::vector<std::string> AddressEchoEndpoints;

  // Never fails: every failure ends up in the result. Safe to call from many threads at once.
  Result TestProxy(const ContextPtr& ctx, std::int64_t rotation, const scrape::Proxy& proxy) const;

  struct Attempt {
    Result result;
    bool ok = false;
  };
  Attempt testProto(const ContextPtr& attemptCtx, const std::string& protocol, std::int64_t rotation,
                    const scrape::Proxy& proxy) const;

  // Request options that send every request through the proxy with this protocol.
  Expected<net::HttpOptions> clientFor(const std::string& protocol, const scrape::Proxy& proxy) const;
  std::chrono::milliseconds timeoutFor(const std::string& protocol) const;

  std::vector<std::string> connEndpoints() const;
  const std::vector<std::string>& headerEchoEndpoints() const;
  const std::vector<std::string>& addressEchoEndpoints() const;

  struct Liveness {
    std::int64_t latencyMs = 0;
    bool alive = false;
  };
  Liveness probeLiveness(const ContextPtr& ctx, const net::HttpOptions& client, std::int64_t rotation) const;

  // "transparent", "anonymous", "elite" or "unknown".
  std::string classifyAnonymity(const ContextPtr& ctx, const net::HttpOptions& client,
                                const std::string& protocol, std::int64_t rotation) const;

  // Sets PublicIP from the first address-echo service that answers; call before testing starts.
  Status DiscoverPublicIP(const ContextPtr& ctx);
};

// "pass" or "fail".
std::string checkTarget(const ContextPtr& ctx, const net::HttpOptions& client, const std::string& url,
                        const std::string& keyword);

// GET with the tester's User-Agent; a status outside 200-299 is the error "status %d"; the body is cut
// at 1 MiB.
Expected<std::string> httpGet(const ContextPtr& ctx, const net::HttpOptions& client, const std::string& url);

}  // namespace qrl::prober
