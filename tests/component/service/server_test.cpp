// The service's server on loopback, spoken to byte by byte: keep-alive, HEAD, the limits on heads and
// bodies, the time-out on a silent client, the connection cap, a reverse proxy's client address, TLS.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <thread>

#include "catalog/serialize.h"
#include "service/http_server.h"
#include "support/fixtures.h"
#include "support/subprocess.h"

namespace qrl::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string catalogueText() {
  catalog::Artifact a;
  a.SchemaVersion = 1;
  a.GeneratedAt = "2027-01-15T08:00:00Z";
  return *catalog::Serialize(a);
}

// Reads until the peer closes or `timeout` passes; what arrived.
std::string readUntilClosed(tcp::socket& s, std::chrono::milliseconds timeout, bool* closed = nullptr) {
  std::string got;
  s.non_blocking(true);
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) {
      if (closed) *closed = true;
      return got;
    }
    got.append(buf, n);
  }
  if (closed) *closed = false;
  return got;
}

// One whole answer with a Content-Length body, left in `pending` for the next.
std::string readAnswer(tcp::socket& s, std::string& pending) {
  char buf[4096];
  for (;;) {
    const std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
      if (pending.size() >= end + 4 + length) {
        std::string answer = pending.substr(0, end + 4 + length);
        pending.erase(0, end + 4 + length);
        return answer;
      }
    }
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return pending;
    pending.append(buf, n);
  }
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = makePublished(catalogueText(), 1'800'000'000);
    ASSERT_TRUE(p.ok());
    shelf.replace(*p);
    routes.catalogue = &shelf;
    options.listen = {{"127.0.0.1", 0, false}};
    options.threads = 2;
  }

  void start() {
    auto s = HttpServer::start(options, [this](const Request& r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        clients.push_back(r.client);
      }
      return handleRequest(routes, r);
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }

  tcp::socket connect() {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server->ports()[0]});
    return s;
  }

  asio::io_context io;
  CatalogueShelf shelf;
  RouteContext routes;
  ServerOptions options;
  std::mutex mu;
  std::vector<std::string> clients;
  std::unique_ptr<HttpServer> server;
};

TEST_F(Server, KeepAliveAnswersInOrderAndHeadSendsNoBody) {
  start();
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET /curated.json HTTP/1.1\r\nHost: a\r\n\r\n"
                                          "HEAD /curated.json HTTP/1.1\r\nHost: a\r\n\r\n"
                                          "GET /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
  std::string pending;
  const std::string first = readAnswer(s, pending);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), catalogueText());
  // HEAD: the same Content-Length, and the next answer follows at once.
  bool closed = false;
  const std::string rest = pending + readUntilClosed(s, 3s, &closed);
  EXPECT_TRUE(closed);
  const std::size_t head = rest.find("HTTP/1.1 200 OK");
  const std::size_t notFound = rest.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(head, std::string::npos);
  ASSERT_NE(notFound, std::string::npos);
  EXPECT_NE(
      rest.substr(head, notFound - head).find("Content-Length: " + std::to_string(catalogueText().size())),
      std::string::npos);
  EXPECT_EQ(rest.substr(head, notFound - head).find("schema_version"), std::string::npos);
}

