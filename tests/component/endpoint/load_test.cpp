// A thousand clients at once for a bounded time against a pool where a third of the upstreams refuse
// and a third never answer, with a hundred more clients that open a connection and stall mid-head.
// Afterwards every descriptor is closed and the heap is back near where it started; meanwhile the
// stalled clients never hold up the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "endpoint/local_endpoint.h"
#include "endpoint_harness.h"
#include "net/outbound_policy.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QRL_LOAD_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QRL_LOAD_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QRL_LOAD_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QRL_LOAD_TSAN 1
#endif

#if defined(QRL_LOAD_ASAN) || defined(QRL_LOAD_TSAN)
#define QRL_LOAD_SANITIZED 1
// From the sanitizer runtime: the bytes the program has allocated and not freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace qrl::endpoint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The heap in use: what resident memory returns to once the allocator hands free pages back. Under a
// sanitizer resident memory also holds the sanitizer's quarantine and shadow, so only the live bytes
// say whether a run left anything behind.
std::size_t liveHeapBytes() {
#if defined(QRL_LOAD_SANITIZED)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::size_t residentBytes() {
#if !defined(QRL_LOAD_SANITIZED)
  malloc_trim(0);
#endif
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One non-blocking client connection to the endpoint, driven by the poll loop below.
struct Conn {
  int fd = -1;
  bool slow = false;  // sends half a head, then nothing
  std::string out;
  std::size_t sent = 0;
  std::string in;
  Clock::time_point started;
};

int connectNonBlocking(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct LoadOutcome {
  std::map<std::string, int>
      statuses;            // status line code, or "none" for a connection the endpoint closed without a word
  int clientTimeouts = 0;  // fast requests still unanswered after kClientPatience
  Clock::duration slowest{};  // the slowest fast request
  int slowStillOpen = 0;      // stalled clients still connected at the end
};

// Far beyond any dial or response deadline the endpoint applies in this test, and far below the time
// the stalled clients hold their connections: a fast request that waited for a stalled one shows here.
constexpr auto kClientPatience = 30s;

LoadOutcome runLoad(std::uint16_t port, const std::string& request, int fast, int slow,
                    Clock::duration length) {
  std::vector<Conn> conns(static_cast<std::size_t>(fast + slow));
  const auto open = [&](Conn& c) {
    c.fd = connectNonBlocking(port);
    c.sent = 0;
    c.in.clear();
    c.out = c.slow ? request.substr(0, request.size() / 2) : request;
    c.started = Clock::now();
  };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].slow = i >= static_cast<std::size_t>(fast);
    open(conns[i]);
  }
  LoadOutcome outcome;
  const auto finish = [&](Conn& c, bool reopen, bool answered) {
    if (!c.slow && answered) {
      const auto at = c.in.find(' ');
      outcome.statuses[at == std::string::npos || c.in.size() < at + 4 ? "none" : c.in.substr(at + 1, 3)]++;
      outcome.slowest = std::max(outcome.slowest, Clock::now() - c.started);
    }
    ::close(c.fd);
    c.fd = -1;
    if (reopen) open(c);
  };
  const auto end = Clock::now() + length;
  std::vector<pollfd> fds(conns.size());
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.fd < 0) open(c);
      fds[i] = {c.fd, static_cast<short>(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)), 0};
    }
    ::poll(fds.data(), fds.size(), 100);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (c.fd < 0) continue;
      if ((fds[i].revents & POLLOUT) && c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0 && c.in.size() < 64 * 1024) c.in.append(buf, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          finish(c, true, true);
          continue;
        }
      }
      if (!c.slow && now - c.started > kClientPatience) {
        ++outcome.clientTimeouts;
        finish(c, true, false);
      }
    }
  }
  for (auto& c : conns) {
    if (c.fd < 0) continue;
    if (c.slow) ++outcome.slowStillOpen;
    ::close(c.fd);
    c.fd = -1;
  }
  return outcome;
}

