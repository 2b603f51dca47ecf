#include "catalog/serialize.h"

#include <gtest/gtest.h>

#include <tuple>

namespace qrl::catalog {
namespace {

// Every member of the format set to a value other than its zero, so that one the writer left out reads
// back as zero and differs.
constexpr const char* kEveryMember = R"doc({
  "schema_version": 3, "generated_at": "2026-12-01T10:20:00Z", "geoip_db_version": "2026-12",
  "total_active_proxies": 1234, "future_key": [1],
  "sources": [
    {"id": 7, "url": "https://a.example/list.txt", "parser_kind": "json",
     "parser_rule": {"list": "data.items", "host": "ip", "port": "port", "extra": [1, {"deep": null}]},
     "type_hint": "socks5", "yield_pct": 12.345678901234567, "avg_latency_ms": 810.25, "status": "active",
     "rank": 2, "alive_count": 40, "scraped_count": 300, "last_checked": "2026-11-30T09:00:00Z",
     "fetch": {"method": "POST", "headers": {"X-Token": "t", "Accept": "*/*"}, "body": "{\"q\":1}",
               "charset": "windows-1251"}},
    {"id": -9223372036854775807, "url": "https://b.example/\u00e9<&>", "parser_kind": "regex",
     "parser_rule": "(?P<host>[0-9.]+):(?P<port>\\d+)", "status": "paused"},
    {"id": 9, "parser_kind": "raw_txt", "parser_rule": null}
  ],
  "verified_sample": [
    {"host": "203.0.113.5", "port": 8080, "protocol": "http", "country": "NL", "anonymity": "elite",
     "latency_ms": 120, "checked_at": "2026-12-01T10:00:00Z", "uptime_pct": 90, "checks": 10,
     "speed_kbps": 512},
    {"host": "203.0.113.6", "port": 1080, "protocol": "socks5", "country": null}
  ]
})doc";

auto sourceFields(const Source& s) {
  return std::tie(s.ID, s.URL, s.ParserKind, s.ParserRule, s.TypeHint, s.YieldPct, s.AvgLatencyMs, s.Status,
                  s.Rank, s.AliveCount, s.ScrapedCount, s.LastChecked, s.FetchRule);
}

auto fetchFields(const FetchSpec& f) {
  return std::tie(f.Method, f.Headers, f.Body, f.Charset);
}

auto sampleFields(const VerifiedProxy& p) {
  return std::tie(p.Host, p.Port, p.Protocol, p.Country, p.Anonymity, p.LatencyMs, p.CheckedAt, p.UptimePct,
                  p.Checks, p.SpeedKBps);
}

void expectSame(const Artifact& got, const Artifact& want) {
  EXPECT_EQ(std::tie(got.SchemaVersion, got.GeneratedAt, got.GeoIPDBVersion, got.TotalActiveProxies),
            std::tie(want.SchemaVersion, want.GeneratedAt, want.GeoIPDBVersion, want.TotalActiveProxies));
  ASSERT_EQ(got.Sources.size(), want.Sources.size());
  for (std::size_t i = 0; i < want.Sources.size(); ++i) {
    EXPECT_TRUE(sourceFields(got.Sources[i]) == sourceFields(want.Sources[i])) << "source " << i;
    ASSERT_EQ(got.Sources[i].Fetch.has_value(), want.Sources[i].Fetch.has_value()) << "source " << i;
    if (want.Sources[i].Fetch) {
      EXPECT_TRUE(fetchFields(*got.Sources[i].Fetch) == fetchFields(*want.Sources[i].Fetch))
          << "source " << i;
    }
  }
  ASSERT_EQ(got.VerifiedSample.size(), want.VerifiedSample.size());
  for (std::size_t i = 0; i < want.VerifiedSample.size(); ++i)
    EXPECT_TRUE(sampleFields(got.VerifiedSample[i]) == sampleFields(want.VerifiedSample[i]))
        << "sample " << i;
}

TEST(Serialize, ReadsBackToTheSameCatalogue) {
  auto original = Parse(kEveryMember);
  ASSERT_TRUE(original.ok()) << original.error().message();
  ASSERT_TRUE(original->Sources[0].Fetch.has_value());
  auto text = Serialize(*original);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto again = Parse(*text);
  ASSERT_TRUE(again.ok()) << again.error().message() << "\n" << *text;
  expectSame(*again, *original);
  // The rules still decode as they did: the object rule, the regex, and the null rule kept as null.
  EXPECT_EQ(JSONRuleSpec(again->Sources[0])->List, "data.items");
  EXPECT_EQ(*RegexRule(again->Sources[1]), "(?P<host>[0-9.]+):(?P<port>\\d+)");
  EXPECT_EQ(*RegexRule(again->Sources[2]), "");
  // Written once more it is the same text: nothing drifts from one kept copy to the next.
  EXPECT_EQ(*Serialize(*again), *text);
}

TEST(Serialize, AMissingRuleStaysMissing) {
  Artifact a;
  a.SchemaVersion = 1;
  Source s;
  s.ID = 1;
  s.ParserKind = "raw_txt";
  a.Sources = {s};
  auto text = Serialize(a);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("parser_rule"), std::string::npos) << *text;
  EXPECT_EQ(Parse(*text)->Sources.at(0).ParserRule, "");
}

TEST(Serialize, ARuleThatIsNotJsonFails) {
  Artifact a;
  a.SchemaVersion = 1;
  Source s;
  s.ID = 4;
  s.ParserRule = "{not json";
  a.Sources = {s};
  auto text = Serialize(a);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message().find("source 4"), std::string::npos) << text.error().message();
}

}  // namespace
}  // namespace qrl::catalog
