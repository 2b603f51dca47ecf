#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/autostart.h"
#include "config/secret_box.h"
#include "config/storage.h"
#include "support/fixtures.h"

namespace qrl::config {
namespace {

namespace fs = std::filesystem;
using qrl::testing::readFile;
using qrl::testing::TempHome;
using qrl::testing::writeFile;

fs::path settingsFile() {
  return configDir() / "settings.json";
}

TEST(Settings, DefaultsWithoutFolderWriteNothing) {
  TempHome home;
  const AppSettings s = GetSettings();
  EXPECT_EQ(s.Concurrency, 200);
  EXPECT_EQ(s.TimeoutSec, 8);
  EXPECT_EQ(s.Limit, 3000);
  EXPECT_EQ(s.FraudProvider, "ipqs");
  EXPECT_TRUE(s.ArtifactURL.empty());
  EXPECT_TRUE(s.JudgeEndpoints.empty());
  EXPECT_FALSE(s.FraudEnabled || s.Enrich || s.Speed || s.LaunchOnStartup);
  EXPECT_EQ(s.Retries, 0);
  EXPECT_FALSE(fs::exists(home.configRoot()));
}

TEST(Settings, LoadAppliesRules) {
  TempHome home;
  writeFile(settingsFile(), R"({"concurrency": 5000, "limit": -1, "retries": 99, "httpTimeoutSec": -3,
    "httpsTimeoutSec": 301, "socks4TimeoutSec": 12, "timeoutSec": 0, "fraudEnabled": true,
    "fraudApiKey": "   ", "fraudProvider": "IPQS", "artifactURL": " http://192.168.1.1/c.json ",
    "updateURL": " https://203.0.113.7/appcast.json ", "unknownKey": [1, 2]})");
  const AppSettings s = loadSettings();
  EXPECT_EQ(s.Concurrency, 1000);
  EXPECT_EQ(s.Limit, 3000);
  EXPECT_EQ(s.Retries, 10);
  EXPECT_EQ(s.HTTPTimeoutSec, 0);
  EXPECT_EQ(s.HTTPSTimeoutSec, 300);
  EXPECT_EQ(s.Socks4TimeoutSec, 12);
  EXPECT_EQ(s.TimeoutSec, 8);
  EXPECT_FALSE(s.FraudEnabled);
  EXPECT_EQ(s.FraudAPIKey, "");
  EXPECT_EQ(s.FraudProvider, "ipqs");
  EXPECT_EQ(s.ArtifactURL, "");
  EXPECT_EQ(s.UpdateURL, "https://203.0.113.7/appcast.json");
}

TEST(Settings, ProvidersKeptOnlyWhenExact) {
  for (const auto& [given, want] :
       std::vector<std::pair<std::string, std::string>>{{"ipqs", "ipqs"},
                                                        {"abuseipdb", "abuseipdb"},
                                                        {"scamalytics", "scamalytics"},
                                                        {"Scamalytics", "ipqs"},
                                                        {"", "ipqs"},
                                                        {"other", "ipqs"}}) {
    AppSettings s;
    s.FraudProvider = given;
    EXPECT_EQ(withDefaults(s).FraudProvider, want) << given;
  }
}

TEST(Settings, JudgeEndpointsCleaned) {
  std::vector<std::string> list = {
      " https://203.0.113.1/a ", "ftp://203.0.113.1/",    "http://127.0.0.1/x", "",
      "https://203.0.113.1/a",   "HTTPS://203.0.113.1/b", "https://[::1]/"};
  for (int i = 2; i <= 18; ++i)
    list.push_back("http://203.0.113." + std::to_string(i) + "/");
  const auto kept = cleanJudgeEndpoints(list);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept[0], "https://203.0.113.1/a");
  EXPECT_EQ(kept[1], "http://203.0.113.2/");
  EXPECT_EQ(kept[15], "http://203.0.113.16/");
  EXPECT_TRUE(cleanJudgeEndpoints({}).empty());
}

