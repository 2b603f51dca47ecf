// The batch tester under load: TestAll (or, with --stream, TestStream as a scan reads it) over a list of
// HTTP proxies served by another process (bench/standins), with the same arguments as the bare libcurl
// reference (bench/curl_multi_loop), so that both make exactly the same requests. bench/tester_scale.py
// runs the two in turn and compares them.
//
//   tester_throughput --proxies FILE --judge URL --echo URL [--concurrency C] [--timeout-ms T] [--stream]
//
// The process raises its descriptor limit as the application does at start-up. Prints one JSON line:
// checks, alive, the workers used, wall and CPU seconds, peak RSS and the commonest errors of dead
// results.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/descriptors.h"
#include "base/json_doc.h"
#include "load_args.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"
#include "prober/batch.h"

int main(int argc, char** argv) {
  const qrl::bench::LoadArgs args = qrl::bench::parseLoadArgs(argc, argv);
  const auto list = qrl::bench::readProxyList(args.proxiesFile, argv[0]);
  const std::size_t limit = qrl::raiseDescriptorLimit();

  std::vector<qrl::scrape::Proxy> proxies;
  std::set<std::pair<std::string, int>> seen;
  for (const auto& [host, port] : list) {
    qrl::scrape::Proxy p;
    p.Host = host;
    p.Port = port;
    p.Protocol = "http";
    proxies.push_back(p);
    if (!seen.insert({host, port}).second) continue;
    const auto ip = qrl::net::IpAddress::parse(host);
    if (ip && qrl::net::isLoopbackIP(*ip)) {
#ifdef QRL_TEST_HOOKS
      // The stand-ins listen on loopback, which the tester refuses for a proxy in every other case.
      qrl::net::allowEndpointForTesting(*ip, static_cast<std::uint16_t>(port));
#else
      std::fprintf(stderr, "%s: loopback proxies need a build with -DQRL_TEST_HOOKS=ON\n", argv[0]);
      return 2;
#endif
    }
  }

  qrl::prober::Tester tester;
  tester.Timeout = args.timeout;
  tester.JudgeEndpoints = {args.judge};
  tester.HeaderEchoEndpoints = {args.echo};

  const auto ctx = qrl::Context::background();
  const double cpu0 = qrl::bench::cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::size_t alive = 0;
  std::size_t checks = 0;
  std::map<std::string, std::size_t> errors;
  const auto count = [&](const qrl::prober::Result& r) {
    ++checks;
    if (r.Alive) {
      ++alive;
    } else {
      ++errors[r.Err];
    }
  };
  if (args.stream) {
    qrl::prober::TestStream stream(tester, ctx, proxies, args.concurrency);
    while (auto r = stream.next())
      count(*r);
  } else {
    for (const auto& r : qrl::prober::TestAll(tester, ctx, proxies, args.concurrency))
      count(r);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = qrl::bench::cpuSeconds() - cpu0;

  qrl::Json out = qrl::Json::object();
  out["program"] = args.stream ? "TestStream" : "TestAll";
  out["checks"] = checks;
  out["alive"] = alive;
  out["concurrency"] = args.concurrency;
  out["descriptorLimit"] = limit;
  out["wallSeconds"] = wall;
  out["cpuSeconds"] = cpu;
  out["peakRssKiB"] = qrl::bench::peakRssKiB();
  std::vector<std::pair<std::size_t, std::string>> commonest;
  for (const auto& [text, n] : errors)
    commonest.emplace_back(n, text);
  std::sort(commonest.rbegin(), commonest.rend());
  qrl::Json top = qrl::Json::object();
  for (std::size_t i = 0; i < commonest.size() && i < 5; ++i)
    top[commonest[i].second.substr(0, 160)] = commonest[i].first;
  out["errors"] = top;
  std::printf("%s\n", out.dump().c_str());
  return alive == proxies.size() ? 0 : 1;
}
