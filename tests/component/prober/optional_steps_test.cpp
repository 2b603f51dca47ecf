// TestProxy with enrichment, fraud scoring and throughput switched on, through real loopback proxies:
// a loopback DNS server stands in for the reverse zone and the blocklists, one web server for the
// liveness, echo, fraud-service and speed-test endpoints.
#include <gtest/gtest.h>

#include <algorithm>

#include "component/prober/proxy_record.h"
#include "prober/batch.h"
#include "prober/tester.h"
#include "support/dns_server.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::Socks4Server;
using qrl::testing::Socks5Server;
using qrl::testing::TestDnsServer;
using qrl::testing::TestHttpServer;
using testing::proxyAt;

const std::string kFraudPath = "/api/json/ip/test-key/127.0.0.1";

class OptionalStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.route("/generate_204", [](const HttpExchange&) { return HttpReply{204, {}, ""}; });
    web.route("/get", [](const HttpExchange&) { return HttpReply{200, {}, R"({"headers":{}})"}; });
    web.route("/down", [](const HttpExchange&) { return HttpReply{200, {}, std::string(65536, 'x')}; });
    web.route(kFraudPath, [](const HttpExchange&) {
      return HttpReply{200, {}, R"({"success":true,"fraud_score":72,"proxy":true,"vpn":true})"};
    });
    dns.addPTR("1.0.0.127.in-addr.arpa", "static.1.0.0.127.example.net");
    dns.addA("1.0.0.127.zen.spamhaus.org", "127.0.0.2");
    dns.addA("1.0.0.127.dnsbl.dronebl.org", "127.0.0.3");
    dns.delayAnswer("1.0.0.127.zen.spamhaus.org", 150ms);  // DroneBL's answer comes first

    tester.Timeout = 3s;
    tester.JudgeEndpoints = {web.url("/generate_204")};
    tester.HeaderEchoEndpoints = {web.url("/get")};
    tester.EnrichEnabled = true;
    tester.DnsServers = {dns.address()};
    tester.FraudEnabled = true;
    tester.FraudProvider = "ipqs";
    tester.FraudAPIKey = "test-key";
    tester.FraudBaseURL = web.url("");
    tester.SpeedEnabled = true;
    tester.SpeedEndpoints = {web.url("/down")};
  }

  TestHttpServer web;
  TestDnsServer dns;
  Tester tester;
};

TEST_F(OptionalStepsTest, LiveResultCarriesEveryStep) {
  ForwardingHttpProxy http;
  Socks5Server socks5;
  Socks4Server socks4;
  for (const auto& p : {proxyAt(http.address(), "http"), proxyAt(socks5.address(), "socks5"),
                        proxyAt(socks4.address(), "socks4")}) {
    const Result r = tester.TestProxy(Context::background(), 0, p);
    ASSERT_TRUE(r.Alive) << p.Protocol << ": " << r.Err;
    const Json j = toJson(r);
    EXPECT_EQ(j.value("blacklisted", false), true) << p.Protocol;
    EXPECT_EQ(j.value("blacklistHits", Json::array()),
              Json::parse(R"(["dnsbl.dronebl.org","zen.spamhaus.org"])"));
    EXPECT_EQ(j.value("hosting", ""), "datacenter");
    EXPECT_EQ(j.value("fraudScore", 0), 72);
    EXPECT_EQ(j.value("fraudRisk", ""), "high");
    EXPECT_EQ(j.value("fraudProvider", ""), "ipqs");
    EXPECT_EQ(j.value("fraudProxy", false), true);
    EXPECT_EQ(j.value("fraudVpn", false), true);
    EXPECT_FALSE(j.contains("fraudTor"));
    EXPECT_GT(j.value("speed_kbps", 0), 0) << p.Protocol;
  }
  // One fraud request for the one address the three proxies share; the download after the score.
  EXPECT_EQ(web.hits(kFraudPath), 1u);
  const auto x = web.exchanges();
  const auto fraud =
      std::find_if(x.begin(), x.end(), [](const auto& e) { return e.target.starts_with(kFraudPath); });
  const auto down =
      std::find_if(x.begin(), x.end(), [](const auto& e) { return e.target.ends_with("/down"); });
  EXPECT_LT(fraud - x.begin(), down - x.begin());
  EXPECT_EQ(web.hits("/down"), 3u);
}

