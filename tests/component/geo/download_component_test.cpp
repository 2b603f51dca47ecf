// The extended database download against a loopback stand-in of the download service: month fallback,
// bodies that are not what they claim, partial success, events, cancellation and the time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/endpoints.h"
#include "base/gzip.h"
#include "config/storage.h"
#include "fixtures/geo/geo_fixtures.h"
#include "geo/download.h"
#include "geo/geo_db.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/recording_shell.h"

namespace qrl::geo {
namespace {

namespace fs = std::filesystem;
using qrl::testing::HttpExchange;
using qrl::testing::HttpReply;
using qrl::testing::TestHttpServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the database download against a loopback server with a fixed clock, so the monthly paths
// below stay the same whatever day the tests run. The first group calls DownloadExtended directly
// and looks at the files, the order of requests, the progress numbers and the error text. The
// second group goes through the application's methods and also checks the events sent to a
// recording shell. The last group opens the databases from whatever files are present. A test that
// touches the disk creates a TempHome first, so that the folders used later lie inside it.
const std::string kAsn03 = "/free/dbip-asn-lite-2026-03.mmdb.gz";
const std::string kAsn02 = "/free/dbip-asn-lite-2026-02.mmdb.gz";
const std::string kAsn06 = "/free/dbip-asn-lite-2026-06.mmdb.gz";
const std::string kCity03 = "/free/dbip-city-lite-2026-03.mmdb.gz";
const std::string kCity02 = "/free/dbip-city-lite-2026-02.mmdb.gz";
const std::string kCity06 = "/free/dbip-city-lite-2026-06.mmdb.gz";

// Returns a value, so it cannot use ASSERT, which needs a void function. A missing fixture is
// recorded as a failure and the caller goes on with an empty string.
std::string fixtureBytes(const char* name) {
  const fs::path p = qrl::testing::geoFixture(name);
  EXPECT_FALSE(p.empty()) << "fixture databases were not written";
  return p.empty() ? std::string() : qrl::testing::readFile(p);
}

// 15 March 2026, noon UTC: the candidates are 2026-03, 2026-02 and the built-in 2026-06.
DownloadOptions serviceAt(const TestHttpServer& server) {
  DownloadOptions o;
  // The base is the bare server address, since the paths above already begin with a slash.
  o.baseURL = server.url("");
  o.now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + std::chrono::hours(12); };
  return o;
}

HttpReply gzipReply(const std::string& bytes) {
  return HttpReply{200, {{"Content-Type", "application/gzip"}}, gzipCompress(bytes)};
}

// Lists the temporary files a download has left in the folder. With the error_code overload a
// folder that does not exist gives an empty list instead of an exception, so an empty result alone
// does not prove that the folder is there.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".geoip-")) names.push_back(name);
  }
  return names;
}

// The requested paths in the order the server recorded them, so a comparison checks both which
// months were tried and in what sequence.
std::vector<std::string> paths(const TestHttpServer& server) {
  std::vector<std::string> out;
  for (const HttpExchange& x : server.exchanges())
    out.push_back(x.target);
  return out;
}

TEST(GeoDownload, FallsBackToLastMonth) {
  qrl::testing::TempHome home;
  const std::string asn = fixtureBytes("asn.mmdb");
  const std::string city = fixtureBytes("city.mmdb");
  TestHttpServer server;
  // A 404 for the current month moves the download on to the month before. As that one succeeds,
  // the built-in month is never requested.
  server.route(kAsn03, [](const HttpExchange&) { return HttpReply{404, {}, "no such month yet"}; });
  server.route(kAsn02, [&](const HttpExchange&) { return gzipReply(asn); });
  server.route(kCity03, [&](const HttpExchange&) { return gzipReply(city); });

  // Neither of these two folders exists yet, so the download has to create the whole path itself.
  const fs::path dir = home.root() / "made" / "here";
  std::vector<std::int64_t> progress;
  const Status s = DownloadExtended(
      Context::background(), dir,
      [&](std::int64_t done, std::int64_t total) {
        // The total is reported as -1 throughout, so a receiver can show the bytes done but no
        // percentage.
        EXPECT_EQ(total, -1);
        progress.push_back(done);
      },
      serviceAt(server));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(qrl::testing::readFile(dir / kASNFile), asn);
  EXPECT_EQ(qrl::testing::readFile(dir / kCityFile), city);
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_EQ(paths(server), (std::vector<std::string>{kAsn03, kAsn02, kCity03}));
  for (const HttpExchange& x : server.exchanges())
    EXPECT_EQ(x.headers.at("user-agent"), "Quorrel/0.1");
  // Progress counts unpacked bytes and runs on from one file to the next. With 1000 bytes for the
  // first file and 3000 for the second, the reports are 1000, 1000, 4000, 4000.
  const auto a = static_cast<std::int64_t>(asn.size()), c = static_cast<std::int64_t>(city.size());
  // Each small file is one chunk, then once more when it is in place.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{a, a, a + c, a + c}));
}

