// The local endpoint against loopback upstream stand-ins: tunnels and plain requests through each
// upstream protocol, the fixed error replies, hostile upstreams within their deadlines, SOCKS5 clients.
#include "endpoint/local_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "endpoint/base64.h"
#include "endpoint/socks5.h"
#include "endpoint_harness.h"
#include "net/outbound_policy.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

namespace qrl::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::upstream;

// The text is 39 bytes long, blank line included. Tests that go on to use the tunnel read exactly
// 39 bytes, so that the target's first bytes stay unread for the next check.
constexpr const char* kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Fixture with one target server, one pool and at most one endpoint. A test must call start()
// before port() or get(), since both go through ep_, which is null until then. The pool may be
// filled before or after start().
class LocalEndpointTest : public ::testing::Test {
 protected:
  // Takes a fresh port for each endpoint. A failing ASSERT here leaves only this method, not the
  // calling test, and ep_ then stays null.
  void start(const std::string& mode = "random", ServerOptions options = testing::shortTimeouts()) {
    auto created = LocalEndpoint::create(runtime_, pool_.source(), {testing::freePort(), mode, 10}, options);
    ASSERT_TRUE(created) << created.error().message();
    ep_ = *created;
  }
  // ep_ is null when start() was not called or failed. The list of allowed endpoints is global to
  // the process, so it is emptied here; otherwise an allowance for one test's loopback port would
  // still hold in the next test.
  void TearDown() override {
    if (ep_) ep_->close();
    net::clearAllowedEndpointsForTesting();
  }
  std::uint16_t port() const { return ep_->port(); }

  // Sends a proxy-style request with the absolute URL in its request line. The Host header differs
  // from the URL on purpose, which lets a test see which of the two the target receives. `extra`
  // must consist of whole header lines, each with its own line end, because the closing blank line
  // follows directly. `Connection: close` lets readAll() finish.
  std::string get(const std::string& url, const std::string& extra = "") {
    RawClient c(port());
    c.send("GET " + url + " HTTP/1.1\r\nHost: ignored.example\r\nConnection: close\r\n" + extra + "\r\n");
    return c.readAll();
  }

  qrl::testing::TestHttpServer target_;
  EndpointRuntime runtime_{2};
  testing::TestPool pool_;
  // Declared last and so destroyed first: the fixture gives up its endpoint before the pool and
  // the runtime that the endpoint was created with.
  std::shared_ptr<LocalEndpoint> ep_;
};

