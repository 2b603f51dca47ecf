// The published figures from a fixture build: per-source counts, yield, status and rank; the verified
// sample's order, cap and protocol coverage; the plausibility rule.
#include "service/figures.h"

#include <gtest/gtest.h>

namespace qrl::service {
namespace {

catalog::Source source(std::int64_t id) {
  catalog::Source s;
  s.ID = id;
  s.URL = "https://lists.example/" + std::to_string(id);
  s.ParserKind = "raw_txt";
  return s;
}

ProxyCheck live(std::string address, std::string protocol, std::int64_t latency, std::string country = "DE") {
  ProxyCheck c;
  c.address = std::move(address);
  c.protocol = std::move(protocol);
  c.alive = true;
  c.latencyMs = latency;
  c.anonymity = "elite";
  c.country = std::move(country);
  c.checkedAt = 1'800'000'000;
  return c;
}

ProxyCheck dead(std::string address) {
  ProxyCheck c;
  c.address = std::move(address);
  c.checkedAt = 1'800'000'000;
  return c;
}

BuildFigures fixture() {
  BuildFigures in;
  in.builtAt = 1'800'000'000;
  in.geoipDBVersion = "2026-12-01";
  for (int id = 1; id <= 5; ++id)
    in.curated.push_back(source(id));
  in.outcomes = {{1, true, "", {"1.1.1.1:80", "2.2.2.2:80", "3.3.3.3:1080"}},
                 {2, true, "", {"3.3.3.3:1080", "4.4.4.4:8080"}},
                 {3, true, "", {"5.5.5.5:3128"}},
                 {4, false, "status 500", {}},
                 {5, false, "status 404", {}}};
  in.checks = {live("1.1.1.1:80", "http", 100), dead("2.2.2.2:80"), live("3.3.3.3:1080", "socks5", 50, ""),
               live("4.4.4.4:8080", "http", 300), dead("5.5.5.5:3128")};
  in.uptime = {{"1.1.1.1:80", {10, 10}}, {"3.3.3.3:1080", {10, 5}}, {"4.4.4.4:8080", {1, 1}}};
  in.failedInARow = {{4, 3}, {5, 1}};
  return in;
}

const catalog::Source& byId(const catalog::Artifact& a, std::int64_t id) {
  for (const auto& s : a.Sources)
    if (s.ID == id) return s;
  throw std::runtime_error("no source " + std::to_string(id));
}

TEST(Figures, PerSourceCountsStatusAndRank) {
  const catalog::Artifact a = computeCatalogue(fixture());
  struct Want {
    std::int64_t id, scraped, alive;
    double yield, latency;
    const char* status;
    std::int64_t rank;
  };
  const Want wants[] = {
      {1, 3, 2, 200.0 / 3.0, 75, "active", 2}, {2, 2, 2, 100, 175, "active", 1},  {3, 1, 0, 0, 0, "idle", 3},
      {4, 0, 0, 0, 0, "failing", 4},           {5, 0, 0, 0, 0, "unreachable", 5},
  };
  ASSERT_EQ(a.Sources.size(), 5u);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    const catalog::Source& s = byId(a, w.id);
    EXPECT_EQ(s.ScrapedCount, w.scraped);
    EXPECT_EQ(s.AliveCount, w.alive);
    EXPECT_NEAR(s.YieldPct, w.yield, 1e-9);
    EXPECT_NEAR(s.AvgLatencyMs, w.latency, 1e-9);
    EXPECT_EQ(s.Status, w.status);
    EXPECT_EQ(s.Rank, w.rank);
    EXPECT_EQ(s.LastChecked, "2027-01-15T08:00:00Z");
    EXPECT_EQ(s.URL, "https://lists.example/" + std::to_string(w.id));  // the maker's entry is kept
  }
  // The list keeps the maker's order; rank is a figure beside it.
  EXPECT_EQ(a.Sources[0].ID, 1);
  EXPECT_EQ(a.TotalActiveProxies, 3);
  EXPECT_EQ(a.GeoIPDBVersion, "2026-12-01");
  EXPECT_EQ(a.GeneratedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(a.SchemaVersion, 1);
}

TEST(Figures, SampleByUptimeThenLatencyWithItsFigures) {
  const catalog::Artifact a = computeCatalogue(fixture());
  ASSERT_EQ(a.VerifiedSample.size(), 3u);
  EXPECT_EQ(a.VerifiedSample[0].Host, "1.1.1.1");  // 100 %, 100 ms
  EXPECT_EQ(a.VerifiedSample[1].Host, "4.4.4.4");  // 100 %, 300 ms
  EXPECT_EQ(a.VerifiedSample[2].Host, "3.3.3.3");  // 50 %
  const catalog::VerifiedProxy& p = a.VerifiedSample[2];
  EXPECT_EQ(p.Port, 1080);
  EXPECT_EQ(p.Protocol, "socks5");
  EXPECT_EQ(p.UptimePct, 50);
  EXPECT_EQ(p.Checks, 10);
  EXPECT_FALSE(p.Country.has_value());  // unknown country goes out as null
  EXPECT_EQ(a.VerifiedSample[0].Country, std::optional<std::string>("DE"));
  EXPECT_EQ(p.CheckedAt, "2027-01-15T08:00:00Z");
}

TEST(Figures, SampleIsCappedAndKeepsEveryProtocol) {
  BuildFigures in = fixture();
  in.checks.clear();
  in.uptime.clear();
  for (int i = 0; i < 600; ++i) {
    const std::string address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":80";
    in.checks.push_back(live(address, "http", 10 + i));
    in.uptime[address] = {4, 4};
  }
  in.checks.push_back(live("[2001:db8::1]:1080", "socks4", 900));
  in.uptime["[2001:db8::1]:1080"] = {10, 1};
  const catalog::Artifact a = computeCatalogue(in);
  ASSERT_EQ(a.VerifiedSample.size(), kMaxVerifiedSample);
  EXPECT_EQ(a.VerifiedSample.back().Protocol, "socks4");  // worst, yet present
  EXPECT_EQ(a.VerifiedSample.back().Host, "2001:db8::1");
  EXPECT_EQ(a.VerifiedSample.front().LatencyMs, 10);
  EXPECT_EQ(a.VerifiedSample[kMaxVerifiedSample - 2].LatencyMs, 10 + 498);
  EXPECT_EQ(a.TotalActiveProxies, 601);
}

TEST(Figures, UptimeRoundsHalfUp) {
  const std::pair<Uptime, std::int64_t> cases[] = {{{0, 0}, 0},   {{3, 2}, 67},  {{3, 1}, 33}, {{2, 1}, 50},
                                                   {{200, 1}, 1}, {{8, 8}, 100}, {{3, 9}, 100}};
  for (const auto& [u, want] : cases)
    EXPECT_EQ(uptimePercent(u), want) << u.checks << "/" << u.alive;
}

TEST(Figures, ImplausibleBuildsAreNamed) {
  catalog::Artifact a = computeCatalogue(fixture());  // 3 live
  EXPECT_EQ(implausibility(a, -1), "");
  EXPECT_EQ(implausibility(a, 6), "");  // exactly half is still plausible
  EXPECT_EQ(implausibility(a, 7), "only 3 live proxies, fewer than half of the 7 published");
  for (auto& s : a.Sources)
    if (s.Status == "active") s.Status = "idle";
  EXPECT_EQ(implausibility(a, -1), "no active source");
}

}  // namespace
}  // namespace qrl::service