TEST(EndpointLoad, AThousandClientsAgainstFailingAndStallingUpstreamsLeaveNothingBehind) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit wanted{std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 16384)),
                      limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wanted), 0);
  ASSERT_GE(wanted.rlim_cur, 8192U) << "the descriptor limit is too low for a thousand clients";

  qrl::testing::TestHttpServer target;
  target.route("/load", [](const qrl::testing::HttpExchange&) {
    return qrl::testing::HttpReply{200, {}, std::string(2048, 'x')};
  });
  qrl::testing::Socks5Server good;
  qrl::testing::HostileServer stalls(qrl::testing::HostileServer::Mode::kNeverAnswer);
  const std::uint16_t refused = testing::freePort();
  testing::TestPool pool;
  pool.set({testing::upstream(good.port(), "socks5"), testing::upstream(stalls.port(), "socks5"),
            testing::upstream(refused, "http")});

  ServerOptions options = testing::shortTimeouts();
  options.headerTimeout = 120s;  // the stalled clients hold their connections for the whole run
  options.maxClients = 4000;
  // The working upstream is an in-process server with a thread per connection; under the thread
  // sanitizer it needs longer than the short test deadlines to answer a thousand clients.
  options.dial.timeout = 5s;
  options.responseHeaderTimeout = 5s;
  EndpointRuntime runtime(2);
  auto created = LocalEndpoint::create(runtime, pool.source(), {testing::freePort(), "random", 10}, options);
  ASSERT_TRUE(created) << created.error().message();
  const std::shared_ptr<LocalEndpoint> endpoint = *created;

  // A first round of the same size warms up the allocator, the runtime's threads and the servers'
  // thread caches, so that the figures compared afterwards count only what later rounds leave behind.
  const std::string request =
      "GET " + target.url("/load") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  runLoad(endpoint->port(), request, 1000, 100, 8s);
  ASSERT_TRUE(qrl::testing::waitFor([&] { return endpoint->openClients() == 0; }, 30s))
      << endpoint->openClients();
  const std::size_t descriptorsBefore = openDescriptors();
  const std::size_t residentBefore = residentBytes();
  const std::size_t heapBefore = liveHeapBytes();

  LoadOutcome outcome = runLoad(endpoint->port(), request, 1000, 100, 8s);
  const LoadOutcome third = runLoad(endpoint->port(), request, 1000, 100, 8s);
  outcome.clientTimeouts += third.clientTimeouts;
  outcome.slowest = std::max(outcome.slowest, third.slowest);
  for (const auto& [status, count] : third.statuses)
    outcome.statuses[status] += count;
  EXPECT_EQ(third.slowStillOpen, 100);

  int answered = 0;
  for (const auto& [status, count] : outcome.statuses)
    answered += count;
  // How many requests fit in the run depends on the machine; that both kinds of answer came does not.
  EXPECT_GT(outcome.statuses["200"], 0) << "the working upstream carried requests";
  EXPECT_GT(outcome.statuses["502"], 0) << "the failing upstreams were answered for";
  EXPECT_EQ(outcome.statuses["200"] + outcome.statuses["502"], answered)
      << "only 200 or 502, never a mute close";
  EXPECT_EQ(outcome.clientTimeouts, 0) << "no request waited behind a stalled client or upstream";
  EXPECT_LT(outcome.slowest, kClientPatience);
  EXPECT_EQ(outcome.slowStillOpen, 100) << "the stalled clients were held, not dropped early";

  // Connections still queued for accepting when their clients left are accepted and ended afterwards,
  // which takes a few seconds on a busy machine.
  EXPECT_TRUE(qrl::testing::waitFor([&] { return endpoint->openClients() == 0; }, 30s))
      << endpoint->openClients();
  // The loopback servers close their ends on their own threads; give them a moment.
  EXPECT_TRUE(qrl::testing::waitFor([&] { return openDescriptors() <= descriptorsBefore; }, 30s))
      << openDescriptors() << " open, " << descriptorsBefore << " before";
  const std::size_t heapAfter = liveHeapBytes();
  const std::size_t residentAfter = residentBytes();
  EXPECT_LT(heapAfter, heapBefore + 16 * 1024 * 1024)
      << (heapAfter >> 20) << " MiB of heap in use after, " << (heapBefore >> 20) << " MiB before";
#if !defined(QRL_LOAD_SANITIZED)
  EXPECT_LT(residentAfter, residentBefore + 48 * 1024 * 1024)
      << (residentAfter >> 20) << " MiB resident after, " << (residentBefore >> 20) << " MiB before";
#endif
  std::printf("heap in use %zu -> %zu KiB, resident %zu -> %zu KiB\n", heapBefore >> 10, heapAfter >> 10,
              residentBefore >> 10, residentAfter >> 10);
  endpoint->close();
  net::clearAllowedEndpointsForTesting();
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace qrl::endpoint