TEST(GeoDownload, EveryCandidateRefused) {
  qrl::testing::TempHome home;
  TestHttpServer server;
  // Each candidate is refused with a different status, so the message shows which refusal is
  // reported. It is the last one, the 403 for the built-in month.
  server.route(kAsn03, [](const HttpExchange&) { return HttpReply{404, {}, ""}; });
  server.route(kAsn02, [](const HttpExchange&) { return HttpReply{503, {}, "busy"}; });
  server.route(kAsn06, [](const HttpExchange&) { return HttpReply{403, {}, "<html>denied</html>"}; });
  const Status s = DownloadExtended(Context::background(), home.root(), nullptr, serviceAt(server));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "download dbip-asn-lite.mmdb: status 403 for " + server.url(kAsn06));
  // There is no city path in the list: once the first database has failed for all months, the
  // second is not attempted.
  EXPECT_EQ(paths(server), (std::vector<std::string>{kAsn03, kAsn02, kAsn06}));
  EXPECT_FALSE(fs::exists(home.root() / kASNFile));
}

// Each case answers the first candidate with status 200 but an unusable body. The error must tell
// what was wrong with that body, and the file already in place must survive.
TEST(GeoDownload, BadBodiesKeepTheOldFile) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string error;  // after "download dbip-asn-lite.mmdb: "
  };
  const std::string asn = fixtureBytes("asn.mmdb");
  std::string cut = gzipCompress(asn);
  // Half of the stream keeps its gzip header, so the failure comes from the early end of the data
  // and not from header recognition.
  cut.resize(cut.size() / 2);
  // This is the complete gzip stream. Its case below announces 500 bytes more than are sent, so
  // the transfer itself fails and the error begins with the request instead of a gzip message.
  std::string truncatedTransfer = gzipCompress(asn);
  const std::vector<Case> cases = {
      {"HTML page", HttpReply{200, {{"Content-Type", "text/html"}}, "<!DOCTYPE html><html>Not here</html>"},
       "gzip: invalid header"},
      {"empty body", HttpReply{200, {}, ""}, "unexpected EOF"},
      {"gzip of something else", gzipReply("Lorem ipsum, not a database at all"),
       "downloaded file is not a valid mmdb: invalid MaxMind DB: metadata section not found"},
      {"gzip of an empty file", gzipReply(""),
       "downloaded file is not a valid mmdb: invalid MaxMind DB: empty file"},
      {"gzip stream cut short", HttpReply{200, {}, cut}, "unexpected EOF"},
      {"connection closed early",
       HttpReply{
           200, {{"Content-Length", std::to_string(truncatedTransfer.size() + 500)}}, truncatedTransfer},
       "Get \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrl::testing::TempHome home;
    // The old content is not a database either, which shows that it is kept simply because the
    // replacement failed.
    qrl::testing::writeFile(home.root() / kASNFile, "the previous month's file");
    TestHttpServer server;
    // Only the newest month has a route. Moving on to an older month would end in a "status 404"
    // message, so the expected errors also show that a bad body stops the search.
    server.route(kAsn03, [&](const HttpExchange&) { return c.reply; });
    const Status s = DownloadExtended(Context::background(), home.root(), nullptr, serviceAt(server));
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith("download dbip-asn-lite.mmdb: " + c.error));
    EXPECT_EQ(qrl::testing::readFile(home.root() / kASNFile), "the previous month's file");
    EXPECT_TRUE(leftovers(home.root()).empty());
    EXPECT_EQ(server.hits(kCity03), 0u);
  }
}

TEST(GeoDownload, FollowsRedirects) {
  qrl::testing::TempHome home;
  const std::string asn = fixtureBytes("asn.mmdb");
  const std::string city = fixtureBytes("city.mmdb");
  TestHttpServer server;
  // The redirect target has a quite different name, yet the result must still be stored under the
  // fixed database file name.
  server.routeRedirect(kAsn03, "/mirror/asn.gz");
  server.route("/mirror/asn.gz", [&](const HttpExchange&) { return gzipReply(asn); });
  server.route(kCity03, [&](const HttpExchange&) { return gzipReply(city); });
  const Status s = DownloadExtended(Context::background(), home.root(), nullptr, serviceAt(server));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(qrl::testing::readFile(home.root() / kASNFile), asn);
}

