// Opening a byte stream to a target "host:port" through one upstream proxy: HTTP CONNECT for "http" and
// "https" upstreams, the SOCKS4 exchange, or SOCKS5; with no recorded protocol, each of those in turn.
// Asynchronous, on the caller's executor; every attempt is bounded by the dial time-out, its SOCKS5
// exchange included, and the returned socket carries the target's bytes only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "endpoint/server_options.h"
#include "scrape/proxy.h"

namespace qrl::endpoint {

// Called once: an error, or none and the open socket.
using DialHandler = std::function<void(std::optional<Error>, boost::asio::ip::tcp::socket)>;

class UpstreamDial;

// Lets the owner abandon a dial (its client went away); the handler then gets "context canceled".
class DialHandle {
 public:
  DialHandle() = default;
  explicit DialHandle(std::weak_ptr<UpstreamDial> dial) : dial_(std::move(dial)) {}
  void cancel();

 private:
  std::weak_ptr<UpstreamDial> dial_;
};

// Through the upstream to the target, by the upstream's protocol (or each protocol in turn).
DialHandle dialUpstream(const boost::asio::any_io_executor& ex, const scrape::Proxy& upstream,
                        std::string target, DialOptions options, DialHandler done);
// One attempt with one protocol ("http", "https", "socks4" or "socks5").
DialHandle dialVia(const boost::asio::any_io_executor& ex, std::string protocol,
                   const scrape::Proxy& upstream, std::string target, DialOptions options, DialHandler done);
// A plain TCP connection to the upstream itself, for requests sent to it as to an HTTP proxy.
DialHandle connectUpstream(const boost::asio::any_io_executor& ex, const scrape::Proxy& upstream,
                           DialOptions options, DialHandler done);

// The CONNECT request sent to an HTTP upstream, credentials included when the record has them.
std::string httpConnectRequest(const std::string& target, const scrape::Proxy& upstream);

}  // namespace qrl::endpoint
