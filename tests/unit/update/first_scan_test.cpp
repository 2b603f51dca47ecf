#include "update/first_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/ip_address.h"
#include "support/fixtures.h"

namespace qrl::update {
namespace {

using std::chrono::system_clock;

TEST(DeviceId, StableAndBoundToHostAndFolder) {
  const std::string id = deviceIdFor("Workstation", "/home/ann/.config");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // SHA-256("workstation|linux|amd64|/home/ann/.config"), first 32 digits.
  EXPECT_EQ(id, "a341926d3d692a1290a826f50da34379");
  EXPECT_EQ(deviceIdFor("  WORKSTATION \n", "/home/ann/.config"), id);
  EXPECT_NE(deviceIdFor("laptop", "/home/ann/.config"), id);
  EXPECT_NE(deviceIdFor("workstation", "/home/bob/.config"), id);
  // Without a folder the input simply ends after the platform words.
  EXPECT_NE(deviceIdFor("workstation", ""), id);
  EXPECT_EQ(deviceIdFor("workstation", "").size(), 32u);
}

TEST(DeviceId, FollowsTheConfigurationFolder) {
  std::string first;
  {
    testing::TempHome home;
    first = deviceId();
    EXPECT_EQ(deviceId(), first);
  }
  testing::TempHome other;
  EXPECT_NE(deviceId(), first);
}

TEST(Payload, FourteenKeysInOrder) {
  ScanFacts facts;
  facts.startedAt = system_clock::time_point(std::chrono::seconds(1000));
  facts.priorData = true;
  facts.sources = 12;
  facts.sourcesOk = 9;
  facts.scraped = 3000;
  facts.tested = 2900;
  facts.alive = 41;
  facts.publicIP = true;
  facts.stopped = false;
  const Json payload =
      reportPayload("0123456789abcdef0123456789abcdef", 2, facts,
                    system_clock::time_point(std::chrono::seconds(1083) + std::chrono::milliseconds(999)));
  EXPECT_EQ(payload.dump(),
            R"({"device_id":"0123456789abcdef0123456789abcdef","version":"0.1.14","os":"linux","attempt":2,)"
            R"("artifact_err":"","sources":12,"sources_ok":9,"scraped":3000,"tested":2900,"alive":41,)"
            R"("public_ip":true,"stopped":false,"seconds":83,"prior_data":true})");

  ScanFacts unset;
  unset.catalogueError = "fetch artifact: status 503";
  unset.stopped = true;
  const Json failed = reportPayload("id", 1, unset, system_clock::now());
  EXPECT_EQ(failed["seconds"], 0);
  EXPECT_EQ(failed["artifact_err"], "fetch artifact: status 503");
  EXPECT_EQ(failed["stopped"], true);
  EXPECT_EQ(failed.size(), 14u);
}

TEST(Payload, CatalogueErrorCarriesNoUserAddress) {
  const std::string builtin = "https://api.quorrel.app/curated.json";
  const std::string mine = "https://lists.example/c.json?token=s3cret";
  const std::string text = "  fetch artifact " + mine + ": status 404; fallback " + mine + ".gz: status 404 ";
  const std::string out = reportedCatalogueError(text, " " + mine + " ", builtin);
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(
      out,
      "fetch artifact <custom catalogue URL>: status 404; fallback <custom catalogue URL>.gz: status 404");
  // The built-in address is no secret and stays.
  const std::string ours = "fetch artifact " + builtin + ": status 500";
  EXPECT_EQ(reportedCatalogueError(ours, builtin, builtin), ours);
  EXPECT_EQ(reportedCatalogueError(ours, "", builtin), ours);
}

TEST(Payload, CatalogueErrorCutOnACharacterBoundary) {
  EXPECT_EQ(reportedCatalogueError(std::string(250, 'x'), "", "").size(), 200u);
  // 199 ASCII bytes then "é" (two bytes): the character would end at byte 201, so it is left out whole.
  const std::string text = std::string(199, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(reportedCatalogueError(text, "", ""), std::string(199, 'a'));
  // A three-byte character that ends exactly at byte 200 is kept.
  const std::string fits = std::string(197, 'a') + "\xe2\x82\xac" + "more";
  EXPECT_EQ(reportedCatalogueError(fits, "", ""), std::string(197, 'a') + "\xe2\x82\xac");
}

TEST(ServiceURL, JoinedWithOneSlash) {
  EXPECT_EQ(joinServiceURL("https://api.example//", "/first_scan.php"), "https://api.example/first_scan.php");
  EXPECT_EQ(joinServiceURL("https://api.example", "first_scan.php"), "https://api.example/first_scan.php");
}

// A reporter against a recorded sender; the resolver answers every name with a public address.
struct Harness {
  explicit Harness(std::filesystem::path marker, std::string base = "https://reports.example") {
    ReporterOptions options;
    options.baseURL = std::move(base);
    options.markerPath = std::move(marker);
    options.resolver = [](std::string_view) {
      return std::vector<net::IpAddress>{*net::IpAddress::parse("198.51.100.7")};
    };
    options.now = [] { return system_clock::time_point(std::chrono::seconds(1700000000)); };
    options.deviceId = [] { return std::string(32, 'a'); };
    options.send = [this](const ContextPtr&, const std::string& url, const std::string& body) {
      std::unique_lock<std::mutex> lock(mu);
      urls.push_back(url);
      bodies.push_back(body);
      cv.notify_all();
      cv.wait(lock, [this] { return !hold; });
      return accept;
    };
    reporter = std::make_unique<FirstScanReporter>(std::move(options));
  }
  ~Harness() {
    release();
    reporter.reset();
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::size_t sent() {
    EXPECT_TRUE(reporter->waitIdle(std::chrono::seconds(10)));
    const std::lock_guard<std::mutex> lock(mu);
    return urls.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls;
  std::vector<std::string> bodies;
  bool accept = false;
  bool hold = false;
  std::unique_ptr<FirstScanReporter> reporter;
};

TEST(FirstScanReporter, MarkerCountsThreeAttemptsThenStops) {
  testing::TempHome home;
  const auto marker = home.root() / "first_scan.json";
  Harness h(marker);
  for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
    h.reporter->report({});
    ASSERT_EQ(h.sent(), static_cast<std::size_t>(attempt));
    EXPECT_EQ(testing::readFile(marker),
              R"({"sent":false,"attempts":)" + std::to_string(attempt) + R"(,"at":0})");
    EXPECT_EQ(parseJson(h.bodies.back())->at("attempt"), attempt);
    EXPECT_EQ(h.urls.back(), "https://reports.example/first_scan.php");
  }
  EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  h.reporter->report({});
  EXPECT_EQ(h.sent(), 3u);
  // A fresh process reads the same marker and stays silent too.
  Harness later(marker);
  later.reporter->report({});
  EXPECT_EQ(later.sent(), 0u);
  // Deleting the marker starts over.
  std::filesystem::remove(marker);
  later.reporter->report({});
  EXPECT_EQ(later.sent(), 1u);
}

TEST(FirstScanReporter, AcceptedReportEndsReporting) {
  testing::TempHome home;
  const auto marker = home.root() / "first_scan.json";
  testing::writeFile(marker, R"({"sent":false,"attempts":1,"at":0})");
  Harness h(marker);
  h.accept = true;
  h.reporter->report({});
  EXPECT_EQ(h.sent(), 1u);
  EXPECT_EQ(testing::readFile(marker), R"({"sent":true,"attempts":2,"at":1700000000})");
  h.reporter->report({});
  EXPECT_EQ(h.sent(), 1u);
  Harness later(marker);
  later.reporter->report({});
  EXPECT_EQ(later.sent(), 0u);
}

TEST(FirstScanReporter, UnreadableMarkerCountsFromZero) {
  testing::TempHome home;
  const auto marker = home.root() / "first_scan.json";
  testing::writeFile(marker, "{not json");
  Harness h(marker);
  h.reporter->report({});
  EXPECT_EQ(h.sent(), 1u);
  EXPECT_EQ(testing::readFile(marker), R"({"sent":false,"attempts":1,"at":0})");
}

TEST(FirstScanReporter, UnwritableMarkerStillLimitsTheProcess) {
  testing::TempHome home;
  // A regular file where the marker's folder should be: nothing can be written below it.
  testing::writeFile(home.root() / "blocker", "x");
  Harness h(home.root() / "blocker" / "first_scan.json");
  for (int i = 0; i < 5; ++i)
    h.reporter->report({});
  EXPECT_EQ(h.sent(), 3u);
  std::vector<std::int64_t> attempts;
  for (const std::string& body : h.bodies)
    attempts.push_back(parseJson(body)->at("attempt").get<std::int64_t>());
  // Nothing was stored, so every report names itself the first attempt; the process still stops at three.
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 1, 1}));
}

TEST(FirstScanReporter, NeverContactsPlainHttpOrPrivateAddresses) {
  testing::TempHome home;
  {
    Harness h(home.root() / "a.json", "http://reports.example");
    h.reporter->report({});
    EXPECT_EQ(h.sent(), 0u);
  }
  // The attempt was counted all the same.
  EXPECT_EQ(readMarker(home.root() / "a.json").attempts, 1);
  Harness loopback(home.root() / "b.json", "https://127.0.0.1:8443");
  loopback.reporter->report({});
  EXPECT_EQ(loopback.sent(), 0u);
}

TEST(FirstScanReporter, ReportReturnsWhileTheServiceHangs) {
  testing::TempHome home;
  Harness h(home.root() / "first_scan.json");
  h.hold = true;
  h.reporter->report({});  // must not wait for the sender
  {
    std::unique_lock<std::mutex> lock(h.mu);
    ASSERT_TRUE(h.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !h.urls.empty(); }));
  }
  // Two scans ending close together each take their own attempt number.
  h.reporter->report({});
  EXPECT_EQ(readMarker(home.root() / "first_scan.json").attempts, 2);
  h.release();
  EXPECT_EQ(h.sent(), 2u);
}

}  // namespace
}  // namespace qrl::update