TEST(GeoDownload, NothingListening) {
  qrl::testing::TempHome home;
  // A port that was free a moment ago and has no listener now.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero initialisation leaves the port at 0, which asks the system to pick a free one. The call
  // to getsockname below reads back which port it chose.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  DownloadOptions o;
  // The system returns the port in network byte order, so it has to be converted before it is
  // printed into the address.
  o.baseURL = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Midnight instead of noon makes no difference here, as the month decides the candidates. The
  // built-in 2026-06 is again the last.
  o.now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 3 / 15}; };
  const Status s = DownloadExtended(Context::background(), home.root(), nullptr, o);
  ASSERT_FALSE(s.ok());
  // The last candidate's transport error.
  EXPECT_THAT(s.error().message(),
              StartsWith("download dbip-asn-lite.mmdb: Get \"" + o.baseURL + kAsn06 + "\": "));
}

TEST(GeoDownload, TimeLimitEndsAStalledDownload) {
  qrl::testing::TempHome home;
  qrl::testing::writeFile(home.root() / kASNFile, "old");
  const std::string types = fixtureBytes("types.mmdb");
  TestHttpServer server;
  server.route(kAsn03, [&](const HttpExchange&) {
    HttpReply r = gzipReply(types);
    // The server does not finish this body, so the request can end only through the limit set
    // below.
    r.stallBody = true;
    return r;
  });
  DownloadOptions o = serviceAt(server);
  o.limit = std::chrono::milliseconds(700);
  // A steady clock is used because a change of the system time during the test must not affect the
  // measured duration.
  const auto start = std::chrono::steady_clock::now();
  const Status s = DownloadExtended(Context::background(), home.root(), nullptr, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  // The kind of the error is checked as well as its text, so the added "download ..." prefix must
  // not hide that a deadline was the cause.
  EXPECT_TRUE(s.error().is(ErrorKind::kDeadlineExceeded)) << s.error().message();
  EXPECT_THAT(s.error().message(), StartsWith("download dbip-asn-lite.mmdb: "));
  EXPECT_THAT(s.error().message(), EndsWith("context deadline exceeded"));
  // The bound is far above the 700 ms limit to leave room for a slow machine, but it still catches
  // a download that ignores the limit.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(qrl::testing::readFile(home.root() / kASNFile), "old");
  EXPECT_TRUE(leftovers(home.root()).empty());
}

using qrl::testing::RecordingShell;

// An application whose geolocation download goes to a loopback stand-in of the service.
app::AppOptions downloadingFrom(DownloadOptions service) {
  app::AppOptions o;
  o.geoDownload = std::move(service);
  return o;
}

// Members are built in the order of their declaration: shell, context, application. The
// constructor body can therefore pass the first two to startup, and on destruction the application
// goes first while both still exist. Tests create the server before this object, so it outlives
// the application too.
struct StartedApp {
  explicit StartedApp(DownloadOptions service)
      : ctx(Context::withCancel(Context::background())), app(downloadingFrom(std::move(service))) {
    app.startup({shell, ctx});
  }
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  ContextPtr ctx;
  app::App app;
};

Json progressEvent(std::int64_t done) {
  return Json{{"done", done}, {"phase", "progress"}, {"total", -1}};
}

TEST(GeoDownloadMethod, EventsOfASuccessfulDownload) {
  qrl::testing::TempHome home;
  // A file of more than one 64 KiB chunk, so progress comes per chunk.
  const std::string big = fixtureBytes("types.mmdb");
  const std::string city = fixtureBytes("city.mmdb");
  // Both bounds matter. A size between one and two chunks gives exactly two reports while the file
  // is copied, and the expected event list below relies on that.
  ASSERT_GT(big.size(), kCopyChunkBytes);
  ASSERT_LT(big.size(), 2 * kCopyChunkBytes);
  TestHttpServer server;
  server.route(kAsn03, [&](const HttpExchange&) { return gzipReply(big); });
  server.route(kCity03, [&](const HttpExchange&) { return gzipReply(city); });
  StartedApp s(serviceAt(server));

  auto r = s.app.call("DownloadGeoExtended", Json::array());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Success carries no value. The details reach the interface only through the events.
  EXPECT_TRUE(r->is_null());
  const auto b = static_cast<std::int64_t>(big.size()), c = static_cast<std::int64_t>(city.size());
  const auto chunk = static_cast<std::int64_t>(kCopyChunkBytes);
  // With 100,000 bytes for the first file and 3000 for the second, the events are start, 65,536,
  // 100,000, 100,000, 103,000, 103,000 and done. The repeated numbers are the reports made once
  // each file is in place.
  EXPECT_EQ(
      s.shell->payloads("geo:download"),
      (std::vector<Json>{Json{{"phase", "start"}}, progressEvent(chunk), progressEvent(b), progressEvent(b),
                         progressEvent(b + c), progressEvent(b + c), Json{{"phase", "done"}}}));
  // Seven is also the length of the list above, so no event was sent under another name.
  EXPECT_EQ(s.shell->events().size(), 7u);

  auto status = s.app.call("GeoExtendedStatus", Json::array());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (Json{{"asn", true}, {"city", true}}));
  const fs::path dir = config::configDir() / "geoip";
  EXPECT_EQ(qrl::testing::readFile(dir / kASNFile), big);
  EXPECT_TRUE(leftovers(dir).empty());

  // The next batch's handle has both files.
  DB db = s.app.openGeo();
  EXPECT_TRUE(db.hasASN());
  EXPECT_TRUE(db.hasCity());
  // The file stored in the ASN place is the larger types fixture, picked for its size. It opens,
  // but gives no network data for this address, so those two fields stay empty.
  EXPECT_EQ(db.Lookup("8.8.8.8"), (Location{"US", "", "", "Mountain View", "CA"}));
  EXPECT_TRUE(db.Close().ok());
}

