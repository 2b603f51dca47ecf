#include "catalog/artifact.h"

#include <gtest/gtest.h>

#include "base/gzip.h"
#include "catalog/load.h"

namespace qrl::catalog {
namespace {

constexpr const char* kDoc = R"doc({
  "schema_version": 2, "generated_at": "2026-12-01T10:20:00Z", "geoip_db_version": "2026-12",
  "future_key": {"anything": [1, 2]},
  "total_active_proxies": 1234,
  "sources": [
    {"id": 7, "url": "https://a.example/list.txt", "parser_kind": "raw_txt", "type_hint": "HTTP",
     "yield_pct": 12.5, "status": "active", "alive_count": 40, "scraped_count": 300, "rank": 2},
    {"id": 8, "url": "https://b.example/api", "parser_kind": "json",
     "parser_rule": {"list": "data.items", "host": "ip", "port": "port"},
     "fetch": {"method": "POST", "headers": {"X-Token": "t"}, "body": "{}"}, "status": "paused"},
    {"id": 9, "url": "https://c.example/", "parser_kind": "css",
     "parser_rule": "{\"row\": \"tr\", \"host\": \"td.ip\", \"port\": \"td.port\"}", "status": "active"},
    {"id": 10, "url": "https://d.example/", "parser_kind": "regex", "parser_rule": "(?P<host>[0-9.]+):(?P<port>\\d+)"}
  ],
  "verified_sample": [
    {"host": "203.0.113.5", "port": 8080, "protocol": "http", "country": null, "anonymity": "elite",
     "latency_ms": 120, "checked_at": "2026-12-01T10:00:00Z", "uptime_pct": 90, "checks": 10}
  ]
})doc";

TEST(Parse, FullDocument) {
  auto a = Parse(kDoc);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->SchemaVersion, 2);
  EXPECT_EQ(a->TotalActiveProxies, 1234);
  ASSERT_EQ(a->Sources.size(), 4u);
  EXPECT_EQ(a->Sources[0].YieldPct, 12.5);
  EXPECT_EQ(a->Sources[0].TypeHint, "HTTP");
  ASSERT_TRUE(a->Sources[1].Fetch.has_value());
  EXPECT_EQ(a->Sources[1].Fetch->Method, "POST");
  EXPECT_EQ(a->Sources[1].Fetch->Headers.at("X-Token"), "t");
  EXPECT_FALSE(a->Sources[0].Fetch.has_value());

  // The same rule as an object and as a string holding the object decode alike.
  auto json = JSONRuleSpec(a->Sources[1]);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->List, "data.items");
  EXPECT_EQ(json->Host, "ip");
  auto css = CSSRuleSpec(a->Sources[2]);
  ASSERT_TRUE(css.ok()) << css.error().message();
  EXPECT_EQ(css->Row, "tr");
  EXPECT_EQ(css->Port, "td.port");
  auto regex = RegexRule(a->Sources[3]);
  ASSERT_TRUE(regex.ok());
  EXPECT_EQ(*regex, "(?P<host>[0-9.]+):(?P<port>\\d+)");

  ASSERT_EQ(a->VerifiedSample.size(), 1u);
  const Json sample = toJson(a->VerifiedSample[0]);
  EXPECT_TRUE(sample["country"].is_null());
  EXPECT_EQ(sample["uptime_pct"], 90);
  EXPECT_FALSE(sample.contains("speed_kbps"));
}

TEST(Parse, Refusals) {
  struct Case {
    std::string doc;
    const char* want;
  } cases[] = {
      {R"({"sources": []})", "unsupported schema_version 0 (client supports >= 1)"},
      {R"({"schema_version": 0})", "unsupported schema_version 0 (client supports >= 1)"},
      {R"({"schema_version": -3})", "unsupported schema_version -3 (client supports >= 1)"},
      {R"({"schema_version": "1"})", "decode artifact: "},
      {R"({"schema_version": 1.5})", "decode artifact: "},
      {R"({"schema_version": 1, "sources": {}})", "decode artifact: "},
      {R"({"schema_version": 1, "sources": [{"id": "7"}]})", "decode artifact: "},
      {R"({"schema_version": 1, "sources": [{"yield_pct": "x"}]})", "decode artifact: "},
      {R"({"schema_version": 1, "sources": [{"fetch": {"headers": {"a": 1}}}]})", "decode artifact: "},
      {R"({"schema_version": 1, "verified_sample": [{"country": 3}]})", "decode artifact: "},
      {"<html>blocked</html>", "decode artifact: "},
      {"[1]", "decode artifact: "},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.doc);
    ASSERT_FALSE(a.ok()) << c.doc;
    EXPECT_EQ(a.error().message().rfind(c.want, 0), 0u) << a.error().message();
  }
  // Nulls and missing keys leave zero values.
  auto a =
      Parse(R"({"schema_version": 1, "sources": null, "generated_at": null, "verified_sample": [null]})");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(a->Sources.empty());
  EXPECT_EQ(a->VerifiedSample.size(), 1u);
}

