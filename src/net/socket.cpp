/*
 * Opens TCP connections, moves exact byte counts over them and splits host:port texts. dialTcp
 * returns a non-blocking socket owned by a UniqueFd; writeAll and readExactly work on its raw
 * descriptor, trying the system call first and turning to waitReady when it cannot proceed. That
 * wait is where cancellation and the deadline are noticed, so the descriptor must be non-blocking:
 * otherwise send or recv could sleep past both.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/descriptors.h"
#include "base/format.h"
#include "base/strings.h"

namespace qrl::net {
namespace {

// Waits are cut into short slices so that cancellation is noticed quickly.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// Waits for `events` on `fd` until the deadline; the error says why it stopped early.
Status waitReady(const ContextPtr& ctx, int fd, short events, Clock::time_point deadline,
                 std::string_view op) {
  while (true) {
    // Tested before the deadline, so a cancelled context is reported as such even when the time
    // has run out as well.
    if (auto err = ctx->err()) return *err;
    const auto now = Clock::now();
    if (now >= deadline) return Error(std::string(op) + ": i/o timeout", ErrorKind::kTimeout);
    // Rounded up to whole milliseconds for poll below: 0.3 ms left would otherwise become 0, and
    // the loop would spin until the deadline.
    const auto slice = std::min<Clock::duration>(deadline - now, kPollSlice);
    pollfd p{fd, events, 0};
    const int rc =
        ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    // Error and hang-up events count as ready too; the caller's next socket call brings out the
    // actual failure. An elapsed slice (0) or an EINTR goes round again.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Error(std::string(op) + ": " + errnoText(errno));
  }
}

std::string endpointText(const IpAddress& address, std::uint16_t port) {
  return address.isV4() || address.isV4Mapped() ? address.toString() + ":" + std::to_string(port)
                                                : "[" + address.toString() + "]:" + std::to_string(port);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // On self-assignment, reset would close the very descriptor that is to be kept.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the object empty, so a later reset or the destructor does not close a number the system
  // may have given out again.
  fd_ = -1;
}

Expected<HostPort> splitHostPort(std::string_view address) {
  const auto fail = [&](const char* why) { return errorf("address %s: %s", {address, why}); };
  // The last colon, since an IPv6 literal has colons of its own: in "[2001:db8::7]:1080" it is the
  // one before the port.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  if (!address.empty() && address[0] == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The bracket must be followed directly by that last colon. In "[::1]" the last colon is
    // inside the brackets and the bracket ends the text, so the port is missing; "[::1]:80:90" has
    // too many colons.
    if (close + 1 != colon)
      return fail(close + 1 == address.size() ? "missing port in address" : "too many colons in address");
    out.host = std::string(address.substr(1, close - 1));
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.substr(0, colon).find(']') != std::string_view::npos && address[0] != '[') {
    return fail("unexpected ']' in address");
  }
  // Taken as it stands, so "host:" gives an empty port; turning it into a number is left to the
  // caller.
  out.port = std::string(address.substr(colon + 1));
  return out;
}

Expected<UniqueFd> dialTcp(const ContextPtr& ctx, const IpAddress& address, std::uint16_t port,
                           std::chrono::milliseconds timeout) {
  const std::string where = "dial tcp " + endpointText(address, port);
  if (auto err = ctx->err()) return errorf("%s: %w", {where, *err});
  // Large enough and suitably aligned for either family; zeroing it also clears the IPv6 flow and
  // scope fields, which are not set below.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (const auto v4 = address.asV4(); v4 && address.isV4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, v4->data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, address.bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  UniqueFd fd(openSocketWaiting(ctx, ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error(where + ": socket: " + errnoText(errno));
  // A non-blocking connect normally reports EINPROGRESS, and its outcome is read further down. An
  // immediate success takes the same path, as a connected socket is writable at once.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return Error(where + ": connect: " + errnoText(errno));
  }
  // The time-out starts here, so time spent obtaining the socket is not counted against it.
  if (Status ready = waitReady(ctx, fd.get(), POLLOUT, Clock::now() + timeout, "connect"); !ready) {
    return errorf("%s: %w", {where, ready.error()});
  }
  // A failed connect makes the socket ready as well; SO_ERROR tells a refusal from a success.
  int soError = 0;
  socklen_t soLen = sizeof soError;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLen);
  if (soError != 0) return Error(where + ": connect: " + errnoText(soError));
  // Keeps small writes from being held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Status writeAll(const ContextPtr& ctx, int fd, const void* data, std::size_t len,
                Clock::time_point deadline) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return Error("write: " + errnoText(errno));
    if (Status s = waitReady(ctx, fd, POLLOUT, deadline, "write"); !s) return s;
  }
  return {};
}

Status readExactly(const ContextPtr& ctx, int fd, void* data, std::size_t len, Clock::time_point deadline) {
  auto* p = static_cast<char*>(data);
  while (len > 0) {
    // Asks for no more than is still missing, so bytes beyond `len` stay in the socket for the
    // next reader.
    const ssize_t n = ::recv(fd, p, len, 0);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    // The peer closed before `len` bytes came. This is tested before errno, which recv does not
    // set in this case; what had arrived is already in `data`.
    if (n == 0) return Error("unexpected EOF");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error("read: " + errnoText(errno));
    if (Status s = waitReady(ctx, fd, POLLIN, deadline, "read"); !s) return s;
  }
  return {};
}

}  // namespace qrl::net