TEST(GeoDownloadMethod, CityFailsAfterAsnIsInPlace) {
  qrl::testing::TempHome home;
  const std::string asn = fixtureBytes("asn.mmdb");
  TestHttpServer server;
  server.route(kAsn03, [&](const HttpExchange&) { return gzipReply(asn); });
  // Every city candidate gets the server's 404.
  StartedApp s(serviceAt(server));

  auto r = s.app.call("DownloadGeoExtended", Json::array());
  ASSERT_FALSE(r.ok());
  // The error names the last city candidate, just as it does when the first database fails.
  const std::string want = "download dbip-city-lite.mmdb: status 404 for " + server.url(kCity06);
  EXPECT_EQ(r.error().message(), want);
  const auto a = static_cast<std::int64_t>(asn.size());
  // The sequence ends with an error event in place of "done", and its text is the same as the
  // error returned by the call.
  EXPECT_EQ(s.shell->payloads("geo:download"),
            (std::vector<Json>{Json{{"phase", "start"}}, progressEvent(a), progressEvent(a),
                               Json{{"err", want}, {"phase", "error"}}}));
  // The search for the city file begins again at the newest month and goes through all three
  // candidates.
  EXPECT_EQ(paths(server), (std::vector<std::string>{kAsn03, kCity03, kCity02, kCity06}));

  auto status = s.app.call("GeoExtendedStatus", Json::array());
  ASSERT_TRUE(status.ok());
  // The failed call does not take back the first file. It stays installed, and the handle opened
  // next uses it.
  EXPECT_EQ(*status, (Json{{"asn", true}, {"city", false}}));
  DB db = s.app.openGeo();
  EXPECT_TRUE(db.hasASN());
  EXPECT_FALSE(db.hasCity());
  EXPECT_EQ(db.Lookup("8.8.8.8"), (Location{"US", "AS15169", "Google LLC", "", ""}));
}