// A rule nested a million levels deep (a kilobyte gzipped) once overflowed the stack on every load.
TEST(Parse, DeepRuleIsRefused) {
  const std::string deep = std::string(1u << 20, '[') + std::string(1u << 20, ']');
  auto a =
      Parse(R"({"schema_version":1,"sources":[{"id":1,"parser_kind":"json","parser_rule":)" + deep + "}]}");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "decode artifact: exceeded max depth");
  // A rule given as text is parsed with the same bounds when it is used.
  Source s;
  s.ParserRule = Json(deep).dump();
  EXPECT_EQ(JSONRuleSpec(s).error().message(), "exceeded max depth");
  s.ParserRule = deep;
  EXPECT_EQ(RegexRule(s).error().message(), "exceeded max depth");
}

// A catalogue of many sources with many members each loads in time proportional to its size.
TEST(Parse, ManyMembers) {
  std::string doc = R"({"schema_version":1,"sources":[)";
  for (int i = 0; i < 20000; ++i) {
    doc += (i == 0 ? "" : ",") + std::string(R"({"id":)") + std::to_string(i) +
           R"(,"url":"https://l.example/)" + std::to_string(i) + R"(","status":"active"})";
  }
  doc += "],";
  for (int i = 0; i < 100000; ++i)
    doc += "\"x" + std::to_string(i) + "\":0,";
  doc += R"("generated_at":"2026-12-01T00:00:00Z"})";
  auto a = Parse(doc);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->Sources.size(), 20000u);
  EXPECT_EQ(a->Sources[19999].URL, "https://l.example/19999");
  EXPECT_EQ(a->GeneratedAt, "2026-12-01T00:00:00Z");
}

TEST(RuleAccessors, DoubleFormAndErrors) {
  Source s;
  s.ParserRule = R"("{\"list\":\"\",\"host\":\"h\",\"port\":\"p\",\"protocol\":\"x.y\"}")";
  auto r = JSONRuleSpec(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Protocol, "x.y");
  s.ParserRule = "null";
  EXPECT_TRUE(JSONRuleSpec(s).ok());
  s.ParserRule = "";  // no rule at all
  ASSERT_FALSE(CSSRuleSpec(s).ok());
  EXPECT_EQ(CSSRuleSpec(s).error().message(), "unexpected end of JSON input");
  s.ParserRule = "42";
  EXPECT_FALSE(CSSRuleSpec(s).ok());
  s.ParserRule = R"("not json inside")";
  EXPECT_FALSE(JSONRuleSpec(s).ok());
  s.ParserRule = R"({"row": 5})";
  EXPECT_FALSE(CSSRuleSpec(s).ok());
  s.ParserRule = R"({"pattern": "x"})";
  EXPECT_FALSE(RegexRule(s).ok());
}

TEST(MaybeGunzip, CapIsExact) {
  const std::string plain = R"({"schema_version":1})";
  EXPECT_EQ(*maybeGunzip(plain), plain);
  EXPECT_EQ(*maybeGunzip(gzipCompress(plain)), plain);

  // Exactly 32 MiB of valid JSON inflates; one byte more is refused.
  std::string exact = "{\"schema_version\":1,\"pad\":\"";
  exact += std::string(kArtifactInflateCap - exact.size() - 2, 'a');
  exact += "\"}";
  ASSERT_EQ(exact.size(), kArtifactInflateCap);
  auto ok = parseMaybeGz(gzipCompress(exact));
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  exact.insert(30, "a");
  auto over = maybeGunzip(gzipCompress(exact));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "artifact exceeds 33554432-byte inflate cap");
  EXPECT_FALSE(maybeGunzip(std::string("\x1f\x8b", 2) + "junk").ok());
}

}  // namespace
}  // namespace qrl::catalog
