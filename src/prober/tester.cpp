/*
 * Tests one proxy by sending requests through it. TestProxyAsync() walks over protocols and
 * retries, giving each attempt its own deadline; testProto() builds the client, asks
 * probeLiveness() for a relayed answer, then adds anonymity, location and target verdicts. The
 * first successful attempt ends the walk, and completeLive() adds the optional enrichment, fraud
 * score and speed. The tester's settings are only read here; the enricher and the fraud scorer are
 * shared between calls, each built once on first use.
 */
#include "prober/tester.h"

#include <span>

#include "base/format.h"
#include "base/strings.h"
#include "net/dns.h"
#include "net/http_await.h"
#include "net/proxy_address.h"
#include "net/transfer_loop.h"
#include "prober/endpoints.h"
#include "prober/enrich.h"
#include "prober/fraud.h"

namespace qrl::prober {

// A protocol's own limit counts only when positive; a missing, zero or negative entry falls back
// to Timeout.
std::chrono::milliseconds Tester::timeoutFor(const std::string& protocol) const {
  if (const auto it = ProtoTimeout.find(protocol); it != ProtoTimeout.end() && it->second.count() > 0) {
    return it->second;
  }
  return Timeout;
}

const std::vector<std::string>& Tester::connEndpoints() const {
  return JudgeEndpoints.empty() ? builtinLivenessEndpoints() : JudgeEndpoints;
}

const std::vector<std::string>& Tester::headerEchoEndpoints() const {
  return HeaderEchoEndpoints.empty() ? builtinHeaderEchoEndpoints() : HeaderEchoEndpoints;
}

const std::vector<std::string>& Tester::addressEchoEndpoints() const {
  return AddressEchoEndpoints.empty() ? builtinAddressEchoEndpoints() : AddressEchoEndpoints;
}

Expected<net::HttpOptions> Tester::clientFor(const std::string& protocol, const scrape::Proxy& proxy) const {
  net::HttpOptions options;
  options.timeout = timeoutFor(protocol);
  options.connectTimeout = options.timeout;
  options.maxRedirects = 10;
  // A test reads the status and body of its answers, never their header fields.
  options.keepHeaders = false;
  if (protocol == "http" || protocol == "https") {
    // An "https" proxy is reached in plain text, exactly like an "http" one.
    options.proxy.kind = net::ProxyRoute::Kind::kHttp;
  } else if (protocol == "socks4") {
    options.proxy.kind = net::ProxyRoute::Kind::kSocks4;
  } else if (protocol == "socks5") {
    options.proxy.kind = net::ProxyRoute::Kind::kSocks5;
  } else {
    return errorf("unsupported protocol %q", {protocol});
  }
  // The listed host text is kept for display; the connection goes to the address its checked values
  // make, and the client refuses it at connect time when that address is not public.
  auto address = net::canonicalProxyAddress(proxy.Host, proxy.Port);
  if (!address) return address.error();
  options.proxy.address = address->text();
  options.proxy.rule = net::AddressRule::kPublicOnly;
  // SOCKS4 carries no credentials: its user id is always empty.
  if (proxy.HasAuth && options.proxy.kind != net::ProxyRoute::Kind::kSocks4) {
    options.proxy.hasAuth = true;
    options.proxy.user = proxy.User;
    options.proxy.password = proxy.Pass;
  }
  return options;
}

namespace {

net::HttpRequest testerGet(std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.setHeader("User-Agent", kTesterUserAgent);
  return request;
}

Expected<std::string> pageBody(Expected<net::HttpResponse> response) {
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299) return errorf("status %d", {response->status});
  return std::move(response->body);
}

bool keywordFound(const std::string& body, const std::string& keyword) {
  return keyword.empty() || toLowerUnicode(body).find(toLowerUnicode(keyword)) != std::string::npos;
}

}  // namespace

Result testFailedResult(const scrape::Proxy& proxy) {
  Result r;
  r.Proxy = proxy;
  r.Err = "test failed";
  return r;
}

