// The loopback proxy servers, driven by libcurl the way the proxy tester will drive them.
#include "support/proxy_servers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/fixtures.h"
#include "support/http_server.h"

namespace qrl::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long connectStatus = 0;  // the proxy's answer to CONNECT
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// `proxy` carries its scheme ("http://", "socks5h://", ...), which picks the protocol.
Fetched fetch(const std::string& url, const std::string& proxy,
              const std::function<void(CURL*)>& configure = {}, long timeoutMs = 5000) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(initialised);
  Fetched out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides any no_proxy in the environment, which would otherwise bypass the proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  if (configure) configure(curl);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &out.connectStatus);
  curl_easy_cleanup(curl);
  return out;
}

// An origin that echoes what reached it, so a test sees what the proxy added or removed.
void routeEcho(TestHttpServer& origin) {
  origin.route("/page", [](const HttpExchange& x) {
    std::string body = "page " + x.method + " " + x.target + "\n";
    for (const auto& [name, value] : x.headers)
      body += name + ": " + value + "\n";
    return HttpReply{200, {{"X-Origin", "yes"}}, body};
  });
}

std::string header(const HttpExchange& x, const std::string& name) {
  const auto it = x.headers.find(name);
  return it == x.headers.end() ? "<absent>" : it->second;
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::string readAvailable(int fd) {
  std::string out;
  char chunk[4096];
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(ForwardingHttpProxy, RelaysPlainRequestsWithAddedHeaders) {
  TestHttpServer origin;
  routeEcho(origin);
  ForwardingHttpProxy::Options options;
  options.addHeaders = {{"Via", "1.1 test"}, {"X-Real-IP", "10.1.2.3"}};
  options.addClientAddressAsXForwardedFor = true;
  ForwardingHttpProxy proxy(options);

  curl_slist* extra = curl_slist_append(nullptr, "X-Client: kept");
  const auto r = fetch(origin.url("/page?q=1"), "http://" + proxy.address(),
                       [&](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPHEADER, extra); });
  curl_slist_free_all(extra);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("page GET /page?q=1\n")) << r.body;

  const auto seen = origin.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/page?q=1");  // origin-form once past the proxy
  EXPECT_EQ(header(seen[0], "via"), "1.1 test");
  EXPECT_EQ(header(seen[0], "x-real-ip"), "10.1.2.3");
  EXPECT_EQ(header(seen[0], "x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(header(seen[0], "host"), "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(header(seen[0], "x-client"), "kept");
  EXPECT_EQ(header(seen[0], "proxy-connection"), "<absent>");

  const auto stats = proxy.stats();
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(stats.granted, 1u);
  EXPECT_EQ(stats.targets, std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.port())});
}

TEST(ForwardingHttpProxy, PostBodyIsForwarded) {
  TestHttpServer origin;
  origin.route("/post", [](const HttpExchange& x) { return HttpReply{201, {}, "got " + x.body}; });
  ForwardingHttpProxy proxy;
  const auto r = fetch(origin.url("/post"), "http://" + proxy.address(),
                       [](CURL* c) { curl_easy_setopt(c, CURLOPT_POSTFIELDS, "a=1&b=2"); });
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "got a=1&b=2");
}

