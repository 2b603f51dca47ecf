// The local endpoint as a gateway of its own, for the gateway comparison (bench/endpoint_compare.py): the
// endpoint library on its runtime, exactly as the application runs it, with a working pool of loopback
// upstreams (a test-hooks build: only such a build lets the endpoint dial loopback upstreams).
//
//   endpoint_gateway --port P --upstreams FIRST-LAST [--mode M] [--grow N] [--grow-rate R] [--threads T]
//
// The pool holds one alive HTTP proxy on 127.0.0.1 at each port of the range. On SIGUSR1 a thread of its
// own appends N more alive results (the same upstreams over again, so any pick still reaches one) at R a
// second, each through WorkingPool::append as the application hands a scan's results over, and prints
// "grown N" when it is done. Prints "ready" once listening; ends on SIGTERM or SIGINT and then prints
// one JSON line: CPU seconds and peak RSS. --threads sizes the runtime (default: as the application,
// about one thread per core).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/descriptors.h"
#include "endpoint/local_endpoint.h"
#include "endpoint/runtime.h"
#include "endpoint/working_pool.h"
#include "load_args.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "endpoint_gateway: %s\nusage: endpoint_gateway --port P --upstreams FIRST-LAST [--mode M] "
               "[--grow N] [--grow-rate R] [--threads T]\n",
               why);
  std::exit(2);
}

long number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) usage("bad number");
  return v;
}

qrl::prober::Result aliveHttp(int port) {
  qrl::prober::Result r;
  r.Proxy.Host = "127.0.0.1";
  r.Proxy.Port = port;
  r.Proxy.Protocol = "http";
  r.Alive = true;
  r.Protocol = "http";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  long first = 0;
  long last = 0;
  long grow = 0;
  long growRate = 1000;
  long threads = 0;
  std::string mode = "roundrobin";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* value = argv[++i];
    if (a == "--port") {
      port = number(value);
    } else if (a == "--upstreams") {
      const std::string range = value;
      const std::size_t dash = range.find('-');
      first = number(range.substr(0, dash).c_str());
      last = dash == std::string::npos ? first : number(range.substr(dash + 1).c_str());
    } else if (a == "--mode") {
      mode = value;
    } else if (a == "--grow") {
      grow = number(value);
    } else if (a == "--grow-rate") {
      growRate = number(value);
    } else if (a == "--threads") {
      threads = number(value);
    } else {
      usage("unknown option");
    }
  }
  if (port < 1 || port > 65535 || first < 1 || last > 65535 || last < first || growRate < 1)
    usage("missing or bad option");

  // As the application does at start-up.
  qrl::raiseDescriptorLimit();
  // Signals go to the thread that waits for them, never to the endpoint's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const auto loopback = *qrl::net::IpAddress::parse("127.0.0.1");
  std::vector<qrl::prober::Result> results;
  for (long p = first; p <= last; ++p) {
    qrl::net::allowEndpointForTesting(loopback, static_cast<std::uint16_t>(p));
    results.push_back(aliveHttp(static_cast<int>(p)));
  }
  qrl::endpoint::WorkingPool pool;
  pool.update(results, 0);

  qrl::endpoint::EndpointRuntime runtime(static_cast<unsigned>(threads));
  auto created =
      qrl::endpoint::LocalEndpoint::create(runtime, [&pool] { return pool.current(); }, {port, mode, 10});
  if (!created) {
    std::fprintf(stderr, "endpoint_gateway: %s\n", created.error().message().c_str());
    return 1;
  }
  const auto endpoint = *created;
  std::printf("ready\n");
  std::fflush(stdout);

  std::thread grower;
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGUSR1) break;
    if (grower.joinable() || grow == 0) continue;
    grower = std::thread([&pool, grow, growRate, first, last] {
      const auto start = std::chrono::steady_clock::now();
      const long span = last - first + 1;
      for (long i = 0; i < grow; ++i) {
        pool.append(aliveHttp(static_cast<int>(first + i % span)));
        std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1'000'000 / growRate));
      }
      std::printf("grown %ld\n", grow);
      std::fflush(stdout);
    });
  }
  if (grower.joinable()) grower.join();
  endpoint->close();
  std::printf("{\"cpuSeconds\":%.3f,\"peakRssKiB\":%ld,\"pool\":%zu}\n", qrl::bench::cpuSeconds(),
              qrl::bench::peakRssKiB(), pool.current()->size());
  std::fflush(stdout);
  return 0;
}