Expected<std::string> httpGet(const ContextPtr& ctx, const net::HttpOptions& client, const std::string& url) {
  net::HttpOptions options = client;
  options.maxBodyBytes = kPageBodyBytes;
  return pageBody(net::httpDo(ctx, testerGet(url), options));
}

// Parameters are taken by value because the coroutine can be suspended after the caller's
// arguments are gone.
Task<Expected<std::string>> httpGetAsync(ContextPtr ctx, net::HttpOptions client, std::string url) {
  client.maxBodyBytes = kPageBodyBytes;
  co_return pageBody(co_await net::httpAwait(std::move(ctx), testerGet(std::move(url)), std::move(client)));
}

Task<std::string> checkTargetAsync(ContextPtr ctx, net::HttpOptions client, std::string url,
                                   std::string keyword) {
  auto body = co_await httpGetAsync(std::move(ctx), std::move(client), std::move(url));
  co_return std::string(body && keywordFound(*body, keyword) ? "pass" : "fail");
}

// Tries each endpoint at most once, from the rotation's place onward, until one answers 200 or 204
// or the context ends. Any other status, such as a proxy's own error page, does not count as
// relaying, and the next endpoint is tried.
Task<Tester::Liveness> Tester::probeLiveness(ContextPtr ctx, net::HttpOptions client,
                                             std::int64_t rotation) const {
  const std::vector<std::string>& endpoints = connEndpoints();
  const auto n = static_cast<std::int64_t>(endpoints.size());
  if (n == 0) co_return Liveness{};
  client.maxBodyBytes = kLivenessBodyBytes;
  // The second modulo keeps the index valid for negative rotations: with n = 3, -1 % 3 is -1, plus
  // 3 is 2; rotation 7 gives 1.
  const std::int64_t start = ((rotation % n) + n) % n;
  for (std::int64_t i = 0; i < n; ++i) {
    if (ctx->done()) break;
    auto response =
        co_await net::httpAwait(ctx, testerGet(endpoints[static_cast<std::size_t>((start + i) % n)]), client);
    if (!response) continue;
    if (response->status == 200 || response->status == 204) {
      // Latency is the client's headAfter cut to whole milliseconds, so it can be 0 for a live
      // proxy; alive, not the latency, tells success.
      co_return Liveness{std::chrono::duration_cast<std::chrono::milliseconds>(response->headAfter).count(),
                         true};
    }
  }
  co_return Liveness{};
}

// One attempt with one protocol, its requests sharing attemptCtx and so one deadline. The attempt
// is not ok only when no client could be built or no endpoint gave an accepted answer; a failed
// target check still leaves the proxy alive and the attempt ok.
Task<Tester::Attempt> Tester::testProto(ContextPtr attemptCtx, std::string protocol, std::int64_t rotation,
                                        scrape::Proxy proxy) const {
  Attempt attempt;
  attempt.result.Proxy = proxy;
  auto client = clientFor(protocol, proxy);
  if (!client) {
    attempt.result.Err = client.error().message();
    co_return attempt;
  }
  const Liveness live = co_await probeLiveness(attemptCtx, *client, rotation);
  if (!live.alive) {
    attempt.result.Err = "no relay";
    co_return attempt;
  }
  Result& r = attempt.result;
  r.Alive = true;
  r.Protocol = protocol;
  r.LatencyMs = live.latencyMs;
  r.Anonymity = co_await classifyAnonymity(attemptCtx, *client, protocol, rotation);
  if (GeoIP) {
    const auto where = GeoIP(proxy.Host);
    r.Country = where[0];
    r.ASN = where[1];
    r.Org = where[2];
    r.City = where[3];
    r.Region = where[4];
  }
  if (Targets.empty() && TargetURL.empty()) {
    attempt.ok = true;
    co_return attempt;
  }
  std::vector<Target> targets = Targets;
  if (targets.empty()) targets.push_back({TargetURL, TargetKeyword});
  std::map<std::string, std::string> verdicts;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string verdict =
        co_await checkTargetAsync(attemptCtx, *client, targets[i].URL, targets[i].Keyword);
    // The first target's verdict is also the overall one. Verdicts are keyed by URL, so of two
    // targets with the same URL the later one stays in the map.
    if (i == 0) r.Target = verdict;
    verdicts[targets[i].URL] = verdict;
  }
  if (targets.size() > 1) r.Targets = std::move(verdicts);
  attempt.ok = true;
  co_return attempt;
}

