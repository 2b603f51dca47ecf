/*
 * Provides a temporary configuration and data home, plus file and polling helpers for tests.
 * TempHome changes environment variables of the whole process, so objects with overlapping
 * lifetimes must be destroyed in reverse order to restore the right values.
 */
#include "support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qrl::testing {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qrl-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // The flag tells a variable set to an empty string from one that was not set, which must be
  // unset again.
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) hadConfig_ = true, oldConfig_ = v;
  if (const char* v = std::getenv("XDG_DATA_HOME")) hadData_ = true, oldData_ = v;
  setenv("XDG_CONFIG_HOME", configRoot().c_str(), 1);
  setenv("XDG_DATA_HOME", dataRoot().c_str(), 1);
}

TempHome::~TempHome() {
  if (hadConfig_) {
    setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  if (hadData_) {
    setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look catches a condition met during the final sleep, and a zero timeout still checks
  // once.
  return cond();
}

}  // namespace qrl::testing
