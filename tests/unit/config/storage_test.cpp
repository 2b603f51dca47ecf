#include "config/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/subprocess.h"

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

// Run under strace by the test below: one write of the document the parent names.
TEST(WriteFileAtomic, DISABLED_WritesOneDocumentForTheTracer) {
  const char* target = std::getenv("QRL_TRACED_WRITE");
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(writeFileAtomic(target, "traced", kDocumentMode).ok());
}

// The document reaches stable storage before it replaces the old one, the rename itself is synced
// through the folder, and the mode is set on the open file, never through its name.
TEST(WriteFileAtomic, SyncsTheFileThenTheFolderAndSetsTheModeOnTheDescriptor) {
  TempHome home;
  const fs::path target = home.root() / "traced" / "doc.json";
  const fs::path log = home.root() / "strace.log";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  qrl::testing::Subprocess tracer(
      {"/usr/bin/strace", "-f", "-qq", "-o", log.string(), "-e",
       "trace=chmod,fchmod,fchmodat,fsync,fdatasync,rename,renameat,renameat2,openat,close", self,
       "--gtest_also_run_disabled_tests",
       "--gtest_filter=WriteFileAtomic.DISABLED_WritesOneDocumentForTheTracer"},
      // Leak checking cannot run under a tracer.
      {{"QRL_TRACED_WRITE", target.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_EQ(tracer.wait(std::chrono::seconds(60)), 0) << tracer.readAllStderr();
  ASSERT_EQ(readFile(target), "traced");

  // The calls on the temporary file, the rename and the folder, in the order they were made.
  std::vector<std::string> steps;
  std::string tmpFd, dirFd;
  std::istringstream lines(readFile(log));
  const std::regex opened(R"re(openat\(AT_FDCWD, "([^"]+)", ([^)]*)\) = (\d+))re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, opened)) {
      const fs::path p(m[1].str());
      if (p.filename().string().starts_with(".tmp-")) tmpFd = m[3];
      if (p == target.parent_path() && m[2].str().find("O_DIRECTORY") != std::string::npos) dirFd = m[3];
      continue;
    }
    if (line.find("chmod(\"") != std::string::npos || line.find("chmodat(AT_FDCWD") != std::string::npos)
      steps.push_back("chmod by name");
    if (!tmpFd.empty() && line.find("fchmod(" + tmpFd + ", 0644)") != std::string::npos)
      steps.push_back("fchmod");
    if (!tmpFd.empty() && line.find("fsync(" + tmpFd + ")") != std::string::npos)
      steps.push_back("fsync file");
    if (!tmpFd.empty() && line.find("close(" + tmpFd + ")") != std::string::npos) {
      steps.push_back("close file");
      tmpFd.clear();
    }
    if (line.find(" rename") != std::string::npos && line.find(target.string()) != std::string::npos)
      steps.push_back("rename");
    if (!dirFd.empty() && line.find("fsync(" + dirFd + ")") != std::string::npos)
      steps.push_back("fsync folder");
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"fchmod", "fsync file", "close file", "rename", "fsync folder"}));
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