TEST(Settings, CorruptFileMovedAsideThenFreshSave) {
  TempHome home;
  writeFile(settingsFile(), "{\"concurrency\": 50,,}");
  EXPECT_EQ(GetSettings().Concurrency, 200);
  EXPECT_TRUE(fs::exists(settingsFile().string() + ".bad"));
  EXPECT_FALSE(fs::exists(settingsFile()));
  AppSettings s = GetSettings();
  s.Concurrency = 50;
  const auto saved = SaveSettings(s);
  ASSERT_FALSE(saved.error.has_value()) << saved.error->message();
  EXPECT_EQ(GetSettings().Concurrency, 50);
}

TEST(Settings, WrongTypeKeepsOtherMembers) {
  TempHome home;
  writeFile(settingsFile(), R"({"concurrency": "many", "limit": 42, "enrich": true})");
  const AppSettings s = loadSettings();
  EXPECT_EQ(s.Concurrency, 200);
  EXPECT_EQ(s.Limit, 42);
  EXPECT_TRUE(s.Enrich);
  EXPECT_TRUE(fs::exists(settingsFile().string() + ".bad"));
}

TEST(Settings, DocumentFormat) {
  TempHome home;
  AppSettings s = GetSettings();
  s.JudgeEndpoints = {"http://203.0.113.1/j?a=1&b=<2>"};
  ASSERT_TRUE(saveSettings(s).ok());
  const std::string text = readFile(settingsFile());
  EXPECT_EQ(text.rfind("{\n  \"concurrency\": 200,\n  \"timeoutSec\": 8,\n  \"limit\": 3000,\n", 0), 0u)
      << text;
  EXPECT_NE(
      text.find("\"judgeEndpoints\": [\n    \"http://203.0.113.1/j?a=1\\u0026b=\\u003c2\\u003e\"\n  ],"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
  s.JudgeEndpoints.clear();
  ASSERT_TRUE(saveSettings(s).ok());
  EXPECT_EQ(readFile(settingsFile()).find("judgeEndpoints"), std::string::npos);
}

TEST(Settings, SaveRefusesPrivateCatalogueAndKeepsFile) {
  TempHome home;
  AppSettings s = GetSettings();
  s.Limit = 77;
  ASSERT_FALSE(SaveSettings(s).error.has_value());
  const std::string before = readFile(settingsFile());

  s.Limit = 99;
  s.ArtifactURL = " http://10.0.0.5/curated.json ";
  auto r = SaveSettings(s);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "refusing private/loopback host 10.0.0.5");
  EXPECT_EQ(r.settings.Limit, 77);
  EXPECT_EQ(readFile(settingsFile()), before);

  s.ArtifactURL.clear();
  s.UpdateURL = "gopher://203.0.113.1/";
  r = SaveSettings(s);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "unsupported scheme \"gopher\"");
  EXPECT_EQ(readFile(settingsFile()), before);
}

TEST(Settings, SaveReportsCatalogueChange) {
  TempHome home;
  AppSettings s = GetSettings();
  s.ArtifactURL = "https://203.0.113.10/curated.json";
  auto r = SaveSettings(s);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.artifactURLChanged);
  EXPECT_EQ(GetSettings().ArtifactURL, "https://203.0.113.10/curated.json");
  r = SaveSettings(s);
  EXPECT_FALSE(r.artifactURLChanged);
}

