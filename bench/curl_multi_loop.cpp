// The reference for the tester benchmark: a bare libcurl loop that makes exactly the requests the
// tester makes for an HTTP proxy (the liveness URL through the proxy, and after a live answer the header
// echo through it, each on a fresh connection) with nothing else around them: one multi handle driven
// by epoll through the socket interface, C transfers in flight, no checks of addresses, no parsing of
// answers, no threads.
//
//   curl_multi_loop --proxies FILE --judge URL --echo URL [--concurrency C] [--timeout-ms T]
//
// Prints one JSON line: checks, alive, wall and CPU seconds, peak RSS.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "load_args.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Check {
  CURL* easy = nullptr;
  std::size_t index = 0;
  bool echoing = false;  // the second request of the check
  std::string body;
  std::string proxy;
  Clock::time_point started;  // of the check's first request
};

struct Loop {
  int epoll = -1;
  long timerMs = -1;  // what libcurl last asked for; -1: no timer
  Clock::time_point timerSet;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Check*>(user);
  const std::size_t len = size * count;
  if (c->body.size() + len > 4096) return 0;  // the tester's liveness cap
  c->body.append(data, len);
  return len;
}

int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* loop = static_cast<Loop*>(user);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(loop->epoll, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(loop->epoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
    ::epoll_ctl(loop->epoll, EPOLL_CTL_MOD, fd, &ev);
  return 0;
}

int onTimer(CURLM*, long ms, void* user) {
  auto* loop = static_cast<Loop*>(user);
  loop->timerMs = ms;
  loop->timerSet = Clock::now();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const qrl::bench::LoadArgs args = qrl::bench::parseLoadArgs(argc, argv);
  const auto proxies = qrl::bench::readProxyList(args.proxiesFile, argv[0]);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  Loop loop;
  loop.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);

  // The same request as the tester's: its user agent, no Accept or Expect of curl's own.
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "User-Agent: Quorrel/0.1");

  const std::size_t slots = std::min<std::size_t>(static_cast<std::size_t>(args.concurrency), proxies.size());
  std::vector<Check> checks(slots);
  std::size_t next = 0;
  std::size_t finished = 0;
  std::size_t alive = 0;
  std::vector<double> took;  // seconds per check

  const auto start = [&](Check& c, bool echo) {
    c.echoing = echo;
    c.body.clear();
    CURL* e = c.easy;
    curl_easy_setopt(e, CURLOPT_URL, echo ? args.echo.c_str() : args.judge.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, c.proxy.c_str());
    curl_multi_add_handle(multi, e);
  };
  const auto startNext = [&](Check& c) {
    if (next >= proxies.size()) return false;
    c.index = next++;
    c.started = Clock::now();
    c.proxy = "http://" + proxies[c.index].first + ":" + std::to_string(proxies[c.index].second);
    start(c, false);
    return true;
  };

  const double cpu0 = qrl::bench::cpuSeconds();
  const auto t0 = Clock::now();
  for (Check& c : checks) {
    c.easy = curl_easy_init();
    CURL* e = c.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &c);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(args.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(args.timeout.count()));
    // Each proxy is seen once: a name cache shared by the whole multi handle would only grow (and libcurl
    // walks it on every look-up: with 20,000 distinct proxies that alone cost more than the requests).
    // The tester's per-thread drivers each see a handful.
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // As the tester sets it for a proxy given by its address: no address-family race, so no race timer.
    curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, static_cast<long>(args.timeout.count()));
    startNext(c);
  }

  std::vector<epoll_event> events(1024);
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  while (finished < proxies.size()) {
    int wait = 1000;
    if (loop.timerMs >= 0) {
      const auto passed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loop.timerSet).count();
      wait = static_cast<int>(std::max<long long>(0, loop.timerMs - passed));
    }
    const int n = ::epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), wait);
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      int flags = 0;
      if (ev.events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (ev.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ev.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, ev.data.fd, flags, &running);
    }
    if (loop.timerMs >= 0 && Clock::now() - loop.timerSet >= std::chrono::milliseconds(loop.timerMs)) {
      loop.timerMs = -1;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      const CURLcode result = msg->data.result;
      Check* c = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &c);
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, e);
      const bool ok = result == CURLE_OK && (status == 200 || status == 204);
      if (!c->echoing && ok) {
        start(*c, true);
        continue;
      }
      ++finished;
      if (c->echoing && ok) ++alive;
      took.push_back(std::chrono::duration<double>(Clock::now() - c->started).count());
      startNext(*c);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = qrl::bench::cpuSeconds() - cpu0;

  for (Check& c : checks)
    curl_easy_cleanup(c.easy);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  std::sort(took.begin(), took.end());
  const auto at = [&](double q) {
    return took.empty() ? 0.0 : took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))];
  };
  std::printf(
      "{\"program\":\"curl_multi_loop\",\"checks\":%zu,\"alive\":%zu,\"concurrency\":%zu,"
      "\"wallSeconds\":%.3f,\"cpuSeconds\":%.3f,\"peakRssKiB\":%ld,"
      "\"checkSeconds\":{\"p50\":%.3f,\"p90\":%.3f,\"max\":%.3f}}\n",
      proxies.size(), alive, slots, wall, cpu, qrl::bench::peakRssKiB(), at(0.5), at(0.9), at(1.0));
  return 0;
}
