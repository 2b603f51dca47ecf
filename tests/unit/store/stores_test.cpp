#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/time_format.h"
#include "config/storage.h"
#include "store/history_store.h"
#include "store/proxy_pool.h"
#include "support/fixtures.h"

namespace qrl::store {
namespace {

using qrl::testing::readFile;
using qrl::testing::TempHome;
using qrl::testing::writeFile;

prober::Result result(const std::string& host, std::int64_t port, bool alive,
                      const std::string& protocol = "", const std::string& listed = "") {
  prober::Result r;
  r.Proxy.Host = host;
  r.Proxy.Port = port;
  r.Proxy.Protocol = listed;
  r.Alive = alive;
  r.Protocol = alive ? protocol : "";
  r.LatencyMs = alive ? 120 : 0;
  return r;
}

// The time a record call stamped: set, readable, and taken during the call.
void expectStampedDuring(const std::string& stamp, WallTime before, WallTime after) {
  const auto t = parseTimestamp(stamp);
  ASSERT_TRUE(t.ok()) << "time stamp \"" << stamp << "\"";
  EXPECT_TRUE(*t >= before && *t <= after) << "stamped " << stamp << ", the call ran from "
                                           << formatTimestamp(before) << " to " << formatTimestamp(after);
}

TEST(HistoryStore, CountsPerAddressAcrossProtocols) {
  TempHome home;
  HistoryStore h(config::configDir() / "history.json");
  const WallTime beforeFirst = wallNow();
  HistoryEntry e = h.record(result("203.0.113.5", 8080, true, "http"));
  const WallTime afterFirst = wallNow();
  EXPECT_EQ(e.Checks, 1);
  EXPECT_EQ(e.Passes, 1);
  EXPECT_EQ(e.LastSeen, e.Updated);
  EXPECT_EQ(e.LastLatency, 120);
  expectStampedDuring(e.LastSeen, beforeFirst, afterFirst);
  const std::string firstSeen = e.LastSeen;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the next stamp is a later one
  const WallTime beforeSecond = wallNow();
  e = h.record(result("203.0.113.5", 8080, false, "", "socks5"));
  const WallTime afterSecond = wallNow();
  EXPECT_EQ(e.Checks, 2);
  EXPECT_EQ(e.Passes, 1);
  EXPECT_EQ(e.LastSeen, firstSeen);  // a failed check does not move the last success
  EXPECT_EQ(e.LastLatency, 120);
  expectStampedDuring(e.Updated, beforeSecond, afterSecond);
  h.record(result("2001:db8::5", 1080, true, "socks5"));
  ASSERT_TRUE(h.flush().ok());
  const std::string text = readFile(config::configDir() / "history.json");
  EXPECT_EQ(text.rfind("{\n  \"203.0.113.5:8080\": {\n    \"checks\": 2,\n    \"passes\": 1,", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"[2001:db8::5]:1080\""), std::string::npos);

  HistoryStore again(config::configDir() / "history.json");  // a new process reads what was written
  EXPECT_EQ(again.snapshot().at("203.0.113.5:8080").Checks, 2);
}

TEST(HistoryStore, CapKeepsTheMostRecentlyUpdated) {
  TempHome home;
  std::vector<std::pair<std::string, Json>> doc;
  for (int i = 0; i < 20005; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "198.51.%d.%d:80", i / 250, i % 250);
    // Five entries share the oldest time stamp; of equal stamps the smaller keys go first.
    const std::string updated = i < 7 ? "2026-01-01T00:00:00Z" : "2026-06-01T00:00:00Z";
    doc.emplace_back(key, Json{{"checks", 1}, {"passes", 0}, {"updated", updated}});
  }
  doc.emplace_back("203.0.113.1:1", nullptr);  // skipped on reading
  writeFile(config::configDir() / "history.json", jsonDocumentOfMembers(doc));
  HistoryStore h(config::configDir() / "history.json");
  ASSERT_TRUE(h.flush().ok());
  const auto left = h.snapshot();
  EXPECT_EQ(left.size(), kMaxHistoryEntries);
  for (const char* gone :
       {"198.51.0.0:80", "198.51.0.1:80", "198.51.0.2:80", "198.51.0.3:80", "198.51.0.4:80"}) {
    EXPECT_EQ(left.count(gone), 0u) << gone;
  }
  EXPECT_EQ(left.count("198.51.0.5:80"), 1u);
}

TEST(ProxyPool, RecordsPerWorkingProtocolAndKeepsLastAliveFacts) {
  TempHome home;
  ProxyPool pool(config::configDir() / "proxies.json");
  prober::Result alive = result("203.0.113.7", 3128, true, "socks5", "http");
  alive.Country = "DE";
  alive.Anonymity = "elite";
  alive.Proxy.HasAuth = true;
  alive.Proxy.User = "u";
  alive.Proxy.Pass = "secret";
  EXPECT_EQ(poolKey(alive), "203.0.113.7:3128|socks5");
  const WallTime beforeFirst = wallNow();
  pool.record(alive);
  const WallTime afterFirst = wallNow();
  const PoolEntry first = pool.snapshot().at(0);
  expectStampedDuring(first.FirstSeen, beforeFirst, afterFirst);
  expectStampedDuring(first.LastSeen, beforeFirst, afterFirst);
  expectStampedDuring(first.LastAlive, beforeFirst, afterFirst);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const WallTime beforeSecond = wallNow();
  pool.record(result("203.0.113.7", 3128, false, "", "socks5"));
  const WallTime afterSecond = wallNow();
  const auto entries = pool.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  const PoolEntry& e = entries[0];
  EXPECT_FALSE(e.Alive);
  EXPECT_EQ(e.Country, "DE");
  EXPECT_EQ(e.Anonymity, "elite");
  EXPECT_EQ(e.LastAlive, first.LastAlive);
  expectStampedDuring(e.LastSeen, beforeSecond, afterSecond);
  EXPECT_EQ(e.FirstSeen, first.FirstSeen);
  ASSERT_TRUE(pool.flush().ok());
  EXPECT_EQ(readFile(config::configDir() / "proxies.json").find("secret"), std::string::npos);
  const auto listed = pool.results();
  EXPECT_EQ(
      jsonCompact(prober::toJson(listed.at(0))),
      R"({"proxy":{"host":"203.0.113.7","port":3128,"protocol":"socks5"},"alive":false,"protocol":"socks5",)"
      R"("latency_ms":120,"anonymity":"elite","country":"DE"})");
  prober::Result nameless;
  pool.record(nameless);  // no host: nothing recorded
  EXPECT_EQ(pool.snapshot().size(), 1u);
}

TEST(ProxyPool, AgeLimitAndOrdering) {
  TempHome home;
  const WallTime now = *parseTimestamp("2026-12-15T12:00:00Z");
  Json doc = Json::object();
  const auto entry = [](const char* host, bool alive, const char* lastSeen) {
    return Json{
        {"host", host}, {"port", 80}, {"alive", alive}, {"lastSeen", lastSeen}, {"updated", lastSeen}};
  };
  doc["203.0.113.1:80"] = entry("203.0.113.1", true, "2026-11-14T12:00:00Z");   // 31 days: dropped
  doc["203.0.113.2:80"] = entry("203.0.113.2", false, "2026-11-16T12:00:00Z");  // 29 days: kept
  doc["203.0.113.3:80"] = entry("203.0.113.3", true, "2026-12-10T12:00:00Z");
  doc["203.0.113.4:80"] = entry("203.0.113.4", true, "2026-12-14T12:00:00Z");
  doc["203.0.113.5:80"] = entry("203.0.113.5", true, "yesterday");  // unreadable time: dropped
  writeFile(config::configDir() / "proxies.json", jsonDocument(doc));
  ProxyPool pool(config::configDir() / "proxies.json");
  ASSERT_TRUE(pool.flush(now).ok());
  const auto listed = pool.results();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Proxy.Host, "203.0.113.4");  // alive, newest first
  EXPECT_EQ(listed[1].Proxy.Host, "203.0.113.3");
  EXPECT_EQ(listed[2].Proxy.Host, "203.0.113.2");  // dead last
}

TEST(ProxyPool, CorruptFileIsSetAside) {
  TempHome home;
  writeFile(config::configDir() / "proxies.json", "{not json");
  ProxyPool pool(config::configDir() / "proxies.json");
  EXPECT_TRUE(pool.results().empty());
  EXPECT_TRUE(std::filesystem::exists(config::configDir() / "proxies.json.bad"));
}

}  // namespace
}  // namespace qrl::store