TEST(ForwardingHttpProxy, RefusesOriginsBeyondLoopback) {
  ForwardingHttpProxy proxy;
  const struct {
    std::string url, target;
  } cases[] = {
      {"http://192.0.2.1/x", "192.0.2.1:80"},
      {"http://198.51.100.7:8080/", "198.51.100.7:8080"},
      {"http://origin.invalid:81/", "origin.invalid:81"},  // a name goes to the proxy unresolved
  };
  for (const auto& c : cases) {
    const auto r = fetch(c.url, "http://" + proxy.address());
    ASSERT_EQ(r.code, CURLE_OK) << c.url;
    EXPECT_EQ(r.status, 502) << c.url;
  }
  const auto stats = proxy.stats();
  EXPECT_EQ(stats.granted, 0u);
  ASSERT_EQ(stats.targets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(stats.targets[i], cases[i].target);
}

TEST(ForwardingHttpProxy, BasicAuthentication) {
  TestHttpServer origin;
  routeEcho(origin);
  ForwardingHttpProxy::Options options;
  options.requireBasicAuth = {{"alice", "s3cret:x"}};
  ForwardingHttpProxy proxy(options);
  const struct {
    const char* credentials;  // nullptr: none
    long status;
  } cases[] = {{nullptr, 407}, {"alice:wrong", 407}, {"bob:s3cret:x", 407}, {"alice:s3cret:x", 200}};
  for (const auto& c : cases) {
    const auto r = fetch(origin.url("/page"), "http://" + proxy.address(), [&](CURL* curl) {
      if (c.credentials) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, c.credentials);
    });
    ASSERT_EQ(r.code, CURLE_OK) << (c.credentials ? c.credentials : "none");
    EXPECT_EQ(r.status, c.status) << (c.credentials ? c.credentials : "none");
  }
  const auto seen = origin.exchanges();
  ASSERT_EQ(seen.size(), 1u);  // only the authorised request got through
  EXPECT_EQ(header(seen[0], "proxy-authorization"), "<absent>");
}

TEST(ForwardingHttpProxy, AuthChallengeKeepsTheConnectionForTheRetry) {
  TestHttpServer origin;
  routeEcho(origin);
  ForwardingHttpProxy::Options options;
  options.requireBasicAuth = {{"u", "p"}};
  ForwardingHttpProxy proxy(options);
  // Asked to negotiate, curl first tries without credentials and answers the 407 on the same connection.
  const auto r = fetch(origin.url("/page"), "http://" + proxy.address(), [](CURL* c) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, "u:p");
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  });
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(proxy.stats().connections, 1u);
}

TEST(ForwardingHttpProxy, ConnectTunnel) {
  TestHttpServer origin;
  routeEcho(origin);
  ForwardingHttpProxy::Options options;
  options.addHeaders = {{"Via", "1.1 test"}};
  ForwardingHttpProxy proxy(options);
  const auto r = fetch(origin.url("/page"), "http://" + proxy.address(),
                       [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L); });
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.connectStatus, 200);
  EXPECT_EQ(r.status, 200);
  const auto seen = origin.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/page");
  EXPECT_EQ(header(seen[0], "via"), "<absent>");  // a tunnel carries bytes, it does not edit them
  const auto stats = proxy.stats();
  EXPECT_EQ(stats.granted, 1u);
  EXPECT_EQ(stats.targets, std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.port())});
}

TEST(ForwardingHttpProxy, ConnectRefusals) {
  TestHttpServer origin;
  routeEcho(origin);
  ForwardingHttpProxy::Options noConnect;
  noConnect.allowConnect = false;
  ForwardingHttpProxy refusing(noConnect), open;
  const auto tunnel = [](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L); };

  auto r = fetch(origin.url("/page"), "http://" + refusing.address(), tunnel);
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.connectStatus, 403);
  r = fetch("http://192.0.2.1:443/", "http://" + open.address(), tunnel);
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.connectStatus, 502);
  EXPECT_EQ(origin.exchanges().size(), 0u);
  EXPECT_EQ(open.stats().targets, std::vector<std::string>{"192.0.2.1:443"});
  EXPECT_EQ(open.stats().granted, 0u);
}

TEST(ForwardingHttpProxy, FailsTheFirstConnections) {
  TestHttpServer origin;
  routeEcho(origin);
  ForwardingHttpProxy::Options options;
  options.failFirstConnections = 2;
  ForwardingHttpProxy proxy(options);
  const CURLcode expected[] = {CURLE_GOT_NOTHING, CURLE_GOT_NOTHING, CURLE_OK};
  for (const CURLcode want : expected) {
    const auto r = fetch(origin.url("/page"), "http://" + proxy.address());
    EXPECT_EQ(r.code, want) << curl_easy_strerror(r.code);
  }
  EXPECT_EQ(proxy.stats().connections, 3u);
  EXPECT_EQ(origin.exchanges().size(), 1u);
}

