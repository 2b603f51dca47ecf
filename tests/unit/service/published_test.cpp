// Publishing the catalogue: what the program's loader reads back, the .gz beside it, and what survives
// a publish cut short by a failing write.
#include "service/published.h"

#include <gtest/gtest.h>

#include "base/gzip.h"
#include "catalog/load.h"
#include "catalog/serialize.h"
#include "support/fixtures.h"

namespace qrl::service {
namespace {
namespace fs = std::filesystem;

std::string document(const std::string& generatedAt, std::int64_t live) {
  catalog::Artifact a;
  a.SchemaVersion = 1;
  a.GeneratedAt = generatedAt;
  catalog::Source s;
  s.ID = 7;
  s.URL = "https://lists.example/a.json";
  s.ParserKind = "json";
  s.ParserRule = R"({"list":"data","host":"ip","port":"port","protocol":""})";
  s.TypeHint = "socks5";
  s.Status = "active";
  s.YieldPct = 12.5;
  s.Fetch = catalog::FetchSpec{"POST", {{"Accept", "application/json"}}, "page=1", ""};
  a.Sources.push_back(s);
  a.VerifiedSample.push_back(
      {"203.0.113.5", 1080, "socks5", std::nullopt, "elite", 120, generatedAt, 97, 30, 0});
  a.TotalActiveProxies = live;
  return *catalog::Serialize(a);
}

TEST(CatalogueDocument, ReadsBackThroughTheProgramsLoaderUnchanged) {
  const std::string doc = document("2026-12-18T06:00:00Z", 40);
  auto a = catalog::parseMaybeGz(doc);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->Sources.size(), 1u);
  const catalog::Source& s = a->Sources[0];
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.TypeHint, "socks5");
  EXPECT_EQ(s.Status, "active");
  EXPECT_DOUBLE_EQ(s.YieldPct, 12.5);
  auto rule = catalog::JSONRuleSpec(s);
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(rule->List, "data");
  EXPECT_EQ(rule->Host, "ip");
  ASSERT_TRUE(s.Fetch.has_value());
  EXPECT_EQ(s.Fetch->Method, "POST");
  EXPECT_EQ(s.Fetch->Body, "page=1");
  EXPECT_EQ(s.Fetch->Headers.at("Accept"), "application/json");
  ASSERT_EQ(a->VerifiedSample.size(), 1u);
  EXPECT_FALSE(a->VerifiedSample[0].Country.has_value());
  EXPECT_EQ(a->VerifiedSample[0].UptimePct, 97);
  EXPECT_EQ(a->TotalActiveProxies, 40);
  // And in its gzip form, which the loader recognises by its magic bytes.
  auto published = makePublished(doc, 1);
  ASSERT_TRUE(published.ok());
  auto fromGz = catalog::parseMaybeGz((*published)->gz);
  ASSERT_TRUE(fromGz.ok());
  EXPECT_EQ(fromGz->GeneratedAt, "2026-12-18T06:00:00Z");
}

TEST(Published, ValidatorsAndFiguresComeFromTheBytes) {
  auto a = makePublished(document("2026-12-18T06:00:00Z", 40), 100);
  auto b = makePublished(document("2026-12-18T12:00:00Z", 40), 100);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->jsonETag, (*b)->jsonETag);
  EXPECT_NE((*a)->jsonETag, (*a)->gzETag);
  EXPECT_EQ((*a)->jsonETag.front(), '"');  // strong: no W/
  EXPECT_EQ((*a)->liveProxies, 40);
  EXPECT_EQ((*a)->activeSources, 1);
  auto again = makePublished(document("2026-12-18T06:00:00Z", 40), 200);
  EXPECT_EQ((*again)->jsonETag, (*a)->jsonETag);
  EXPECT_FALSE(makePublished("<html>blocked</html>", 1).ok());
  EXPECT_FALSE(makePublished(R"({"schema_version":0})", 1).ok());
}

class PublishFolder : public ::testing::Test {
 protected:
  fs::path folder() const { return home.root() / "public"; }
  testing::TempHome home;
};

