#include "config/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "support/fixtures.h"

namespace qrl::config {
namespace {

namespace fs = std::filesystem;
using qrl::testing::readFile;
using qrl::testing::TempHome;
using qrl::testing::writeFile;

TEST(ConfigDir, FollowsXdgConfigHome) {
  TempHome home;
  EXPECT_EQ(configDir(), home.configRoot() / "Quorrel");
  EXPECT_EQ(dataDir(), home.dataRoot() / "Quorrel");
  EXPECT_FALSE(fs::exists(configDir()));  // naming the folder does not create it
}

TEST(WriteFileAtomic, CreatesFoldersSetsModeAndLeavesNoTemporary) {
  TempHome home;
  const fs::path path = configDir() / "nested" / "doc.json";
  ASSERT_TRUE(writeFileAtomic(path, "first", kPrivateMode).ok());
  ASSERT_TRUE(writeFileAtomic(path, "second", kPrivateMode).ok());
  EXPECT_EQ(readFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "doc.json");
  }
}

TEST(WriteFileAtomic, FailureLeavesOldFileAndNoTemporary) {
  TempHome home;
  const fs::path dir = configDir();
  const fs::path path = dir / "doc.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", kDocumentMode).ok());
  // Renaming a file over a non-empty folder fails after the temporary file was written.
  const fs::path blocked = dir / "folder";
  fs::create_directories(blocked / "inside");
  const Status s = writeFileAtomic(blocked, "new", kDocumentMode);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("rename"), std::string::npos);
  EXPECT_EQ(readFile(path), "old");
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

// A writer killed at random moments must leave either the old or the new complete document.
TEST(WriteFileAtomic, KilledWriterNeverLeavesPartialDocument) {
  TempHome home;
  const fs::path path = configDir() / "settings.json";
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  ASSERT_TRUE(writeFileAtomic(path, a, kDocumentMode).ok());
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i)
        (void)writeFileAtomic(path, i % 2 ? a : b, kDocumentMode);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = readFile(path);
    ASSERT_TRUE(now == a || now == b) << "round " << round << " found " << now.size() << " bytes";
  }
}

TEST(ReadConfig, MissingCorruptWrongTypeAndGood) {
  TempHome home;
  const fs::path path = configDir() / "doc.json";
  int value = 7;
  const auto decode = [&](const Json& doc) {
    JsonFieldReader r(doc);
    if (!r.isObject()) return false;
    r.read("value", value);
    return !r.failed();
  };

  EXPECT_FALSE(readConfig(path, decode));
  EXPECT_EQ(value, 7);

  writeFile(path, "{\"value\": 3,");
  EXPECT_FALSE(readConfig(path, decode));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(readFile(path.string() + ".bad"), "{\"value\": 3,");

  writeFile(path, "{\"value\": 4}");
  EXPECT_TRUE(readConfig(path, decode));
  EXPECT_EQ(value, 4);

  writeFile(path, "{\"value\": \"x\"}");  // replaces the older .bad file
  EXPECT_FALSE(readConfig(path, decode));
  EXPECT_EQ(readFile(path.string() + ".bad"), "{\"value\": \"x\"}");
}

TEST(ReadConfig, FolderInPlaceOfFileIsLeftAlone) {
  TempHome home;
  const fs::path path = configDir() / "doc.json";
  fs::create_directories(path);
  EXPECT_FALSE(readConfig(path, [](const Json&) { return true; }));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path.string() + ".bad"));
}

}  // namespace
}  // namespace qrl::config