TEST(ForwardingHttpProxy, OversizedHeadIsRefusedNotBuffered) {
  ForwardingHttpProxy proxy;
  const int fd = connectTo(proxy.port());
  std::string flood = "GET http://127.0.0.1:1/ HTTP/1.1\r\n";
  while (flood.size() < 200 * 1024)
    flood += "X-Pad: " + std::string(100, 'p') + "\r\n";
  // The proxy may stop reading before all of it is sent.
  ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(readAvailable(fd).starts_with("HTTP/1.1 431 ")) << "no 431";
  ::close(fd);
}

TEST(Socks5Server, ConnectWithAndWithoutCredentials) {
  TestHttpServer origin;
  routeEcho(origin);
  Socks5Server open;
  Socks5Server::Options withAuth;
  withAuth.requireAuth = {{"carol", "pw"}};
  Socks5Server guarded(withAuth);

  const struct {
    Socks5Server* server;
    const char* credentials;  // nullptr: none
    bool ok;
  } cases[] = {
      {&open, nullptr, true},
      {&guarded, "carol:pw", true},
      {&guarded, "carol:nope", false},
      {&guarded, nullptr, false},
  };
  for (const auto& c : cases) {
    const auto r = fetch(origin.url("/page"), "socks5://" + c.server->address(), [&](CURL* curl) {
      if (c.credentials) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, c.credentials);
    });
    EXPECT_EQ(r.code == CURLE_OK, c.ok) << curl_easy_strerror(r.code);
    if (c.ok) {
      EXPECT_TRUE(r.body.starts_with("page GET /page\n")) << r.body;
    }
  }
  EXPECT_EQ(origin.exchanges().size(), 2u);
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());
  EXPECT_EQ(open.stats().targets, std::vector<std::string>{target});
  EXPECT_EQ(guarded.stats().targets, std::vector<std::string>{target});  // refused before the request
  EXPECT_EQ(guarded.stats().connections, 3u);
  EXPECT_EQ(guarded.stats().granted, 1u);
}

TEST(Socks5Server, NamesArriveUnresolved) {
  TestHttpServer origin;
  routeEcho(origin);
  Socks5Server::Options options;
  options.nameMap = {{"origin.test", "127.0.0.1:" + std::to_string(origin.port())}};
  Socks5Server server(options);

  auto r = fetch("http://origin.test:8080/page", "socks5h://" + server.address());
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_TRUE(r.body.starts_with("page GET /page\n")) << r.body;
  ASSERT_EQ(origin.exchanges().size(), 1u);
  EXPECT_EQ(header(origin.exchanges()[0], "host"), "origin.test:8080");

  // Unmapped names are never looked up.
  r = fetch("http://unmapped.test/page", "socks5h://" + server.address());
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(server.stats().targets, (std::vector<std::string>{"origin.test:8080", "unmapped.test:80"}));
  EXPECT_EQ(server.stats().granted, 1u);
}

TEST(Socks5Server, ConfiguredRefusal) {
  TestHttpServer origin;
  routeEcho(origin);
  Socks5Server::Options options;
  options.replyCode = 0x05;
  Socks5Server server(options);
  const auto r = fetch(origin.url("/page"), "socks5://" + server.address());
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(origin.exchanges().size(), 0u);
  EXPECT_EQ(server.stats().targets.size(), 1u);
}