TEST_F(PublishFolder, NothingPublishedLoadsAsNone) {
  auto none = loadPublished(folder());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

TEST_F(PublishFolder, PublishedCatalogueLoadsWithItsGzipCopy) {
  auto p = makePublished(document("2026-12-18T06:00:00Z", 40), 1);
  ASSERT_TRUE(publishCatalogue(folder(), **p).ok());
  EXPECT_EQ(testing::readFile(folder() / kCatalogueFile), (*p)->json);
  auto inflated = gunzip(testing::readFile(folder() / kCatalogueGzFile), 1u << 20);
  ASSERT_TRUE(inflated.ok());
  EXPECT_EQ(*inflated, (*p)->json);
  auto loaded = loadPublished(folder());
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->json, (*p)->json);
  EXPECT_EQ((*loaded)->jsonETag, (*p)->jsonETag);
  EXPECT_GT((*loaded)->publishedAt, 0);
}

// A writer that fails on the n-th file it is asked to write (1-based) and writes the others durably.
FileWriter failingOn(int n, int* calls) {
  return [n, calls](const fs::path& path, std::string_view bytes) -> Status {
    *calls += 1;
    if (*calls == n) return Error("write " + path.filename().string() + ": no space left on device");
    return durableWriter()(path, bytes);
  };
}

TEST_F(PublishFolder, AFailedPublishLeavesTheLastCatalogueWhole) {
  auto old = makePublished(document("2026-12-18T06:00:00Z", 40), 1);
  ASSERT_TRUE(publishCatalogue(folder(), **old).ok());
  auto next = makePublished(document("2026-12-18T12:00:00Z", 44), 2);
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    int calls = 0;
    const Status s = publishCatalogue(folder(), **next, failingOn(failing, &calls));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("no space left on device"), std::string::npos);
    // The document is the old one, and what is served for the .gz matches it, whichever write failed.
    auto loaded = loadPublished(folder());
    ASSERT_TRUE(loaded.ok() && *loaded);
    EXPECT_EQ((*loaded)->json, (*old)->json);
    auto inflatedServed = gunzip((*loaded)->gz, 1u << 20);
    EXPECT_EQ(*inflatedServed, (*old)->json);
    auto inflatedOnDisk = gunzip(testing::readFile(folder() / kCatalogueGzFile), 1u << 20);
    EXPECT_EQ(*inflatedOnDisk, (*old)->json);
  }
}

TEST_F(PublishFolder, ADocumentThatIsNotACatalogueIsAnErrorNotAnEmptyShelf) {
  fs::create_directories(folder());
  testing::writeFile(folder() / kCatalogueFile, "{\"schema_version\":");
  EXPECT_FALSE(loadPublished(folder()).ok());
}

TEST_F(PublishFolder, AWatcherServesWhatAnotherProcessPublished) {
  CatalogueShelf shelf;
  auto first = makePublished(document("2026-12-18T06:00:00Z", 40), 1);
  ASSERT_TRUE(publishCatalogue(folder(), **first).ok());
  shelf.replace(*first);
  PublishedWatcher watcher(folder());
  EXPECT_FALSE(watcher.reloadIfChanged(shelf));

  // The same bytes published again (our own build) replace nothing.
  ASSERT_TRUE(publishCatalogue(folder(), **first).ok());
  EXPECT_FALSE(watcher.reloadIfChanged(shelf));
  EXPECT_EQ(shelf.current(), *first);

  auto second = makePublished(document("2026-12-18T12:00:00Z", 44), 2);
  ASSERT_TRUE(publishCatalogue(folder(), **second).ok());
  EXPECT_TRUE(watcher.reloadIfChanged(shelf));
  EXPECT_EQ(shelf.current()->generatedAt, "2026-12-18T12:00:00Z");
  EXPECT_FALSE(watcher.reloadIfChanged(shelf));

  // A document that is not a catalogue is never served.
  testing::writeFile(folder() / kCatalogueFile, "<html>");
  EXPECT_FALSE(watcher.reloadIfChanged(shelf));
  EXPECT_EQ(shelf.current()->generatedAt, "2026-12-18T12:00:00Z");
}

TEST(CatalogueShelf, ReadersKeepTheValueTheyTookAcrossAReplace) {
  CatalogueShelf shelf;
  EXPECT_EQ(shelf.current(), nullptr);
  auto a = makePublished(document("2026-12-18T06:00:00Z", 40), 1);
  auto b = makePublished(document("2026-12-18T12:00:00Z", 44), 2);
  shelf.replace(*a);
  auto held = shelf.current();
  shelf.replace(*b);
  EXPECT_EQ(held->generatedAt, "2026-12-18T06:00:00Z");
  EXPECT_EQ(shelf.current()->generatedAt, "2026-12-18T12:00:00Z");
}

}  // namespace
}  // namespace qrl::service
