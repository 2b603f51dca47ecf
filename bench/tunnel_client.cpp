// The CONNECT client of the gateway comparison (bench/endpoint_compare.py), the same for every gateway
// and for the upstream dialled directly. Plain blocking sockets, one at a time: what is measured is the
// gateway's set-up and relay, not this client's scheduling.
//
//   tunnel_client latency    --proxy HOST:PORT --target HOST:PORT [--count N]
//       N tunnels one after another: connect, CONNECT, read the reply head, close. Prints the set-up
//       time's p50, p99 and mean in microseconds.
//   tunnel_client throughput --proxy HOST:PORT --target HOST:PORT [--bytes N]
//       One tunnel, then "GET /bytes/N" inside it; the body is read to its end. Prints MiB/s.
//   tunnel_client hold       --proxy HOST:PORT --target HOST:PORT [--count N]
//       Opens N tunnels and keeps them open and silent; prints how many were opened (one JSON line),
//       then closes them all when standard input ends.
//
// Every read has a 10 s time-out; a tunnel that fails is counted, not retried.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "tunnel_client: %s\nusage: tunnel_client latency|throughput|hold --proxy HOST:PORT --target "
               "HOST:PORT [--count N] [--bytes N]\n",
               why);
  std::exit(2);
}

sockaddr_in parseAddress(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) usage("HOST:PORT wanted");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) usage("not an IPv4 address");
  return a;
}

// A connected socket with the tunnel's reply head read (a 200), or -1.
int openTunnel(const sockaddr_in& proxy, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  // Read byte by byte up to the blank line, so nothing of the tunnel is taken with the head.
  std::string head;
  char c = 0;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  if (!head.ends_with("\r\n\r\n") ||
      !(head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200"))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("what to do?");
  const std::string_view what = argv[1];
  std::string proxyText;
  std::string target;
  long count = 1000;
  unsigned long long bytes = 1ULL << 30;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* value = argv[++i];
    if (a == "--proxy") {
      proxyText = value;
    } else if (a == "--target") {
      target = value;
    } else if (a == "--count") {
      count = std::atol(value);
    } else if (a == "--bytes") {
      bytes = std::strtoull(value, nullptr, 10);
    } else {
      usage("unknown option");
    }
  }
  if (proxyText.empty() || target.empty() || count < 1) usage("missing option");
  const sockaddr_in proxy = parseAddress(proxyText);
  const std::string connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";

  if (what == "latency") {
    std::vector<double> us;
    long failures = 0;
    for (long i = 0; i < count; ++i) {
      const auto start = Clock::now();
      const int fd = openTunnel(proxy, connect);
      const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (fd < 0) {
        ++failures;
        continue;
      }
      us.push_back(took);
      ::close(fd);
    }
    double sum = 0;
    for (const double x : us)
      sum += x;
    std::printf("{\"count\":%zu,\"failures\":%ld,\"p50Us\":%.1f,\"p99Us\":%.1f,\"meanUs\":%.1f}\n", us.size(),
                failures, percentile(us, 0.5), percentile(us, 0.99), us.empty() ? 0.0 : sum / us.size());
    return 0;
  }

  if (what == "throughput") {
    const int fd = openTunnel(proxy, connect);
    if (fd < 0) {
      std::printf("{\"failures\":1}\n");
      return 1;
    }
    const std::string get =
        "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    const auto start = Clock::now();
    (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    std::vector<char> buf(1 << 20);
    unsigned long long got = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<unsigned long long>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    // The reply head is a few dozen bytes of `got`; a short body shows as got < bytes.
    std::printf("{\"bytes\":%llu,\"seconds\":%.3f,\"mibPerSecond\":%.1f,\"complete\":%s}\n", got, seconds,
                static_cast<double>(got) / seconds / (1 << 20), got >= bytes ? "true" : "false");
    return got >= bytes ? 0 : 1;
  }

  if (what == "hold") {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    long failures = 0;
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
      const int fd = openTunnel(proxy, connect);
      if (fd < 0) {
        ++failures;
      } else {
        held.push_back(fd);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"held\":%zu,\"failures\":%ld,\"seconds\":%.2f}\n", held.size(), failures, seconds);
    std::fflush(stdout);
    char c = 0;
    while (::read(0, &c, 1) > 0) {
    }
    for (const int fd : held)
      ::close(fd);
    return 0;
  }
  usage("latency, throughput or hold");
}