TEST(Socks4Server, RecordsTheRequestAndRelays) {
  TestHttpServer origin;
  routeEcho(origin);
  Socks4Server server;
  const auto r = fetch(origin.url("/page"), "socks4://" + server.address());
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_TRUE(r.body.starts_with("page GET /page\n")) << r.body;
  const auto port = origin.port();
  const std::vector<std::uint8_t> expected = {
      0x04, 0x01, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xFF), 127, 0, 0,
      1,    0x00};
  const auto stats = server.stats();
  EXPECT_EQ(stats.socks4Requests, std::vector<std::vector<std::uint8_t>>{expected});
  EXPECT_EQ(stats.targets, std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(stats.granted, 1u);
}

TEST(Socks4Server, BentRepliesFail) {
  TestHttpServer origin;
  routeEcho(origin);
  // Only a bent first byte still grants: the server connects onward, the client must not trust it.
  const struct {
    const char* name;
    Socks4Server::Options options;
    std::size_t granted;
  } cases[] = {
      {"rejected", {.replyStatus = 0x5B}, 0},       {"identd", {.replyStatus = 0x5C}, 0},
      {"wrong version", {.replyVersion = 0x04}, 1}, {"cut short", {.closeAfterReplyBytes = 5}, 0},
      {"silent", {.neverReply = true}, 0},
  };
  for (const auto& c : cases) {
    Socks4Server server(c.options);
    const auto started = Clock::now();
    const auto r = fetch(origin.url("/page"), "socks4://" + server.address(), {}, 1000);
    EXPECT_NE(r.code, CURLE_OK) << c.name;
    EXPECT_LT(Clock::now() - started, 3s) << c.name;
    EXPECT_EQ(server.stats().socks4Requests.size(), 1u) << c.name;
    EXPECT_EQ(server.stats().granted, c.granted) << c.name;
  }
  EXPECT_EQ(origin.exchanges().size(), 0u);
}

TEST(HostileServer, EveryModeFailsWithinTheTimeout) {
  using Mode = HostileServer::Mode;
  const struct {
    const char* name;
    Mode mode;
  } modes[] = {{"garbage", Mode::kGarbage},
               {"drip", Mode::kDripOneBytePerSecond},
               {"never", Mode::kNeverAnswer},
               {"endless headers", Mode::kEndlessHeaders},
               {"answers 200", Mode::kAnswer200ToEverything}};
  // Through an HTTP proxy an https target takes a CONNECT tunnel. A plain request is the one thing a fake
  // proxy does answer, so it is left out for that mode (the next test covers it).
  const struct {
    const char* scheme;
    const char* url;
  } ways[] = {{"http://", "http://127.0.0.1:9/"},
              {"http://", "https://127.0.0.1:9/"},
              {"socks5h://", "http://127.0.0.1:9/"},
              {"socks4://", "http://127.0.0.1:9/"}};
  struct Outcome {
    std::string what;
    CURLcode code = CURLE_OK;
    Clock::duration took{};
  };
  std::vector<std::unique_ptr<HostileServer>> servers;
  std::vector<Outcome> outcomes(std::size(modes) * std::size(ways));
  std::vector<std::thread> clients;  // in parallel: most cases take the whole second
  std::size_t used = 0;
  for (const auto& m : modes) {
    servers.push_back(std::make_unique<HostileServer>(m.mode));
    for (const auto& w : ways) {
      if (m.mode == Mode::kAnswer200ToEverything && &w == &ways[0]) continue;
      Outcome& slot = outcomes[used++];
      slot.what = std::string(m.name) + " via " + w.scheme + " to " + w.url;
      clients.emplace_back([&slot, url = std::string(w.url), proxy = w.scheme + servers.back()->address()] {
        const auto started = Clock::now();
        slot.code = fetch(url, proxy, {}, 1000).code;
        slot.took = Clock::now() - started;
      });
    }
  }
  for (auto& t : clients)
    t.join();
  outcomes.resize(used);
  for (const auto& o : outcomes) {
    EXPECT_NE(o.code, CURLE_OK) << o.what;
    EXPECT_LT(o.took, 3s) << o.what;
  }
  for (const auto& s : servers)
    EXPECT_EQ(s->connections(), s.get() == servers.back().get() ? 3u : 4u);
}

