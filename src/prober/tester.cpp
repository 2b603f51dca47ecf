#include "prober/tester.h"

#include "base/format.h"
#include "base/strings.h"
#include "net/dns.h"
#include "net/proxy_address.h"
#include "prober/endpoints.h"
#include "prober/enrich.h"
#include "prober/fraud.h"

namespace qrl::prober {

std::chrono::milliseconds Tester::timeoutFor(const std::string& protocol) const {
  if (const auto it = ProtoTimeout.find(protocol); it != ProtoTimeout.end() && it->second.count() > 0) {
    return it->second;
  }
  return Timeout;
}

std::vector<std::string> Tester::connEndpoints() const {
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

Expected<std::string> httpGet(const ContextPtr& ctx, const net::HttpOptions& client, const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.setHeader("User-Agent", kTesterUserAgent);
  net::HttpOptions options = client;
  options.maxBodyBytes = kPageBodyBytes;
  auto response = net::httpDo(ctx, request, options);
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299) return errorf("status %d", {response->status});
  return std::move(response->body);
}

std::string checkTarget(const ContextPtr& ctx, const net::HttpOptions& client, const std::string& url,
                        const std::string& keyword) {
  auto body = httpGet(ctx, client, url);
  if (!body) return "fail";
  if (!keyword.empty() && toLowerUnicode(*body).find(toLowerUnicode(keyword)) == std::string::npos)
    return "fail";
  return "pass";
}

Tester::Liveness Tester::probeLiveness(const ContextPtr& ctx, const net::HttpOptions& client,
                                       std::int64_t rotation) const {
  const std::vector<std::string> endpoints = connEndpoints();
  const auto n = static_cast<std::int64_t>(endpoints.size());
  if (n == 0) return {};
  net::HttpOptions options = client;
  options.maxBodyBytes = kLivenessBodyBytes;
  const std::int64_t start = ((rotation % n) + n) % n;
  for (std::int64_t i = 0; i < n; ++i) {
    if (ctx->done()) break;
    net::HttpRequest request;
    request.url = endpoints[static_cast<std::size_t>((start + i) % n)];
    request.setHeader("User-Agent", kTesterUserAgent);
    auto response = net::httpDo(ctx, request, options);
    if (!response) continue;
    if (response->status == 200 || response->status == 204) {
      return {std::chrono::duration_cast<std::chrono::milliseconds>(response->headAfter).count(), true};
    }
  }
  return {};
}

Tester::Attempt Tester::testProto(const ContextPtr& attemptCtx, const std::string& protocol,
                                  std::int64_t rotation, const scrape::Proxy& proxy) const {
  Attempt attempt;
  attempt.result.Proxy = proxy;
  auto client = clientFor(protocol, proxy);
  if (!client) {
    attempt.result.Err = client.error().message();
    return attempt;
  }
  const Liveness live = probeLiveness(attemptCtx, *client, rotation);
  if (!live.alive) {
    attempt.result.Err = "no relay";
    return attempt;
  }
  Result& r = attempt.result;
  r.Alive = true;
  r.Protocol = protocol;
  r.LatencyMs = live.latencyMs;
  r.Anonymity = classifyAnonymity(attemptCtx, *client, protocol, rotation);
  if (GeoIP) {
    const auto where = GeoIP(proxy.Host);
    r.Country = where[0];
    r.ASN = where[1];
    r.Org = where[2];
    r.City = where[3];
    r.Region = where[4];
  }
  std::vector<Target> targets = Targets;
  if (targets.empty() && !TargetURL.empty()) targets.push_back({TargetURL, TargetKeyword});
  std::map<std::string, std::string> verdicts;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string verdict = checkTarget(attemptCtx, *client, targets[i].URL, targets[i].Keyword);
    if (i == 0) r.Target = verdict;
    verdicts[targets[i].URL] = verdict;
  }
  if (targets.size() > 1) r.Targets = std::move(verdicts);
  attempt.ok = true;
  return attempt;
}

std::shared_ptr<const Enricher> Tester::sharedEnricher() const {
  return enricher_.get(
      [this] { return std::make_shared<const Enricher>(EnrichTimeout, net::DnsClient(DnsServers)); });
}

std::shared_ptr<FraudScorer> Tester::sharedFraudScorer() const {
  return fraudScorer_.get([this]() -> std::shared_ptr<FraudScorer> {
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
    if (auto client = clientFor(live.Protocol, proxy))
      live.SpeedKBps = measureSpeed(ctx, *client, rotation).kbps;
  }
  return live;
}

Result Tester::TestProxy(const ContextPtr& ctx, std::int64_t rotation, const scrape::Proxy& proxy) const {
  const std::vector<std::string> protocols = proxy.Protocol.empty()
                                                 ? std::vector<std::string>{"http", "socks5", "socks4"}
                                                 : std::vector<std::string>{proxy.Protocol};
  const int attempts = std::max(Retries + 1, 1);
  Result last;
  last.Proxy = proxy;
  for (const std::string& protocol : protocols) {
    const auto timeout = timeoutFor(protocol);
    for (int a = 0; a < attempts; ++a) {
      if (ctx->done()) {
        last.Proxy = proxy;
        last.Alive = false;
        return last;
      }
      const ContextPtr attemptCtx = Context::withTimeout(ctx, timeout);
      Attempt attempt = testProto(attemptCtx, protocol, rotation, proxy);
      attemptCtx->cancel();
      if (attempt.ok) return completeLive(ctx, rotation, proxy, std::move(attempt.result));
      last = std::move(attempt.result);
    }
  }
  last.Proxy = proxy;
  last.Alive = false;
  return last;
}

}  // namespace qrl::prober
