// Throughput of a live proxy: one download through it, rotated over the speed-test endpoints.
#include <cmath>

#include "prober/endpoints.h"
#include "prober/tester.h"

namespace qrl::prober {

std::int64_t Tester::speedCapBytes() const {
  if (SpeedCapBytes <= 0) return kDefaultSpeedCapBytes;
  return std::min(SpeedCapBytes, kMaxSpeedCapBytes);
}

const std::vector<std::string>& Tester::speedEndpoints() const {
  return SpeedEndpoints.empty() ? builtinSpeedEndpoints() : SpeedEndpoints;
}

std::chrono::milliseconds Tester::speedTimeoutOrDefault() const {
  return SpeedTimeout.count() > 0 ? SpeedTimeout : kDefaultSpeedTimeout;
}

std::optional<std::int64_t> speedKBps(std::int64_t bytes, double seconds) {
  if (bytes < kMinSpeedSampleBytes || !(seconds > 0)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(bytes) / seconds / 1024.0));
}

Tester::Speed Tester::measureSpeed(const ContextPtr& ctx, const net::HttpOptions& client,
                                   std::int64_t rotation) const {
  const std::int64_t cap = speedCapBytes();
  const std::vector<std::string>& endpoints = speedEndpoints();
  const auto n = static_cast<std::int64_t>(endpoints.size());
  if (n == 0) return {};
  // One deadline for the whole measurement, however many endpoints it takes.
  const ContextPtr child = Context::withTimeout(ctx, speedTimeoutOrDefault());
  struct CancelOnExit {
    const ContextPtr& c;
    ~CancelOnExit() { c->cancel(); }
  } cancelOnExit{child};

  const std::int64_t first = ((rotation % n) + n) % n;
  for (std::int64_t i = 0; i < n; ++i) {
    if (child->done()) break;
    net::HttpRequest request;
    request.url = endpoints[static_cast<std::size_t>((first + i) % n)];
    request.setHeader("User-Agent", kTesterUserAgent);
    std::int64_t received = 0;
    net::HttpOptions options = client;
    // The body is counted and dropped as it streams in; a wrong status ends the transfer at once.
    options.onBody = [&received, cap](std::string_view chunk, const net::HttpResponse& head) {
      if (head.status != 200 && head.status != 206) return false;
      received += std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), cap - received);
      return received < cap;
    };
    const auto start = Clock::now();
    auto response = net::httpDo(child, request, options);
    // A failure after some of the body arrived (the deadline, a dropped connection) keeps the count.
    if (response && response->status != 200 && response->status != 206) continue;
    if (!response && received == 0) continue;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (const auto rate = speedKBps(received, elapsed)) return {*rate, true};
  }
  return {};
}

}  // namespace qrl::prober
