// The tester against real proxies on loopback: forwarding HTTP proxies that add chosen headers, SOCKS4
// and SOCKS5 servers with and without credentials, and a web server standing in for the liveness,
// header-echo, address-echo and target sites.
#include "prober/tester.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "component/prober/proxy_record.h"
#include "net/socks4.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;
using qrl::testing::echoHeaders;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::Socks4Server;
using qrl::testing::Socks5Server;
using qrl::testing::TestHttpServer;
using testing::proxyAt;

// Options is named by the caller and Fill is deduced from the lambda, so a test can set one field
// inside a constructor argument and keep the defaults of the rest. The result is returned by value
// and holds no reference to the lambda.
template <class Options, class Fill>
Options with(Fill fill) {
  Options o;
  fill(o);
  return o;
}
using HttpOptions = ForwardingHttpProxy::Options;

// GoogleTest builds a new fixture for each test, so routes added to the server and fields changed
// on the tester end with the test that set them. Within one test they persist, which is why tests
// making several calls reset fields between them.
class TesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.route("/generate_204", [](const HttpExchange& x) {
      EXPECT_EQ(x.headers.at("user-agent"), "Quorrel/0.1");
      return HttpReply{204, {}, ""};
    });
    // The routes below each give one way to fail or pass: a refused liveness check, a failing
    // echo, and two target pages.
    web.route("/forbidden", [](const HttpExchange&) { return HttpReply{403, {}, "no"}; });
    web.route("/get", echoHeaders);
    web.route("/broken-echo", [](const HttpExchange&) { return HttpReply{503, {}, ""}; });
    web.route("/shop", [](const HttpExchange&) {
      return HttpReply{200, {}, "<h1>Welcome to the SHOP</h1>"};
    });
    // The body holds the shop's words on purpose, so only the status can make this page fail as a
    // target.
    web.route("/gone", [](const HttpExchange&) { return HttpReply{404, {}, "welcome to the shop"}; });
    tester.Timeout = 3s;
    tester.JudgeEndpoints = {web.url("/generate_204")};
    // The three entries are equal, so a test that does not care about rotation reaches the same
    // echo whichever one is picked.
    tester.HeaderEchoEndpoints = {web.url("/get"), web.url("/get"), web.url("/get")};
  }

  // Runs one proxy with rotation 0 and a context that is not cancelled. Tests about rotation or
  // cancelling call TestProxy themselves.
  Result test(const scrape::Proxy& p) { return tester.TestProxy(Context::background(), 0, p); }

  TestHttpServer web;
  Tester tester;
};

TEST_F(TesterTest, HttpProxyAliveWithLatencyAndElite) {
  // The liveness answer takes 200 ms, the header echo after it a second: the latency is the liveness
  // request's own time, not the attempt's.
  web.route("/slow_204", [](const HttpExchange&) {
    HttpReply r{204, {}, ""};
    r.delayBeforeHeaders = 200ms;
    return r;
  });
  web.route("/slow_get", [](const HttpExchange& x) {
    HttpReply r = echoHeaders(x);
    r.delayBeforeHeaders = 1000ms;
    return r;
  });
  tester.JudgeEndpoints = {web.url("/slow_204")};
  // With a single echo in the list, the slow one is certain to be used.
  tester.HeaderEchoEndpoints = {web.url("/slow_get")};
  ForwardingHttpProxy proxy;
  const Result r = test(proxyAt(proxy.address(), "http"));
  EXPECT_TRUE(r.Alive) << r.Err;
  EXPECT_EQ(r.Protocol, "http");
  EXPECT_EQ(r.Anonymity, "elite");
  EXPECT_TRUE(r.Err.empty());
  // The bounds tell the two requests apart: the liveness answer alone takes at least 200 ms, while
  // a figure that also covered the echo would be at least 1200 ms.
  EXPECT_GE(r.LatencyMs, 200);
  EXPECT_LT(r.LatencyMs, 1000);
  // Both requests went through the proxy, to the web server.
  const auto targets = proxy.stats().targets;
  // The liveness check and the echo are on the same server, so both show up as the same host and
  // port, and the count must be exactly two.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "127.0.0.1:" + std::to_string(web.port())), 2)
      << ::testing::PrintToString(targets);
}

