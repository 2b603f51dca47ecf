// The route table as a client sees it: the catalogue with validators and its gzip form, the manifest,
// the report intake with its limits, the guide, health, and everything else refused.
#include "service/routes.h"

#include <gtest/gtest.h>

#include "base/gzip.h"
#include "base/json_doc.h"
#include "catalog/serialize.h"
#include "support/fixtures.h"

namespace qrl::service {
namespace {

constexpr std::int64_t kPublishedAt = 1'800'000'000;  // Fri, 15 Jan 2027 08:00:00 GMT

std::string catalogueText() {
  catalog::Artifact a;
  a.SchemaVersion = 1;
  a.GeneratedAt = "2027-01-15T08:00:00Z";
  catalog::Source s;
  s.ID = 1;
  s.URL = "https://lists.example/a.txt";
  s.ParserKind = "raw_txt";
  s.Status = "active";
  a.Sources.push_back(s);
  a.TotalActiveProxies = 12;
  return *catalog::Serialize(a);
}

std::string reportBody(const std::string& device = "0123456789abcdef0123456789abcdef") {
  return R"({"device_id":")" + device +
         R"(","version":"0.1.14","os":"linux","attempt":1,"artifact_err":"","sources":9,"sources_ok":8,)"
         R"("scraped":500,"tested":500,"alive":40,"public_ip":true,"stopped":false,"seconds":61,"prior_data":false})";
}

std::string headerOf(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = openSqliteStore((home.root() / "service.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message();
    db = std::move(*store);
    ctx.catalogue = &shelf;
    ctx.manifest = &manifest;
    ctx.store = db.get();
    ctx.reportLimiter = &limiter;
    ctx.build = &board;
    ctx.now = [] { return kPublishedAt + 60; };
    GuideFile page{"text/html; charset=utf-8", "<!doctype html><title>Guide</title>", "\"g1\""};
    ctx.guide.emplace("/guide.html", page);
  }

  void publish() {
    auto p = makePublished(catalogueText(), kPublishedAt);
    ASSERT_TRUE(p.ok());
    shelf.replace(*p);
  }

  Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET") {
    Request r;
    r.method = method;
    r.target = target;
    r.headers = std::move(headers);
    r.client = "198.51.100.7";
    return handleRequest(ctx, r);
  }

  Response post(const std::string& target, std::string body, std::string client = "198.51.100.7") {
    Request r;
    r.method = "POST";
    r.target = target;
    r.body = std::move(body);
    r.client = std::move(client);
    return handleRequest(ctx, r);
  }

  std::int64_t storedReports() {
    auto summary = db->reportSummary(0);
    EXPECT_TRUE(summary.ok());
    return (*summary)["reports"].get<std::int64_t>();
  }

  testing::TempHome home;
  std::unique_ptr<Store> db;
  CatalogueShelf shelf;
  ManifestShelf manifest{home.root() / "public"};
  RateLimiter limiter{3, std::chrono::hours(1)};
  BuildStateBoard board;
  RouteContext ctx;
};

