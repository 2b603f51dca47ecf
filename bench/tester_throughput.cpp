// Batch tester throughput against loopback proxies and endpoints. Each check's unavoidable time is set
// by the endpoints' fixed reply delay (liveness and header echo, one request each), so the ideal wall
// time of a batch is N x per-check time / C; the ratio ideal / measured tells how close the tester gets.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "prober/batch.h"
#include "support/http_server.h"
#include "support/proxy_servers.h"

using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const int proxies = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int concurrency = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int servers = argc > 3 ? std::atoi(argv[3]) : 40;
  const auto delay = 200ms;

  qrl::testing::TestHttpServer web;
  web.route("/generate_204", [&](const qrl::testing::HttpExchange&) {
    std::this_thread::sleep_for(delay);
    return qrl::testing::HttpReply{204, {}, ""};
  });
  web.route("/get", [&](const qrl::testing::HttpExchange&) {
    std::this_thread::sleep_for(delay);
    return qrl::testing::HttpReply{200, {}, R"({"headers":{}})"};
  });
  std::vector<std::unique_ptr<qrl::testing::ForwardingHttpProxy>> relays;
  for (int i = 0; i < servers; ++i)
    relays.push_back(std::make_unique<qrl::testing::ForwardingHttpProxy>());

  std::vector<qrl::scrape::Proxy> list;
  for (int i = 0; i < proxies; ++i) {
    const auto& relay = *relays[static_cast<std::size_t>(i % servers)];
    qrl::scrape::Proxy p;
    p.Host = "127.0.0.1";
    p.Port = relay.port();
    p.Protocol = "http";
    list.push_back(p);
  }
  qrl::prober::Tester tester;
  tester.Timeout = 20s;
  tester.JudgeEndpoints = {web.url("/generate_204")};
  tester.HeaderEchoEndpoints = {web.url("/get")};

  const double cpu0 = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto results = qrl::prober::TestAll(tester, qrl::Context::background(), list, concurrency);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  int alive = 0;
  for (const auto& r : results)
    alive += r.Alive ? 1 : 0;

  const double perCheck = 2 * std::chrono::duration<double>(delay).count();
  const double ideal = proxies * perCheck / concurrency;
  std::printf("proxies %d, concurrency %d, alive %d\n", proxies, concurrency, alive);
  std::printf("wall %.2f s, ideal %.2f s, ratio ideal/wall %.2f\n", wall, ideal, ideal / wall);
  std::printf("cpu %.2f s (%.2f s per 1000 checks, servers included)\n", cpu, cpu * 1000.0 / proxies);
  std::printf("peak RSS %ld MiB (servers included)\n", peakRssMiB());
  return alive == proxies ? 0 : 1;
}