// A protocol's own time-out replaces the base one for that protocol only.
TEST_F(TesterTest, PerProtocolTimeoutTakesEffect) {
  web.route("/slow_204", [](const HttpExchange&) {
    HttpReply r{204, {}, ""};
    // 700 ms lies between the 250 ms and the 2 s used in the cases, and below the fixture's 3 s
    // base, so the time-out in force alone decides whether the proxy is alive.
    r.delayBeforeHeaders = 700ms;
    return r;
  });
  tester.JudgeEndpoints = {web.url("/slow_204")};
  ForwardingHttpProxy proxy;
  Socks5Server socks;
  struct Case {
    const char* name;
    std::map<std::string, std::chrono::milliseconds> timeouts;
    std::string address, protocol;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"base time-out only", {}, proxy.address(), "http", true},
      {"http's own is too short", {{"http", 250ms}}, proxy.address(), "http", false},
      {"another protocol's is short", {{"socks5", 250ms}}, proxy.address(), "http", true},
      {"socks5's own is too short", {{"socks5", 250ms}}, socks.address(), "socks5", false},
      {"http's own is long enough", {{"http", 2s}}, proxy.address(), "http", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole map is replaced, so an entry from one case cannot shorten the time-out of the
    // next.
    tester.ProtoTimeout = c.timeouts;
    const Result r = test(proxyAt(c.address, c.protocol));
    EXPECT_EQ(r.Alive, c.alive) << r.Err;
    if (!c.alive) {
      EXPECT_EQ(r.Err, "no relay");
    }
  }
}

TEST_F(TesterTest, HttpsRecordReachedInPlainText) {
  // This is the same kind of proxy as in the http tests. The result still reports the record's own
  // protocol, not the way the proxy was reached.
  ForwardingHttpProxy proxy;
  const Result r = test(proxyAt(proxy.address(), "https"));
  EXPECT_TRUE(r.Alive) << r.Err;
  EXPECT_EQ(r.Protocol, "https");
}

TEST_F(TesterTest, UnsupportedProtocolFailsEveryAttempt) {
  tester.Retries = 2;
  const Result r = test(proxyAt("127.0.0.1:9", "ftp"));
  EXPECT_FALSE(r.Alive);
  // The specific error is kept after the retries, where a supported protocol that fails ends in
  // "no relay". Protocol stays empty because none worked.
  EXPECT_EQ(r.Err, "unsupported protocol \"ftp\"");
  EXPECT_TRUE(r.Protocol.empty());
}

TEST_F(TesterTest, EmptyProtocolTriesHttpThenSocks5ThenSocks4) {
  // The server speaks SOCKS4 only, so the result can name socks4 only after the two earlier
  // protocols have failed.
  Socks4Server socks4;
  const Result r = test(proxyAt(socks4.address(), ""));
  EXPECT_TRUE(r.Alive) << r.Err;
  EXPECT_EQ(r.Protocol, "socks4");
  EXPECT_GE(socks4.stats().connections, 3u);  // the HTTP and SOCKS5 attempts reached it first
}

TEST_F(TesterTest, Socks5RecordIsTriedAsSocks5Only) {
  // The proxy would pass as http, so a dead result shows that a named protocol does not fall back
  // to the others as an empty one does.
  ForwardingHttpProxy httpOnly;
  const Result r = test(proxyAt(httpOnly.address(), "socks5"));
  EXPECT_FALSE(r.Alive);
  EXPECT_EQ(r.Err, "no relay");
}

TEST_F(TesterTest, RetriesGiveAFlakyProxyMoreAttempts) {
  {
    // Two retries after the first try make three attempts: connections one and two fail and the
    // third is served.
    ForwardingHttpProxy flaky(with<HttpOptions>([](auto& o) { o.failFirstConnections = 2; }));
    tester.Retries = 2;
    EXPECT_TRUE(test(proxyAt(flaky.address(), "http")).Alive);
  }
  {
    // A new proxy is needed, since the first one has already used up its two failures. With no
    // retries the single attempt meets the first failure.
    ForwardingHttpProxy flaky(with<HttpOptions>([](auto& o) { o.failFirstConnections = 2; }));
    tester.Retries = 0;
    const Result r = test(proxyAt(flaky.address(), "http"));
    EXPECT_FALSE(r.Alive);
    EXPECT_EQ(r.Err, "no relay");
  }
}

