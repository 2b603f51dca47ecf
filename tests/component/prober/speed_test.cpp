// Throughput through a real loopback proxy against a web server standing in for the speed-test
// endpoints: wrong statuses, partial content, too small a resource, a stalled download, the shared
// deadline, the byte cap and the endpoint rotation.
#include <gtest/gtest.h>

#include "component/prober/proxy_record.h"
#include "prober/tester.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::Socks5Server;
using qrl::testing::TestHttpServer;
using testing::proxyAt;

HttpReply bytes(int status, std::size_t n) {
  return HttpReply{status, {{"Content-Type", "application/octet-stream"}}, std::string(n, 'x')};
}

class SpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.route("/missing", [](const HttpExchange&) { return bytes(404, 50000); });
    web.route("/big", [](const HttpExchange& x) {
      EXPECT_EQ(x.headers.at("user-agent"), "Quorrel/0.1");
      return bytes(200, 262144);
    });
    web.route("/partial", [](const HttpExchange&) {
      HttpReply r = bytes(206, 20000);
      r.headers.push_back({"Content-Range", "bytes 0-19999/100000"});
      return r;
    });
    web.route("/small", [](const HttpExchange&) { return bytes(200, 5000); });
    // 20,000 bytes, then nothing until the client gives up.
    web.route("/stall", [](const HttpExchange&) {
      HttpReply r = bytes(200, 40000);
      r.stallBody = true;
      return r;
    });
    web.route("/slow-head", [](const HttpExchange&) {
      HttpReply r = bytes(404, 10);
      r.delayBeforeHeaders = 600ms;
      return r;
    });
    for (const char* p : {"/a", "/b", "/c"})
      web.route(p, [](const HttpExchange&) { return bytes(200, 16384); });
    tester.Timeout = 5s;
  }

  Tester::Speed measure(std::int64_t rotation = 0) {
    auto client = tester.clientFor("http", proxyAt(proxy.address(), "http"));
    EXPECT_TRUE(client.ok());
    return tester.measureSpeed(Context::background(), *client, rotation);
  }
  void endpoints(std::initializer_list<const char*> paths) {
    tester.SpeedEndpoints.clear();
    for (const char* p : paths)
      tester.SpeedEndpoints.push_back(web.url(p));
  }

  TestHttpServer web;
  ForwardingHttpProxy proxy;
  Tester tester;
};

TEST_F(SpeedTest, NotFoundThenOkGivesTheSecondRate) {
  endpoints({"/missing", "/big"});
  const Tester::Speed s = measure();
  EXPECT_TRUE(s.ok);
  EXPECT_GT(s.kbps, 0);
  EXPECT_EQ(web.hits("/missing"), 1u);
  EXPECT_EQ(web.hits("/big"), 1u);
  EXPECT_EQ(proxy.stats().granted, 2u);  // both went through the proxy
}

TEST_F(SpeedTest, PartialContentCounts) {
  endpoints({"/partial"});
  const Tester::Speed s = measure();
  EXPECT_TRUE(s.ok);
  EXPECT_GT(s.kbps, 0);
}

TEST_F(SpeedTest, TooSmallAResourceMovesOn) {
  endpoints({"/small", "/big"});
  EXPECT_TRUE(measure().ok);
  EXPECT_EQ(web.hits("/small"), 1u);
  EXPECT_EQ(web.hits("/big"), 1u);

  endpoints({"/small", "/missing"});
  const Tester::Speed none = measure();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.kbps, 0);
}

TEST_F(SpeedTest, StalledDownloadCutByTheDeadlineStillHasARate) {
  tester.SpeedTimeout = 1s;
  endpoints({"/stall"});
  const auto start = Clock::now();
  const Tester::Speed s = measure();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(s.ok);
  // 20,000 bytes in a little over a second.
  EXPECT_GE(s.kbps, 14);
  EXPECT_LE(s.kbps, 19);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3s);  // the speed deadline ended it, not the client's 5 s
}

TEST_F(SpeedTest, AllEndpointsShareOneDeadline) {
  tester.SpeedTimeout = 1s;
  endpoints({"/slow-head", "/slow-head", "/big"});
  const auto start = Clock::now();
  const Tester::Speed s = measure();
  EXPECT_FALSE(s.ok);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(web.hits("/big"), 0u);  // the deadline had passed before its turn
}

TEST_F(SpeedTest, ReadingStopsAtTheCap) {
  // The stalled resource sends 20,000 bytes and then hangs: with a 16 KiB cap the reading ends at once
  // instead of waiting for the 3 s deadline.
  tester.SpeedTimeout = 3s;
  tester.SpeedCapBytes = 16384;
  endpoints({"/stall"});
  const auto start = Clock::now();
  const Tester::Speed s = measure();
  EXPECT_TRUE(s.ok);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(SpeedTest, RotationChoosesTheFirstEndpoint) {
  struct Case {
    std::int64_t rotation;
    const char* first;
  } cases[] = {{0, "/a"}, {4, "/b"}, {5, "/c"}, {-1, "/c"}};
  endpoints({"/a", "/b", "/c"});
  for (const auto& c : cases) {
    const std::size_t before = web.exchanges().size();
    EXPECT_TRUE(measure(c.rotation).ok);
    const auto all = web.exchanges();
    ASSERT_EQ(all.size(), before + 1) << c.rotation;  // the first endpoint was enough
    EXPECT_TRUE(all.back().target.ends_with(c.first)) << c.rotation << " " << all.back().target;
  }
}

TEST_F(SpeedTest, ThroughSocks5) {
  Socks5Server socks;
  endpoints({"/big"});
  auto client = tester.clientFor("socks5", proxyAt(socks.address(), "socks5"));
  ASSERT_TRUE(client.ok());
  const Tester::Speed s = tester.measureSpeed(Context::background(), *client, 0);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(socks.stats().granted, 1u);
}

TEST_F(SpeedTest, CancelledContextMeasuresNothing) {
  endpoints({"/big"});
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto client = tester.clientFor("http", proxyAt(proxy.address(), "http"));
  ASSERT_TRUE(client.ok());
  EXPECT_FALSE(tester.measureSpeed(ctx, *client, 0).ok);
  EXPECT_EQ(web.hits("/big"), 0u);
}

}  // namespace
}  // namespace qrl::prober
