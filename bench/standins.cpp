// Event-driven stand-ins for the tester benchmarks: HTTP forward proxies and the web services behind them
// in one single-threaded epoll loop, so the load generator costs far less CPU than the program it loads.
//
//   standins --listen ADDRESS:PORT[-LAST]... [--delay-ms N] [--tunnels]
//
// Every listening socket is at once an HTTP proxy and a web server. A request in absolute form
// ("GET http://host/path") is answered as if it had been forwarded through a proxy that adds nothing to
// it, by an upstream that costs nothing: the answer comes from here, and the address it reports as the
// caller's is the proxy's own (the listening address), as an origin server behind a real proxy would see
// it. A request in origin form ("GET /path") is answered as a web server, reporting the peer's address.
//
//   /generate_204    204, held back N ms (default 200)
//   /get             200 {"headers": {...}, "origin": ..., "url": ...}: the request's headers, held back
//   /cdn-cgi/trace   200 "fl=standin\nip=...\n", held back
//   / and /ip        the caller's address, at once
//   anything else    404, at once; CONNECT and requests with a body get 501
//
// With --tunnels a CONNECT is answered "200 Connection established" and the connection then stands for
// the tunnel's target, a web server answering origin-form requests as above and also
//
//   /bytes/N         200 with N filler bytes, at once (tunnel throughput)
//
// and holding the connection for as long as the client keeps it open and silent (idle tunnels).
//
// Every answer closes its connection. The hold-back costs no thread: the delay is the same for every
// answer, so answers fall due in the order they were scheduled and one timer over a FIFO serves them all.
//
// Prints "ready" on standard output once every address listens; ends on SIGTERM or SIGINT and then
// prints one JSON line: connections, requests, CPU seconds and peak RSS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16384;
constexpr std::uint64_t kListenerTag = 1ull << 62;
constexpr std::uint64_t kTimerTag = 1ull << 61;
constexpr std::uint64_t kSignalTag = 1ull << 60;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "standins: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "standins: %s\nusage: standins --listen ADDRESS:PORT[-LAST]... [--delay-ms N] [--tunnels]\n",
               why);
  std::exit(2);
}

struct Listener {
  int fd = -1;
  std::string address;  // the dotted IPv4 text it was bound to ("0.0.0.0" for every address)
};

struct Conn {
  int fd = -1;
  std::uint64_t serial = 0;  // tells a later connection on the same descriptor from this one
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool answered = false;     // the head is read and the answer is scheduled or being written
  bool tunnel = false;       // a CONNECT was answered: the connection is the target's now
  bool keepOpen = false;     // the answer being written is the CONNECT reply: read on afterwards
  std::uint64_t filler = 0;  // bytes of /bytes/N still to write after `out`
};

struct Due {
  Clock::time_point at;
  int fd;
  std::uint64_t serial;
};

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string localAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

std::string peerAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

std::string response(int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!type.empty()) r += "Content-Type: " + std::string(type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

struct Answer {
  std::string bytes;
  bool held = false;  // sent after the hold-back
};

// The answer to one request head (`head` ends before its blank line).
Answer answerFor(std::string_view head, int fd) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return {response(400, "Bad Request", "", ""), false};
  const std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  bool hasBody = false;
  for (std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    const std::string_view name = line.substr(0, colon);
    if ((name.size() == 14 && ::strncasecmp(name.data(), "content-length", 14) == 0 && value != "0") ||
        (name.size() == 17 && ::strncasecmp(name.data(), "transfer-encoding", 17) == 0)) {
      hasBody = true;
    }
    headers.emplace_back(name, value);
  }
  if ((method != "GET" && method != "HEAD") || hasBody)
    return {response(501, "Not Implemented", "", ""), false};

  // Absolute form: through the proxy. The origin it reports is the proxy's address, as seen upstream.
  std::string url;
  std::string origin;
  if (target.starts_with("http://")) {
    url = std::string(target);
    const std::size_t slash = target.find('/', 7);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    origin = localAddress(fd);
  } else {
    origin = peerAddress(fd);
    std::string_view host;
    for (const auto& [name, value] : headers) {
      if (name.size() == 4 && ::strncasecmp(name.data(), "host", 4) == 0) host = value;
    }
    url = "http://" + std::string(host) + std::string(target);
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/generate_204") return {response(204, "No Content", "", ""), true};
  if (path == "/get") {
    std::string body = "{\"headers\":{";
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (i > 0) body.push_back(',');
      appendJsonString(body, headers[i].first);
      body.push_back(':');
      appendJsonString(body, headers[i].second);
    }
    body += "},\"origin\":";
    appendJsonString(body, origin);
    body += ",\"url\":";
    appendJsonString(body, url);
    body += "}\n";
    return {response(200, "OK", "application/json", body), true};
  }
  if (path == "/cdn-cgi/trace")
    return {response(200, "OK", "text/plain", "fl=standin\nip=" + origin + "\n"), true};
  if (path == "/" || path == "/ip") return {response(200, "OK", "text/plain", origin + "\n"), false};
  return {response(404, "Not Found", "text/plain", "not found\n"), false};
}

