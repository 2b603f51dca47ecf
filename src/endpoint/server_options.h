// The endpoint's time-outs and limits, in one place so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstddef>

namespace qrl::endpoint {

inline constexpr std::chrono::seconds kDialTimeout{12};

struct DialOptions {
  std::chrono::milliseconds timeout = kDialTimeout;
};

struct ServerOptions {
  DialOptions dial;
  // A new client has this long to send its first request head (or SOCKS5 handshake).
  std::chrono::milliseconds headerTimeout{30'000};
  // A kept-alive client has this long to start its next request.
  std::chrono::milliseconds idleTimeout{90'000};
  // A forwarded request's upstream has this long to answer with its response head.
  std::chrono::milliseconds responseHeaderTimeout{60'000};
  // How long close() waits for requests in progress.
  std::chrono::milliseconds closeGrace{3'000};
  // Concurrent client connections beyond this get 503; 0 derives it from the descriptor limit.
  std::size_t maxClients = 0;
};

}  // namespace qrl::endpoint