TEST_F(TesterTest, CancelledBeforeTheCallGivesBareDeadResult) {
  ForwardingHttpProxy proxy;
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const Result r = tester.TestProxy(ctx, 0, proxyAt(proxy.address(), "http"));
  EXPECT_FALSE(r.Alive);
  EXPECT_TRUE(r.Err.empty());
  // The JSON must hold these two keys and no others: the error, protocol and latency are left out,
  // not written as empty values. A cancelled test thus differs from a failed one, whose error is
  // "no relay".
  EXPECT_EQ(jsonCompact(toJson(r)), jsonCompact(Json{{"proxy", scrape::toJson(r.Proxy)}, {"alive", false}}));
  EXPECT_EQ(proxy.stats().connections, 0u);
}

TEST_F(TesterTest, FailingLivenessEndpointIsSkipped) {
  ForwardingHttpProxy proxy;
  tester.JudgeEndpoints = {web.url("/forbidden"), web.url("/generate_204")};
  EXPECT_TRUE(test(proxyAt(proxy.address(), "http")).Alive);
  EXPECT_EQ(web.hits("/forbidden"), 1u);
  // With the 403 as the only endpoint there is nothing to move on to, so the same proxy now counts
  // as dead.
  tester.JudgeEndpoints = {web.url("/forbidden")};
  EXPECT_EQ(test(proxyAt(proxy.address(), "http")).Err, "no relay");
}

TEST_F(TesterTest, TargetsAndKeywords) {
  ForwardingHttpProxy proxy;
  const auto p = proxyAt(proxy.address(), "http");
  tester.TargetURL = web.url("/shop");
  // The page says "Welcome to the SHOP", so a pass here needs a match that ignores case.
  tester.TargetKeyword = "welcome to the shop";
  Result r = test(p);
  EXPECT_EQ(r.Target, "pass");
  EXPECT_TRUE(r.Targets.empty());
  EXPECT_FALSE(toJson(r).contains("targets"));

  // TargetURL is still set, yet the result lists just these two pages: the list takes the place of
  // the single target. Each page gets its own verdict, and one failure fails the whole.
  tester.Targets = {{web.url("/gone"), "welcome"}, {web.url("/shop"), "SHOP"}};
  r = test(p);
  EXPECT_EQ(r.Target, "fail");  // a 404 fails even with the keyword in its body
  EXPECT_EQ(r.Targets,
            (std::map<std::string, std::string>{{web.url("/gone"), "fail"}, {web.url("/shop"), "pass"}}));

  // The page answers 200 but lacks the word. TargetURL and its keyword would still pass, so the
  // failure comes from the list.
  tester.Targets = {{web.url("/shop"), "checkout"}};
  EXPECT_EQ(test(p).Target, "fail");
  // Both the list and the single URL must be emptied before the verdict disappears.
  tester.Targets.clear();
  tester.TargetURL.clear();
  EXPECT_TRUE(test(p).Target.empty());
}

TEST_F(TesterTest, AnonymityVerdictsOfHttpProxies) {
  // The echo is named with https, as the built-in ones are: HTTP proxies must still reach it in plain
  // http, or the headers they add would be hidden inside a tunnel.
  const std::string echo = web.url("/get");
  tester.HeaderEchoEndpoints = {"https://" + echo.substr(7)};
  tester.PublicIP = "127.0.0.1";  // the address the proxy sees this test come from

  // This proxy reveals the client's address, which equals PublicIP, and so is transparent. The
  // next adds a header that names a proxy but not the client, and so is anonymous. The last adds
  // nothing and is elite.
  ForwardingHttpProxy transparent(
      with<HttpOptions>([](auto& o) { o.addClientAddressAsXForwardedFor = true; }));
  ForwardingHttpProxy anonymous(with<HttpOptions>([](auto& o) { o.addHeaders = {{"Via", "1.1 relay"}}; }));
  ForwardingHttpProxy elite;
  EXPECT_EQ(test(proxyAt(transparent.address(), "http")).Anonymity, "transparent");
  EXPECT_EQ(test(proxyAt(anonymous.address(), "http")).Anonymity, "anonymous");
  EXPECT_EQ(test(proxyAt(elite.address(), "http")).Anonymity, "elite");
  tester.PublicIP.clear();  // without a known address the forwarded-for header still betrays a proxy
  EXPECT_EQ(test(proxyAt(transparent.address(), "https")).Anonymity, "anonymous");

  // A failing echo costs only the anonymity verdict; the liveness check has already settled that
  // the proxy is alive.
  tester.HeaderEchoEndpoints = {web.url("/broken-echo")};
  const Result unknown = test(proxyAt(elite.address(), "http"));
  EXPECT_TRUE(unknown.Alive);
  EXPECT_EQ(unknown.Anonymity, "unknown");
}