class Server {
 public:
  Server(std::chrono::milliseconds delay, bool tunnels) : delay_(delay), tunnels_(tunnels) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_ = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0 || signals_ < 0) die("set-up");
    watch(timer_, EPOLLIN, kTimerTag);
    watch(signals_, EPOLLIN, kSignalTag);
  }

  void listen(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) usage("not an IPv4 address");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(("bind " + address).c_str());
    if (::listen(fd, 4096) != 0) die("listen");
    watch(fd, EPOLLIN, kListenerTag | listeners_.size());
    listeners_.push_back({fd, address});
  }

  void run() {
    std::vector<epoll_event> events(512);
    while (!stopping_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
        const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        if (tag == kTimerTag) {
          fireDue();
        } else if (tag == kSignalTag) {
          stopping_ = true;
        } else if (tag & kListenerTag) {
          acceptAll(listeners_[tag & ~kListenerTag].fd);
        } else {
          onConn(static_cast<int>(tag), what);
        }
      }
    }
  }

  std::uint64_t connections() const { return connections_; }
  std::uint64_t requests() const { return requests_; }

 private:
  void watch(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
  }

  void acceptAll(int listenFd) {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // Drained (or out of descriptors: the connection waits in the backlog and the next wake-up
      // retries; main raises the limit far above what a benchmark needs).
      if (fd < 0) return;
      ++connections_;
      const auto slot = static_cast<std::size_t>(fd);
      if (conns_.size() <= slot) conns_.resize(slot + 1);
      conns_[slot] = std::make_unique<Conn>();
      conns_[slot]->fd = fd;
      conns_[slot]->serial = ++serial_;
      watch(fd, EPOLLIN | EPOLLRDHUP, static_cast<std::uint64_t>(fd));
    }
  }

  void close(int fd) {
    ::close(fd);  // also leaves the epoll set
    conns_[static_cast<std::size_t>(fd)].reset();
  }

  void onConn(int fd, std::uint32_t what) {
    Conn* c = conns_[static_cast<std::size_t>(fd)].get();
    if (c == nullptr) return;
    if (what & EPOLLOUT) {
      flush(*c);
      return;
    }
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fd);  // the caller gave up: a scheduled answer finds the connection gone
        return;
      }
      if (got < 0) break;
      if (c->answered) continue;  // nothing after the head is read
      c->in.append(buf, static_cast<std::size_t>(got));
      if (answerHead(*c)) return;
    }
  }

  // Answers the head at the start of `c.in` once it is complete; true when it did (the connection may
  // be closed then).
  bool answerHead(Conn& conn) {
    Conn* c = &conn;
    const int fd = c->fd;
    const std::size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c->in.size() > kMaxHead) {
        c->answered = true;
        c->out = response(431, "Request Header Fields Too Large", "", "");
        flush(*c);
        return true;
      }
      return false;
    }
    ++requests_;
    c->answered = true;
    const std::string_view head = std::string_view(c->in).substr(0, end);
    if (tunnels_ && !c->tunnel && head.starts_with("CONNECT ")) {
      c->tunnel = true;
      c->keepOpen = true;
      c->out = "HTTP/1.1 200 Connection established\r\n\r\n";
      c->in.erase(0, end + 4);
      flush(*c);
      return true;
    }
    if (c->tunnel && head.starts_with("GET /bytes/")) {
      c->filler = std::strtoull(head.data() + 11, nullptr, 10);
      c->out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(c->filler) + "\r\nConnection: close\r\n\r\n";
      c->in.clear();
      flush(*c);
      return true;
    }
    Answer a = answerFor(head, fd);
    c->out = std::move(a.bytes);
    c->in.clear();
    c->in.shrink_to_fit();
    if (!a.held || delay_.count() <= 0) {
      flush(*c);
      return true;
    }
    const bool armed = !due_.empty();
    due_.push_back({Clock::now() + delay_, fd, c->serial});
    if (!armed) arm();
    return true;
  }

  // Writes what is left of the answer; closes the connection once it is all out (the CONNECT reply
  // excepted: the tunnel's first request may follow).
  void flush(Conn& c) {
    static const std::vector<char> kFiller(256 * 1024, 'x');
    for (;;) {
      ssize_t n = 0;
      if (c.sent < c.out.size()) {
        n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      } else if (c.filler > 0) {
        n = ::send(c.fd, kFiller.data(), std::min<std::uint64_t>(c.filler, kFiller.size()), MSG_NOSIGNAL);
      } else {
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = static_cast<std::uint64_t>(c.fd);
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
        return;
      }
      if (n <= 0) {
        close(c.fd);
        return;
      }
      if (c.sent < c.out.size()) {
        c.sent += static_cast<std::size_t>(n);
      } else {
        c.filler -= static_cast<std::uint64_t>(n);
      }
    }
    if (!c.keepOpen) {
      close(c.fd);
      return;
    }
    c.keepOpen = false;
    c.answered = false;
    c.out.clear();
    c.out.shrink_to_fit();
    c.sent = 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(c.fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    answerHead(c);  // a request sent right behind the CONNECT
  }

  void arm() {
    itimerspec spec{};
    if (!due_.empty()) {
      const auto left =
          std::max(due_.front().at - Clock::now(), Clock::duration(std::chrono::microseconds(1)));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(timer_, 0, &spec, nullptr);
  }

  void fireDue() {
    std::uint64_t expirations = 0;
    (void)!::read(timer_, &expirations, sizeof expirations);
    const auto now = Clock::now();
    while (!due_.empty() && due_.front().at <= now) {
      const Due d = due_.front();
      due_.pop_front();
      Conn* c = conns_[static_cast<std::size_t>(d.fd)].get();
      if (c != nullptr && c->serial == d.serial) flush(*c);
    }
    arm();
  }

  std::chrono::milliseconds delay_;
  bool tunnels_ = false;
  int epoll_ = -1;
  int timer_ = -1;
  int signals_ = -1;
  bool stopping_ = false;
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Conn>> conns_;  // by descriptor
  std::deque<Due> due_;
  std::uint64_t serial_ = 0;
  std::uint64_t connections_ = 0;
  std::uint64_t requests_ = 0;
};

long numberArg(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) usage("bad number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds delay{200};
  bool tunnels = false;
  std::vector<std::pair<std::string, std::pair<int, int>>> binds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--tunnels") {
      tunnels = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value");
    if (a == "--delay-ms") {
      delay = std::chrono::milliseconds(numberArg(argv[++i]));
    } else if (a == "--listen") {
      const std::string spec = argv[++i];
      const std::size_t colon = spec.rfind(':');
      if (colon == std::string::npos) usage("--listen wants ADDRESS:PORT[-LAST]");
      const std::string ports = spec.substr(colon + 1);
      const std::size_t dash = ports.find('-');
      const long first = numberArg(ports.substr(0, dash).c_str());
      const long last = dash == std::string::npos ? first : numberArg(ports.substr(dash + 1).c_str());
      if (first < 1 || last > 65535 || last < first) usage("bad port range");
      binds.push_back({spec.substr(0, colon), {static_cast<int>(first), static_cast<int>(last)}});
    } else {
      usage("unknown option");
    }
  }
  if (binds.empty()) usage("nothing to listen on");
  // Many connections at once: take every descriptor the hard limit allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  Server server(delay, tunnels);
  for (const auto& [address, range] : binds) {
    for (int port = range.first; port <= range.second; ++port)
      server.listen(address, port);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  server.run();
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  std::printf("{\"connections\":%llu,\"requests\":%llu,\"cpuSeconds\":%.3f,\"peakRssKiB\":%ld}\n",
              static_cast<unsigned long long>(server.connections()),
              static_cast<unsigned long long>(server.requests()), cpu, u.ru_maxrss);
  return 0;
}
