// Whole catalogue builds against list pages and proxies of the test's own network: what the catalogue
// says, what the store keeps, which builds are published and which keep the last catalogue.
#include <gtest/gtest.h>

#include "catalog/load.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"
#include "service/build_lock.h"
#include "service/builder.h"
#include "service/figures.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/private_network.h"
#include "support/proxy_servers.h"

namespace qrl::service {
namespace {

using namespace std::chrono_literals;
using testing::ForwardingHttpProxy;
using testing::HttpExchange;
using testing::HttpReply;
using testing::Socks5Server;
using testing::TestHttpServer;

ForwardingHttpProxy::Options at(int host) {
  ForwardingHttpProxy::Options o;
  o.bindAddress = "203.0.113." + std::to_string(host);
  return o;
}

class Build : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::enterPrivateNetwork(); }

  void SetUp() override {
    net::allowEndpointForTesting(*net::IpAddress::parse("127.0.0.1"), web.port());
    web.route("/generate_204", [](const HttpExchange&) { return HttpReply{204, {}, ""}; });
    web.route("/get", testing::echoHeaders);
    web.route("/ip", [](const HttpExchange&) { return HttpReply{200, {}, "198.51.100.77\n"}; });
    web.route("/lists/plain.txt", [this](const HttpExchange&) {
      std::lock_guard<std::mutex> lock(mu);
      return HttpReply{200, {}, plain};
    });
    web.route("/lists/socks.json", [this](const HttpExchange&) {
      std::lock_guard<std::mutex> lock(mu);
      return HttpReply{200, {{"Content-Type", "application/json"}}, socksJson};
    });
    web.route("/lists/gone", [](const HttpExchange&) { return HttpReply{500, {}, "down"}; });
    const std::string list = R"({"sources": [
      {"id": 1, "url": ")" + web.url("/lists/plain.txt") +
                             R"(", "parser_kind": "raw_txt", "type_hint": "http"},
      {"id": 2, "url": ")" + web.url("/lists/socks.json") +
                             R"(", "parser_kind": "json",
       "parser_rule": {"list": "data", "host": "ip", "port": "port", "protocol": "type"}, "type_hint": ""},
      {"id": 3, "url": ")" + web.url("/lists/gone") +
                             R"(", "parser_kind": "raw_txt", "type_hint": "socks4"}]})";
    testing::writeFile(home.root() / "sources.json", list);
    auto s = openSqliteStore((home.root() / "service.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store = std::move(*s);
    options.publicFolder = home.root() / "public";
    options.sourcesFile = home.root() / "sources.json";
    options.settings.timeoutSec = 2;
    options.settings.concurrency = 20;
    options.tuneTester = [this](prober::Tester& t) {
      t.JudgeEndpoints = {web.url("/generate_204")};
      t.HeaderEchoEndpoints = {web.url("/get")};
      t.AddressEchoEndpoints = {web.url("/ip")};
    };
    options.now = [this] { return now; };
  }

  void lists(std::string text, std::string json) {
    std::lock_guard<std::mutex> lock(mu);
    plain = std::move(text);
    socksJson = std::move(json);
  }

  BuildSummary build() { return runBuild(Context::background(), *store, shelf, board, options); }

  catalog::Artifact onDisk() {
    auto a = catalog::Load((options.publicFolder / kCatalogueFile).string());
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? *a : catalog::Artifact{};
  }

  static const catalog::Source& source(const catalog::Artifact& a, std::int64_t id) {
    for (const auto& s : a.Sources)
      if (s.ID == id) return s;
    throw std::runtime_error("no source");
  }

  testing::TempHome home;
  std::mutex mu;
  std::string plain, socksJson;
  TestHttpServer web;
  std::unique_ptr<Store> store;
  CatalogueShelf shelf;
  BuildStateBoard board;
  BuildOptions options;
  std::int64_t now = 1'800'000'000;
};