TEST(GeoDownloadMethod, ShutdownCancelsTheDownload) {
  qrl::testing::TempHome home;
  const std::string big = fixtureBytes("types.mmdb");
  TestHttpServer server;
  server.route(kAsn03, [&](const HttpExchange&) {
    HttpReply r = gzipReply(big);
    r.stallBody = true;
    return r;
  });
  StartedApp s(serviceAt(server));
  // The call blocks until the download ends, so it runs on another thread and leaves this one free
  // to cancel.
  auto call =
      std::async(std::launch::async, [&] { return s.app.call("DownloadGeoExtended", Json::array()); });
  // Waiting until the request has reached the server makes sure that the cancellation meets a
  // running download and not one that has yet to start.
  ASSERT_TRUE(qrl::testing::waitFor([&] { return server.hits(kAsn03) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well into the stalled body
  const auto start = std::chrono::steady_clock::now();
  s.ctx->cancel();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_THAT(r.error().message(), StartsWith("download dbip-asn-lite.mmdb: "));
  EXPECT_THAT(r.error().message(), EndsWith("context canceled"));
  const auto events = s.shell->payloads("geo:download");
  // How many progress events arrive before the cancellation depends on timing, so only the first
  // and the last event are compared.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (Json{{"phase", "start"}}));
  EXPECT_EQ(events.back(), (Json{{"err", r.error().message()}, {"phase", "error"}}));
  const fs::path dir = config::configDir() / "geoip";
  // No earlier file existed here, so a cancelled download must leave neither a partial database
  // nor a temporary file.
  EXPECT_FALSE(fs::exists(dir / kASNFile));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(GeoDownloadMethod, FolderThatCannotBeMade) {
  qrl::testing::TempHome home;
  // The configuration folder's place is taken by a file.
  qrl::testing::writeFile(config::configDir(), "not a folder");
  TestHttpServer server;
  StartedApp s(serviceAt(server));
  auto r = s.app.call("DownloadGeoExtended", Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mkdir " + config::configDir().string() + ": not a directory");
  // The folder is made before anything else is done, so this failure comes without a start event
  // and without a single request. The interface learns of it only from the returned error.
  EXPECT_TRUE(s.shell->events().empty());
  EXPECT_TRUE(server.exchanges().empty());
  auto status = s.app.call("GeoExtendedStatus", Json::array());
  ASSERT_TRUE(status.ok());
  // A folder that cannot exist counts as "no files" and does not make the status call fail.
  EXPECT_EQ(*status, (Json{{"asn", false}, {"city", false}}));
  // Geolocation still works with the built-in database alone.
  DB db = s.app.openGeo();
  ASSERT_TRUE(db);
  EXPECT_FALSE(db.hasASN());
  EXPECT_EQ(db.Lookup("8.8.8.8").Country, "US");
}

// A missing, empty or damaged extended file must only switch off the data it would have supplied.
// The other file and the built-in database go on working.
TEST(GeoOpen, UsesWhatIsUsable) {
  struct Case {
    const char* name;
    std::string asn;  // file contents; empty string: a 0-byte file; "-": no file
    std::string city;
    bool hasASN, hasCity;
  };
  const std::string asn = fixtureBytes("asn.mmdb");
  const std::string city = fixtureBytes("city.mmdb");
  const std::vector<Case> cases = {
      {"no files", "-", "-", false, false},
      {"both", asn, city, true, true},
      {"only the city file", "-", city, false, true},
      {"empty city file", asn, "", true, false},
      {"city file that is not a database", asn, "<html>oops</html>", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrl::testing::TempHome home;
    const fs::path dir = config::configDir() / "geoip";
    if (c.asn != "-") qrl::testing::writeFile(dir / kASNFile, c.asn);
    if (c.city != "-") qrl::testing::writeFile(dir / kCityFile, c.city);
    // The application is not started here, so opening the databases must not depend on startup
    // having run.
    app::App app;
    DB db = app.openGeo();
    ASSERT_TRUE(db);
    EXPECT_EQ(db.hasASN(), c.hasASN);
    EXPECT_EQ(db.hasCity(), c.hasCity);
    const Location l = db.Lookup("8.8.8.8");
    // The country is expected in all cases, even without extended files, so it cannot depend on
    // them.
    EXPECT_EQ(l.Country, "US");
    // The organisation comes only from the ASN file and the city only from the city file, so each
    // of the two checks follows its own flag.
    EXPECT_EQ(l.Org, c.hasASN ? "Google LLC" : "");
    EXPECT_EQ(l.City, c.hasCity ? "Mountain View" : "");
    EXPECT_TRUE(db.Close().ok());
    // In the case without files the test itself wrote nothing into this folder, so the application
    // must have created it.
    EXPECT_TRUE(fs::is_directory(dir));
  }
}

// Ties two lists together: each address the downloader can use must also appear, letter for
// letter, among the application's built-in endpoints. A change to the download addresses therefore
// needs the same change there.
TEST(GeoOpen, DownloadHostIsAListedEndpoint) {
  const std::vector<std::string> listed = app::builtinEndpoints();
  for (const std::string& url : extendedSourceURLs()) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), url), listed.end()) << url;
    EXPECT_THAT(url, StartsWith("https://download.db-ip.com/free/dbip-"));
  }
}

}  // namespace
}  // namespace qrl::geo
