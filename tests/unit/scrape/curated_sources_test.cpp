// The maker's curated source list (data/service/sources.json): every entry is read by the program's own
// catalogue loader, and every rule, applied to a cut of its source's real body (one fixture per source in
// tests/fixtures/service_sources), yields exactly the proxies that fixture holds. The expected counts and
// first and last records below were read off the fixtures by hand, not copied from the program's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_doc.h"
#include "catalog/artifact.h"
#include "scrape/parse_source.h"
#include "scrape/proxy.h"
#include "support/fixtures.h"

namespace qrl::scrape {
namespace {

namespace fs = std::filesystem;

// The source tree: named by the build where it says where the tests live, else found from this file.
fs::path sourceRoot() {
#ifdef QRL_TEST_SOURCE_DIR
  return fs::path(QRL_TEST_SOURCE_DIR).parent_path();
#else
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
#endif
}

fs::path sourcesFile() {
  return sourceRoot() / "data" / "service" / "sources.json";
}

fs::path fixtureDir() {
  return sourceRoot() / "tests" / "fixtures" / "service_sources";
}

// The members a maker writes for a source; everything else in a catalogue source is the service's own.
const std::set<std::string> kMakerKeys = {"id", "url", "parser_kind", "parser_rule", "type_hint", "fetch"};
const std::set<std::string> kKinds = {"raw_txt", "regex", "json", "css"};
const std::set<std::string> kHints = {"", "http", "https", "socks4", "socks5"};

struct Record {
  const char* host;
  std::int64_t port;
  const char* protocol;  // as the record carries it: "" when neither the body nor the hint names one
};

struct Row {
  std::int64_t id;
  std::size_t count;
  Record first;
  Record last;
};

// One row per source, in id order.
const Row kRows[] = {
    // 1: the first 25 lines of TheSpeedX's http.txt.
    {1, 25, {"188.226.89.87", 8080, "http"}, {"103.118.127.222", 4153, "http"}},
    // 2: the first 25 lines of TheSpeedX's socks4.txt.
    {2, 25, {"188.226.89.87", 8080, "socks4"}, {"103.118.127.222", 4153, "socks4"}},
    // 3: the first 25 lines of TheSpeedX's socks5.txt.
    {3, 25, {"188.226.89.87", 8080, "socks5"}, {"144.76.159.120", 1081, "socks5"}},
    // 4: the first 25 lines of jetkai's proxies-https.txt.
    {4, 25, {"1.179.136.98", 8080, "https"}, {"43.224.8.14", 6666, "https"}},
    // 5: the first 25 lines of hookzof's socks5 list.
    {5, 25, {"101.200.235.69", 3128, "socks5"}, {"184.178.172.26", 4145, "socks5"}},
    // 6: proxifly's data.txt, eight lines of each of its socks5, socks4 and http runs; each line's scheme
    // names its protocol.
    {6, 24, {"98.188.47.150", 4145, "socks5"}, {"84.17.47.124", 9002, "http"}},
    // 7: proxifly's data.json, five elements of each protocol run; "protocol" names it.
    {7, 15, {"98.188.47.150", 4145, "socks5"}, {"68.183.143.134", 443, "http"}},
    // 11: the spys list as clarketm mirrors it, 30 of its lines; the rule keeps the 10 whose flags say
    // "-S" (SSL support).
    {11, 10, {"188.134.169.146", 44898, "https"}, {"96.3.215.215", 3128, "https"}},
};

std::string describe(const Proxy& p) {
  return (p.Protocol.empty() ? std::string("(none)") : p.Protocol) + " " + p.Addr();
}

void expectRecord(const Proxy& got, const Record& want, const char* which, std::int64_t id) {
  EXPECT_EQ(got.Host, want.host) << which << " record of source " << id << ": " << describe(got);
  EXPECT_EQ(got.Port, want.port) << which << " record of source " << id << ": " << describe(got);
  EXPECT_EQ(got.Protocol, want.protocol) << which << " record of source " << id << ": " << describe(got);
}

// The list as the service will publish it: its sources inside a catalogue document.
struct Loaded {
  Json raw;  // the file's "sources" array as written
  catalog::Artifact catalogue;
};

Loaded loadList() {
  Loaded out;
  const std::string text = qrl::testing::readFile(sourcesFile());
  if (text.empty()) {
    ADD_FAILURE() << "cannot read " << sourcesFile();
    return out;
  }
  Expected<Json> doc = parseJson(text);
  if (!doc) {
    ADD_FAILURE() << sourcesFile() << ": " << doc.error().message();
    return out;
  }
  if (!doc->is_object() || !doc->contains("sources") || !(*doc)["sources"].is_array()) {
    ADD_FAILURE() << sourcesFile() << " is not an object with a \"sources\" list";
    return out;
  }
  out.raw = (*doc)["sources"];
  Json wrapped = Json::object();
  wrapped["schema_version"] = 1;
  wrapped["sources"] = out.raw;
  Expected<catalog::Artifact> parsed = catalog::Parse(wrapped.dump());
  if (!parsed) {
    ADD_FAILURE() << "the catalogue loader refuses the list: " << parsed.error().message();
    return out;
  }
  out.catalogue = std::move(*parsed);
  return out;
}

// The fixture files of one source: those named "<id>-<short name>.<ext>".
std::vector<fs::path> fixturesOf(std::int64_t id) {
  std::vector<fs::path> found;
  const std::string prefix = std::to_string(id) + "-";
  for (const auto& entry : fs::directory_iterator(fixtureDir())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

TEST(CuratedSourcesTest, EveryEntryLoadsAsACatalogueSource) {
  const Loaded list = loadList();
  ASSERT_FALSE(list.raw.empty());
  ASSERT_EQ(list.catalogue.Sources.size(), list.raw.size());

  std::set<std::int64_t> ids;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < list.raw.size(); ++i) {
    const Json& entry = list.raw[i];
    ASSERT_TRUE(entry.is_object()) << "entry " << i;
    for (auto it = entry.begin(); it != entry.end(); ++it)
      EXPECT_TRUE(kMakerKeys.count(it.key()) == 1)
          << "entry " << i << " has the member \"" << it.key() << "\"";
    for (const char* key : {"id", "url", "parser_kind", "type_hint"})
      EXPECT_TRUE(entry.contains(key)) << "entry " << i << " lacks \"" << key << "\"";

    const catalog::Source& s = list.catalogue.Sources[i];
    SCOPED_TRACE("source " + std::to_string(s.ID) + " " + s.URL);
    EXPECT_GT(s.ID, 0);
    EXPECT_TRUE(ids.insert(s.ID).second) << "the id is used twice";
    // Ids are never reused or renumbered: new sources are appended with the next number.
    EXPECT_GT(s.ID, previous) << "ids must count up in the order of the list";
    previous = s.ID;
    EXPECT_EQ(s.URL.rfind("https://", 0), 0u) << "the url must be https";
    EXPECT_EQ(kKinds.count(s.ParserKind), 1u) << "parser_kind " << s.ParserKind;
    EXPECT_EQ(kHints.count(s.TypeHint), 1u) << "type_hint " << s.TypeHint;

    if (s.ParserKind == "raw_txt") {
      EXPECT_TRUE(s.ParserRule.empty() || s.ParserRule == "null") << "a raw_txt source has no rule";
    } else if (s.ParserKind == "regex") {
      Expected<std::string> pattern = catalog::RegexRule(s);
      ASSERT_TRUE(pattern.ok()) << pattern.error().message();
      EXPECT_NE(pattern->find("(?P<host>"), std::string::npos);
      EXPECT_NE(pattern->find("(?P<port>"), std::string::npos);
    } else if (s.ParserKind == "json") {
      Expected<catalog::JSONRule> rule = catalog::JSONRuleSpec(s);
      ASSERT_TRUE(rule.ok()) << rule.error().message();
      EXPECT_FALSE(rule->Host.empty());
      EXPECT_FALSE(rule->Port.empty());
    } else if (s.ParserKind == "css") {
      Expected<catalog::CSSRule> rule = catalog::CSSRuleSpec(s);
      ASSERT_TRUE(rule.ok()) << rule.error().message();
      EXPECT_FALSE(rule->Row.empty());
    }
  }
}

TEST(CuratedSourcesTest, TheListIsWrittenWithTwoSpaceIndentation) {
  const std::string text = qrl::testing::readFile(sourcesFile());
  Expected<Json> doc = parseJson(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(text, doc->dump(2) + "\n");
}

TEST(CuratedSourcesTest, EverySourceHasOneFixtureAndOneRow) {
  const Loaded list = loadList();
  ASSERT_FALSE(list.catalogue.Sources.empty());
  ASSERT_TRUE(fs::is_directory(fixtureDir())) << fixtureDir();

  std::set<std::int64_t> listed, rows;
  for (const catalog::Source& s : list.catalogue.Sources) {
    listed.insert(s.ID);
    const std::vector<fs::path> files = fixturesOf(s.ID);
    EXPECT_EQ(files.size(), 1u) << "source " << s.ID << " (" << s.URL << ") needs exactly one fixture named "
                                << s.ID << "-<name>.<ext> in " << fixtureDir();
  }
  for (const Row& row : kRows) {
    EXPECT_TRUE(rows.insert(row.id).second) << "two rows for source " << row.id;
    EXPECT_EQ(listed.count(row.id), 1u) << "a row for source " << row.id << ", which the list does not have";
  }
  for (const std::int64_t id : listed)
    EXPECT_EQ(rows.count(id), 1u) << "source " << id << " has no row in this test";

  // Every fixture belongs to a listed source (the folder's README.md tells where each body came from).
  for (const auto& entry : fs::directory_iterator(fixtureDir())) {
    const std::string name = entry.path().filename().string();
    if (name == "README.md") continue;
    const std::size_t dash = name.find('-');
    std::int64_t id = 0;
    if (dash != std::string::npos && dash > 0 && name.find_first_not_of("0123456789") == dash)
      id = std::stoll(name.substr(0, dash));
    EXPECT_EQ(listed.count(id), 1u) << "the fixture " << name << " belongs to no listed source";
  }
}

TEST(CuratedSourcesTest, EveryRuleYieldsTheProxiesOfItsRealBody) {
  const Loaded list = loadList();
  std::map<std::int64_t, const catalog::Source*> byId;
  for (const catalog::Source& s : list.catalogue.Sources)
    byId[s.ID] = &s;

  for (const Row& row : kRows) {
    SCOPED_TRACE("source " + std::to_string(row.id));
    const auto it = byId.find(row.id);
    ASSERT_NE(it, byId.end()) << "the list has no source " << row.id;
    const catalog::Source& source = *it->second;
    const std::vector<fs::path> files = fixturesOf(row.id);
    ASSERT_EQ(files.size(), 1u);
    const std::string body = qrl::testing::readFile(files.front());
    ASSERT_FALSE(body.empty()) << files.front();

    const Expected<std::vector<Proxy>> got = ParseSource(body, source);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), row.count) << source.ParserKind << " rule on " << files.front().filename();
    expectRecord(got->front(), row.first, "first", row.id);
    expectRecord(got->back(), row.last, "last", row.id);
    for (const Proxy& p : *got) {
      EXPECT_EQ(p.SourceID, row.id) << describe(p);
      EXPECT_FALSE(p.HasAuth || !p.User.empty() || !p.Pass.empty()) << describe(p);
    }
  }
}

}  // namespace
}  // namespace qrl::scrape
