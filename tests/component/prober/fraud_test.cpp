// Fraud scoring against a web server on loopback standing in for the three services: exact request
// forms, field mapping, limits and bands, the per-tester cache (failures asked again), the key kept out
// of every error text, and many workers at once.
#include "prober/fraud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/http_server.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::TestHttpServer;

// Needs escaping both in a path segment and in a query value.
const std::string kKey = "s3cr/t k?y";
// Path form: the slash, the space and the question mark all become percent codes. A raw slash
// would split the key into two path segments, and a raw question mark would start the query too
// early.
const std::string kKeyInPath = "s3cr%2Ft%20k%3Fy";
// Query form: it differs from the path form only in the space, written as a plus sign. The key
// holds a space so that a mix-up of the two escapings shows in the expected targets.
const std::string kKeyInQuery = "s3cr%2Ft+k%3Fy";

// The content type says JSON whatever the body holds, so tests can also send broken text under it.
HttpReply json(const std::string& body, int status = 200) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, body};
}

// gtest builds a new fixture for each test, so the recorded exchanges start empty and the counts
// below cover one test alone.
class FraudTest : public ::testing::Test {
 protected:
  // The base URL replaces the service's own host, so the path, query and headers arrive at the
  // loopback server as the scorer built them.
  FraudScorer scorer(const std::string& provider) { return FraudScorer(provider, kKey, 2s, web.url("")); }

  TestHttpServer web;
};

TEST_F(FraudTest, IpqsRequestAndMapping) {
  // Registered in escaped form, as the request target is later compared in that same raw spelling.
  const std::string path = "/api/json/ip/" + kKeyInPath + "/192.0.2.10";
  web.route(path, [](const HttpExchange&) {
    return json(R"({"success":true,"fraud_score":130,"proxy":true,"vpn":false,"tor":true,"recent_abuse":true,
                    "extra":"ignored"})");
  });
  FraudScorer s = scorer("ipqs");
  const FraudScore f = s.score(Context::background(), "192.0.2.10");
  // The service sent 130; scores are capped at 100, and the risk word is the one for the top band.
  EXPECT_EQ(f.Score, 100);
  EXPECT_EQ(f.Risk, "critical");
  EXPECT_EQ(f.Provider, "ipqs");
  EXPECT_TRUE(f.Proxy);
  EXPECT_FALSE(f.VPN);
  EXPECT_TRUE(f.Tor);
  EXPECT_TRUE(f.RecentAbuse);
  const auto x = web.exchanges();
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].method, "GET");
  EXPECT_EQ(x[0].target, path + "?fast=true&strictness=0");
  EXPECT_EQ(x[0].headers.count("user-agent"), 0u);  // no User-Agent of our own
}

TEST_F(FraudTest, AbuseIpdbRequestAndMapping) {
  // This service gets its key in a header, unescaped, so the target checked at the end holds only
  // the address and the age limit.
  web.route("/api/v2/check", [](const HttpExchange& x) {
    EXPECT_EQ(x.headers.at("key"), kKey);
    EXPECT_EQ(x.headers.at("accept"), "application/json");
    return json(
        R"({"data":{"ipAddress":"192.0.2.10","abuseConfidenceScore":25,"totalReports":0,"isTor":true}})");
  });
  FraudScorer s = scorer("abuseipdb");
  const FraudScore f = s.score(Context::background(), "192.0.2.10");
  // 25 already counts as medium. The answer has no proxy or VPN field, and those flags stay false.
  EXPECT_EQ(f.Score, 25);
  EXPECT_EQ(f.Risk, "medium");
  EXPECT_TRUE(f.Tor);
  EXPECT_FALSE(f.RecentAbuse);
  EXPECT_FALSE(f.Proxy);
  EXPECT_FALSE(f.VPN);
  EXPECT_EQ(f.Provider, "abuseipdb");
  ASSERT_EQ(web.exchanges().size(), 1u);
  EXPECT_EQ(web.exchanges()[0].target, "/api/v2/check?ipAddress=192.0.2.10&maxAgeInDays=90");
}

