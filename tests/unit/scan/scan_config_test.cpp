#include "scan/scan_config.h"

#include <gtest/gtest.h>

#include "prober/fraud.h"

namespace qrl::scan {
namespace {

using namespace std::chrono_literals;

config::AppSettings settings() {
  config::AppSettings s;
  s.Concurrency = 200;
  s.TimeoutSec = 8;
  s.Limit = 3000;
  s.FraudProvider = "ipqs";
  return s;
}

// Names resolve from a table: no test sends a DNS query.
std::vector<net::IpAddress> resolve(std::string_view host) {
  if (host == "intranet.example") return {*net::IpAddress::parse("10.0.0.8")};
  return {};
}

TEST(ApplySettingsDefaults, NumbersAndSwitches) {
  config::AppSettings s = settings();
  s.Retries = 3;
  s.HTTPSTimeoutSec = 12;
  s.Enrich = false;
  s.FraudAPIKey = "k";
  s.JudgeEndpoints = {"http://203.0.113.4/generate_204"};

  ScanConfig c;
  c.Limit = 60000;
  c.Concurrency = -5;
  c.TimeoutSec = 301;
  c.HTTPTimeoutSec = 500;
  c.Socks4TimeoutSec = -1;  // negative is not 0: not replaced by the setting
  c.Enrich = true;
  c.FraudAPIKey = "from page";
  ScanConfig done = applySettingsDefaults(c, s, resolve);
  EXPECT_EQ(done.Limit, 50000);
  EXPECT_EQ(done.Concurrency, 200);
  EXPECT_EQ(done.TimeoutSec, 300);
  EXPECT_EQ(done.HTTPTimeoutSec, 300);
  EXPECT_EQ(done.HTTPSTimeoutSec, 12);
  EXPECT_EQ(done.Socks4TimeoutSec, 0);
  EXPECT_EQ(done.Socks5TimeoutSec, 0);
  EXPECT_EQ(done.Retries, 3);
  EXPECT_FALSE(done.Enrich);
  EXPECT_EQ(done.FraudAPIKey, "k");
  EXPECT_EQ(done.JudgeEndpoints, s.JudgeEndpoints);

  c = ScanConfig{};
  c.Retries = 11;
  c.JudgeEndpoints = {"http://127.0.0.1/x", "https://203.0.113.5/y"};
  done = applySettingsDefaults(c, s, resolve);
  EXPECT_EQ(done.Limit, 3000);
  EXPECT_EQ(done.Retries, 10);
  EXPECT_EQ(done.JudgeEndpoints, std::vector<std::string>{"https://203.0.113.5/y"});
}

TEST(NormalizeTargets, DedupSafetyAndCap) {
  ScanConfig c;
  c.TargetURL = "shop.example";
  c.TargetKeyword = "  ok ";
  c.Targets = {{"https://SHOP.example/", "other"},
               {"localhost:8080", ""},
               {"intranet.example/login", ""},
               {"https://shop.example/A", ""},
               {"https://shop.example/a", ""},
               {"unresolvable.example", ""},
               {"   ", ""}};
  ScanConfig done = gateTargets(applySettingsDefaults(c, settings(), resolve));
  ASSERT_EQ(done.Targets.size(), 4u);
  EXPECT_EQ(done.Targets[0].URL, "https://shop.example");
  EXPECT_EQ(done.Targets[0].Keyword, "ok");
  EXPECT_EQ(done.Targets[1].URL, "https://shop.example/A");
  EXPECT_EQ(done.Targets[2].URL, "https://shop.example/a");
  EXPECT_EQ(done.Targets[3].URL, "https://unresolvable.example");
  EXPECT_EQ(done.TargetURL, "https://shop.example");
  EXPECT_EQ(done.TargetKeyword, "ok");

  ScanConfig ten;
  for (int i = 0; i < 10; ++i)
    ten.Targets.push_back({"https://203.0.113." + std::to_string(i) + "/", ""});
  EXPECT_EQ(normalizeTargets(ten, resolve).size(), 8u);

  ScanConfig unsafe;
  unsafe.TargetURL = "localhost:8080";
  done = gateTargets(applySettingsDefaults(unsafe, settings(), resolve));
  EXPECT_TRUE(done.Targets.empty());
  EXPECT_TRUE(done.TargetURL.empty());
}

TEST(TargetDedupKey, Cases) {
  EXPECT_EQ(targetDedupKey("https://Shop.example/"), "https://shop.example");
  EXPECT_EQ(targetDedupKey("HTTPS://SHOP.EXAMPLE"), "https://shop.example");
  EXPECT_EQ(targetDedupKey("https://shop.example/A/?q=X#Frag"), "https://shop.example/A?q=X#Frag");
  EXPECT_EQ(targetDedupKey("https://shop.example:8443//"), "https://shop.example:8443/");
  EXPECT_EQ(targetDedupKey(" HTTP://[::1 "), "http://[::1");  // does not parse: trimmed and lower-cased
}

TEST(NewTester, FromConfiguration) {
  ScanConfig c;
  c.TimeoutSec = 9;
  c.Retries = 2;
  c.HTTPTimeoutSec = 4;
  c.Socks5TimeoutSec = 20;
  c.JudgeEndpoints = {"http://203.0.113.4/generate_204"};
  const prober::Tester t = newTester(nullptr, c);
  EXPECT_EQ(t.Timeout, 9s);
  EXPECT_EQ(t.Retries, 2);
  EXPECT_EQ(t.ProtoTimeout,
            (std::map<std::string, std::chrono::milliseconds>{{"http", 4s}, {"socks5", 20s}}));
  EXPECT_EQ(t.JudgeEndpoints, c.JudgeEndpoints);
  EXPECT_TRUE(t.Targets.empty());
  EXPECT_TRUE(t.PublicIP.empty());
  EXPECT_TRUE(protoTimeouts(ScanConfig{}).empty());
  // The optional steps stay off, and the tester's own defaults apply to what the configuration leaves.
  EXPECT_FALSE(t.EnrichEnabled);
  EXPECT_FALSE(t.SpeedEnabled);
  EXPECT_FALSE(t.FraudEnabled);
  EXPECT_EQ(t.EnrichTimeout, 0s);
  EXPECT_EQ(t.SpeedTimeout, 0s);
  EXPECT_EQ(t.SpeedCapBytes, 0);
  EXPECT_TRUE(t.SpeedEndpoints.empty());
}

TEST(NewTester, MapsTheOptionalSteps) {
  ScanConfig c;
  c.TimeoutSec = 5;
  c.Enrich = true;
  c.Speed = true;
  c.FraudEnabled = true;
  c.FraudProvider = "abuseipdb";
  c.FraudAPIKey = "k-123";
  const prober::Tester t = newTester(nullptr, c);
  EXPECT_TRUE(t.EnrichEnabled);
  EXPECT_TRUE(t.SpeedEnabled);
  EXPECT_TRUE(t.FraudEnabled);
  EXPECT_EQ(t.FraudProvider, "abuseipdb");
  EXPECT_EQ(t.FraudAPIKey, "k-123");
  EXPECT_EQ(t.FraudTimeout, 6s);
  const auto scorer = t.sharedFraudScorer();
  ASSERT_NE(scorer, nullptr);
  EXPECT_EQ(scorer->provider(), "abuseipdb");
}

TEST(ScanConfigJson, RoundTripAndTypes) {
  ScanConfig c;
  ASSERT_TRUE(
      scanConfigFromJson(Json::parse(R"({"limit": 50, "targets": [{"url": "a.example", "keyword": "k"}],
                                                 "enrich": true, "unknown": 1})"),
                         c));
  EXPECT_EQ(c.Limit, 50);
  ASSERT_EQ(c.Targets.size(), 1u);
  EXPECT_EQ(c.Targets[0].Keyword, "k");
  const Json back = toJson(c);
  EXPECT_FALSE(back.contains("judgeEndpoints"));
  ScanConfig again;
  ASSERT_TRUE(scanConfigFromJson(back, again));
  EXPECT_EQ(jsonCompact(toJson(again)), jsonCompact(back));
  EXPECT_FALSE(scanConfigFromJson(Json::parse(R"({"limit": "many"})"), c));
  EXPECT_FALSE(scanConfigFromJson(Json::parse(R"({"targets": {}})"), c));
}

}  // namespace
}  // namespace qrl::scan