TEST_F(TesterTest, EchoEndpointChosenByRotation) {
  ForwardingHttpProxy proxy;
  web.route("/echo-a", echoHeaders);
  web.route("/echo-b", echoHeaders);
  web.route("/echo-c", echoHeaders);
  tester.HeaderEchoEndpoints = {web.url("/echo-a"), web.url("/echo-b"), web.url("/echo-c")};
  // With three echoes, rotation 4 gives index 4 mod 3 = 1, which is /echo-b. It answers, so the
  // other two are not asked.
  EXPECT_TRUE(tester.TestProxy(Context::background(), 4, proxyAt(proxy.address(), "http")).Alive);
  EXPECT_EQ(web.hits("/echo-b"), 1u);
  EXPECT_EQ(web.hits("/echo-a") + web.hits("/echo-c"), 0u);
}

TEST_F(TesterTest, CredentialsForHttpAndSocks5) {
  // The password contains a colon on purpose: basic authentication sends "u:p:w", where the user
  // name ends at the first colon and the rest is the password.
  ForwardingHttpProxy http(with<HttpOptions>([](auto& o) { o.requireBasicAuth = {{"u", "p:w"}}; }));
  Socks5Server socks(with<Socks5Server::Options>([](auto& o) { o.requireAuth = {{"u5", "secret"}}; }));
  auto p = proxyAt(http.address(), "http");
  EXPECT_FALSE(test(p).Alive);
  p.HasAuth = true, p.User = "u", p.Pass = "p:w";
  EXPECT_TRUE(test(p).Alive);
  auto s = proxyAt(socks.address(), "socks5");
  // A wrong password comes first, so the later success shows that the credentials are really
  // checked.
  s.HasAuth = true, s.User = "u5", s.Pass = "wrong";
  EXPECT_FALSE(test(s).Alive);
  s.Pass = "secret";
  EXPECT_TRUE(test(s).Alive);
}

TEST_F(TesterTest, Socks5PassesNamesUnresolved) {
  const std::string name = "judge.test";
  const std::string mapped = "127.0.0.1:" + std::to_string(web.port());
  // The name is known only to this server's map, so the test passes only if the proxy is handed
  // the name. Resolving it on the client side would fail.
  Socks5Server socks(with<Socks5Server::Options>([&](auto& o) { o.nameMap = {{name, mapped}}; }));
  tester.JudgeEndpoints = {"http://" + name + ":" + std::to_string(web.port()) + "/generate_204"};
  const Result r = test(proxyAt(socks.address(), "socks5"));
  EXPECT_TRUE(r.Alive) << r.Err;
  const auto targets = socks.stats().targets;
  EXPECT_NE(std::find(targets.begin(), targets.end(), name + ":" + std::to_string(web.port())),
            targets.end());
}

TEST_F(TesterTest, DiscoverPublicIP) {
  web.route("/ip", [](const HttpExchange&) { return HttpReply{200, {}, "198.51.100.4\n"}; });
  web.route("/blank", [](const HttpExchange&) { return HttpReply{200, {}, " \n\t"}; });
  // A refused connection and a blank page stand around the one good answer, and neither may stop
  // the address from being found. The stored address has lost its trailing newline.
  tester.AddressEchoEndpoints = {"http://127.0.0.1:1/", web.url("/ip"), web.url("/blank")};
  ASSERT_TRUE(tester.DiscoverPublicIP(Context::background()).ok());
  EXPECT_EQ(tester.PublicIP, "198.51.100.4");

  Tester other;
  other.Timeout = 2s;
  // The query marks the fourth and last entry, so the message below shows that the search got to
  // the end of the list and reports that entry's error. An answer of white space alone counts as
  // empty.
  other.AddressEchoEndpoints = {web.url("/blank"), web.url("/blank"), web.url("/blank"),
                                web.url("/blank") + "?4"};
  const Status s = other.DiscoverPublicIP(Context::background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "empty IP from " + web.url("/blank") + "?4");
  EXPECT_TRUE(other.PublicIP.empty());
}