TEST_F(FraudTest, ScamalyticsRequestAndMapping) {
  std::atomic<int> call{0};
  // The first call gets a score without a risk word, later calls a negative score with one.
  web.route("/v3/", [&call](const HttpExchange&) {
    return ++call == 1 ? json(R"({"score":60})") : json(R"({"score":-3,"risk":"very high"})");
  });
  FraudScorer s = scorer("scamalytics");
  const FraudScore first = s.score(Context::background(), "192.0.2.10");
  EXPECT_EQ(first.Score, 60);
  EXPECT_EQ(first.Risk, "high");  // no risk word: the band
  // A second address is needed here: the first one now has a cached score and would not reach the
  // server again.
  const FraudScore second = s.score(Context::background(), "192.0.2.11");
  // The service sent -3; scores below zero are raised to 0.
  EXPECT_EQ(second.Score, 0);
  EXPECT_EQ(second.Risk, "very high");  // kept word for word
  EXPECT_EQ(second.Provider, "scamalytics");
  ASSERT_EQ(web.exchanges().size(), 2u);
  EXPECT_EQ(web.exchanges()[0].target, "/v3/?key=" + kKeyInQuery + "&ip=192.0.2.10");
}

TEST_F(FraudTest, UnusableAnswersGiveNoScore) {
  struct Case {
    const char* provider;
    const char* route;
    std::string body;
    int status;
  } cases[] = {
      {"ipqs", "ipqs", R"({"success":false,"fraud_score":90})", 200},
      {"ipqs", "ipqs", R"({"success":true,"fraud_score":"90"})", 200},  // wrong type
      {"ipqs", "ipqs", "<html>not json</html>", 200},
      {"ipqs", "ipqs", R"({"success":true,"fraud_score":90})", 429},
      {"abuseipdb", "/api/v2/check", R"({"data":{"abuseConfidenceScore":true}})", 200},
      {"abuseipdb", "/api/v2/check", R"({"data":"none"})", 200},
      {"scamalytics", "/v3/", R"([1,2])", 200},
      {"scamalytics", "/v3/", R"({"score":10,"risk":5})", 200},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the hit count at one request per case and lets several
    // cases use the same route.
    TestHttpServer server;
    // "ipqs" in the table is only a marker, because the real path contains the escaped key and has
    // to be put together here.
    const std::string route =
        std::string(c.route) == "ipqs" ? "/api/json/ip/" + kKeyInPath + "/192.0.2.10" : std::string(c.route);
    server.route(route, [&c](const HttpExchange&) { return json(c.body, c.status); });
    FraudScorer s(c.provider, kKey, 2s, server.url(""));
    const FraudScore f = s.score(Context::background(), "192.0.2.10");
    EXPECT_TRUE(f.Provider.empty() && f.Risk.empty() && f.Score == 0) << c.provider << " " << c.body;
    // One hit shows that the request did arrive and that a bad answer, the 429 included, is not
    // retried within the same call.
    EXPECT_EQ(server.hits(route), 1u) << c.body;
  }
}

TEST_F(FraudTest, OneRequestPerAddressAndFailuresAskedAgain) {
  std::atomic<int> calls{0};
  web.route("/api/json/ip/" + kKeyInPath + "/192.0.2.10", [&calls](const HttpExchange&) {
    return ++calls == 1 ? json("busy", 503) : json(R"({"success":true,"fraud_score":40})");
  });
  FraudScorer s = scorer("ipqs");
  const auto ctx = Context::background();
  EXPECT_TRUE(s.score(ctx, "192.0.2.10").Provider.empty());  // 503: no data, nothing cached
  const FraudScore second = s.score(ctx, "192.0.2.10");      // asked again
  EXPECT_EQ(second.Score, 40);
  EXPECT_EQ(second.Risk, "medium");
  const FraudScore third = s.score(ctx, "192.0.2.10");  // another proxy on the same address: cached
  EXPECT_EQ(third.Score, 40);
  EXPECT_EQ(third.Provider, "ipqs");
  // Three look-ups cost two requests: the 503, then the answer that was cached and served the
  // third.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(FraudTest, OnlyIPv4AddressesAreScored) {
  web.route("/api/json/ip/" + kKeyInPath + "/192.0.2.10",
            [](const HttpExchange&) { return json(R"({"success":true,"fraud_score":70})"); });
  FraudScorer s = scorer("ipqs");
  for (const char* host : {"proxy.example", "2001:db8::1", "localhost", ""})
    EXPECT_TRUE(s.score(Context::background(), host).Provider.empty()) << host;
  // Checked before the mapped address below, which does send a request.
  EXPECT_TRUE(web.exchanges().empty());
  // An IPv4-mapped host is asked about in its dotted form.
  EXPECT_EQ(s.score(Context::background(), "::ffff:192.0.2.10").Score, 70);
}