TEST_F(Build, PublishesWhatTheListsHoldAndTheTesterFinds) {
  ForwardingHttpProxy elite(at(10));
  ForwardingHttpProxy::Options via = at(11);
  via.addHeaders = {{"Via", "1.1 relay"}};
  ForwardingHttpProxy anonymous(via);
  Socks5Server::Options so;
  so.bindAddress = "203.0.113.13";
  Socks5Server socks(so);
  // The http list also names the socks proxy (tested once) and two addresses where nothing answers.
  lists(elite.address() + "\n" + anonymous.address() + "\n203.0.113.22:8080\n" + socks.address() +
            "\n127.0.0.1:3128\n",
        R"({"data": [{"ip": "203.0.113.13", "port": )" + std::to_string(socks.port()) +
            R"(, "type": "socks5"}, {"ip": "203.0.113.23", "port": 1080, "type": "socks5"}]})");

  const BuildSummary summary = build();
  ASSERT_TRUE(summary.published) << summary.outcome;
  EXPECT_EQ(summary.outcome, "published");
  EXPECT_EQ(summary.sources, 3);
  EXPECT_EQ(summary.sourcesFetched, 2);
  EXPECT_EQ(summary.candidates, 5);  // loopback is no proxy; the socks proxy is counted once
  EXPECT_EQ(summary.alive, 3);

  const catalog::Artifact a = onDisk();
  EXPECT_EQ(a.SchemaVersion, 1);
  EXPECT_EQ(a.GeneratedAt, "2027-01-15T08:00:00Z");
  EXPECT_FALSE(a.GeoIPDBVersion.empty());
  EXPECT_EQ(a.TotalActiveProxies, 3);
  const catalog::Source& plainSource = source(a, 1);
  EXPECT_EQ(plainSource.Status, "active");
  EXPECT_EQ(plainSource.ScrapedCount, 4);
  EXPECT_EQ(plainSource.AliveCount, 3);
  EXPECT_DOUBLE_EQ(plainSource.YieldPct, 75);
  const catalog::Source& jsonSource = source(a, 2);
  EXPECT_EQ(jsonSource.Status, "active");
  EXPECT_EQ(jsonSource.ScrapedCount, 2);
  EXPECT_EQ(jsonSource.AliveCount, 1);
  EXPECT_EQ(source(a, 3).Status, "unreachable");
  EXPECT_EQ(source(a, 3).Rank, 3);
  EXPECT_EQ(plainSource.Rank, 1);  // 75 % before 50 %
  // The rule travels unchanged, so the program extracts exactly what the service did.
  auto rule = catalog::JSONRuleSpec(jsonSource);
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(rule->Protocol, "type");

  std::map<std::string, catalog::VerifiedProxy> sample;
  for (const auto& p : a.VerifiedSample)
    sample[p.Host] = p;
  ASSERT_EQ(sample.size(), 3u);
  EXPECT_EQ(sample["203.0.113.10"].Protocol, "http");
  EXPECT_EQ(sample["203.0.113.10"].Anonymity, "elite");
  EXPECT_EQ(sample["203.0.113.11"].Anonymity, "anonymous");
  EXPECT_EQ(sample["203.0.113.13"].Protocol, "socks5");
  EXPECT_EQ(sample["203.0.113.10"].UptimePct, 100);
  EXPECT_EQ(sample["203.0.113.10"].Checks, 1);

  // The shelf holds what was written, and the store every check.
  ASSERT_NE(shelf.current(), nullptr);
  EXPECT_EQ(shelf.current()->liveProxies, 3);
  auto last = store->lastFinishedBuild();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->outcome, "published");
  auto checks = store->checksOf(last->id);
  ASSERT_TRUE(checks.ok());
  EXPECT_EQ(checks->size(), 5u);
  EXPECT_EQ(board.get().lastOutcome, "published");
  EXPECT_FALSE(board.get().building);
}

TEST_F(Build, UptimeAcrossBuildsAndImplausibleBuildsKeepTheLastCatalogue) {
  auto elite = std::make_unique<ForwardingHttpProxy>(at(10));
  ForwardingHttpProxy second(at(11)), third(at(12));
  lists(elite->address() + "\n" + second.address() + "\n" + third.address() + "\n", R"({"data": []})");
  ASSERT_TRUE(build().published);

  // One of three gone: two live is not fewer than half of three.
  elite.reset();
  now += 6 * 3600;
  BuildSummary s = build();
  ASSERT_TRUE(s.published) << s.outcome;
  catalog::Artifact a = onDisk();
  EXPECT_EQ(a.TotalActiveProxies, 2);
  for (const auto& p : a.VerifiedSample) {
    EXPECT_EQ(p.Checks, 2);
    EXPECT_EQ(p.UptimePct, 100);
  }

  // Every list page failing: no active source, nothing replaced, and /healthz can say why.
  web.route("/lists/plain.txt", [](const HttpExchange&) { return HttpReply{503, {}, ""}; });
  web.route("/lists/socks.json", [](const HttpExchange&) { return HttpReply{503, {}, ""}; });
  now += 6 * 3600;
  const std::string before = testing::readFile(options.publicFolder / kCatalogueFile);
  s = build();
  EXPECT_FALSE(s.published);
  EXPECT_EQ(s.outcome, "kept the last catalogue: no active source");
  EXPECT_EQ(testing::readFile(options.publicFolder / kCatalogueFile), before);
  EXPECT_EQ(shelf.current()->liveProxies, 2);
  EXPECT_EQ(board.get().lastOutcome, "kept the last catalogue: no active source");
  auto last = store->lastFinishedBuild();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->outcome, "kept the last catalogue: no active source");
}

TEST_F(Build, ACancelledBuildPublishesNothing) {
  ForwardingHttpProxy elite(at(10));
  lists(elite.address() + "\n", R"({"data": []})");
  const ContextPtr ctx = Context::withCancel(Context::background());
  ctx->cancel();
  const BuildSummary s = runBuild(ctx, *store, shelf, board, options);
  EXPECT_FALSE(s.published);
  EXPECT_EQ(s.outcome, "cancelled");
  EXPECT_EQ(shelf.current(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(options.publicFolder / kCatalogueFile));
}

TEST_F(Build, OneBuildOfAFolderAtATime) {
  ForwardingHttpProxy elite(at(10));
  lists(elite.address() + "\n", R"({"data": []})");
  {
    const BuildLock other(buildLockFile(options));  // as a `build` from cron would hold it
    ASSERT_TRUE(other.held());
    const BuildSummary s = build();
    EXPECT_FALSE(s.published);
    EXPECT_EQ(s.outcome, "another build of this data folder is running");
    EXPECT_EQ(web.hits("/lists/plain.txt"), 0u);
  }
  EXPECT_TRUE(build().published);
}

TEST_F(Build, AListThatCannotBeReadStopsTheBuildBeforeAnyFetch) {
  testing::writeFile(options.sourcesFile,
                     R"({"sources": [{"id": 1, "url": "ftp://x/", "parser_kind": "raw_txt"}]})");
  const BuildSummary s = build();
  EXPECT_FALSE(s.published);
  EXPECT_NE(s.outcome.find("url must be http or https"), std::string::npos);
  EXPECT_EQ(web.exchanges().size(), 0u);
}

}  // namespace
}  // namespace qrl::service
