// Country lookups per second per thread on the built-in database, over a fixed random set of addresses,
// as a ratio to a reference measured in the same run: a binary search over a sorted table of a million
// IPv4 range starts (the classic range-table alternative to a search tree), fed the same addresses.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "geo/geo_db.h"
#include "net/ip_address.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kAddresses = 200000;
constexpr int kRounds = 9;

// Four in five IPv4 (public first octets), the rest IPv6 in 2000::/4 where the allocated space is.
std::vector<std::string> makeAddresses() {
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  out.reserve(kAddresses);
  while (out.size() < kAddresses) {
    if (rng() % 5 != 0) {
      const unsigned first = 1 + static_cast<unsigned>(rng() % 223);
      if (first == 10 || first == 127) continue;
      out.push_back(std::to_string(first) + "." + std::to_string(rng() % 256) + "." +
                    std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
    } else {
      std::array<std::uint8_t, 16> b{};
      for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
      b[0] = static_cast<std::uint8_t>(0x20 | (b[0] & 0x0F));
      out.push_back(qrl::net::IpAddress::v6(b).toString());
    }
  }
  return out;
}

// Lookups per second of one pass of `fn` over all addresses.
template <class Fn>
double rate(const std::vector<std::string>& addresses, Fn fn) {
  const auto start = Clock::now();
  for (const std::string& a : addresses)
    fn(a);
  return static_cast<double>(addresses.size()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::vector<std::string> addresses = makeAddresses();
  auto opened = qrl::geo::DB::OpenBundled();
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  const qrl::geo::DB& db = *opened;

  std::size_t found = 0;
  for (const std::string& a : addresses)
    found += db.Lookup(a).Country.empty() ? 0 : 1;

  // Reference: parse the same texts, then binary-search the IPv4 ones in a sorted table of a million
  // range starts with a country index beside each (IPv6 ones only parsed).
  std::mt19937 rng(11);
  std::vector<std::uint32_t> starts(1000000);
  for (auto& s : starts)
    s = static_cast<std::uint32_t>(rng());
  std::sort(starts.begin(), starts.end());
  std::vector<std::uint8_t> countries(starts.size());
  for (auto& c : countries)
    c = static_cast<std::uint8_t>(rng() % 250);

  // The two are timed in alternation, best of each, so a machine busy with other work slows both alike.
  std::size_t sink = 0;
  double one = 0, reference = 0;
  for (int round = 0; round < kRounds; ++round) {
    one = std::max(one, rate(addresses, [&](const std::string& a) { sink += db.Lookup(a).Country.size(); }));
    reference = std::max(reference, rate(addresses, [&](const std::string& a) {
                           const auto ip = qrl::net::IpAddress::parse(a);
                           if (!ip) return;
                           if (const auto v4 = ip->asV4()) {
                             const std::uint32_t key = (std::uint32_t{(*v4)[0]} << 24) | ((*v4)[1] << 16) |
                                                       ((*v4)[2] << 8) | (*v4)[3];
                             const auto it = std::upper_bound(starts.begin(), starts.end(), key);
                             if (it != starts.begin())
                               sink += countries[static_cast<std::size_t>(it - starts.begin() - 1)];
                           }
                         }));
  }

  // All cores at once on one handle, as a batch's workers use it.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<double> rates(threads);
  std::vector<std::thread> workers;
  std::atomic<std::size_t> shared{0};
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::size_t local = 0;
      for (int round = 0; round < kRounds; ++round) {
        rates[t] = std::max(
            rates[t], rate(addresses, [&](const std::string& a) { local += db.Lookup(a).Country.size(); }));
      }
      shared += local;
    });
  }
  for (auto& w : workers)
    w.join();
  const double perThread = *std::min_element(rates.begin(), rates.end());

  std::printf("addresses: %zu (%zu with a country), best of %d rounds\n", addresses.size(), found, kRounds);
  std::printf("DB::Lookup, 1 thread:             %.2f M lookups/s (%.0f ns each)\n", one / 1e6, 1e9 / one);
  std::printf("DB::Lookup, %u threads, per thread: %.2f M lookups/s\n", threads, perThread / 1e6);
  std::printf("reference (parse + range table):  %.2f M lookups/s\n", reference / 1e6);
  std::printf("ratio (ours / reference, time per lookup): %.2f\n", reference / one);
  return sink == 42 && shared == 42 ? 1 : 0;
}
