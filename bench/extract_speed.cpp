// Free-text extraction speed on a 16 MiB body, as a ratio to ripgrep printing the same matches of an
// equivalent pattern from the same file. Both are timed best-of-N on this machine in one run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "scrape/host_port_scan.h"
#include "scrape/raw_list.h"

namespace {

using Clock = std::chrono::steady_clock;

// Proxy-list-like text: addresses with ports, schemes, HTML and prose around them.
std::string makeBody(std::size_t size) {
  std::mt19937 rng(7);
  std::string body;
  body.reserve(size + 256);
  const char* fillers[] = {"<tr><td>",
                           "</td><td>",
                           " anonymous  ",
                           "\n",
                           " last checked 12 min ago, uptime 93.2% ",
                           "http://",
                           "socks5://",
                           "<br/>",
                           " version 1.2.3.4.5 ",
                           "\t"};
  while (body.size() < size) {
    body += fillers[rng() % 10];
    body += std::to_string(1 + rng() % 223) + "." + std::to_string(rng() % 256) + "." +
            std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ":" +
            std::to_string(10 + rng() % 65000);
  }
  body.resize(size);
  return body;
}

double bestSeconds(int runs, const auto& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "/tmp/qrl-extract-bench.txt";
  const std::string body = makeBody(16u << 20);
  std::ofstream(file, std::ios::binary) << body;

  std::size_t found = 0;
  const double ours = bestSeconds(5, [&] { found = qrl::scrape::extractHostPort(body, "", 0).size(); });
  // The two patterns through the regular-expression engine alone, as the scanners replaced them.
  std::size_t patternFound = 0;
  const double patterns = bestSeconds(3, [&] {
    patternFound = qrl::scrape::patternMatches(qrl::scrape::ipv4PortPattern(), body).size() +
                   qrl::scrape::patternMatches(qrl::scrape::ipv6PortPattern(), body).size();
  });

  // The same IPv4 pattern (ripgrep's default regex engine has no look-behind, like ours).
  const std::string command =
      "rg -o --no-filename --no-line-number -i "
      "'(?:^|[^0-9.])(?:(socks5|socks4|https?)://)?(\\d{1,3}(?:\\.\\d{1,3}){3}):(\\d{2,5})\\b' '" +
      file + "' > /dev/null";
  const double rg = bestSeconds(5, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "rg failed\n");
  });
  std::printf("body: 16 MiB, proxies found: %zu\n", found);
  std::printf("extractHostPort: %.3f s (%.1f MiB/s)\n", ours, 16.0 / ours);
  std::printf("rg -o:           %.3f s (%.1f MiB/s)\n", rg, 16.0 / rg);
  std::printf("the patterns through RE2, matches only: %.3f s (%.1f MiB/s), %zu matches\n", patterns,
              16.0 / patterns, patternFound);
  std::printf("ratio (ours / rg): %.2f\n", ours / rg);
  return 0;
}