TEST(HostileServer, FakeProxyAnswersPlainRequestsWithItsOwnPage) {
  TestHttpServer origin;
  routeEcho(origin);
  HostileServer fake(HostileServer::Mode::kAnswer200ToEverything);
  for (int i = 0; i < 2; ++i) {
    const auto r = fetch(origin.url("/page"), "http://" + fake.address(), [](CURL* c) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "body that must not count as a request");
    });
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, HostileServer::kAnswerBody);
  }
  EXPECT_EQ(origin.exchanges().size(), 0u);
}

// Raw connections that stall a server in various ways; closed at the end of the test.
class StuckClients {
 public:
  ~StuckClients() {
    for (const int fd : fds_)
      ::close(fd);
  }
  int dial(std::uint16_t port, const std::string& bytes) {
    const int fd = connectTo(port);
    fds_.push_back(fd);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
  }
  // Waits until the server has answered on `fd`.
  static bool answered(int fd) {
    return waitFor([fd] {
      char buf[64];
      return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
    });
  }

 private:
  std::vector<int> fds_;
};

template <typename Server>
Clock::duration timeToStop(std::unique_ptr<Server>& server) {
  const auto started = Clock::now();
  server.reset();
  return Clock::now() - started;
}

std::string portBytes(std::uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

TEST(ProxyServers, HttpProxyStopsPromptlyWithStuckClients) {
  TestHttpServer origin;
  origin.route("/stall", [](const HttpExchange&) {
    HttpReply reply;
    reply.delayBeforeHeaders = 20s;
    return reply;
  });
  StuckClients clients;
  auto proxy = std::make_unique<ForwardingHttpProxy>();
  clients.dial(proxy->port(), "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x");  // half a head
  const int tunnel =
      clients.dial(proxy->port(), "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(StuckClients::answered(tunnel));  // an idle tunnel
  // The proxy's own thread waiting on an origin that takes its time.
  clients.dial(proxy->port(), "GET " + origin.url("/stall") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(waitFor([&] { return origin.hits("/stall") == 1; }));
  EXPECT_LT(timeToStop(proxy), 1s);
}

TEST(ProxyServers, SocksServersStopPromptlyWithStuckClients) {
  TestHttpServer origin;
  StuckClients clients;
  auto socks5 = std::make_unique<Socks5Server>();
  clients.dial(socks5->port(), std::string("\x05\x01", 2));  // the method list never comes
  const int tunnel =
      clients.dial(socks5->port(), std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                                       portBytes(origin.port()));
  EXPECT_TRUE(StuckClients::answered(tunnel));
  EXPECT_LT(timeToStop(socks5), 1s);

  auto socks4 = std::make_unique<Socks4Server>(Socks4Server::Options{.neverReply = true});
  clients.dial(socks4->port(), std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8));  // no user id end
  clients.dial(socks4->port(), std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9));
  EXPECT_TRUE(waitFor([&] { return socks4->stats().socks4Requests.size() == 1; }));
  EXPECT_LT(timeToStop(socks4), 1s);
}

TEST(ProxyServers, HostileServersStopPromptlyWithStuckClients) {
  using Mode = HostileServer::Mode;
  for (const auto mode : {Mode::kGarbage, Mode::kNeverAnswer, Mode::kDripOneBytePerSecond,
                          Mode::kEndlessHeaders, Mode::kAnswer200ToEverything}) {
    StuckClients clients;
    auto server = std::make_unique<HostileServer>(mode);
    // These clients never read and never leave.
    clients.dial(server->port(), "GET / HTTP/1.1\r\n\r\n");
    clients.dial(server->port(), "");
    EXPECT_TRUE(waitFor([&] { return server->connections() == 2; }));
    std::this_thread::sleep_for(100ms);  // well into the misbehaviour
    EXPECT_LT(timeToStop(server), 1s) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace qrl::testing
