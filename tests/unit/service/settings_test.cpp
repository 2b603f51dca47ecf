// The service's settings file, the curated list's checks, and its command line.
#include "service/settings.h"

#include <gtest/gtest.h>

#include "base/json_doc.h"
#include "service/command_line.h"
#include "support/fixtures.h"

namespace qrl::service {
namespace {

TEST(ServiceSettings, AMissingFileIsWrittenWithTheDefaults) {
  testing::TempHome home;
  auto s = loadServiceSettings(home.root());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->buildIntervalHours, 6);
  EXPECT_EQ(s->reportsPerHour, 30);
  auto written = parseJson(testing::readFile(home.root() / kSettingsFile));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ((*written)["buildIntervalHours"], 6);
  EXPECT_EQ((*written)["concurrency"], s->concurrency);
}

TEST(ServiceSettings, ValuesAreClampedAndWrongTypesRefused) {
  testing::TempHome home;
  testing::writeFile(home.root() / kSettingsFile,
                     R"({"concurrency": 0, "timeoutSec": 999, "retries": -1, "buildIntervalHours": 0,
                         "reportsPerHour": 5, "judgeEndpoints": ["https://judge.example/204"]})");
  auto s = loadServiceSettings(home.root());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->concurrency, 1);
  EXPECT_EQ(s->timeoutSec, 120);
  EXPECT_EQ(s->retries, 0);
  EXPECT_EQ(s->buildIntervalHours, 1);
  EXPECT_EQ(s->reportsPerHour, 5);
  EXPECT_EQ(s->judgeEndpoints, std::vector<std::string>{"https://judge.example/204"});
  for (const char* bad : {R"({"concurrency": "many"})", "[1]", "{"}) {
    testing::writeFile(home.root() / kSettingsFile, bad);
    EXPECT_FALSE(loadServiceSettings(home.root()).ok()) << bad;
  }
}

TEST(CuratedSources, EveryEntryIsCheckedAsTheProgramWouldReadIt) {
  testing::TempHome home;
  const auto file = home.root() / kSourcesFile;
  const std::pair<const char*, const char*> bad[] = {
      {R"({"sources": [{"id": 0, "url": "https://a/", "parser_kind": "raw_txt"}]})", "positive and unique"},
      {R"({"sources": [{"id": 1, "url": "https://a/", "parser_kind": "raw_txt"},
                       {"id": 1, "url": "https://b/", "parser_kind": "raw_txt"}]})",
       "positive and unique"},
      {R"({"sources": [{"id": 1, "url": "file:///etc/passwd", "parser_kind": "raw_txt"}]})", "http or https"},
      {R"({"sources": [{"id": 1, "url": "https://a/", "parser_kind": "llm"}]})", "not extractable"},
      {R"({"sources": [{"id": "1", "url": "https://a/", "parser_kind": "raw_txt"}]})", "decode artifact"},
      {R"({"list": []})", "\"sources\" list"},
      {R"([1, 2])", "\"sources\" list"},
  };
  for (const auto& [text, why] : bad) {
    SCOPED_TRACE(text);
    testing::writeFile(file, text);
    auto s = readCuratedSources(file);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(why), std::string::npos) << s.error().message();
  }
  testing::writeFile(file, R"json({"sources": [{"id": 4, "url": "https://a/list", "parser_kind": "regex",
      "parser_rule": "(?P<host>[0-9.]+):(?P<port>[0-9]+)", "type_hint": "socks4"}]})json");
  auto s = readCuratedSources(file);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].ID, 4);
  EXPECT_EQ((*s)[0].TypeHint, "socks4");
  EXPECT_FALSE(readCuratedSources(home.root() / "missing.json").ok());
}

TEST(CuratedSources, TheInstalledListIsCopiedOnceAndThenLeftToTheOperator) {
  testing::TempHome home;
  const auto installed = home.root() / "installed.json";
  testing::writeFile(installed, R"({"sources": []})");
  const auto folder = home.root() / "data";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(seedCuratedSources(folder, installed).ok());
  EXPECT_EQ(testing::readFile(folder / kSourcesFile), R"({"sources": []})");
  testing::writeFile(folder / kSourcesFile, "edited");
  ASSERT_TRUE(seedCuratedSources(folder, installed).ok());
  EXPECT_EQ(testing::readFile(folder / kSourcesFile), "edited");
  EXPECT_FALSE(seedCuratedSources(home.root() / "other", home.root() / "nowhere.json").ok());
}

TEST(CommandLine, CommandsTakeTheirOwnOptionsOnly) {
  auto serve = parseCommandLine({"serve", "--data-dir", "/srv/q", "--listen=0.0.0.0:443", "--no-schedule"});
  ASSERT_TRUE(serve.ok()) << serve.error().message();
  EXPECT_EQ(serve->options.at("--data-dir"), "/srv/q");
  EXPECT_EQ(serve->options.at("--listen"), "0.0.0.0:443");
  EXPECT_EQ(serve->options.count("--no-schedule"), 1u);
  EXPECT_EQ(dataFolder(*serve), "/srv/q");

  auto release = parseCommandLine({"release", "--version", "0.2.0", "--url", "https://q/d", "--mandatory"});
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->options.at("--version"), "0.2.0");

  const std::vector<std::vector<std::string>> bad = {
      {},
      {"destroy"},
      {"build", "--listen", "1.2.3.4:80"},
      {"serve", "--mandatory"},
      {"release", "--version"},
      {"release", "--mandatory=yes"},
      {"reports", "extra"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(parseCommandLine(args).ok()) << (args.empty() ? "" : args[0]);
  }
}

TEST(CommandLine, SinceTakesADayOrATime) {
  auto day = parseSince("2027-01-15");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(*day, 1'799'971'200);
  auto t = parseSince("2027-01-15T08:00:00Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, 1'800'000'000);
  EXPECT_FALSE(parseSince("last week").ok());
}

}  // namespace
}  // namespace qrl::service