TEST_F(Server, OversizedHeadsAndBodiesAreRefusedBeforeTheyAreRead) {
  start();
  {
    tcp::socket s = connect();
    const std::string head =
        "GET /curated.json HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(17000, 'x') + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head), ec);
    bool closed = false;
    const std::string answer = readUntilClosed(s, 5s, &closed);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431");
    EXPECT_TRUE(closed);
  }
  {
    tcp::socket s = connect();
    // Only the head is sent: the answer must not wait for a body it will not take.
    asio::write(s, asio::buffer(std::string(
                       "POST /first_scan.php HTTP/1.1\r\nHost: a\r\nContent-Length: 9000\r\n\r\n")));
    bool closed = false;
    const std::string answer = readUntilClosed(s, 5s, &closed);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
    EXPECT_TRUE(closed);
  }
  {
    tcp::socket s = connect();
    // A chunked body has no length up front; it is cut at the limit as it arrives.
    std::string body;
    for (int i = 0; i < 10; ++i)
      body += "400\r\n" + std::string(1024, 'a') + "\r\n";
    asio::write(
        s, asio::buffer("POST /first_scan.php HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        body));
    bool closed = false;
    const std::string answer = readUntilClosed(s, 5s, &closed);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
  }
}

TEST_F(Server, ASilentClientIsLetGo) {
  options.headTimeout = 300ms;
  start();
  tcp::socket idle = connect();
  tcp::socket partial = connect();
  asio::write(partial, asio::buffer(std::string("GET /curated.json HTTP/1.1\r\nHost:")));
  bool closed = false;
  readUntilClosed(idle, 5s, &closed);
  EXPECT_TRUE(closed);
  readUntilClosed(partial, 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(testing::waitFor([&] { return server->openConnections() == 0; }, 5s));
}

TEST_F(Server, ConnectionsBeyondTheCapAreClosedAndOthersServed) {
  options.maxConnections = 2;
  start();
  tcp::socket a = connect(), b = connect();
  ASSERT_TRUE(testing::waitFor([&] { return server->openConnections() == 2; }, 5s));
  tcp::socket c = connect();
  bool closed = false;
  readUntilClosed(c, 3s, &closed);
  EXPECT_TRUE(closed);
  // The held connections are still served.
  asio::write(a, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")));
  std::string pending;
  EXPECT_EQ(readAnswer(a, pending).substr(0, 15), "HTTP/1.1 200 OK");
  b.close();
  ASSERT_TRUE(testing::waitFor([&] { return server->openConnections() == 1; }, 5s));
  tcp::socket d = connect();
  asio::write(d, asio::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")));
  pending.clear();
  EXPECT_EQ(readAnswer(d, pending).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(Server, AReverseProxyOnLoopbackNamesTheClient) {
  start();
  const std::pair<std::string, std::string> cases[] = {
      {"X-Real-IP: 203.0.113.50\r\n", "203.0.113.50"},
      {"X-Real-IP: 2001:db8::5\r\n", "2001:db8::5"},
      {"X-Real-IP: not-an-address\r\n", "127.0.0.1"},
      {"", "127.0.0.1"},
  };
  for (const auto& [header, want] : cases) {
    tcp::socket s = connect();
    asio::write(s,
                asio::buffer("GET /healthz HTTP/1.1\r\nHost: a\r\n" + header + "Connection: close\r\n\r\n"));
    readUntilClosed(s, 3s);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(clients.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(clients[i], cases[i].second);
}

TEST_F(Server, ServesTlsWithTheGivenCertificate) {
  testing::TempHome home;
  const std::string cert = (home.root() / "cert.pem").string(), key = (home.root() / "key.pem").string();
  testing::Subprocess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                               "2", "-subj", "/CN=api.quorrel.test", "-addext",
                               "subjectAltName=DNS:api.quorrel.test", "-keyout", key, "-out", cert});
  ASSERT_EQ(openssl.wait(30s), std::optional<int>(0));
  options.listen = {{"127.0.0.1", 0, true}};
  options.tlsCertFile = cert;
  options.tlsKeyFile = key;
  start();

  asio::ssl::context client(asio::ssl::context::tls_client);
  client.load_verify_file(cert);
  client.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> tls(io, client);
  SSL_set_tlsext_host_name(tls.native_handle(), "api.quorrel.test");
  tls.set_verify_callback(asio::ssl::host_name_verification("api.quorrel.test"));
  tls.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server->ports()[0]});
  tls.handshake(asio::ssl::stream_base::client);
  asio::write(
      tls, asio::buffer(std::string("GET /curated.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  char buf[4096];
  for (std::size_t n; (n = tls.read_some(asio::buffer(buf), ec)) > 0 || !ec;)
    got.append(buf, n);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), catalogueText());

  // Plain HTTP on the TLS port is not answered as HTTP.
  tcp::socket plain = connect();
  asio::write(plain, asio::buffer(std::string("GET /curated.json HTTP/1.1\r\nHost: a\r\n\r\n")));
  EXPECT_EQ(readUntilClosed(plain, 5s).find("200 OK"), std::string::npos);
}

TEST(ServerStart, UnusableListenersAndCertificatesAreErrors) {
  ServerOptions o;
  o.listen = {{"127.0.0.1", 0, true}};
  o.tlsCertFile = "/nonexistent/cert.pem";
  o.tlsKeyFile = "/nonexistent/key.pem";
  auto s = HttpServer::start(o, [](const Request&) { return Response(); });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("tls certificate"), std::string::npos);

  ServerOptions busy;
  busy.listen = {{"127.0.0.1", 0, false}};
  auto first = HttpServer::start(busy, [](const Request&) { return Response(); });
  ASSERT_TRUE(first.ok());
  busy.listen[0].port = (*first)->ports()[0];
  auto second = HttpServer::start(busy, [](const Request&) { return Response(); });
  EXPECT_FALSE(second.ok());

  for (const char* text : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "host.example:80", "[::1:80"}) {
    EXPECT_FALSE(parseListenAddress(text).ok()) << text;
  }
  auto v6 = parseListenAddress("[::1]:8443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8443);
}

}  // namespace
}  // namespace qrl::service
