// Testing one proxy: which protocol it relays, how fast, how well it hides its user, where it is, and
// whether it reaches the user's target sites.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "net/http_client.h"
#include "prober/once_cell.h"
#include "prober/result.h"
#include "scrape/proxy.h"

namespace qrl::prober {

inline constexpr const char* kTesterUserAgent = "Quorrel/0.1";
inline constexpr std::size_t kLivenessBodyBytes = 4096;
inline constexpr std::size_t kPageBodyBytes = 1u << 20;
inline constexpr std::int64_t kDefaultSpeedCapBytes = 262144;
inline constexpr std::int64_t kMaxSpeedCapBytes = 1048576;
inline constexpr std::int64_t kMinSpeedSampleBytes = 8192;
inline constexpr std::chrono::milliseconds kDefaultSpeedTimeout{8000};

class Enricher;
class FraudScorer;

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
  bool EnrichEnabled = false;
  std::chrono::milliseconds EnrichTimeout{0};  // not positive: 3 s
  bool SpeedEnabled = false;
  std::chrono::milliseconds SpeedTimeout{0};  // not positive: 8 s
  std::int64_t SpeedCapBytes = 0;             // not positive: 262,144; never more than 1,048,576
  std::vector<std::string> SpeedEndpoints;    // empty: the built-in speed-test endpoints
  bool FraudEnabled = false;
  std::string FraudProvider;  // "ipqs", "abuseipdb" or "scamalytics"
  std::string FraudAPIKey;
  std::chrono::milliseconds FraudTimeout{0};  // not positive: 6 s

  // The services used when no override is given; tests point these at their own servers.
  std::vector<std::string> HeaderEchoEndpoints;
  std::vector<std::string> AddressEchoEndpoints;
  // DNS servers of the enrichment as "address:port"; empty: the system's resolver configuration.
  std::vector<std::string> DnsServers;
  // Replaces the fraud service's scheme and host; empty: the provider's own.
  std::string FraudBaseURL;

  // Never fails: every failure ends up in the result. Safe to call from many threads at once.
  Result TestProxy(const ContextPtr& ctx, std::int64_t rotation, const scrape::Proxy& proxy) const;
  // The same test as a coroutine: its requests run on the shared transfer loops and it goes on on
  // their threads; only its optional steps (enrichment, fraud score, speed) move to a thread of their
  // own. The tester must outlive it.
  Task<Result> TestProxyAsync(ContextPtr ctx, std::int64_t rotation, scrape::Proxy proxy) const;

  struct Attempt {
    Result result;
    bool ok = false;
  };
  Task<Attempt> testProto(ContextPtr attemptCtx, std::string protocol, std::int64_t rotation,
                          scrape::Proxy proxy) const;

  // Request options that send every request through the proxy with this protocol.
  Expected<net::HttpOptions> clientFor(const std::string& protocol, const scrape::Proxy& proxy) const;
  std::chrono::milliseconds timeoutFor(const std::string& protocol) const;

  const std::vector<std::string>& connEndpoints() const;
  const std::vector<std::string>& headerEchoEndpoints() const;
  const std::vector<std::string>& addressEchoEndpoints() const;

  struct Liveness {
    std::int64_t latencyMs = 0;
    bool alive = false;
  };
  Task<Liveness> probeLiveness(ContextPtr ctx, net::HttpOptions client, std::int64_t rotation) const;

  // "transparent", "anonymous", "elite" or "unknown".
  Task<std::string> classifyAnonymity(ContextPtr ctx, net::HttpOptions client, std::string protocol,
                                      std::int64_t rotation) const;

  // Sets PublicIP from the first address-echo service that answers; call before testing starts.
  Status DiscoverPublicIP(const ContextPtr& ctx);

  // Built on first use and shared by every later call on this tester; safe under concurrent first calls.
  std::shared_ptr<const Enricher> sharedEnricher() const;
  // None without a key or with a provider name other than the three known ones.
  std::shared_ptr<FraudScorer> sharedFraudScorer() const;

  std::int64_t speedCapBytes() const;
  const std::vector<std::string>& speedEndpoints() const;
  std::chrono::milliseconds speedTimeoutOrDefault() const;

  struct Speed {
    std::int64_t kbps = 0;
    bool ok = false;
  };
  // Downloads a test resource through `client`, entering the endpoint list at `rotation`; all endpoints
  // share one deadline.
  Speed measureSpeed(const ContextPtr& ctx, const net::HttpOptions& client, std::int64_t rotation) const;

 private:
  Result completeLive(const ContextPtr& ctx, std::int64_t rotation, const scrape::Proxy& proxy,
                      Result live) const;

  OnceCell<const Enricher> enricher_;
  OnceCell<FraudScorer> fraudScorer_;
};

// The result of a test that could not be run to its end (out of memory): the proxy, not alive.
Result testFailedResult(const scrape::Proxy& proxy);

// KiB per second, truncated, for `bytes` received in `seconds`; none below the 8,192-byte minimum sample
// or without elapsed time.
std::optional<std::int64_t> speedKBps(std::int64_t bytes, double seconds);

// "pass" or "fail": the target answered 2xx through the client, its page holding the keyword when one is
// set (compared ignoring case).
Task<std::string> checkTargetAsync(ContextPtr ctx, net::HttpOptions client, std::string url,
                                   std::string keyword);

// GET with the tester's User-Agent; a status outside 200-299 is the error "status %d"; the body is cut
// at 1 MiB.
Expected<std::string> httpGet(const ContextPtr& ctx, const net::HttpOptions& client, const std::string& url);
Task<Expected<std::string>> httpGetAsync(ContextPtr ctx, net::HttpOptions client, std::string url);

}  // namespace qrl::prober
