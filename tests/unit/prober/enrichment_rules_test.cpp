// The pure rules of the optional steps: reverse-name keywords and embedded addresses, time-out errors,
// risk bands and score limits, the throughput arithmetic and the speed settings' defaults.
#include <gtest/gtest.h>

#include "base/format.h"
#include "prober/enrich.h"
#include "prober/fraud.h"
#include "prober/tester.h"

namespace qrl::prober {
namespace {

using namespace std::chrono_literals;

TEST(HostingFromName, Cases) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"10-2-0-192.dsl.example.net.", "residential"},    // keyword before the dotted-address rule
      {"static.10.2.0.192.example.net.", "datacenter"},  // "static." with its dot
      {"192-0-2-10.example.net.", "datacenter"},         // embedded address only
      {"10.2.example.net.", ""},                         // two numeric fields only
      {"mail.example.org.", ""},                         // no verdict
      {"cable-home.vps.example.", "residential"},        // both kinds: residential wins
      {"Host-7.Cloud.Example.", "datacenter"},           // matched lower-cased
      {"statically.example.", ""},                       // "static" without its dot is no keyword
      {"pool.dyn.example.", "residential"},              // "dyn." with its dot
      {"dynamo.example.", ""},                           // "dyn" without its dot is no keyword
      {"edge.dc.example.", "datacenter"},                // "dc." with its dot
      {"abc.example.", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostingFromName(c.name), c.want) << c.name;
}

TEST(EmbedsDottedIP, Cases) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"192-0-2-10.example.net.", true},
      {"host.1.2.3.4.example.", true},
      {"1.2.3.example.", false},
      {"1.2.x.3.4.example.", false},        // the run is broken
      {"1..2--3.4.example", true},          // empty fields are dropped
      {"00001-2-3-999999.example.", true},  // any length of digits
      {"1-2-3-4a.example.", false},         // a field with a letter is not numeric
      {"", false},
      {"1.2.3.4", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(embedsDottedIP(c.name), c.want) << c.name;
}

TEST(IsTimeout, Cases) {
  EXPECT_FALSE(isTimeout(std::nullopt));
  EXPECT_TRUE(isTimeout(Error("lookup x: i/o timeout", ErrorKind::kTimeout)));
  EXPECT_TRUE(
      isTimeout(errorf("lookup x: %w", {Error("context deadline exceeded", ErrorKind::kDeadlineExceeded)})));
  EXPECT_FALSE(isTimeout(errorf("lookup x: %w", {Error("context canceled", ErrorKind::kCanceled)})));
  EXPECT_FALSE(isTimeout(Error("lookup x: no such host")));
  EXPECT_FALSE(isTimeout(Error("timeout mentioned only in words")));
}

TEST(ReverseIPv4, Forms) {
  EXPECT_EQ(reverseIPv4(*net::IpAddress::parse("192.0.2.10")), "10.2.0.192");
  EXPECT_EQ(reverseIPv4(*net::IpAddress::parse("::ffff:198.51.100.7")), "7.100.51.198");
  EXPECT_EQ(reverseIPv4(*net::IpAddress::parse("2001:db8::1")), "");
}

TEST(HostingKeywords, ListsInOrder) {
  ASSERT_EQ(residentialKeywords().size(), 22u);
  EXPECT_EQ(residentialKeywords().front(), "dsl");
  EXPECT_EQ(residentialKeywords().back(), "mobile");
  ASSERT_EQ(datacenterKeywords().size(), 24u);
  EXPECT_EQ(datacenterKeywords().front(), "amazonaws");
  EXPECT_EQ(datacenterKeywords().back(), "static.");
}

TEST(RiskBand, Boundaries) {
  struct Case {
    std::int64_t score;
    const char* want;
  } cases[] = {{0, "low"},   {24, "low"},  {25, "medium"},   {59, "medium"},
               {60, "high"}, {84, "high"}, {85, "critical"}, {100, "critical"}};
  for (const auto& c : cases)
    EXPECT_EQ(riskBand(c.score), c.want) << c.score;
}

