// Lookups in the built-in country database and the extended databases, and the extended folder.
#include "geo/geo_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures/geo/geo_fixtures.h"
#include "support/fixtures.h"

namespace qrl::geo {

// How a failed expectation shows a location.
void PrintTo(const Location& l, std::ostream* os) {
  *os << "{" << l.Country << ", " << l.ASN << ", " << l.Org << ", " << l.City << ", " << l.Region << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

DB bundled() {
  auto db = DB::OpenBundled();
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : DB();
}

fs::path fixture(const char* name) {
  const fs::path p = qrl::testing::geoFixture(name);
  EXPECT_FALSE(p.empty()) << "fixture databases were not written";
  return p;
}

TEST(GeoDB, BundledCountryDatabase) {
  DB db = bundled();
  ASSERT_TRUE(db);
  EXPECT_FALSE(db.hasASN());
  EXPECT_FALSE(db.hasCity());
  // What this build's DB-IP Country Lite file says for well-known addresses. IPv6 ones come from
  // blocks whose country has not moved in years: Yandex, China Telecom, the RIPE NCC.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"8.8.8.8", "US"},
      {"1.1.1.1", "AU"},
      {"2a02:6b8::1", "RU"},
      {"240e::1", "CN"},
      {"2001:67c:2e8:22::c100:68b", "NL"},
      {"::ffff:8.8.8.8", "US"},  // an IPv4-mapped address is looked up as the IPv4 one
      // Addresses no country owns.
      {"127.0.0.1", ""},
      {"10.1.2.3", ""},
      {"::1", ""},
      {"2001:db8::1", ""},
  };
  for (const auto& [address, country] : cases) {
    const Location l = db.Lookup(address);
    EXPECT_EQ(l, (Location{country, "", "", "", ""})) << address;
  }
}

TEST(GeoDB, BundledDatabaseIsTheEmbeddedFileReadInPlace) {
  const std::string_view bytes = bundledCountryDatabase();
  ASSERT_GT(bytes.size(), 1000000u);
  auto r = mmdb::Reader::openBytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->metadata().ipVersion, 6);
  EXPECT_EQ(r->metadata().recordSize, 24);
  EXPECT_THAT(std::string(bundledCountryLicense()), HasSubstr("Creative Commons Attribution 4.0"));
  EXPECT_THAT(std::string(bundledCountryLicense()), HasSubstr("DB-IP"));
}

TEST(GeoDB, LookupNeedsAnAddress) {
  DB db = bundled();
  ASSERT_TRUE(db.AttachASN(fixture("asn.mmdb")).ok());
  ASSERT_TRUE(db.AttachCity(fixture("city.mmdb")).ok());
  for (const char* text :
       {"dns.google", "", "8.8.8", "8.8.8.8:53", "[2001:db8::1]", " 8.8.8.8", "2001:db8::1%eth0"}) {
    EXPECT_EQ(db.Lookup(text), Location{}) << text;
  }
}

TEST(GeoDB, ExtendedDatabases) {
  DB db = bundled();
  ASSERT_TRUE(db.AttachASN(fixture("asn.mmdb")).ok());
  ASSERT_TRUE(db.AttachCity(fixture("city.mmdb")).ok());
  EXPECT_TRUE(db.hasASN());
  EXPECT_TRUE(db.hasCity());
  struct Case {
    const char* address;
    Location want;
  };
  const std::vector<Case> cases = {
      // The city file says DE for this block; the country still comes from the built-in database.
      {"8.8.8.8", {"US", "AS15169", "Google LLC", "Mountain View", "CA"}},
      // No English city name; a subdivision without an ISO code gives its English name.
      {"1.1.1.1", {"AU", "AS13335", "Cloudflare, Inc.", "", "New South Wales"}},
      // ASN 0: the organisation as stored, no number.
      {"192.0.2.1", {"", "", "Unassigned block", "", ""}},
      // An empty ISO code counts as none.
      {"2001:db8::1", {"", "AS64496", "Documentation Net", "Z\xC3\xBCrich", "Zurich Canton"}},
      // No subdivisions at all.
      {"198.51.100.7", {"", "", "", "Nowhere", ""}},
      // In none of the extended files.
      {"9.9.9.9", {"US", "", "", "", ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db.Lookup(c.address), c.want) << c.address;
}

TEST(GeoDB, OnlyCityDatabase) {
  DB db = bundled();
  ASSERT_TRUE(db.AttachCity(fixture("city.mmdb")).ok());
  EXPECT_FALSE(db.hasASN());
  EXPECT_EQ(db.Lookup("8.8.8.8"), (Location{"US", "", "", "Mountain View", "CA"}));
}

TEST(GeoDB, DatabaseOfTheWrongKindFindsNothing) {
  DB db = bundled();
  // Swapped files open fine, but hold no record of the kind asked for.
  ASSERT_TRUE(db.AttachASN(fixture("city.mmdb")).ok());
  ASSERT_TRUE(db.AttachCity(fixture("asn.mmdb")).ok());
  EXPECT_EQ(db.Lookup("8.8.8.8"), (Location{"US", "", "", "", ""}));
  // An IPv4-only file attached as the city database still answers IPv4 and fails IPv6 alone.
  ASSERT_TRUE(db.AttachASN(fixture("asn.mmdb")).ok());
  ASSERT_TRUE(db.AttachCity(fixture("tree-v4.mmdb")).ok());
  EXPECT_EQ(db.Lookup("2001:db8::1"), (Location{"", "AS64496", "Documentation Net", "", ""}));
}

TEST(GeoDB, FailedAttachLeavesTheHandleAlone) {
  qrl::testing::TempHome home;
  const fs::path empty = home.root() / "empty.mmdb";
  const fs::path page = home.root() / "page.mmdb";
  qrl::testing::writeFile(empty, "");
  qrl::testing::writeFile(page, "<!doctype html><title>404</title>");

  DB db = bundled();
  for (const fs::path& bad : {empty, page, home.root() / "missing.mmdb", home.root()}) {
    EXPECT_FALSE(db.AttachCity(bad).ok()) << bad;
    EXPECT_FALSE(db.AttachASN(bad).ok()) << bad;
  }
  EXPECT_FALSE(db.hasASN());
  EXPECT_FALSE(db.hasCity());
  EXPECT_EQ(db.Lookup("8.8.8.8"), (Location{"US", "", "", "", ""}));

  // A later failure keeps the database attached before.
  ASSERT_TRUE(db.AttachCity(fixture("city.mmdb")).ok());
  EXPECT_FALSE(db.AttachCity(page).ok());
  EXPECT_EQ(db.Lookup("8.8.8.8").City, "Mountain View");
}

TEST(GeoDB, HandleThatIsNone) {
  DB none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.AttachASN(fixture("asn.mmdb")).ok());
  EXPECT_TRUE(none.AttachCity("/nonexistent/city.mmdb").ok());
  EXPECT_FALSE(none.hasASN());
  EXPECT_EQ(none.Lookup("8.8.8.8"), Location{});
  EXPECT_TRUE(none.Close().ok());

  // Handing a handle on leaves none behind.
  DB source = bundled();
  ASSERT_TRUE(source.AttachASN(fixture("asn.mmdb")).ok());
  DB taken = std::move(source);
  EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): a moved-from handle is none by design
  EXPECT_FALSE(source.hasASN());
  EXPECT_EQ(source.Lookup("8.8.8.8"), Location{});
  EXPECT_EQ(taken.Lookup("8.8.8.8"), (Location{"US", "AS15169", "Google LLC", "", ""}));
}