TEST(Socks4Dial, RequestBytesAndReplies) {
  const auto ctx = Context::background();
  Socks4Server granted;
  auto fd = net::socks4Dial(ctx, granted.address(), "203.0.113.7:443", 2s);
  ASSERT_EQ(granted.stats().socks4Requests.size(), 1u);
  EXPECT_EQ(granted.stats().socks4Requests[0],
            (std::vector<std::uint8_t>{0x04, 0x01, 0x01, 0xBB, 0xCB, 0x00, 0x71, 0x07, 0x00}));

  using Options = Socks4Server::Options;
  // The cases cover a refusal status, a version byte in the reply that is tolerated, a reply cut
  // after five of its eight bytes, and a server that stays silent until the 500 ms time-out.
  struct Case {
    Options options;
    std::string want;  // "" = granted
  } cases[] = {
      {with<Options>([](auto& o) { o.replyStatus = 0x5B; }), "socks4: rejected (0x5b)"},
      {with<Options>([](auto& o) { o.replyVersion = 0x04; }), ""},
      {with<Options>([](auto& o) { o.closeAfterReplyBytes = 5; }), "unexpected EOF"},
      {with<Options>([](auto& o) { o.neverReply = true; }), "read: i/o timeout"},
  };
  for (const auto& c : cases) {
    Socks4Server server(c.options);
    // The target is the server's own port, so a granted request has a listener to be relayed to.
    auto r = net::socks4Dial(ctx, server.address(), "127.0.0.1:" + std::to_string(server.port()), 500ms);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Socks4Dial, TakesTheFirstIPv4AndNeedsOne) {
  Socks4Server server;
  // The IPv6 address comes first, so taking the first answer without checking its family would
  // fail.
  const net::Resolver both = [](std::string_view) {
    return std::vector<net::IpAddress>{*net::IpAddress::parse("2001:db8::1"),
                                       *net::IpAddress::parse("127.0.0.1")};
  };
  // The target is the server's own port, so the relayed connection has somewhere to go.
  const auto port = server.port();
  auto granted = net::socks4Dial(Context::background(), server.address(),
                                 "mixed.test:" + std::to_string(port), 2s, both);
  ASSERT_TRUE(granted.ok()) << granted.error().message();
  EXPECT_EQ(server.stats().socks4Requests.at(0),
            (std::vector<std::uint8_t>{0x04, 0x01, static_cast<std::uint8_t>(port >> 8),
                                       static_cast<std::uint8_t>(port & 0xFF), 127, 0, 0, 1, 0x00}));

  // The granted exchange and the relay it opened to the server's own port.
  ASSERT_TRUE(qrl::testing::waitFor([&] { return server.stats().connections == 2; }));
  const net::Resolver v6only = [](std::string_view) {
    return std::vector<net::IpAddress>{*net::IpAddress::parse("2001:db8::1")};
  };
  auto r = net::socks4Dial(Context::background(), server.address(), "v6.test:80", 2s, v6only);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "socks4: no IPv4 for v6.test");
  EXPECT_EQ(server.stats().connections, 2u);  // none for the refused one

  const net::Resolver none = [](std::string_view) { return std::vector<net::IpAddress>{}; };
  r = net::socks4Dial(Context::background(), server.address(), "nx.test:80", 2s, none);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // resolver's own wording open.
  EXPECT_EQ(r.error().message().rfind("socks4 resolve nx.test: ", 0), 0u);
  // The resolver would fail here too, so the message about the port shows that the address is
  // split before any name is looked up.
  r = net::socks4Dial(Context::background(), server.address(), "no-port", 2s, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "address no-port: missing port in address");
}

}  // namespace
}  // namespace qrl::prober