TEST_F(Routes, CatalogueWithValidatorsAndCaching) {
  publish();
  const Response r = get("/curated.json?v=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), catalogueText());
  EXPECT_EQ(headerOf(r, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(r, "Last-Modified"), "Fri, 15 Jan 2027 08:00:00 GMT");
  EXPECT_EQ(headerOf(r, "Cache-Control"), "public, max-age=300");
  EXPECT_EQ(headerOf(r, "Vary"), "Accept-Encoding");
  EXPECT_EQ(headerOf(r, "Content-Encoding"), "<none>");
  EXPECT_EQ(headerOf(r, "ETag"), shelf.current()->jsonETag);
}

TEST_F(Routes, GzipIsServedAsStoredBytes) {
  publish();
  const auto c = shelf.current();
  for (const char* accept : {"gzip", "br, gzip;q=0.5", "GZIP", "deflate, gzip"}) {
    SCOPED_TRACE(accept);
    const Response r = get("/curated.json", {{"Accept-Encoding", accept}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerOf(r, "Content-Encoding"), "gzip");
    EXPECT_EQ(r.body().data(), c->gz.data());  // the published bytes themselves, not a copy
    EXPECT_EQ(headerOf(r, "ETag"), c->gzETag);
    EXPECT_EQ(*gunzip(std::string(r.body()), 1u << 20), catalogueText());
  }
  for (const char* refused : {"gzip;q=0", "gzip; q=0.000", "br", "identity"}) {
    SCOPED_TRACE(refused);
    const Response r = get("/curated.json", {{"Accept-Encoding", refused}});
    EXPECT_EQ(headerOf(r, "Content-Encoding"), "<none>");
    EXPECT_EQ(r.body(), catalogueText());
  }
  const Response file = get("/curated.json.gz", {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(headerOf(file, "Content-Type"), "application/gzip");
  EXPECT_EQ(headerOf(file, "Content-Encoding"), "<none>");
  EXPECT_EQ(file.body(), c->gz);
}

TEST_F(Routes, ConditionalRequests) {
  publish();
  const std::string tag = shelf.current()->jsonETag;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {{{"If-None-Match", tag}}, 304},
      {{{"If-None-Match", "\"other\", " + tag}}, 304},
      {{{"If-None-Match", "W/" + tag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      // The gzip representation's tag does not validate the plain one.
      {{{"If-None-Match", shelf.current()->gzETag}}, 200},
      {{{"If-Modified-Since", "Fri, 15 Jan 2027 08:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Sat, 16 Jan 2027 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Fri, 15 Jan 2027 07:59:59 GMT"}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      // A tag that does not match wins over a date that would.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Sat, 16 Jan 2027 00:00:00 GMT"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0].second);
    const Response r = get("/curated.json", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_TRUE(r.body().empty());
      EXPECT_EQ(headerOf(r, "ETag"), tag);
    }
  }
}

TEST_F(Routes, HeadAnswersAsGetWithoutSendingTheBody) {
  publish();
  const Response r = get("/curated.json", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headOnly);
  EXPECT_EQ(r.body().size(), catalogueText().size());
}

TEST_F(Routes, BeforeAnyPublishTheCatalogueIsUnavailable) {
  EXPECT_EQ(get("/curated.json").status, 503);
  EXPECT_EQ(get("/curated.json.gz").status, 503);
  EXPECT_EQ(get("/healthz").status, 503);
}

TEST_F(Routes, ManifestAppearsOnRelease) {
  EXPECT_EQ(get("/appcast.json").status, 404);
  ASSERT_TRUE(
      publishRelease(home.root() / "public", {"0.2.0", "https://quorrel.app/download", "Faster", true}).ok());
  // The shelf looks at the file at most once a second.
  ASSERT_TRUE(testing::waitFor([&] { return get("/appcast.json").status == 200; }, std::chrono::seconds(3)));
  const Response r = get("/appcast.json");
  auto m = parseJson(r.body());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["version"], "0.2.0");
  EXPECT_EQ((*m)["url"], "https://quorrel.app/download");
  EXPECT_EQ((*m)["notes"], "Faster");
  EXPECT_EQ((*m)["mandatory"], true);
  EXPECT_EQ(get("/appcast.json", {{"If-None-Match", headerOf(r, "ETag")}}).status, 304);
}

TEST_F(Routes, ReleasesTheProgramCouldNotUseAreRefused) {
  const Release bad[] = {{"", "https://quorrel.app/d", "", false},
                         {"0.1.x", "https://quorrel.app/d", "", false},
                         {"0.2.0", "http://quorrel.app/d", "", false},
                         {"0.2.0", "javascript:alert(1)", "", false},
                         {"0.2.0", "https://quorrel.app/a b", "", false}};
  for (const Release& r : bad) {
    SCOPED_TRACE(r.version + " " + r.url);
    EXPECT_FALSE(publishRelease(home.root() / "public", r).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(home.root() / "public" / kManifestFile));
}

TEST_F(Routes, ReportsAreStoredOncePerDevice) {
  Response r = post("/first_scan.php", reportBody());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), R"({"ok":true})");
  r = post("/first_scan.php", reportBody());  // the same device again
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), R"({"ok":true})");
  EXPECT_EQ(storedReports(), 1);
}

TEST_F(Routes, MalformedAndOversizedReportsStoreNothing) {
  const std::pair<std::string, int> cases[] = {
      {"", 400},
      {"[]", 400},
      {R"({"device_id":"0123456789abcdef0123456789abcdef"})", 400},
      {std::string(9000, '{'), 413},
      {reportBody().substr(0, 60), 400},
  };
  RateLimiter roomy(100, std::chrono::hours(1));
  ctx.reportLimiter = &roomy;
  for (const auto& [body, status] : cases) {
    SCOPED_TRACE(body.substr(0, 40));
    const Response r = post("/first_scan.php", body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body(), R"({"ok":false})");
  }
  EXPECT_EQ(storedReports(), 0);
}

TEST_F(Routes, OneAddressIsLimitedOthersAreNot) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post("/first_scan.php", reportBody(std::string(31, 'a') + static_cast<char>('0' + i))).status,
              200);
  }
  const Response limited = post("/first_scan.php", reportBody(std::string(32, 'b')));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(headerOf(limited, "Retry-After"), "3600");
  EXPECT_EQ(post("/first_scan.php", reportBody(std::string(32, 'c')), "203.0.113.9").status, 200);
  EXPECT_EQ(storedReports(), 4);
}

TEST_F(Routes, HealthSaysWhatIsPublishedAndHowTheLastBuildEnded) {
  publish();
  board.set({false, kPublishedAt - 100, kPublishedAt - 10, "kept the last catalogue: no active source"});
  const Response r = get("/healthz");
  EXPECT_EQ(r.status, 200);
  auto h = parseJson(r.body());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)["catalogue"]["age_seconds"], 60);
  EXPECT_EQ((*h)["catalogue"]["live_proxies"], 12);
  EXPECT_EQ((*h)["catalogue"]["active_sources"], 1);
  EXPECT_EQ((*h)["catalogue"]["generated_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ((*h)["build"]["last_outcome"], "kept the last catalogue: no active source");
  EXPECT_EQ((*h)["build"]["running"], false);
}

TEST_F(Routes, GuideIsADocumentThatRunsNothing) {
  const Response r = get("/guide.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), "<!doctype html><title>Guide</title>");
  EXPECT_NE(headerOf(r, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

TEST_F(Routes, EverythingElseIsRefused) {
  publish();
  const std::tuple<std::string, std::string, int> cases[] = {
      {"GET", "/", 404},
      {"GET", "/curated.json/", 404},
      {"GET", "/../curated.json", 404},
      {"GET", "/CURATED.JSON", 404},
      {"GET", "/service.db", 404},
      {"GET", "/first_scan.php", 405},
      {"POST", "/curated.json", 405},
      {"DELETE", "/appcast.json", 405},
      {"PUT", "/guide.html", 405},
      {"OPTIONS", "/healthz", 405},
  };
  for (const auto& [method, target, status] : cases) {
    SCOPED_TRACE(method + " " + target);
    const Response r = get(target, {}, method);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(headerOf(r, "X-Content-Type-Options"), "nosniff");
  }
}

TEST(HttpDate, WritesAndReadsTheFixedForm) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::int64_t>(784111777));
  for (const char* bad :
       {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 36 Nov 1994 08:49:37 GMT", ""}) {
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qrl::service