// Dialled at 127.0.0.1, but the listed text is no address in standard form: enrichment and scoring,
// which work on that text, leave it alone. (A host name cannot be dialled at all.)
TEST_F(OptionalStepsTest, HostNotInStandardFormGetsNoEnrichmentAndNoScore) {
  ForwardingHttpProxy http;
  const Result r =
      tester.TestProxy(Context::background(), 0, proxyAt("127.000.000.001:" + std::to_string(http.port())));
  ASSERT_TRUE(r.Alive) << r.Err;
  EXPECT_TRUE(r.Enrich.Hosting.empty());
  EXPECT_TRUE(r.Enrich.BlacklistHits.empty());
  EXPECT_TRUE(r.Fraud.Provider.empty());
  EXPECT_GT(r.SpeedKBps, 0);  // throughput does not depend on the host's form
  EXPECT_TRUE(dns.questions().empty());
  EXPECT_EQ(web.hits(kFraudPath), 0u);
}

TEST_F(OptionalStepsTest, StepsSwitchedOffOrWithoutKey) {
  ForwardingHttpProxy http;
  tester.EnrichEnabled = false;
  tester.SpeedEnabled = false;
  tester.FraudAPIKey.clear();
  const Result r = tester.TestProxy(Context::background(), 0, proxyAt(http.address()));
  ASSERT_TRUE(r.Alive) << r.Err;
  EXPECT_EQ(jsonCompact(toJson(r)).find("fraud"), std::string::npos);
  EXPECT_FALSE(r.Enrich.Blacklisted);
  EXPECT_EQ(r.SpeedKBps, 0);
  EXPECT_TRUE(dns.questions().empty());
  EXPECT_EQ(web.hits(kFraudPath) + web.hits("/down"), 0u);
}

TEST_F(OptionalStepsTest, DeadProxyIsNotEnrichedScoredOrMeasured) {
  const Result r = tester.TestProxy(Context::background(), 0, proxyAt("127.0.0.1:1"));
  EXPECT_FALSE(r.Alive);
  EXPECT_TRUE(dns.questions().empty());
  EXPECT_EQ(web.hits(kFraudPath) + web.hits("/down"), 0u);
}

// Six proxies on one address: the tester's one scorer asks the service once and answers the rest from
// its cache, for this batch and the next one of the same tester.
TEST_F(OptionalStepsTest, BatchOfProxiesScoresTheirSharedAddressOnce) {
  std::vector<std::unique_ptr<ForwardingHttpProxy>> proxies;
  std::vector<scrape::Proxy> records;
  for (int i = 0; i < 6; ++i) {
    proxies.push_back(std::make_unique<ForwardingHttpProxy>());
    records.push_back(proxyAt(proxies.back()->address()));
  }
  // One worker: no two tests ask at the same moment, so every one after the first hits the cache.
  const std::vector<Result> results = TestAll(tester, Context::background(), records, 1);
  ASSERT_EQ(results.size(), 6u);
  for (const Result& r : results) {
    ASSERT_TRUE(r.Alive) << r.Err;
    EXPECT_EQ(r.Fraud.Score, 72);
    EXPECT_EQ(r.Fraud.Provider, "ipqs");
    EXPECT_EQ(r.Enrich.Hosting, "datacenter");
    EXPECT_EQ(r.Enrich.BlacklistHits.size(), 2u);
  }
  EXPECT_EQ(web.hits(kFraudPath), 1u);
  // Six workers at once, on the same tester: the cache already knows the address.
  const std::vector<Result> again = TestAll(tester, Context::background(), records, 6);
  for (const Result& r : again)
    EXPECT_EQ(r.Fraud.Score, 72) << r.Err;
  EXPECT_EQ(web.hits(kFraudPath), 1u);
}

}  // namespace
}  // namespace qrl::prober