TEST_F(FraudTest, KeyNeverInErrorTexts) {
  web.route("/api/json/ip/" + kKeyInPath + "/192.0.2.10", [](const HttpExchange&) { return json("", 500); });
  web.route("/v3/", [](const HttpExchange&) { return json("", 403); });
  web.route("/api/v2/check", [](const HttpExchange&) { return json("", 401); });
  // A server that is gone: the client's own error names the whole request URL.
  std::string gone;
  {
    // Lives only for this block: the URL outlasts the server, so connecting to it later fails.
    TestHttpServer closed;
    gone = closed.url("");
  }
  const auto ctx = Context::background();
  // Walks the whole chain of causes, since an outer message may be harmless while a wrapped one
  // still quotes the URL. Each message is searched for the raw key and both escaped spellings.
  const auto noKey = [](const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
      for (const std::string& spelling : {kKey, kKeyInPath, kKeyInQuery}) {
        if (e->message().find(spelling) != std::string::npos) return false;
      }
    }
    return true;
  };
  // The first base yields error statuses, the second a failed connection, so both kinds of error
  // text are searched.
  for (const std::string& base : {web.url(""), gone}) {
    const FraudScorer s("ipqs", kKey, 2s, base);
    // The three service calls are made directly because they return the error, whereas score()
    // only gives an empty result.
    for (const auto& result :
         {s.ipqs(ctx, "192.0.2.10"), s.abuseipdb(ctx, "192.0.2.10"), s.scamalytics(ctx, "192.0.2.10")}) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(noKey(result.error())) << result.error().message();
    }
  }
  const FraudScorer s("ipqs", kKey, 2s, web.url(""));
  EXPECT_EQ(s.ipqs(ctx, "192.0.2.10").error().message(), "status 500");
  const FraudScorer down("ipqs", kKey, 2s, gone);
  const std::string text = down.ipqs(ctx, "192.0.2.10").error().message();
  // The URL is still in the message with just the key replaced, so the address remains readable
  // for diagnosis.
  EXPECT_NE(text.find("/api/json/ip/REDACTED/192.0.2.10"), std::string::npos) << text;
}

TEST_F(FraudTest, SlowServiceEndsAtTheTimeout) {
  web.route("/api/json/ip/" + kKeyInPath + "/192.0.2.10", [](const HttpExchange&) {
    HttpReply r = json(R"({"success":true,"fraud_score":1})");
    // The delay is far longer than the scorer's 500 ms. The 2 s bound below lies between the two,
    // so waiting for the full answer would fail the test.
    r.delayBeforeHeaders = 3s;
    return r;
  });
  FraudScorer s("ipqs", kKey, 500ms, web.url(""));
  const auto start = Clock::now();
  EXPECT_TRUE(s.score(Context::background(), "192.0.2.10").Provider.empty());
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(FraudTest, ManyWorkersShareTheCache) {
  std::atomic<int> calls{0};
  for (int i = 0; i < 4; ++i) {
    web.route("/api/json/ip/" + kKeyInPath + "/192.0.2." + std::to_string(i),
              [&calls, i](const HttpExchange&) {
                ++calls;
                // Each address has its own score (0, 10, 20, 30), so a cache that swapped entries
                // between addresses would be noticed.
                return json(R"({"success":true,"fraud_score":)" + std::to_string(10 * i) + "}");
              });
  }
  FraudScorer s = scorer("ipqs");
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int w = 0; w < 8; ++w) {
    // The worker number is copied because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    workers.emplace_back([&, w] {
      for (int k = 0; k < 8; ++k) {
        // Workers start at different addresses and go round twice: worker 5 asks for 1, 2, 3, 0
        // and then the same again.
        const int i = (w + k) % 4;
        if (s.score(Context::background(), "192.0.2." + std::to_string(i)).Score != 10 * i) ++wrong;
      }
    });
  }
  for (auto& t : workers)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Concurrent first look-ups may each ask; later ones are served from the cache.
  EXPECT_GE(calls.load(), 4);
  // At worst each of the 8 workers asks once for each of the 4 addresses, 32 requests in all; its
  // second round finds its own earlier answers in the cache.
  EXPECT_LE(calls.load(), 4 * 8);
  // Read after the join, when all four addresses are cached, so four more look-ups must leave the
  // count unchanged.
  const int settled = calls.load();
  for (int i = 0; i < 4; ++i)
    s.score(Context::background(), "192.0.2." + std::to_string(i));
  EXPECT_EQ(calls.load(), settled);
}

}  // namespace
}  // namespace qrl::prober
