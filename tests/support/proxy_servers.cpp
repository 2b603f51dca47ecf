/*
 * Runs small in-process HTTP, SOCKS5 and SOCKS4 proxies, plus a server that misbehaves in a chosen
 * way, for tests to connect to. A shared listener accepts connections, gives each one a thread and
 * hands the socket to the server's serve method. The proxies parse the request there, record the
 * requested target under a mutex and, if they agree to it, open an upstream socket through the
 * same listener and pass bytes between the two. The listener accepts from within its constructor
 * and joins its threads in its destructor, so each server declares it as the last member: what the
 * threads use is built before it and destroyed after it.
 */
#include "support/proxy_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "net/outbound_policy.h"

namespace qrl::testing {
namespace {

using namespace std::chrono_literals;

// Caps what a client can make the servers hold: a request head, a request body to forward, a name.
constexpr std::size_t kMaxHead = 64 * 1024;
// Compared with the declared Content-Length, so an oversized body is refused before the proxy
// waits for the rest of it.
constexpr std::size_t kMaxBody = 1 << 20;
// Applies separately to the user id and to the requested name, not counting the closing NUL.
constexpr std::size_t kMaxSocks4Field = 255;

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 0x7F have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's characters, so the result must not outlive them. Line breaks
// are not stripped; callers have already cut the text at them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Packs three bytes into 24 bits and emits four 6-bit digits. "a:b" becomes 0x613A62 and then
// "YTpi"; a final group of one or two bytes is padded, so "a" gives "YQ==" and "a:" gives "YTo=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Without the cast a byte above 0x7F could be sign-extended and set bits that belong to the
    // other digits.
    std::uint32_t group = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) group |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) group |= static_cast<std::uint8_t>(in[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Accepts nothing but a complete decimal number from 1 to 65535. "80a" fails because parsing stops
// before the end, and an empty or overflowing string fails through the error code.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" or "[v6]:port"; the host comes back without brackets.
std::optional<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view authority,
                                                                   std::uint16_t defaultPort = 0) {
  // port stays empty when the text has none, which the checks at the end turn into the default or
  // a failure.
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:443" the bracket closes at index 4, so the host is the three characters from
    // index 1, "::1", and the port starts at index 6.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty host fails even if the port is good, as in ":80".
  if (host.empty()) return std::nullopt;
  // A default of 0 means that the port is mandatory: the empty string then goes to parsePort,
  // which rejects it. With a default, "host" and "host:" both take it.
  if (port.empty() && defaultPort != 0) return std::pair{std::string(host), defaultPort};
  const auto number = parsePort(port);
  if (!number) return std::nullopt;
  return std::pair{std::string(host), *number};
}

// The only place a server turns a requested host into an address. Tests must never reach beyond the
// machine, and no name is ever looked up, so a test sees exactly which names a client sends.
std::optional<sockaddr_in> loopbackEndpoint(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (lower(host) == "localhost") {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  // The address is stored in network order; after ntohl the first number of the dotted form is the
  // top byte, so shifting by 24 leaves exactly that to compare.
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
  return addr;
}

// Needs four readable bytes, in the order they have on the wire.
std::string dottedQuad(const std::uint8_t* bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

// send may take only part of the data, so the view shrinks by what was accepted until it is empty.
// Empty input succeeds without touching the socket, which lets tunnel pass on early bytes without
// asking whether there are any.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a client that hangs up mid-reply must not kill the test with SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lets the binary SOCKS messages share sendAll's handling of partial sends, interruptions and
// hang-ups.
bool sendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
  return sendAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends one chunk of up to 16 KiB, whatever has arrived, and leaves earlier content in place.
// False covers both an end of stream and an error; the buffer is unchanged then.
bool receive(int fd, std::string& buffer) {
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Takes no byte beyond size, so whatever follows a SOCKS message stays in the socket for the next
// read or the relay. A size of 0 succeeds without reading, as an empty field or an empty method
// list needs. On false, part of out may already be written.
bool readExact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads and drops whatever arrives until the peer is gone or the server stops.
void drain(int fd) {
  // Cleared after every chunk, so a client that keeps sending does not make the buffer grow.
  std::string sink;
  while (receive(fd, sink))
    sink.clear();
}

// True once the peer hangs up or the socket is shut down locally; false when `timeout` passes first.
// Data arriving meanwhile does not end the wait.
bool waitForHangUp(int fd, std::optional<std::chrono::milliseconds> timeout) {
  // Fixed once, so that a poll interrupted by a signal resumes with the time left instead of
  // starting the timeout again. Unused when there is no timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(0ms);
  for (;;) {
    // A negative wait makes poll block without limit, the case of a missing timeout.
    int wait = -1;
    if (timeout) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The time left was rounded up: rounding 0.4 ms down to 0 would end the wait before the
      // deadline. The lower bound of 0 keeps a deadline already passed from turning into a
      // negative, endless wait.
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // POLLIN is left out on purpose, since pending data would make poll return at once. POLLRDHUP
    // also fires when the peer closes just its sending side; full hang-ups and errors are reported
    // without being asked for.
    pollfd p{fd, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    // A poll that fails for another reason counts as a hang-up, so that callers looping on this
    // function stop.
    if (errno != EINTR) return true;
  }
}

// Copies bytes both ways until both directions have ended or either side fails. An end of stream on one
// side is passed on as a half-close, so request-then-shutdown clients still get their answer.
void relay(int a, int b) {
  // Both descriptors stay open on return; closing them is left to the caller. One chunk buffer
  // serves both directions, because each chunk is sent completely before the next read.
  char chunk[16 * 1024];
  // open[i] says that fds[i] may still deliver data. It says nothing about writing to that side,
  // which remains possible after its own stream has ended.
  bool open[2] = {true, true};
  const int fds[2] = {a, b};
  while (open[0] || open[1]) {
    // A negative descriptor is ignored by poll: an ended direction must not report its hang-up forever.
    pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to recv, not just POLLIN: a hang-up or an error then shows as an end of
      // stream or a failed read and is dealt with below.
      if (!open[i] || p[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i], chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        // If a ends first, b learns of it through the shutdown of its incoming stream, while bytes
        // from b still flow to a until b ends too.
        open[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
        continue;
      }
      if (!sendAll(fds[1 - i], std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    }
  }
}

// The text also forms the body in errorResponse, so a status missing here gets "Status" in both
// places.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

// Each line in extraHeaders must bring its own CRLF. The length is sent even when the connection
// closes, and is what lets a client find the end of the answer when it stays open: for 403 the
// body is "Forbidden" and a newline, 10 bytes.
std::string errorResponse(int status, std::string_view extraHeaders = {}, bool close = true) {
  const std::string text = std::string(reasonPhrase(status)) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" +
         std::string(extraHeaders) + "Content-Length: " + std::to_string(text.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + text;
}

struct RequestHead {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

  // name must be given in lower case, since just the stored names are folded. The first of several
  // equal fields wins, and an empty value is distinct from a missing field.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (lower(n) == name) return v;
    return std::nullopt;
  }
};

std::optional<RequestHead> parseHead(std::string_view head) {
  RequestHead out;
  // A head without header fields has no CRLF; the request line is then the whole text and the loop
  // below does not run.
  const auto lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  // With a single space both searches find the same position, and no target lies between them.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  out.method = requestLine.substr(0, sp1);
  out.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = requestLine.substr(sp2 + 1);
  if (!out.version.starts_with("HTTP/1.")) return std::nullopt;
  for (std::size_t at = lineEnd; at < head.size();) {
    // at points to the CRLF that ended the previous line, so two characters further on begins the
    // next line.
    const std::size_t start = at + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    at = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    out.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return out;
}

// A missing field means a length of 0, while nothing is returned for one that cannot be used: "",
// "12x", "-1" or a number too large for size_t. Callers can thus tell no body from a bad request.
std::optional<std::size_t> contentLength(const RequestHead& head) {
  const auto value = head.header("content-length");
  if (!value) return 0;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// Reads until `buffer` holds a whole head; its length without the blank line, or nothing when the peer
// went away or the head outgrew the cap (`tooLarge` tells which).
std::optional<std::size_t> readHead(int fd, std::string& buffer, bool& tooLarge) {
  tooLarge = false;
  for (;;) {
    // Searching the whole buffer before each read finds a blank line split between two chunks, and
    // one already there from an earlier read. Because this comes before the size check, a head
    // completed by the latest chunk is accepted even if that chunk passed the cap. Bytes after the
    // blank line stay in the buffer for the caller.
    if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) return end;
    if (buffer.size() > kMaxHead) {
      tooLarge = true;
      return std::nullopt;
    }
    if (!receive(fd, buffer)) return std::nullopt;
  }
}

// Accepts on `bindAddress` (an IPv4 address, 127.0.0.1 unless a test runs in a private network) at a free
// port and runs `serve` on a thread per connection. Stopping shuts down
// the listening socket, every accepted one and every upstream socket a connection opened through
// openUpstream, which wakes whatever blocks on them.
class Listener {
 public:
  // The connection's socket and its peer's address; the socket is closed once `serve` returns.
  using Serve = std::function<void(int fd, const std::string& peer)>;

  // The zeroed port asks the system to choose a free one, and getsockname then reads back which it
  // was. Throws if any step fails. The address is registered as allowed before the accept thread
  // starts; clients arriving in between wait in the listen backlog.
  explicit Listener(Serve serve, const std::string& bindAddress = "127.0.0.1")
      : serve_(std::move(serve)), host_(bindAddress) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t length = sizeof addr;
    const bool ok = listenFd_ >= 0 && ::inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr) == 1 &&
                    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(listenFd_, SOMAXCONN) == 0 &&
                    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    if (!ok) {
      const std::string why = std::strerror(errno);
      if (listenFd_ >= 0) ::close(listenFd_);
      throw std::runtime_error("test proxy: cannot listen on " + bindAddress + ": " + why);
    }
    port_ = ntohs(addr.sin_port);
    // The program refuses connections to proxies on loopback; these test proxies are the exception.
    net::allowEndpointForTesting(*net::IpAddress::parse(host_), port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Listener() {
    // Set before the shutdown, so that the accept loop, once woken, sees that it has to end. After
    // that thread is joined no connection can be added, which makes the list taken below complete.
    // The listening descriptor is closed after the join, so its number cannot be reused while
    // accept4 may still be called on it.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    std::list<Connection> connections;
    {
      std::lock_guard lock(mutex_);
      // Sockets are shut down here and not closed: the connection threads still use them and close
      // them on their way out.
      for (const int fd : openFds_)
        ::shutdown(fd, SHUT_RDWR);
      // Swapping moves the list without moving its nodes, so the iterators held by running threads
      // stay valid. The joins happen outside the lock because run needs mutex_ to finish; joining
      // under it would deadlock.
      connections.swap(connections_);
    }
    for (auto& c : connections)
      c.thread.join();
    ::close(listenFd_);
    net::forgetEndpointForTesting(*net::IpAddress::parse(host_), port_);
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // A connected socket, or -1. Registered before connecting, so that stopping also aborts the connect.
  int openUpstream(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    {
      std::lock_guard lock(mutex_);
      // The destructor sets stopping_ before it takes the lock for its sweep. A socket is
      // therefore either registered in time to be shut down or refused here, and no thread is left
      // blocked on one that the sweep missed.
      if (stopping_) {
        ::close(fd);
        return -1;
      }
      openFds_.push_back(fd);
    }
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      closeSocket(fd);
      return -1;
    }
    return fd;
  }

  // Closed only under the lock, so that stopping never shuts down a number the system has handed out
  // again.
  void closeSocket(int fd) {
    // fd must come from openUpstream and not have been closed yet: the erase relies on finding it.
    std::lock_guard lock(mutex_);
    openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
    ::close(fd);
  }

 private:
  struct Connection {
    // Joined by the accept loop once done is set, or else by the destructor; destroying a joinable
    // std::thread would terminate the program.
    std::thread thread;
    bool done = false;  // under mutex_
  };

  void acceptLoop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      // Tested right after accept4 returns, whatever the result: a client may slip in just as
      // stopping begins, and its socket must be closed here because no thread will own it.
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // Out of descriptors or an aborted handshake: neither is a reason to stop serving.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(10ms);
        continue;
      }
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      // Declared outside the locked block so that the joins below run after mutex_ is released.
      std::list<Connection> finished;
      {
        std::lock_guard lock(mutex_);
        // Finished threads are joined as new ones start, so a client that keeps reconnecting does not
        // pile up thread stacks.
        for (auto it = connections_.begin(); it != connections_.end();) {
          // Taken before the splice, which moves the node into the other list; advancing it
          // afterwards would walk through finished.
          const auto next = std::next(it);
          if (it->done) finished.splice(finished.end(), connections_, it);
          it = next;
        }
        openFds_.push_back(fd);
        const auto self = connections_.emplace(connections_.end());
        // Started while mutex_ is held. A connection that ends at once has to wait for the lock in
        // run before setting done, so self->thread is already assigned when anyone sees the entry
        // as finished. List iterators survive changes to other entries, which makes it valid to
        // keep self in the thread.
        self->thread = std::thread([this, fd, self, peer = std::string(text)] { run(fd, peer, self); });
      }
      for (auto& c : finished)
        c.thread.join();
    }
  }

  void run(int fd, const std::string& peer, std::list<Connection>::iterator self) {
    try {
      serve_(fd, peer);
    } catch (...) {
      // An escaping exception would end the whole test program; dropping the connection is enough.
    }
    std::lock_guard lock(mutex_);
    // Unregistering, closing and marking as done happen under one lock, so the destructor's sweep
    // sees the socket either registered and open or gone. Upstream sockets are not handled here;
    // the code that opened one closes it.
    openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
    ::close(fd);
    self->done = true;
  }

  Serve serve_;
  int listenFd_ = -1;
  std::string host_;
  std::uint16_t port_ = 0;
  // Atomic because the accept loop reads it without the lock.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  // The accepted and upstream sockets currently open, guarded by mutex_. The listening socket is
  // not among them.
  std::vector<int> openFds_;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

std::string loopbackAddress(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

struct ForwardingHttpProxy::Impl {
  // The later initialisers read options and not o, which has been moved from. This works because
  // options is declared first and so is initialised first.
  explicit Impl(Options o)
      : options(std::move(o)),
        failuresLeft(options.failFirstConnections),
        listener([this](int fd, const std::string& peer) { serve(fd, peer); }, options.bindAddress) {}

  void serve(int fd, const std::string& peer);
  void tunnel(int fd, const std::string& target, std::string_view early);
  void forward(int fd, const std::string& peer, const RequestHead& request, const std::string& body);
  // Called with mutex free, as it takes the lock itself.
  void record(const std::string& target) {
    std::lock_guard lock(mutex);
    stats.targets.push_back(target);
  }

  // Constant after construction, so connection threads read it without the lock.
  const Options options;
  mutable std::mutex mutex;
  ProxyStats stats;
  int failuresLeft;
  Listener listener;  // last: stops and joins before the state above goes away
};

ForwardingHttpProxy::ForwardingHttpProxy(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
ForwardingHttpProxy::~ForwardingHttpProxy() = default;
std::uint16_t ForwardingHttpProxy::port() const {
  return impl_->listener.port();
}
std::string ForwardingHttpProxy::address() const {
  return impl_->listener.address();
}
ProxyStats ForwardingHttpProxy::stats() const {
  // Returns a copy made under the lock, so the caller gets a consistent snapshot while connections
  // go on.
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

// Takes one request through its checks and hands it to tunnel or forward, after which the
// connection ends. Returning is what closes the client's socket, so every refusal can simply send
// its answer and return.
void ForwardingHttpProxy::Impl::serve(int fd, const std::string& peer) {
  {
    std::lock_guard lock(mutex);
    ++stats.connections;
    if (failuresLeft > 0) {
      --failuresLeft;
      // An end of stream, not a reset: the client is to see a connection that gave nothing back, however
      // its request and the close happen to cross.
      ::shutdown(fd, SHUT_WR);
      drain(fd);
      return;
    }
  }
  // Lives outside the loop because one read can bring more than one request; bytes beyond the
  // current one must still be there after a 407.
  std::string buffer;
  // Loops only after a 407, the one answer that leaves the connection open for the retry.
  for (;;) {
    bool tooLarge = false;
    const auto headEnd = readHead(fd, buffer, tooLarge);
    if (!headEnd) {
      if (tooLarge) sendAll(fd, errorResponse(431));
      return;
    }
    const auto request = parseHead(std::string_view(buffer).substr(0, *headEnd));
    if (!request) {
      sendAll(fd, errorResponse(400));
      return;
    }
    // The end of a body is found through Content-Length alone, so a body framed in another way is
    // refused rather than cut at the wrong place.
    if (request->header("transfer-encoding")) {
      sendAll(fd, errorResponse(501));
      return;
    }
    const auto length = contentLength(*request);
    if (!length) {
      sendAll(fd, errorResponse(400));
      return;
    }
    if (*length > kMaxBody) {
      sendAll(fd, errorResponse(413));
      return;
    }
    // Skips the four bytes of the blank line's CRLF CRLF: a head of 50 bytes has its body at
    // offset 54.
    const std::size_t bodyStart = *headEnd + 4;
    const bool isConnect = request->method == "CONNECT";
    // A client that sent this expectation may hold its body back until it sees the interim answer,
    // while the loop below waits for that body. Nothing is sent if the body has already arrived.
    if (!isConnect && buffer.size() < bodyStart + *length &&
        lower(request->header("expect").value_or("")) == "100-continue" &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    // For CONNECT, bytes after the head are tunnel data and not a body, so there is nothing to
    // wait for.
    while (!isConnect && buffer.size() < bodyStart + *length) {
      if (!receive(fd, buffer)) return;
    }

    // Checked after the body is in, so that a refused request can be removed as a whole and the
    // retry starts at a clean boundary.
    if (options.requireBasicAuth) {
      const auto& [user, password] = *options.requireBasicAuth;
      const std::string credentials = request->header("proxy-authorization").value_or("");
      // "Basic dTpw" matches user "u" and password "p". The scheme is compared without regard to
      // case, the encoded part exactly. A missing header gives an empty string with no space, and
      // the tests after the first are then skipped.
      const auto space = credentials.find(' ');
      const bool ok = space != std::string::npos && lower(credentials.substr(0, space)) == "basic" &&
                      trim(std::string_view(credentials).substr(space + 1)) == base64(user + ":" + password);
      if (!ok) {
        // Removes exactly the refused request. What is left, perhaps a retry already sent, is what
        // readHead looks at next.
        buffer.erase(0, isConnect ? bodyStart : bodyStart + *length);
        if (!sendAll(fd, errorResponse(407, "Proxy-Authenticate: Basic realm=\"test\"\r\n", false))) return;
        continue;
      }
    }

    if (isConnect) {
      // The view points into buffer, which stays untouched until tunnel returns.
      tunnel(fd, request->target, std::string_view(buffer).substr(bodyStart));
    } else {
      // Limited to the declared length; bytes after it are dropped, since the connection ends with
      // this answer.
      forward(fd, peer, *request, buffer.substr(bodyStart, *length));
    }
    return;
  }
}

// early holds bytes the client sent right behind its CONNECT head, before seeing an answer. The
// target is recorded as sent and before any check, so refused tunnels show up in the statistics
// too.
void ForwardingHttpProxy::Impl::tunnel(int fd, const std::string& target, std::string_view early) {
  record(target);
  if (!options.allowConnect) {
    sendAll(fd, errorResponse(403));
    return;
  }
  const auto hostPort = splitHostPort(target);
  if (!hostPort) {
    sendAll(fd, errorResponse(400));
    return;
  }
  const auto endpoint = loopbackEndpoint(hostPort->first, hostPort->second);
  // A host outside loopback and a failed connect both end as -1, and the client gets the same 502
  // for either.
  const int upstream = endpoint ? listener.openUpstream(*endpoint) : -1;
  if (upstream < 0) {
    sendAll(fd, errorResponse(502));
    return;
  }
  {
    // Counted before the 200 goes out, so a test that has seen the answer finds the tunnel in the
    // statistics.
    std::lock_guard lock(mutex);
    ++stats.granted;
  }
  // The order matters: the client must see the 200 before any byte from upstream, and the early
  // bytes must reach upstream ahead of what relay reads later.
  if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") && sendAll(upstream, early))
    relay(fd, upstream);
  listener.closeSocket(upstream);
}

// Handles requests whose target is a full http URL. The request is rebuilt for the origin with a
// bare path, and its answer is returned with its connection fields replaced. The body passes
// unchanged, framed by the client's own Content-Length field.
void ForwardingHttpProxy::Impl::forward(int fd, const std::string& peer, const RequestHead& request,
                                        const std::string& body) {
  std::string_view target = request.target;
  // substr shortens itself for a target of fewer than seven characters, so "/" is compared as it
  // is and refused.
  if (lower(target.substr(0, 7)) != "http://") {
    record(std::string(target));
    sendAll(fd, errorResponse(400));
    return;
  }
  target.remove_prefix(7);
  const auto pathStart = std::min(target.find_first_of("/?#"), target.size());
  const std::string_view authority = target.substr(0, pathStart);
  std::string path(target.substr(pathStart));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  const auto hostPort = splitHostPort(authority, 80);
  record(hostPort ? hostPort->first + ":" + std::to_string(hostPort->second) : std::string(authority));
  if (!hostPort) {
    sendAll(fd, errorResponse(400));
    return;
  }
  const auto endpoint = loopbackEndpoint(hostPort->first, hostPort->second);
  if (!endpoint) {
    sendAll(fd, errorResponse(502));
    return;
  }

  // Hop-by-hop fields stop here; the origin is asked to close so that its end of stream ends the answer.
  static constexpr std::string_view kHopByHop[] = {
      "connection", "proxy-connection", "proxy-authorization", "keep-alive", "te", "trailer", "upgrade",
      "expect"};
  std::string out = request.method + " " + path + " HTTP/1.1\r\n";
  // A Host field from the client is passed on as it is, even if it differs from the URL.
  if (!request.header("host")) out += "Host: " + std::string(authority) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (std::find(std::begin(kHopByHop), std::end(kHopByHop), lower(name)) == std::end(kHopByHop)) {
      out += name + ": " + value + "\r\n";
    }
  }
  // Added behind the client's fields without replacing equal ones, so the origin may receive a
  // name twice. The same holds for X-Forwarded-For below.
  for (const auto& [name, value] : options.addHeaders)
    out += name + ": " + value + "\r\n";
  if (options.addClientAddressAsXForwardedFor) out += "X-Forwarded-For: " + peer + "\r\n";
  out += "Connection: close\r\n\r\n" + body;

  const int upstream = listener.openUpstream(*endpoint);
  if (upstream < 0) {
    sendAll(fd, errorResponse(502));
    return;
  }
  {
    std::lock_guard lock(mutex);
    ++stats.granted;
  }
  std::string answer;
  bool tooLarge = false;
  // The answer is awaited only if the whole request was sent. A failed send, an early hang-up and
  // an oversized head all lead to the 502 below.
  const auto headEnd = sendAll(upstream, out) ? readHead(upstream, answer, tooLarge) : std::nullopt;
  if (!headEnd) {
    sendAll(fd, errorResponse(502));
    listener.closeSocket(upstream);
    return;
  }
  // The answer goes back as it came, except that this connection ends with it.
  const std::string_view head = std::string_view(answer).substr(0, *headEnd);
  std::string rewritten;
  // Each round ends by stepping over a CRLF. After the last line at becomes head.size() + 2, which
  // ends the loop.
  for (std::size_t at = 0; at <= head.size();) {
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, end - at);
    const std::string name = lower(trim(line.substr(0, line.find(':'))));
    // The first line is the status line and is kept whatever it contains; the names are compared
    // from the second line on.
    if (at == 0 || (name != "connection" && name != "keep-alive" && name != "proxy-connection")) {
      rewritten.append(line).append("\r\n");
    }
    at = end + 2;
  }
  rewritten += "Connection: close\r\n\r\n";
  // Adds the part of the body that arrived in the same reads as the head; leaving it out would
  // lose the start of the body.
  rewritten.append(answer, *headEnd + 4);
  // head is a view into answer, so this may happen only after the rewriting. From here on answer
  // serves as the chunk buffer.
  answer.clear();
  if (sendAll(fd, rewritten)) {
    // Copies until the origin closes, without interpreting Content-Length or chunked coding; both
    // reach the client untouched.
    while (receive(upstream, answer) && sendAll(fd, answer))
      answer.clear();
  }
  listener.closeSocket(upstream);
}

// ---------------------------------------------------------------------------------------------------------

namespace {

enum Socks5Reply : std::uint8_t {
  kSucceeded = 0x00,
  kNotAllowed = 0x02,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};

// The reply is ten bytes: four fixed ones, an IPv4 address and a port. Without bound, as for
// failures, the last six stay zero.
bool sendSocks5Reply(int fd, std::uint8_t code, const sockaddr_in* bound = nullptr) {
  std::vector<std::uint8_t> reply = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  if (bound) {
    // sin_addr and sin_port are already in network order, so their bytes are copied without
    // conversion.
    std::memcpy(&reply[4], &bound->sin_addr, 4);
    std::memcpy(&reply[8], &bound->sin_port, 2);
  }
  return sendBytes(fd, reply);
}

// A length-prefixed field of an RFC 1928/1929 message.
std::optional<std::string> readShortString(int fd) {
  std::uint8_t size = 0;
  if (!readExact(fd, &size, 1)) return std::nullopt;
  // The length is a single byte, so a field has at most 255 bytes. It may be empty, and it may
  // contain any byte, including NUL.
  std::string out(size, '\0');
  if (!readExact(fd, reinterpret_cast<std::uint8_t*>(out.data()), size)) return std::nullopt;
  return out;
}

// A requested name: mapped by the test, or "localhost", or an address written out as a name.
std::optional<sockaddr_in> resolveRequestedName(const std::map<std::string, std::string>& nameMap,
                                                const std::string& name, std::uint16_t port) {
  if (const auto it = nameMap.find(name); it != nameMap.end()) {
    const auto mapped = splitHostPort(it->second);
    return mapped ? loopbackEndpoint(mapped->first, mapped->second) : std::nullopt;
  }
  return loopbackEndpoint(name, port);
}

}  // namespace

struct Socks5Server::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        listener([this](int fd, const std::string&) { serve(fd); }, options.bindAddress) {}

  void serve(int fd);

  const Options options;
  mutable std::mutex mutex;
  ProxyStats stats;
  Listener listener;  // last: stops and joins before the state above goes away
};

Socks5Server::Socks5Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Socks5Server::~Socks5Server() = default;
std::uint16_t Socks5Server::port() const {
  return impl_->listener.port();
}
std::string Socks5Server::address() const {
  return impl_->listener.address();
}
ProxyStats Socks5Server::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

// Follows the SOCKS5 sequence: method choice, optional login, request, reply, relay. Reads are
// exact at each step, so bytes a client sends ahead stay in the socket for the relay. A message
// cut short or with the wrong version in the greeting or request ends the connection without a
// reply.
void Socks5Server::Impl::serve(int fd) {
  {
    std::lock_guard lock(mutex);
    ++stats.connections;
  }
  std::uint8_t greeting[2];
  if (!readExact(fd, greeting, 2) || greeting[0] != 0x05) return;
  // A count of 0 gives an empty list; the search below then finds nothing and the client is told
  // that no method suits.
  std::vector<std::uint8_t> methods(greeting[1]);
  if (!readExact(fd, methods.data(), methods.size())) return;
  // Just one method is acceptable: 0x02, user name and password, when a login is required,
  // otherwise 0x00, none. A client that offers only the other one is refused.
  const std::uint8_t method = options.requireAuth ? 0x02 : 0x00;
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    sendBytes(fd, {0x05, 0xFF});
    return;
  }
  if (!sendBytes(fd, {0x05, method})) return;

  if (options.requireAuth) {
    std::uint8_t version = 0;
    if (!readExact(fd, &version, 1)) return;
    const auto user = readShortString(fd);
    // Skipped if the user name could not be read, so one test of password covers both.
    const auto password = user ? readShortString(fd) : std::nullopt;
    if (!password) return;
    // The version is judged after both fields have been read, so a wrong one gets a failure reply
    // like a wrong password does.
    const bool ok =
        version == 0x01 && *user == options.requireAuth->first && *password == options.requireAuth->second;
    // The client is told the outcome in either case, and the connection ends here if the login
    // failed.
    if (!sendBytes(fd, {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)}) || !ok) return;
  }

  std::uint8_t request[4];
  if (!readExact(fd, request, 4) || request[0] != 0x05) return;
  std::string host;
  bool isName = false;
  switch (request[3]) {
    case 0x01: {
      std::uint8_t v4[4];
      if (!readExact(fd, v4, 4)) return;
      host = dottedQuad(v4);
      break;
    }
    case 0x03: {
      const auto name = readShortString(fd);
      if (!name) return;
      host = *name;
      isName = true;
      break;
    }
    case 0x04: {
      std::uint8_t v6[16];
      char text[INET6_ADDRSTRLEN] = "";
      if (!readExact(fd, v6, 16)) return;
      ::inet_ntop(AF_INET6, v6, text, sizeof text);
      // The brackets keep the recorded target readable, as in "[::1]:443", where the address has
      // colons of its own.
      host = "[" + std::string(text) + "]";
      break;
    }
    default:
      // The length of an unknown address type cannot be known, so the port cannot be found either.
      // The reply goes out at once and no target is recorded.
      sendSocks5Reply(fd, kAddressTypeNotSupported);
      return;
  }
  std::uint8_t portBytes[2];
  if (!readExact(fd, portBytes, 2)) return;
  // The port arrives with its high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  const auto port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
  {
    std::lock_guard lock(mutex);
    // Recorded before the command and the configured reply are looked at, so refused requests can
    // be checked as well.
    stats.targets.push_back(host + ":" + std::to_string(port));
  }
  if (request[1] != 0x01) {
    sendSocks5Reply(fd, kCommandNotSupported);
    return;
  }
  // A configured failure is sent without trying to connect, whatever the target is.
  if (options.replyCode != kSucceeded) {
    sendSocks5Reply(fd, options.replyCode);
    return;
  }
  // A literal IPv6 address gets no endpoint, because upstream sockets are IPv4; it is answered
  // with kNotAllowed below.
  const auto endpoint = isName ? resolveRequestedName(options.nameMap, host, port)
                               : (request[3] == 0x01 ? loopbackEndpoint(host, port) : std::nullopt);
  if (!endpoint) {
    // An unmapped name that leads nowhere, "nosuch.test" for example, is reported as unreachable.
    // A literal address outside loopback, or a mapping that does not lead to loopback, is reported
    // as not allowed.
    sendSocks5Reply(fd, isName && !options.nameMap.contains(host) && lower(host) != "localhost"
                            ? kHostUnreachable
                            : kNotAllowed);
    return;
  }
  const int upstream = listener.openUpstream(*endpoint);
  if (upstream < 0) {
    sendSocks5Reply(fd, kConnectionRefused);
    return;
  }
  // Receives the local address of the upstream socket, which the success reply carries. It stays
  // zero if the lookup fails.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(upstream, reinterpret_cast<sockaddr*>(&bound), &length);
  {
    std::lock_guard lock(mutex);
    ++stats.granted;
  }
  if (sendSocks5Reply(fd, kSucceeded, &bound)) relay(fd, upstream);
  listener.closeSocket(upstream);
}

// ---------------------------------------------------------------------------------------------------------

namespace {

// Appends a NUL-terminated field to `request`; false when the peer left or the field outgrew the cap.
bool readNulTerminated(int fd, std::vector<std::uint8_t>& request, std::string& field) {
  for (;;) {
    // Read one byte at a time so that nothing behind the NUL is taken from the socket; those bytes
    // belong to the next field or to the relay.
    std::uint8_t byte = 0;
    if (!readExact(fd, &byte, 1)) return false;
    // request collects the raw message, including the NUL, while field gets the text without it.
    request.push_back(byte);
    if (byte == 0) return true;
    // A field of 255 characters is accepted if the NUL follows; a 256th character fails.
    if (field.size() == kMaxSocks4Field) return false;
    field += static_cast<char>(byte);
  }
}

}  // namespace

struct Socks4Server::Impl {
  // Takes the listener's default bind address, which is why address() can build its text from
  // 127.0.0.1.
  explicit Impl(Options o)
      : options(std::move(o)), listener([this](int fd, const std::string&) { serve(fd); }) {}

  void serve(int fd);

  const Options options;
  mutable std::mutex mutex;
  ProxyStats stats;
  Listener listener;  // last: stops and joins before the state above goes away
};

Socks4Server::Socks4Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Socks4Server::~Socks4Server() = default;
std::uint16_t Socks4Server::port() const {
  return impl_->listener.port();
}
std::string Socks4Server::address() const {
  return loopbackAddress(port());
}
ProxyStats Socks4Server::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

// Reads and records the whole request before the options decide what happens, so tests can inspect
// it even when no reply is sent or the connection is cut. Failure modes are set through the
// options; with a granting status and a full reply it acts as a working proxy.
void Socks4Server::Impl::serve(int fd) {
  {
    std::lock_guard lock(mutex);
    ++stats.connections;
  }
  // The fixed part: version, command, two bytes of port and four of address. The user id and
  // perhaps a name follow.
  std::vector<std::uint8_t> request(8);
  if (!readExact(fd, request.data(), request.size()) || request[0] != 0x04) return;
  std::string userId, host = dottedQuad(&request[4]);
  if (!readNulTerminated(fd, request, userId)) return;
  // 0.0.0.x with x non-zero: the SOCKS4a form, with the name after the user id.
  const bool isName = request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0;
  if (isName) {
    // host holds the dotted form of the marker address, and readNulTerminated appends, so it has
    // to be emptied first.
    host.clear();
    if (!readNulTerminated(fd, request, host)) return;
  }
  const auto port = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
  {
    std::lock_guard lock(mutex);
    stats.socks4Requests.push_back(request);
    stats.targets.push_back(host + ":" + std::to_string(port));
  }
  if (options.neverReply) {
    // Data from the client does not end this wait; a hang-up or stopping the server does.
    waitForHangUp(fd, std::nullopt);
    return;
  }

  std::uint8_t status = options.replyStatus;
  int upstream = -1;
  // Connects only if the full 8-byte reply will be sent and it grants the request. A reply that is
  // to be cut short keeps its configured status but has no connection behind it.
  if (status == 0x5A && options.closeAfterReplyBytes >= 8) {
    const auto endpoint = request[1] != 0x01 ? std::nullopt
                          : isName           ? resolveRequestedName({}, host, port)
                                             : loopbackEndpoint(host, port);
    upstream = endpoint ? listener.openUpstream(*endpoint) : -1;
    // Turns the grant into a rejection for another command, a target outside loopback or a failed
    // connect.
    if (upstream < 0) status = 0x5B;
  }
  if (upstream >= 0) {
    std::lock_guard lock(mutex);
    ++stats.granted;
  }
  // The port and address fields echo the request; with the name form that is the marker address,
  // not the one connected to.
  std::vector<std::uint8_t> reply = {options.replyVersion, status,     request[2], request[3],
                                     request[4],           request[5], request[6], request[7]};
  // With closeAfterReplyBytes at 3 the client gets three bytes and then the end of the connection.
  // Values of 8 or more leave the reply whole.
  reply.resize(std::min(reply.size(), options.closeAfterReplyBytes));
  if (sendBytes(fd, reply) && upstream >= 0) relay(fd, upstream);
  if (upstream >= 0) listener.closeSocket(upstream);
}

// ---------------------------------------------------------------------------------------------------------

struct HostileServer::Impl {
  explicit Impl(Mode m) : mode(m), listener([this](int fd, const std::string&) { serve(fd); }) {}

  void serve(int fd);

  const Mode mode;
  // Atomic in place of a mutex, as this counter is the only state that connection threads change
  // here.
  std::atomic<std::size_t> connections{0};
  Listener listener;  // last: stops and joins before the state above goes away
};

HostileServer::HostileServer(Mode mode) : impl_(std::make_unique<Impl>(mode)) {}
HostileServer::~HostileServer() = default;
std::uint16_t HostileServer::port() const {
  return impl_->listener.port();
}
std::string HostileServer::address() const {
  return loopbackAddress(port());
}
std::size_t HostileServer::connections() const {
  return impl_->connections;
}

namespace {

// Starts with a byte that is neither a SOCKS version nor the start of "HTTP/", and stays that way.
std::string garbage() {
  // The start value is fixed, so each call gives the same 512 bytes and a failing test can be
  // repeated.
  std::string out(512, '\0');
  std::uint32_t state = 0x9E3779B9u;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    // Setting the top bit puts each byte in the range 0x80 to 0xFF, outside ASCII.
    c = static_cast<char>(0x80 | (state >> 24));
  }
  return out;
}

// Takes over the bytes already received, then answers one request after another on the same
// connection. Input that does not look like HTTP, such as a SOCKS greeting starting with 0x05,
// gets the same HTTP answer.
void answerEverything(int fd, std::string buffer) {
  const std::string body = HostileServer::kAnswerBody;
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::size_t skip = 0;  // body bytes of the last request, still to come
  for (;;) {
    // Drops body bytes as they come. With 100 to skip and 30 in the buffer, all 30 go and 70
    // remain for later rounds, so a body is not mistaken for a new request.
    const std::size_t skipped = std::min(skip, buffer.size());
    buffer.erase(0, skipped);
    skip -= skipped;
    if (!buffer.empty()) {
      // An HTTP request is answered once its head is in; anything else as soon as it arrives.
      std::size_t used = buffer.size();
      bool complete = true;
      // An upper-case letter is taken as the start of an HTTP method, which is what makes waiting
      // for a full head worthwhile.
      if (std::isupper(static_cast<unsigned char>(buffer.front()))) {
        if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
          used = end + 4;
          const auto head = parseHead(std::string_view(buffer).substr(0, end));
          // A malformed head or an unusable length counts as having no body; the request is
          // answered all the same.
          skip = head ? contentLength(*head).value_or(0) : 0;
        } else {
          // A head that outgrows the cap is answered as it stands and dropped with the whole
          // buffer, which bounds the memory used.
          complete = buffer.size() > kMaxHead;
        }
      }
      if (complete) {
        buffer.erase(0, used);
        if (!sendAll(fd, answer)) return;
        // Goes round without reading, because the buffer may already hold the next request.
        continue;
      }
    }
    if (!receive(fd, buffer)) return;
  }
}

}  // namespace

// Waits for the client's first bytes before misbehaving, in every mode. A client that connects and
// leaves without a word is still counted.
void HostileServer::Impl::serve(int fd) {
  ++connections;
  std::string first;
  if (!receive(fd, first)) return;
  switch (mode) {
    case Mode::kGarbage:
      // Ends the stream gracefully, so the client reads the garbage rather than a reset.
      if (sendAll(fd, garbage())) ::shutdown(fd, SHUT_WR);
      // Closing a socket with unread input can send a reset, which may destroy the garbage before
      // the client reads it. Reading until the client leaves avoids that.
      drain(fd);
      return;
    case Mode::kDripOneBytePerSecond: {
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      for (std::size_t i = 0; i < reply.size(); ++i) {
        // The wait sets the pace and also notices a client that gave up. The reply has 40 bytes,
        // so a patient client needs about 39 seconds to get it all.
        if (!sendAll(fd, reply.substr(i, 1)) || waitForHangUp(fd, 1s)) return;
      }
      // The answer is complete now; the connection is held open until the client ends it or the
      // server stops.
      waitForHangUp(fd, std::nullopt);
      return;
    }
    case Mode::kNeverAnswer:
      drain(fd);
      return;
    case Mode::kEndlessHeaders: {
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
      // Paced, so that a client which never gives up costs little CPU; one that stops reading blocks the
      // send until stopping wakes it.
      for (std::uint64_t n = 0; !waitForHangUp(fd, 5ms); ++n) {
        // The number makes every field name different. The blank line that would end the head is
        // never sent.
        if (!sendAll(fd, "X-Filler-" + std::to_string(n) + ": abcdefghijklmnopqrstuvwxyz\r\n")) return;
      }
      return;
    }
    case Mode::kAnswer200ToEverything:
      answerEverything(fd, std::move(first));
      return;
  }
}

}  // namespace qrl::testing
