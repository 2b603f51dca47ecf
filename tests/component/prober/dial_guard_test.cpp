// Connections to proxies under test go to the address the host rule checked, never to a re-read of the
// listed text, and never to this machine or its network. The test runs in a network of its own, so the
// addresses that a wrong reading would pick stay unreachable, and a listener on loopback witnesses every
// connection that arrives there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_client.h"
#include "prober/tester.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/proxy_servers.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;
using qrl::testing::ForwardingHttpProxy;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::TestHttpServer;

// Listens on 127.0.0.1 without ever accepting: the kernel completes each handshake and queues the
// connection, so counting what is queued afterwards counts every connection that arrived.
class LoopbackWitness {
 public:
  LoopbackWitness() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackWitness() { ::close(fd_); }
  LoopbackWitness(const LoopbackWitness&) = delete;
  LoopbackWitness& operator=(const LoopbackWitness&) = delete;

  std::uint16_t port() const { return port_; }

  int arrived() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n)
      ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class DialGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qrl::testing::enterPrivateNetwork(); }

  void SetUp() override {
    web.route("/generate_204", [](const HttpExchange&) { return HttpReply{204, {}, ""}; });
    tester.Timeout = 2s;
    tester.JudgeEndpoints = {web.url("/generate_204")};
  }

  Result test(const std::string& host, std::int64_t port, const std::string& protocol) {
    return tester.TestProxy(Context::background(), 0,
                            scrape::Proxy{.Host = host, .Port = port, .Protocol = protocol});
  }

  TestHttpServer web;
  Tester tester;
};

// 0177.0.0.1 passes the host rule as 177.0.0.1; the C library and libcurl would read it as 127.0.0.1.
TEST_F(DialGuardTest, LeadingZerosNeverReachLoopback) {
  LoopbackWitness witness;
  for (const char* protocol : {"http", "https", "socks5", "socks4"}) {
    const Result r = test("0177.0.0.1", witness.port(), protocol);
    EXPECT_FALSE(r.Alive) << protocol;
    EXPECT_EQ(r.Proxy.Host, "0177.0.0.1");
  }
  EXPECT_EQ(witness.arrived(), 0);
}

// A record that no extractor would make (a stored or hand-edited one) is still refused when it is dialled.
TEST_F(DialGuardTest, LoopbackProxyRefusedAtConnectTime) {
  LoopbackWitness witness;
  for (const char* protocol : {"http", "https", "socks5", "socks4"}) {
    const Result r = test("127.0.0.1", witness.port(), protocol);
    EXPECT_FALSE(r.Alive) << protocol;
    EXPECT_EQ(r.Err, "no relay") << protocol;
  }
  for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    for (const char* protocol : {"http", "socks5", "socks4"}) {
      auto client = tester.clientFor(protocol, scrape::Proxy{.Host = host, .Port = witness.port()});
      ASSERT_TRUE(client.ok()) << client.error().message();
      net::HttpRequest request;
      request.url = web.url("/generate_204");
      auto response = net::httpDo(Context::background(), request, *client);
      ASSERT_FALSE(response.ok()) << protocol;
      EXPECT_NE(response.error().message().find(
                    std::string("refusing to connect to private/loopback address ") + host),
                std::string::npos)
          << protocol << ": " << response.error().message();
    }
  }
  EXPECT_EQ(witness.arrived(), 0);
}

// The canonical address is the one that works: a proxy at 203.0.113.10 listed as 203.0.113.010 is
// reached there (an octal reading would go to 203.0.113.8, where nothing listens).
TEST_F(DialGuardTest, LeadingZerosDialTheDecimalAddress) {
  ForwardingHttpProxy::Options options;
  options.bindAddress = "203.0.113.10";
  ForwardingHttpProxy proxy(options);
  for (const char* protocol : {"http", "https"}) {
    const Result r = test("203.0.113.010", proxy.port(), protocol);
    EXPECT_TRUE(r.Alive) << protocol << ": " << r.Err;
    EXPECT_EQ(r.Proxy.Host, "203.0.113.010");
  }
}

TEST_F(DialGuardTest, HostThatIsNoAddressFailsTheAttempt) {
  const Result r = test("proxy.example", 8080, "http");
  EXPECT_FALSE(r.Alive);
  EXPECT_EQ(r.Err, R"(invalid proxy address "proxy.example:8080")");
}

}  // namespace
}  // namespace qrl::prober
