// Loopback proxy servers for tests of the proxy tester: HTTP forward proxies, SOCKS5 and SOCKS4 servers
// that really relay (to 127.0.0.0/8 only), and hostile servers that misbehave on purpose.
//
// Every server listens on 127.0.0.1 (or the address its options give) at a free port and runs one thread per
// connection. The destructor stops within a second even when clients are stuck, by shutting every open socket
// down. Whatever a client sends, memory stays bounded: heads and SOCKS fields are capped, relayed bytes are
// streamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrl::testing {

// Recorded before the server answers, so a client that has its answer can read them at once.
struct ProxyStats {
  std::size_t connections = 0;       // every accepted connection
  std::size_t granted = 0;           // requests forwarded, tunnels opened
  std::vector<std::string> targets;  // "host:port" as the client asked for it, names unresolved
  std::vector<std::vector<std::uint8_t>> socks4Requests;  // SOCKS4 only: each request, byte for byte
};

// An HTTP proxy: absolute-form requests for http:// targets are forwarded to the origin and the answer
// relayed back (one request per connection once forwarded); CONNECT opens a byte tunnel. Targets outside
// 127.0.0.0/8 (other than "localhost") are refused with 502 and never contacted.
class ForwardingHttpProxy {
 public:
  struct Options {
    // Added to every forwarded plain-http request, e.g. {"Via", "1.1 test"}.
    std::vector<std::pair<std::string, std::string>> addHeaders;
    // Adds "X-Forwarded-For: <the connecting client's address>" to forwarded plain-http requests.
    bool addClientAddressAsXForwardedFor = false;
    // User and password; requests without a matching Basic Proxy-Authorization get 407.
    std::optional<std::pair<std::string, std::string>> requireBasicAuth;
    bool allowConnect = true;  // otherwise CONNECT gets 403
    // The first N connections end at once: the client gets an end of stream and no answer.
    int failFirstConnections = 0;
    // Where to listen: 127.0.0.1, or an address of a private network the test made (see private_network.h).
    std::string bindAddress = "127.0.0.1";
  };

  ForwardingHttpProxy() : ForwardingHttpProxy(Options{}) {}
  explicit ForwardingHttpProxy(Options options);
  ~ForwardingHttpProxy();
  ForwardingHttpProxy(const ForwardingHttpProxy&) = delete;
  ForwardingHttpProxy& operator=(const ForwardingHttpProxy&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:PORT"
  ProxyStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SOCKS5 CONNECT (IPv4 and domain-name targets), with optional user/password authentication. Names are
// never looked up: "localhost" and IPv4 literals are taken as they are, other names only through
// `nameMap`, which lets a test prove that a client sent a name unresolved.
class Socks5Server {
 public:
  struct Options {
    std::optional<std::pair<std::string, std::string>> requireAuth;  // user, password
    std::map<std::string, std::string> nameMap;                      // requested name -> "127.0.0.1:PORT"
    // A non-zero reply code refuses every CONNECT with it (0x05 connection refused, for instance).
    std::uint8_t replyCode = 0x00;
    std::string bindAddress = "127.0.0.1";
  };

  Socks5Server() : Socks5Server(Options{}) {}
  explicit Socks5Server(Options options);
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  std::uint16_t port() const;
  std::string address() const;
  ProxyStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SOCKS4 CONNECT (and SOCKS4a names, which resolve like Socks5Server's). The reply can be bent: another
// status or first byte, cut short, or withheld.
class Socks4Server {
 public:
  struct Options {
    std::uint8_t replyStatus = 0x5A;  // anything else refuses
    std::uint8_t replyVersion = 0x00;
    std::size_t closeAfterReplyBytes = 8;  // fewer than 8 sends that much of the reply, then closes
    bool neverReply = false;               // holds the connection open without a word
  };

  Socks4Server() : Socks4Server(Options{}) {}
  explicit Socks4Server(Options options);
  ~Socks4Server();
  Socks4Server(const Socks4Server&) = delete;
  Socks4Server& operator=(const Socks4Server&) = delete;

  std::uint16_t port() const;
  std::string address() const;
  ProxyStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Misbehaves once the client has sent its first bytes.
class HostileServer {
 public:
  enum class Mode {
    kGarbage,                // a burst of bytes that no protocol accepts, then end of stream
    kDripOneBytePerSecond,   // a plausible HTTP response, one byte a second
    kNeverAnswer,            // reads everything, says nothing
    kEndlessHeaders,         // a status line, then a header every few milliseconds, forever
    kAnswer200ToEverything,  // "HTTP/1.1 200 OK" and kAnswerBody for any bytes, as a fake proxy would
  };
  static constexpr const char* kAnswerBody = "<html><body>It works</body></html>\n";

  explicit HostileServer(Mode mode);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::uint16_t port() const;
  std::string address() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrl::testing