TEST(GeoDB, CloseReleasesEverything) {
  DB db = bundled();
  ASSERT_TRUE(db.AttachASN(fixture("asn.mmdb")).ok());
  ASSERT_TRUE(db.AttachCity(fixture("city.mmdb")).ok());
  ASSERT_TRUE(db.Close().ok());
  EXPECT_FALSE(db);
  EXPECT_FALSE(db.hasASN());
  EXPECT_FALSE(db.hasCity());
  EXPECT_EQ(db.Lookup("8.8.8.8"), Location{});
  EXPECT_TRUE(db.Close().ok());
}

// Workers of one batch share a handle. Run under ThreadSanitizer too.
TEST(GeoDB, ConcurrentLookupsAgree) {
  DB db = bundled();
  ASSERT_TRUE(db.AttachASN(fixture("asn.mmdb")).ok());
  ASSERT_TRUE(db.AttachCity(fixture("city.mmdb")).ok());
  const std::vector<std::string> addresses = {"8.8.8.8",      "1.1.1.1",     "192.0.2.1", "2001:db8::1",
                                              "198.51.100.7", "2a02:6b8::1", "9.9.9.9",   "not an address"};
  std::vector<Location> expected;
  for (const auto& a : addresses)
    expected.push_back(db.Lookup(a));

  std::atomic<int> mismatches{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + t) % addresses.size();
        if (db.Lookup(addresses[k]) != expected[k]) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(expected[0], (Location{"US", "AS15169", "Google LLC", "Mountain View", "CA"}));
}

TEST(GeoFolder, FileUsable) {
  qrl::testing::TempHome home;
  const fs::path root = home.root();
  qrl::testing::writeFile(root / "full", "x");
  qrl::testing::writeFile(root / "empty", "");
  fs::create_directory(root / "folder");
  fs::create_symlink(root / "full", root / "link-to-full");
  fs::create_symlink(root / "missing", root / "dangling");
  const std::vector<std::pair<fs::path, bool>> cases = {
      {root / "full", true},
      {root / "empty", false},
      {root / "folder", false},
      {root / "missing", false},
      {root / "link-to-full", true},
      {root / "dangling", false},
      {root / "full" / "below", false},
  };
  for (const auto& [path, usable] : cases)
    EXPECT_EQ(fileUsable(path), usable) << path;
}

TEST(GeoFolder, ExtendedDirAndStatus) {
  qrl::testing::TempHome home;
  const fs::path base = home.root() / "a" / "b";
  const mode_t old = ::umask(022);
  auto dir = ExtendedDir(base);
  ::umask(old);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, base / "geoip");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Already there: nothing to do.
  ASSERT_TRUE(ExtendedDir(base).ok());

  EXPECT_FALSE(ExtendedStatus(*dir).asn);
  EXPECT_FALSE(ExtendedStatus(*dir).city);
  qrl::testing::writeFile(*dir / kCityFile, "");  // an empty city file is not usable
  qrl::testing::writeFile(*dir / kASNFile, "anything");
  EXPECT_TRUE(ExtendedStatus(*dir).asn);
  EXPECT_FALSE(ExtendedStatus(*dir).city);

  // A file where a folder must go: the error names that file, whichever level it is at.
  const fs::path file = home.root() / "file";
  qrl::testing::writeFile(file, "x");
  for (const fs::path& b : {file, file / "sub"}) {
    auto blocked = ExtendedDir(b);
    ASSERT_FALSE(blocked.ok()) << b;
    EXPECT_EQ(blocked.error().message(), "mkdir " + file.string() + ": not a directory");
  }
  const fs::path other = home.root() / "other";
  qrl::testing::writeFile(other / "geoip", "x");
  auto taken = ExtendedDir(other);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "mkdir " + (other / "geoip").string() + ": not a directory");
}

}  // namespace
}  // namespace qrl::geo