TEST(Settings, FraudKeyNeverStoredInClear) {
  TempHome home;
  const std::string secret = "sk-very-secret-key-123";
  AppSettings s = GetSettings();
  s.FraudAPIKey = "  " + secret + " ";
  s.FraudEnabled = true;
  const auto r = SaveSettings(s);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.settings.FraudAPIKey, secret);
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(readFile(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
  const AppSettings back = GetSettings();
  EXPECT_EQ(back.FraudAPIKey, secret);
  EXPECT_TRUE(back.FraudEnabled);

  // Without the per-user key the stored value cannot be read back as the secret.
  fs::remove_all(dataDir());
  EXPECT_NE(GetSettings().FraudAPIKey, secret);
}

// A key file cut short (a write lost to a crash) is replaced, so saving works again; a whole key is
// never replaced.
TEST(Settings, ShortKeyFileIsReplacedAndAWholeOneKept) {
  for (const std::string& stub : {std::string(), std::string(7, 'k')}) {
    TempHome home;
    const fs::path key = dataDir() / "secret.key";
    writeFile(key, stub);
    const auto sealed = protectSecret("sk-after-crash");
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(unprotectSecret(*sealed), "sk-after-crash");
    const std::string whole = readFile(key);
    EXPECT_EQ(whole.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    AppSettings s = GetSettings();
    s.FraudAPIKey = "sk-saved";
    ASSERT_FALSE(SaveSettings(s).error.has_value());
    EXPECT_EQ(readFile(key), whole);  // the whole key stays
    EXPECT_EQ(GetSettings().FraudAPIKey, "sk-saved");
    EXPECT_EQ(unprotectSecret(*sealed), "sk-after-crash");
  }
}

TEST(Settings, PlainKeyInFileWorksAndIsProtectedOnNextSave) {
  TempHome home;
  writeFile(settingsFile(), R"({"fraudApiKey": "plainkey42", "fraudEnabled": true})");
  AppSettings s = GetSettings();
  EXPECT_EQ(s.FraudAPIKey, "plainkey42");
  EXPECT_TRUE(s.FraudEnabled);
  ASSERT_FALSE(SaveSettings(s).error.has_value());
  EXPECT_EQ(readFile(settingsFile()).find("plainkey42"), std::string::npos);
  EXPECT_EQ(GetSettings().FraudAPIKey, "plainkey42");
}

TEST(Settings, LaunchOnStartupWritesAndRemovesEntry) {
  TempHome home;
  AppSettings s = GetSettings();
  s.LaunchOnStartup = true;
  ASSERT_FALSE(SaveSettings(s).error.has_value());
  const fs::path entry = home.configRoot() / "autostart" / "quorrel.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(readFile(entry).find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\""),
            std::string::npos);
  s.LaunchOnStartup = false;
  ASSERT_FALSE(SaveSettings(s).error.has_value());
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Autostart, ExecLineQuotesEveryPath) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/quorrel", "Exec=\"/usr/bin/quorrel\"\n"},
      {"/opt/my apps/quorrel", "Exec=\"/opt/my apps/quorrel\"\n"},
      {"/tmp/a\"b$c`d\\e%f", "Exec=\"/tmp/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"\n"},
  };
  for (const auto& c : cases) {
    auto text = autostartEntry(c.path);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(c.exec), std::string::npos) << *text;
  }
  EXPECT_FALSE(autostartEntry("/tmp/a\nExec=evil").ok());
}

}  // namespace
TEST(Autostart, InstalledCopiesLaunchTheInstalledWindow) {
  TempHome home;
  const fs::path installed = home.root() / "prefix" / "bin";
  const fs::path build = home.root() / "build" / "bin";
  const fs::path links = home.root() / "links";
  for (const fs::path& dir : {installed, build, links})
    fs::create_directories(dir);
  for (const char* name : {"quorrel", "quorrel-headless"}) {
    writeFile(installed / name, "installed");
    writeFile(build / name, "built");
  }
  fs::create_symlink(installed / "quorrel", links / "quorrel");
  fs::create_symlink(installed / "quorrel-headless", links / "qh");
  const std::string window = (installed / "quorrel").string();
  struct Case {
    fs::path running;
    fs::path binDir;
    std::string want;
  } cases[] = {
      {installed / "quorrel", installed, window},
      {installed / "quorrel-headless", installed, window},
      {links / "quorrel", installed, window},
      {links / "qh", installed, window},
      // Another copy with the same names and contents is not the installed one.
      {build / "quorrel", installed, (build / "quorrel").string()},
      {build / "quorrel-headless", installed, (build / "quorrel-headless").string()},
      {build / "quorrel", home.root() / "no-such-prefix" / "bin", (build / "quorrel").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launchProgram(c.running, c.binDir), c.want) << c.running;
  }
}

}  // namespace qrl::config