// EnrichTimeout and DnsServers are read on the first call only; later changes to them do not reach
// the enricher already built, while a copied tester builds its own from its own settings.
std::shared_ptr<const Enricher> Tester::sharedEnricher() const {
  return enricher_.get(
      [this] { return std::make_shared<const Enricher>(EnrichTimeout, net::DnsClient(DnsServers)); });
}

std::shared_ptr<FraudScorer> Tester::sharedFraudScorer() const {
  return fraudScorer_.get([this]() -> std::shared_ptr<FraudScorer> {
    // The cell keeps the null pointer too, so a key set after the first call is not noticed.
    if (FraudAPIKey.empty() || !isFraudProvider(FraudProvider)) return nullptr;
    return std::make_shared<FraudScorer>(FraudProvider, FraudAPIKey, FraudTimeout, FraudBaseURL);
  });
}

// The optional steps of a live result, under the caller's context (the attempt's has ended): enrichment,
// fraud score, then throughput through a fresh client.
Result Tester::completeLive(const ContextPtr& ctx, std::int64_t rotation, const scrape::Proxy& proxy,
                            Result live) const {
  if (EnrichEnabled) live.Enrich = sharedEnricher()->enrich(ctx, proxy);
  if (FraudEnabled) {
    if (const auto scorer = sharedFraudScorer()) live.Fraud = scorer->score(ctx, proxy.Host);
  }
  if (SpeedEnabled) {
    // live.Protocol is the protocol that just worked. Without a client or a large enough sample
    // the speed stays 0.
    if (auto client = clientFor(live.Protocol, proxy))
      live.SpeedKBps = measureSpeed(ctx, *client, rotation).kbps;
  }
  return live;
}

Task<Result> Tester::TestProxyAsync(ContextPtr ctx, std::int64_t rotation, scrape::Proxy proxy) const {
  static const std::string kEveryProtocol[] = {"http", "socks5", "socks4"};
  // A span owns nothing: it points at the static list or at the coroutine's own proxy parameter,
  // and both outlive every suspension.
  const std::span<const std::string> protocols =
      proxy.Protocol.empty() ? std::span<const std::string>(kEveryProtocol) : std::span(&proxy.Protocol, 1);
  // Retries come on top of the first try: 2 gives 3 attempts, and a negative value still gives 1.
  // With no protocol named, 3 attempts each make up to 9 in all.
  const int attempts = std::max(Retries + 1, 1);
  Result last;
  last.Proxy = proxy;
  for (const std::string& protocol : protocols) {
    const auto timeout = timeoutFor(protocol);
    for (int a = 0; a < attempts; ++a) {
      // Checked before each attempt, so a cancelled test starts no new one and returns the last
      // failure, or an empty Err when no attempt was made.
      if (ctx->done()) {
        last.Proxy = proxy;
        last.Alive = false;
        co_return last;
      }
      const ContextPtr attemptCtx = Context::withTimeout(ctx, timeout);
      Attempt attempt = co_await testProto(attemptCtx, protocol, rotation, proxy);
      attemptCtx->cancel();
      if (attempt.ok) {
        if (!EnrichEnabled && !FraudEnabled && !SpeedEnabled) co_return std::move(attempt.result);
        // The optional steps wait on look-ups and downloads of their own: never on a loop.
        co_await net::leaveTransferLoop();
        co_return completeLive(ctx, rotation, proxy, std::move(attempt.result));
      }
      last = std::move(attempt.result);
    }
  }
  last.Proxy = proxy;
  last.Alive = false;
  co_return last;
}

// Runs the coroutine to its end for callers that are not coroutines; testFailedResult() stands in
// when it gives no value.
Result Tester::TestProxy(const ContextPtr& ctx, std::int64_t rotation, const scrape::Proxy& proxy) const {
  return runToEnd(TestProxyAsync(ctx, rotation, proxy)).value_or(testFailedResult(proxy));
}

}  // namespace qrl::prober
