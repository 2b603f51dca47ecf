// TCP sockets with deadlines and cancellation, and host:port texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/ip_address.h"

namespace qrl::net {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port" or "[v6]:port"; errors read "address %s: missing port in address" and the like.
Expected<HostPort> splitHostPort(std::string_view address);

// Connects to an address literal with a time-out, observing cancellation. Errors read
// "dial tcp 203.0.113.5:1080: connect: connection refused" (kind kTimeout for "i/o timeout").
Expected<UniqueFd> dialTcp(const ContextPtr& ctx, const IpAddress& address, std::uint16_t port,
                           std::chrono::milliseconds timeout);

// Sends or receives exactly `len` bytes before `deadline`, observing cancellation.
Status writeAll(const ContextPtr& ctx, int fd, const void* data, std::size_t len, Clock::time_point deadline);
Status readExactly(const ContextPtr& ctx, int fd, void* data, std::size_t len, Clock::time_point deadline);

}  // namespace qrl::net