// Returns everything after the first blank line, with any chunk framing still in place. The result
// is empty both for an empty body and for a response whose head never ended, so tests that could
// confuse the two check the status line as well.
std::string body(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// The payload of a chunked body that ends with its last chunk; "<malformed>" otherwise.
std::string unchunk(std::string framed) {
  // Each turn takes one chunk off the front. For "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n" the first turn
  // finds eol = 1 and n = 3, appends "abc" and erases 1 + 2 + 3 + 2 = 8 bytes; the second appends
  // "de"; the third sees size 0 and returns "abcde".
  std::string out;
  for (;;) {
    const auto eol = framed.find("\r\n");
    if (eol == std::string::npos) return "<malformed>";
    const std::size_t n = std::stoul(framed.substr(0, eol), nullptr, 16);
    // After the size 0 nothing but two line ends may remain, so trailers or stray bytes behind the
    // last chunk also count as malformed.
    if (n == 0) return framed.substr(eol) == "\r\n\r\n" ? out : "<malformed>";
    // The length is checked first, so a chunk cut short is reported as malformed and not taken as
    // a shorter one. The line end after the data must sit exactly n bytes in, which catches a
    // wrong size.
    if (framed.size() < eol + 2 + n + 2 || framed.compare(eol + 2 + n, 2, "\r\n") != 0) return "<malformed>";
    out += framed.substr(eol + 2, n);
    framed.erase(0, eol + 2 + n + 2);
  }
}

// The pool is never filled here. Both kinds of request must get the same status and text, and the
// tunnel request must get a full HTTP error reply in place of the 200 line.
TEST_F(LocalEndpointTest, EmptyPoolAnswers503ToTunnelsAndPlainRequests) {
  start();
  RawClient c(port());
  c.send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  const std::string connect = c.readAll();
  EXPECT_EQ(connect.rfind("HTTP/1.1 503 ", 0), 0U) << connect;
  EXPECT_EQ(body(connect), "no working proxies in pool\n");
  EXPECT_NE(connect.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(connect.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  const std::string plain = get("http://example.com/");
  EXPECT_EQ(plain.rfind("HTTP/1.1 503 ", 0), 0U);
  EXPECT_EQ(body(plain), "no working proxies in pool\n");
}

TEST_F(LocalEndpointTest, ConnectThroughEachUpstreamKindAnswersExactlyAndRelays) {
  target_.route("/hello", [](const qrl::testing::HttpExchange&) {
    return qrl::testing::HttpReply{200, {}, "hi"};
  });
  qrl::testing::ForwardingHttpProxy httpProxy;
  qrl::testing::Socks5Server socks5;
  qrl::testing::Socks4Server socks4;
  struct Case {
    const char* name;
    scrape::Proxy proxy;
  };
  // The same HTTP proxy serves the "http" and "https" rows, so "https" must also be spoken to
  // without TLS. The last row names no protocol and has only a SOCKS4 server behind it, so it
  // passes only if the endpoint arrives at SOCKS4 by itself.
  const std::vector<Case> cases = {
      {"http", upstream(httpProxy.port(), "http")},
      {"https (plain CONNECT)", upstream(httpProxy.port(), "https")},
      {"socks5", upstream(socks5.port(), "socks5")},
      {"socks4", upstream(socks4.port(), "socks4")},
      {"unknown protocol reaching socks4 last", upstream(socks4.port(), "")},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool is replaced while the endpoint runs; the next client must already be sent through
    // the new proxy, the only one left in it.
    pool_.set({c.proxy});
    RawClient client(port());
    client.send("CONNECT 127.0.0.1:" + std::to_string(target_.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading just the 39 bytes of the reply proves that no header is added to it, and leaves the
    // stream at the first tunnel byte.
    ASSERT_EQ(client.read(39), kEstablished);
    client.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const std::string reply = client.readAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0U) << reply;
    EXPECT_EQ(body(reply), "hi");
  }
  // Five cases must give five hits: a request that was lost or sent twice on its way through a
  // tunnel would show up here.
  EXPECT_EQ(target_.hits("/hello"), cases.size());
}

TEST_F(LocalEndpointTest, BytesSentEarlyAndClosingEitherSideEndTheTunnelCleanly) {
  // The client's first target bytes follow the CONNECT head in the same write.
  target_.route("/early", [](const qrl::testing::HttpExchange&) {
    return qrl::testing::HttpReply{200, {}, "ok"};
  });
  qrl::testing::Socks5Server socks5;
  pool_.set({upstream(socks5.port(), "socks5")});
  start();
  RawClient client(port());
  // The endpoint reads the GET together with the CONNECT head, before any tunnel exists. It has to
  // keep those bytes and pass them on once the upstream is connected, or the target would wait for
  // a request that never comes.
  client.send("CONNECT 127.0.0.1:" + std::to_string(target_.port()) +
              " HTTP/1.1\r\n\r\nGET /early HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(client.read(39), kEstablished);
  EXPECT_EQ(body(client.readAll()), "ok");
  EXPECT_TRUE(client.closedByPeer());
  // The count falls on the endpoint's side at some moment after the client sees the close, so it
  // is polled for up to five seconds and not read once.
  EXPECT_TRUE(qrl::testing::waitFor([&] { return ep_->openClients() == 0; }, 5s));
}

TEST_F(LocalEndpointTest, PlainRequestThroughHttpUpstreamCarriesOnlyTheUpstreamsCredentials) {
  target_.route("/echo", qrl::testing::echoHeaders);
  qrl::testing::ForwardingHttpProxy::Options opts;
  // The proxy demands its own login, while the client sends a different one below. A 200 therefore
  // shows that the upstream's credentials took the place of the client's.
  opts.requireBasicAuth = std::make_pair("up", "secret");
  qrl::testing::ForwardingHttpProxy httpProxy(opts);
  scrape::Proxy p = upstream(httpProxy.port(), "http");
  p.User = "up";
  p.Pass = "secret";
  p.HasAuth = true;
  pool_.set({p});
  start();
  const std::string reply =
      get(target_.url("/echo"),
          "Proxy-Authorization: Basic " + encodeBase64("client:pw") +
              "\r\nProxy-Connection: keep-alive\r\nConnection: X-Private\r\nX-Private: 1\r\n"
              "X-Kept: yes\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0U) << reply;
  // X-Private is named in a Connection header, which makes it a header for this hop only, so it
  // must be dropped along with the two Proxy- headers. X-Kept is named nowhere and must survive.
  const auto seen = target_.exchanges().back();
  EXPECT_EQ(seen.target, "/echo");
  EXPECT_EQ(seen.headers.count("proxy-authorization"), 0U);
  EXPECT_EQ(seen.headers.count("proxy-connection"), 0U);
  EXPECT_EQ(seen.headers.count("x-private"), 0U);
  EXPECT_EQ(seen.headers.at("x-kept"), "yes");
  // The host comes from the request's URL. The "ignored.example" that get() puts into the Host
  // header must not reach the target.
  EXPECT_EQ(seen.headers.at("host"), "127.0.0.1:" + std::to_string(target_.port()));
  EXPECT_EQ(httpProxy.stats().granted, 1U);
}

TEST_F(LocalEndpointTest, PlainRequestThroughSocksUpstreamGoesInOriginFormToPort80ByDefault) {
  qrl::testing::Socks4Server socks4;
  pool_.set({upstream(socks4.port(), "socks4")});
  start();
  (void)get("http://127.0.0.1/x");
  // The reply to the request is thrown away, because whether anything listens on port 80 of this
  // machine is outside the test's control. Only what the SOCKS server was asked for counts.
  const auto stats = socks4.stats();
  ASSERT_EQ(stats.socks4Requests.size(), 1U);
  EXPECT_EQ(stats.socks4Requests[0], (std::vector<std::uint8_t>{4, 1, 0, 80, 127, 0, 0, 1, 0}));
}

TEST_F(LocalEndpointTest, UpstreamStatusHeadersAndBodyPassThroughAndKeepAliveServesTheNextRequest) {
  target_.route("/missing", [](const qrl::testing::HttpExchange&) {
    // The body is not gzip although the header says so. An endpoint that tried to decode it could
    // not deliver "nope" unchanged.
    return qrl::testing::HttpReply{404, {{"X-Origin", "target"}, {"Content-Encoding", "gzip"}}, "nope"};
  });
  target_.route("/chunked", [](const qrl::testing::HttpExchange&) {
    // The handler writes the chunk framing itself: two chunks, "abc" and "de", then the last chunk
    // of size 0.
    return qrl::testing::HttpReply{
        200, {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"};
  });
  qrl::testing::Socks5Server socks5;
  pool_.set({upstream(socks5.port(), "socks5")});
  start();
  RawClient c(port());
  c.send("GET " + target_.url("/missing") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Only the head and then exactly four body bytes are read, since the connection has to stay open
  // for the second request. That one asks for a close, so readAll() can end.
  const std::string first = c.readHead();
  EXPECT_EQ(first.rfind("HTTP/1.1 404 ", 0), 0U) << first;
  EXPECT_NE(first.find("X-Origin: target\r\n"), std::string::npos);
  EXPECT_NE(first.find("Content-Encoding: gzip\r\n"), std::string::npos);  // passed, never decoded
  EXPECT_EQ(c.read(4), "nope");
  c.send("GET " + target_.url("/chunked") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string second = c.readAll();
  EXPECT_NE(second.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << second;
  // Re-framed: the chunk boundaries are the endpoint's own, the bytes are the target's.
  EXPECT_EQ(unchunk(body(second)), "abcde") << second;
}

TEST_F(LocalEndpointTest, RequestBodyIsForwardedReframed) {
  target_.route("/post", [](const qrl::testing::HttpExchange& x) {
    // The handler echoes method and body, so a single comparison shows that both came through. The
    // Content-Length of 11 is the length of "hello world".
    return qrl::testing::HttpReply{200, {}, x.method + ":" + x.body};
  });
  qrl::testing::Socks5Server socks5;
  pool_.set({upstream(socks5.port(), "socks5")});
  start();
  RawClient c(port());
  c.send("POST " + target_.url("/post") +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
         "hello world");
  EXPECT_EQ(body(c.readAll()), "POST:hello world");
}

TEST_F(LocalEndpointTest, FailuresAnswerWithTheirTexts) {
  start();
  // A port that was free a moment ago and has no listener, so that dialling it is refused at once.
  const std::uint16_t closedPort = testing::freePort();
  pool_.set({upstream(closedPort, "socks5")});
  RawClient c(port());
  c.send("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  const std::string dial = c.readAll();
  EXPECT_EQ(dial.rfind("HTTP/1.1 502 ", 0), 0U);
  EXPECT_EQ(body(dial), "upstream dial failed: dial tcp 127.0.0.1:" + std::to_string(closedPort) +
                            ": connection refused\n");

  // The cause is the same as for the tunnel above, but a plain request has its own prefix:
  // "request failed" where a tunnel says "dial failed".
  const std::string plain = get("http://127.0.0.1:9/");
  EXPECT_EQ(body(plain), "upstream request failed: dial tcp 127.0.0.1:" + std::to_string(closedPort) +
                             ": connection refused\n");

  // HTTP/1.0 allows a request without Host, and the path alone names no server, so there is
  // nothing to forward to. The answer is 400, as the fault lies with the client and not with an
  // upstream.
  RawClient noHost(port());
  noHost.send("GET /x HTTP/1.0\r\n\r\n");
  const std::string missing = noHost.readAll();
  EXPECT_EQ(missing.rfind("HTTP/1.1 400 ", 0), 0U);
  EXPECT_EQ(body(missing), "missing target host\n");

  // The port is still the closed one, so the text shows that the protocol's name decided the
  // outcome: a dial would have ended in "connection refused".
  scrape::Proxy ftp = upstream(closedPort, "ftp");
  pool_.set({ftp});
  RawClient unsupported(port());
  unsupported.send("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body(unsupported.readAll()), "upstream dial failed: unsupported upstream protocol \"ftp\"\n");
}

TEST_F(LocalEndpointTest, UpstreamsOnThisMachineOrTheLocalNetworkAreRefusedAtConnectTime) {
  qrl::testing::Socks5Server socks5;  // listening, but not allowed for this test
  // Test proxies allow their own loopback endpoint; this one must meet the rule as any other would.
  net::forgetEndpointForTesting(*net::IpAddress::parse("127.0.0.1"),
                                static_cast<std::uint16_t>(socks5.port()));
  start();
  // The list holds plain loopback, loopback spelt with a leading zero, a private network address
  // and IPv6 loopback. The second spelling matters because a check on the text alone would miss
  // it.
  for (const char* host : {"127.0.0.1", "0127.0.0.1", "10.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    scrape::Proxy p;
    p.Host = host;
    p.Port = socks5.port();
    p.Protocol = "socks5";
    pool_.set({p});
    RawClient c(port());
    c.send("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    const std::string reply = c.readAll();
    EXPECT_NE(body(reply).find("upstream dial failed: refusing upstream "), std::string::npos) << reply;
  }
  EXPECT_EQ(socks5.stats().connections, 0U);
}

TEST_F(LocalEndpointTest, RequestsForTheEndpointItselfAre400) {
  qrl::testing::Socks5Server socks5;
  // With a working upstream in the pool, the 400 cannot be mistaken for the answer to an empty
  // pool, and the count at the end can show that the upstream was left alone.
  pool_.set({upstream(socks5.port(), "socks5")});
  start();
  // The endpoint must know itself by address and by name. The requests carry only a path, so the
  // Host header alone tells where they are meant to go.
  for (const std::string& host :
       {"127.0.0.1:" + std::to_string(port()), "localhost:" + std::to_string(port())}) {
    RawClient c(port());
    c.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const std::string reply = c.readAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0U) << reply;
    EXPECT_EQ(body(reply), "request addressed to the endpoint itself\n");
  }
  EXPECT_EQ(socks5.stats().connections, 0U);
}

TEST_F(LocalEndpointTest, HostileUpstreamsEndWithinTheirDeadlines) {
  using Mode = qrl::testing::HostileServer::Mode;
  struct Case {
    Mode mode;
    const char* protocol;
    bool connect;  // a tunnel, else a plain request
    // A part of the reply that must appear somewhere in it; some rows give the start of the text
    // and others only the cause.
    const char* expect;
  };
  start();
  for (const Case& c : {
           Case{Mode::kEndlessHeaders, "http", true, "upstream dial failed: "},
           Case{Mode::kNeverAnswer, "socks5", true, "i/o timeout"},
           Case{Mode::kNeverAnswer, "http", true, "i/o timeout"},
           Case{Mode::kDripOneBytePerSecond, "http", false,
                "upstream request failed: timeout awaiting response headers"},
           Case{Mode::kGarbage, "socks5", true, "upstream dial failed: socks5: "},
       }) {
    SCOPED_TRACE(c.protocol);
    qrl::testing::HostileServer hostile(c.mode);
    pool_.set({upstream(hostile.port(), c.protocol)});
    const auto began = std::chrono::steady_clock::now();
    // The client waits up to 20 seconds, well beyond the limit of 6 checked below, so a slow
    // endpoint fails on the elapsed time and not on the client's own time-out.
    RawClient client(port(), 20s);
    client.send(c.connect ? "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n"
                          : "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = client.readAll();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 502 ", 0), 0U) << reply;
    EXPECT_NE(reply.find(c.expect), std::string::npos) << reply;
  }
}

TEST_F(LocalEndpointTest, TunnelBytesInTheSameWriteAsTheUpstreamsReplyArriveIntact) {
  // This upstream answers a CONNECT with "200 OK", headers and a body in one write: the body comes after
  // the reply's blank line, so it is the tunnel's first bytes and must reach the client whole.
  qrl::testing::HostileServer eager(qrl::testing::HostileServer::Mode::kAnswer200ToEverything);
  start();
  pool_.set({upstream(eager.port(), "http")});
  RawClient client(port());
  client.send("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  // The number of bytes to read is computed from both parts, so the test does not depend on the
  // tunnel being closed afterwards.
  const std::string expected = std::string(kEstablished) + qrl::testing::HostileServer::kAnswerBody;
  EXPECT_EQ(client.read(expected.size()), expected);
}

TEST_F(LocalEndpointTest, SilentClientsAreClosedAfterTheHeaderTimeOut) {
  start();
  // The client never sends a byte. Its own limit of 10 seconds lies above the 5 checked below, so
  // the close has to come from the endpoint, and the empty result shows that no error reply
  // precedes it.
  RawClient silent(port(), 10s);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.readAll(), "");
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// Plays the client's side up to the connect reply and returns the server's answers joined
// together: 2 + 10 = 12 bytes without a user name, 2 + 2 + 10 = 14 with one. The lengths given to
// std::string are needed because the messages contain zero bytes, at which a plain literal would
// end.
std::string socks5Handshake(RawClient& c, const std::string& user, std::uint16_t targetPort) {
  if (user.empty()) {
    c.send(std::string("\x05\x01\x00", 3));
  } else {
    // Offers two methods, none (0) and user name with password (2), which leaves the choice to the
    // endpoint.
    c.send(std::string("\x05\x02\x00\x02", 4));
  }
  std::string replies = c.read(2);
  if (!user.empty()) {
    // The name's length goes into a single byte, so it can be at most 255. The password is always
    // "x", as only the name is meant to matter.
    c.send(std::string("\x01", 1) + char(user.size()) + user + std::string("\x01x", 2));
    replies += c.read(2);
  }
  c.send(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(targetPort >> 8) +
         char(targetPort & 0xFF));
  replies += c.read(10);
  return replies;
}

TEST_F(LocalEndpointTest, Socks5ClientsArePinnedByUserName) {
  target_.route("/s", [](const qrl::testing::HttpExchange&) {
    return qrl::testing::HttpReply{200, {}, "socks"};
  });
  qrl::testing::Socks5Server a, b, c;
  pool_.set({upstream(a.port(), "socks5"), upstream(b.port(), "socks5"), upstream(c.port(), "socks5")});
  start("sticky");
  auto used = [&] {
    return std::vector<std::size_t>{a.stats().connections, b.stats().connections, c.stats().connections};
  };
  for (int i = 0; i < 4; ++i) {
    RawClient client(port());
    // The second byte, 2, shows that the endpoint chose the user name although "no authentication"
    // was offered too. Without that it would have no name to pin by.
    ASSERT_EQ(socks5Handshake(client, "alice", target_.port()),
              std::string("\x05\x02\x01\x00", 4) + socks5ServerReply(kSocks5Succeeded));
    client.send("GET /s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body(client.readAll()), "socks");
  }
  const auto counts = used();
  // One server must have taken all four connections. The counts are read before the anonymous
  // client below connects, since its upstream would add to them.
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 4U), 1) << counts[0] << counts[1] << counts[2];

  RawClient anonymous(port());
  EXPECT_EQ(socks5Handshake(anonymous, "", target_.port()),
            std::string("\x05\x00", 2) + socks5ServerReply(kSocks5Succeeded));
}

TEST_F(LocalEndpointTest, ProxyAuthorizationUserNamesPickIndependentPins) {
  target_.route("/p", [](const qrl::testing::HttpExchange&) {
    return qrl::testing::HttpReply{200, {}, "p"};
  });
  std::vector<std::unique_ptr<qrl::testing::Socks5Server>> servers;
  std::vector<scrape::Proxy> proxies;
  for (int i = 0; i < 8; ++i) {
    servers.push_back(std::make_unique<qrl::testing::Socks5Server>());
    proxies.push_back(upstream(servers.back()->port(), "socks5"));
  }
  pool_.set(proxies);
  start("sticky");
  // Returns how many connections each server gained from three requests of one user. The servers'
  // counters run on from user to user, so the earlier values are subtracted; a pinned user gives,
  // for example, 0 0 3 0 0 0 0 0.
  auto hitsFor = [&](const std::string& user) {
    std::vector<std::size_t> before;
    for (auto& s : servers)
      before.push_back(s->stats().connections);
    for (int i = 0; i < 3; ++i)
      (void)get(target_.url("/p"), "Proxy-Authorization: Basic " + encodeBase64(user + ":x") + "\r\n");
    std::vector<std::size_t> delta;
    for (std::size_t i = 0; i < servers.size(); ++i)
      delta.push_back(servers[i]->stats().connections - before[i]);
    return delta;
  };
  for (const char* user : {"one", "two", "three"}) {
    const auto delta = hitsFor(user);
    // Each user must stay on one server, but two users may share one: the test does not ask for
    // different servers.
    EXPECT_EQ(std::count(delta.begin(), delta.end(), 3U), 1) << user;
  }
}

TEST_F(LocalEndpointTest, CloseLeavesOpenTunnelsAndRefusesNewClients) {
  target_.route("/t", [](const qrl::testing::HttpExchange&) {
    return qrl::testing::HttpReply{200, {}, "tunnel"};
  });
  qrl::testing::Socks5Server socks5;
  pool_.set({upstream(socks5.port(), "socks5")});
  start();
  RawClient tunnel(port());
  tunnel.send("CONNECT 127.0.0.1:" + std::to_string(target_.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(tunnel.read(39), kEstablished);
  RawClient idle(port());
  // Both clients must be counted before close(). Otherwise the idle one might not have been
  // accepted yet, and the test would check something else.
  ASSERT_TRUE(qrl::testing::waitFor([&] { return ep_->openClients() == 2; }, 5s));
  ep_->close();
  ep_->close();                   // the second call does nothing
  EXPECT_EQ(idle.readAll(), "");  // closed without a word
  RawClient late(port());
  EXPECT_FALSE(late.connected());
  // The tunnel was set up before close() and is used only now, so the reply proves that it still
  // carries bytes in both directions after the endpoint stopped listening.
  tunnel.send("GET /t HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body(tunnel.readAll()), "tunnel");
}

TEST_F(LocalEndpointTest, ConnectionsBeyondTheCapGet503) {
  ServerOptions options = testing::shortTimeouts();
  options.maxClients = 2;
  // The first two clients stay silent to hold their places. The longer header time-out keeps them
  // from being closed before the third one arrives.
  options.headerTimeout = 10s;
  start("random", options);
  RawClient one(port()), two(port());
  ASSERT_TRUE(qrl::testing::waitFor([&] { return ep_->openClients() == 2; }, 5s));
  // The third client sends nothing either: the 503 comes as soon as it is over the cap, without
  // waiting for a request.
  RawClient three(port());
  const std::string reply = three.readAll();
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0U) << reply;
  EXPECT_EQ(body(reply), "too many client connections\n");
}

// Counts the entries of /proc/self/fd, which exists on Linux. The descriptor that the listing
// itself uses is included in every call, so two results can still be compared.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST_F(LocalEndpointTest, ManyClientsAgainstFailingAndStallingUpstreamsLeakNoDescriptors) {
  target_.route("/load", [](const qrl::testing::HttpExchange&) {
    return qrl::testing::HttpReply{200, {}, "x"};
  });
  qrl::testing::Socks5Server good;
  qrl::testing::HostileServer stalls(qrl::testing::HostileServer::Mode::kNeverAnswer);
  const std::uint16_t refused = testing::freePort();
  // One upstream that works, one that accepts and stays silent, and one where nothing listens.
  // Round robin spreads the requests over them, so success, time-out and refusal all happen under
  // load.
  pool_.set({upstream(good.port(), "socks5"), upstream(stalls.port(), "socks5"), upstream(refused, "http")});
  start("roundrobin");
  // Taken after the servers and the endpoint are up, so that only what the clients cause is
  // measured.
  const std::size_t before = openDescriptors();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        RawClient c(port(), 10s);
        c.send("GET " + target_.url("/load") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string reply = c.readAll();
        // Both outcomes are proper answers here. A reply that is empty, cut off or of another
        // status is not counted, and the total then misses 8 · 12 = 96.
        if (reply.rfind("HTTP/1.1 200", 0) == 0 || reply.rfind("HTTP/1.1 502", 0) == 0) ++answered;
      }
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(answered.load(), 96);
  EXPECT_TRUE(qrl::testing::waitFor([&] { return ep_->openClients() == 0; }, 5s));
  // The loopback servers close their ends on their own threads; give them a moment.
  EXPECT_TRUE(qrl::testing::waitFor([&] { return openDescriptors() <= before; }, 5s))
      << openDescriptors() << " open, " << before << " before";
}

TEST_F(LocalEndpointTest, PortInUseFailsWithTheListenError) {
  start();
  // The first endpoint still holds the port, so the second must fail to bind. The address check at
  // the end shows that the first one is left as it was.
  auto again = LocalEndpoint::create(runtime_, pool_.source(), {port(), "random", 10});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port()) + ": bind: address already in use");
  EXPECT_EQ(ep_->addr(), "127.0.0.1:" + std::to_string(port()));
}

}  // namespace
}  // namespace qrl::endpoint
