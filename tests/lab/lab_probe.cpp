// The batch tester as a command, for the network lab: reads proxy records (one JSON object per line) on
// standard input, discovers the public address from the built-in address-echo services, tests every
// record with the built-in endpoints, and prints one JSON line per result. The lab runs it inside its
// application namespace, where the built-in host names resolve to lab servers.
//
//   lab_probe [--timeout-ms N] [--workers N] [--retries N] [--stream] [--judge URL]... [--stats]
//
// First line: {"publicIP": ..., "discoverError": ...}. Then the results, in input order (or, with
// --stream, in the order they finish). With --stats a last line gives the batch's wall time, CPU time and
// peak resident size.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_doc.h"
#include "prober/batch.h"
#include "prober/result.h"
#include "scrape/proxy.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "lab_probe: %s\nusage: lab_probe [--timeout-ms N] [--workers N] [--retries N] [--stream] "
               "[--judge URL]... [--stats] < records.jsonl\n",
               why);
  std::exit(2);
}

long numberArg(int& i, int argc, char** argv) {
  if (i + 1 >= argc) usage("missing value");
  char* end = nullptr;
  const long v = std::strtol(argv[++i], &end, 10);
  if (end == argv[i] || *end != '\0' || v < 0) usage("bad number");
  return v;
}

void printLine(const qrl::Json& value) {
  std::cout << value.dump() << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  qrl::prober::Tester tester;
  tester.Timeout = std::chrono::milliseconds(4000);
  int workers = 50;
  bool stream = false;
  bool stats = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--timeout-ms") {
      tester.Timeout = std::chrono::milliseconds(numberArg(i, argc, argv));
    } else if (a == "--workers") {
      workers = static_cast<int>(numberArg(i, argc, argv));
    } else if (a == "--retries") {
      tester.Retries = static_cast<int>(numberArg(i, argc, argv));
    } else if (a == "--judge") {
      if (i + 1 >= argc) usage("missing value");
      tester.JudgeEndpoints.emplace_back(argv[++i]);
    } else if (a == "--stream") {
      stream = true;
    } else if (a == "--stats") {
      stats = true;
    } else {
      usage("unknown option");
    }
  }
  if (workers < 1 || tester.Timeout.count() < 1) usage("workers and time-out must be positive");

  std::vector<qrl::scrape::Proxy> proxies;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    qrl::scrape::Proxy p;
    const qrl::Json value = qrl::Json::parse(line, nullptr, false);
    if (value.is_discarded() || !qrl::scrape::proxyFromJson(value, p)) {
      std::fprintf(stderr, "lab_probe: not a proxy record: %s\n", line.c_str());
      return 2;
    }
    proxies.push_back(std::move(p));
  }

  const auto ctx = qrl::Context::background();
  qrl::Json head = qrl::Json::object();
  const qrl::Status discovered = tester.DiscoverPublicIP(ctx);
  head["publicIP"] = tester.PublicIP;
  head["discoverError"] = discovered ? std::string() : discovered.error().message();
  printLine(head);

  const double cpu0 = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (stream) {
    qrl::prober::TestStream results(tester, ctx, proxies, workers);
    while (auto r = results.next())
      printLine(qrl::prober::toJson(*r));
  } else {
    for (const auto& r : qrl::prober::TestAll(tester, ctx, proxies, workers))
      printLine(qrl::prober::toJson(r));
  }
  if (stats) {
    qrl::Json tail = qrl::Json::object();
    tail["wallSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tail["cpuSeconds"] = cpuSeconds() - cpu0;
    tail["peakRssKiB"] = peakRssKiB();
    tail["proxies"] = proxies.size();
    tail["workers"] = workers;
    printLine(tail);
  }
  return 0;
}
