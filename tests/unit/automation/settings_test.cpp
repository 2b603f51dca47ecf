#include "automation/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/fixtures.h"

namespace qrl::automation {
namespace {

TEST(AutomationSettings, MissingFileGivesDefaults) {
  testing::TempHome home;
  const AutomationSettings s = loadAutomation();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.IntervalMin, 15);
  EXPECT_EQ(s.Format, "ip_port");
  EXPECT_FALSE(s.ExportEnabled || s.FtpEnabled || s.WebhookEnabled || s.AutoScrape);
}

TEST(AutomationSettings, IntervalAndFormatAreNormalised) {
  struct Case {
    std::int64_t interval;
    bool scrape;
    const char* format;
    std::int64_t wantInterval;
    const char* wantFormat;
  };
  for (const Case& c : {
           Case{10, true, "csv", 30, "csv"},
           Case{0, false, "  ", 15, "ip_port"},
           Case{-4, true, "", 30, "ip_port"},
           Case{3, false, "json", 5, "json"},
           Case{5, false, "Weird", 5, "Weird"},
           Case{40, true, "template", 40, "template"},
           Case{1'000'000'000, false, "ip_port", 1'000'000'000, "ip_port"},
       }) {
    AutomationSettings s;
    s.IntervalMin = c.interval;
    s.AutoScrape = c.scrape;
    s.Format = c.format;
    const AutomationSettings n = withDefaults(s);
    EXPECT_EQ(n.IntervalMin, c.wantInterval) << c.interval << " scrape=" << c.scrape;
    EXPECT_EQ(n.Format, c.wantFormat) << c.format;
  }
}

TEST(AutomationSettings, SaveSealsThePasswordAndLoadOpensIt) {
  testing::TempHome home;
  AutomationSettings s;
  s.FtpEnabled = true;
  s.FtpHost = "ftp.example.net";
  s.FtpUser = "pusher";
  s.FtpPass = " secret with spaces ";
  s.IntervalMin = 3;
  ASSERT_TRUE(saveAutomation(s));

  const std::string stored = testing::readFile(automationConfigPath());
  EXPECT_EQ(stored.find("secret with spaces"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"intervalMin\": 5"), std::string::npos) << stored;
  struct stat st {};
  ASSERT_EQ(::stat(automationConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const AutomationSettings loaded = loadAutomation();
  EXPECT_EQ(loaded.FtpPass, " secret with spaces ");  // never trimmed
  EXPECT_EQ(loaded.IntervalMin, 5);
}

TEST(AutomationSettings, PlainPasswordInTheFileIsTakenAsIs) {
  testing::TempHome home;
  testing::writeFile(automationConfigPath(), R"({"ftpPass":"typed-by-hand","enabled":true})");
  const AutomationSettings s = loadAutomation();
  EXPECT_EQ(s.FtpPass, "typed-by-hand");
  EXPECT_TRUE(s.Enabled);
}

TEST(AutomationSettings, UndecodableFileIsSetAside) {
  testing::TempHome home;
  testing::writeFile(automationConfigPath(), R"({"enabled":"yes"})");
  EXPECT_FALSE(loadAutomation().Enabled);
  EXPECT_TRUE(std::filesystem::exists(automationConfigPath().string() + ".bad"));
}

TEST(AutomationSettings, LineBreaksAndNulAreRefusedNamingTheField) {
  struct Case {
    std::string AutomationSettings::*field;
    std::string value;
    const char* name;
  };
  for (const Case& c : {
           Case{&AutomationSettings::FtpUser, "bob\r\nDELE x", "ftp user"},
           Case{&AutomationSettings::FtpPass, "pw\nSITE x", "ftp password"},
           Case{&AutomationSettings::FtpPath, std::string("a\0b", 3), "ftp path"},
           Case{&AutomationSettings::FtpPath, "dir/file\r", "ftp path"},
           Case{&AutomationSettings::FormatTemplate, "{ip}\n{port}", "format template"},
       }) {
    AutomationSettings s;
    s.*c.field = c.value;
    const Status st = checkSettings(s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), std::string(c.name) + " must not contain CR, LF or NUL characters");
  }
  AutomationSettings fine;
  fine.FtpUser = "user name";
  fine.FtpPass = "\tpass word ";
  fine.FtpPath = "/a b/c.txt";
  fine.FormatTemplate = "{ip}:{port}\t{country}";
  EXPECT_TRUE(checkSettings(fine));
}

TEST(AutomationSettings, ExportPathRule) {
  testing::TempHome home;
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/tester", 1);
  auto tilde = resolveExportPath("  ~/lists/working.txt ");
  auto absolute = resolveExportPath("/srv/out.txt");
  auto relative = resolveExportPath("out/working.txt");
  auto bareTilde = resolveExportPath("~other/x");
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(tilde);
  EXPECT_EQ(*tilde, std::filesystem::path("/home/tester/lists/working.txt"));
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, std::filesystem::path("/srv/out.txt"));
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().message().find("relative"), std::string::npos);
  EXPECT_FALSE(bareTilde);
}

}  // namespace
}  // namespace qrl::automation
