// A local endpoint on a free loopback port with a pool the test sets, loopback upstreams allowed one
// by one, and a blocking raw client with a time-out on every read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/local_endpoint.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"

namespace qrl::endpoint::testing {

// A port that was free a moment ago.
inline std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline scrape::Proxy upstream(std::uint16_t port, const std::string& protocol) {
  scrape::Proxy p;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Protocol = protocol;
  net::allowEndpointForTesting(*net::IpAddress::parse("127.0.0.1"), port);
  return p;
}

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `n` bytes have come, the peer closes or a read times out.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        closedByPeer_ = got == 0;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  std::string readAll() { return read(static_cast<std::size_t>(-1) / 2); }
  // Reads up to the end of a response head and as much more as `bodyBytes`.
  std::string readHead() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      const std::string b = read(1);
      if (b.empty()) break;
      out += b;
    }
    return out;
  }
  bool closedByPeer() const { return closedByPeer_; }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

// The pool is whatever the test last set.
class TestPool {
 public:
  void set(std::vector<scrape::Proxy> proxies) {
    const std::lock_guard<std::mutex> lock(mu_);
    snap_ = std::make_shared<const PoolView>(proxies);
  }
  LocalEndpoint::PoolSource source() {
    return [this] {
      const std::lock_guard<std::mutex> lock(mu_);
      return snap_;
    };
  }

 private:
  std::mutex mu_;
  PoolSnapshot snap_ = std::make_shared<const PoolView>();
};

inline ServerOptions shortTimeouts() {
  ServerOptions o;
  o.dial.timeout = std::chrono::milliseconds(1500);
  o.headerTimeout = std::chrono::milliseconds(1500);
  o.idleTimeout = std::chrono::milliseconds(1500);
  o.responseHeaderTimeout = std::chrono::milliseconds(1500);
  o.closeGrace = std::chrono::milliseconds(1000);
  return o;
}

}  // namespace qrl::endpoint::testing