TEST(ClampScore, Limits) {
  struct Case {
    std::int64_t in, want;
  } cases[] = {{-5, 0}, {0, 0}, {42, 42}, {100, 100}, {130, 100}, {INT64_MAX, 100}, {INT64_MIN, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(clampScore(c.in), c.want) << c.in;
}

TEST(SpeedKBps, Arithmetic) {
  struct Case {
    std::int64_t bytes;
    double seconds;
    std::optional<std::int64_t> want;
  } cases[] = {
      {262144, 2.0, 128},
      {150000, 1.5, 97},  // 97.65... truncated
      {20000, 8.0, 2},    // a download cut short by the deadline still counts
      {8192, 1.0, 8},     // the minimum sample
      {8191, 0.001, std::nullopt},
      {5000, 1.0, std::nullopt},
      {262144, 0.0, std::nullopt},
      {500, 100.0, std::nullopt},
      {8192, 9.0, 0},  // enough bytes, but below 1 KiB/s: a measured 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(speedKBps(c.bytes, c.seconds), c.want) << c.bytes << " in " << c.seconds;
}

TEST(SpeedSettings, Defaults) {
  struct Case {
    std::int64_t cap, want;
  } cases[] = {{0, 262144}, {-1, 262144}, {5000000, 1048576}, {1048576, 1048576}, {100000, 100000}};
  for (const auto& c : cases) {
    Tester t;
    t.SpeedCapBytes = c.cap;
    EXPECT_EQ(t.speedCapBytes(), c.want) << c.cap;
  }
  Tester t;
  EXPECT_EQ(t.speedTimeoutOrDefault(), 8s);
  t.SpeedTimeout = 2s;
  EXPECT_EQ(t.speedTimeoutOrDefault(), 2s);
  ASSERT_EQ(t.speedEndpoints().size(), 3u);
  EXPECT_TRUE(t.speedEndpoints()[0].starts_with("http://"));
  EXPECT_TRUE(t.speedEndpoints()[0].ends_with("/__down?bytes=262144"));
  EXPECT_TRUE(t.speedEndpoints()[1].starts_with("http://"));
  EXPECT_TRUE(t.speedEndpoints()[1].ends_with("/100KB.zip"));
  EXPECT_TRUE(t.speedEndpoints()[2].starts_with("https://"));
  EXPECT_TRUE(t.speedEndpoints()[2].ends_with("/files/100Kb.dat"));
  t.SpeedEndpoints = {"http://127.0.0.1:1/x"};
  EXPECT_EQ(t.speedEndpoints(), t.SpeedEndpoints);
}

TEST(SharedFraudScorer, OnlyWithKeyAndKnownProvider) {
  struct Case {
    const char* provider;
    const char* key;
    bool want;
  } cases[] = {{"ipqs", "k", true}, {"abuseipdb", "k", true}, {"scamalytics", "k", true},
               {"ipqs", "", false}, {"foo", "k", false},      {"IPQS", "k", false}};
  for (const auto& c : cases) {
    Tester t;
    t.FraudEnabled = true;
    t.FraudProvider = c.provider;
    t.FraudAPIKey = c.key;
    const auto scorer = t.sharedFraudScorer();
    EXPECT_EQ(scorer != nullptr, c.want) << c.provider << "/" << c.key;
    if (scorer) {
      EXPECT_EQ(scorer->timeout(), 6s);          // not positive: the default
      EXPECT_EQ(t.sharedFraudScorer(), scorer);  // built once
    }
  }
  // A copied tester builds its own scorer from its own settings.
  Tester a;
  a.FraudProvider = "ipqs";
  a.FraudAPIKey = "k";
  const auto first = a.sharedFraudScorer();
  Tester b = a;
  b.FraudProvider = "scamalytics";
  ASSERT_NE(b.sharedFraudScorer(), nullptr);
  EXPECT_EQ(b.sharedFraudScorer()->provider(), "scamalytics");
  EXPECT_EQ(a.sharedFraudScorer(), first);
}

TEST(SharedEnricher, TimeoutDefault) {
  Tester t;
  EXPECT_EQ(t.sharedEnricher()->timeout(), 3s);
  EXPECT_EQ(t.sharedEnricher(), t.sharedEnricher());
  Tester u;
  u.EnrichTimeout = 1500ms;
  EXPECT_EQ(u.sharedEnricher()->timeout(), 1500ms);
}

}  // namespace
}  // namespace qrl::prober
