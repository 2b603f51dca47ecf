// Holds the hand-written free-text scanners to the regular expressions they stand for: on every input,
// the same matches in the same order with the same groups.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "scrape/host_port_scan.h"
#include "scrape/raw_list.h"

namespace {

void compare(const std::vector<qrl::scrape::HostPortMatch>& scanned,
             const std::vector<qrl::scrape::HostPortMatch>& expected, const char* which) {
  if (scanned == expected) return;
  std::fprintf(stderr, "%s scanner: %zu matches, the pattern: %zu\n", which, scanned.size(), expected.size());
  for (std::size_t i = 0; i < scanned.size() || i < expected.size(); ++i) {
    const auto print = [](const char* who, const std::vector<qrl::scrape::HostPortMatch>& v, std::size_t k) {
      if (k >= v.size()) return;
      std::fprintf(stderr, "  %s %zu: [%.*s] [%.*s] [%.*s]\n", who, k, static_cast<int>(v[k].scheme.size()),
                   v[k].scheme.data(), static_cast<int>(v[k].host.size()), v[k].host.data(),
                   static_cast<int>(v[k].port.size()), v[k].port.data());
    };
    print("scanner", scanned, i);
    print("pattern", expected, i);
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare(qrl::scrape::scanIPv4Port(text), qrl::scrape::patternMatches(qrl::scrape::ipv4PortPattern(), text),
          "IPv4");
  compare(qrl::scrape::scanIPv6Port(text), qrl::scrape::patternMatches(qrl::scrape::ipv6PortPattern(), text),
          "IPv6");
  return 0;
}
