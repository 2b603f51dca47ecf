// Shared test fixtures: a private configuration folder and a polling wait helper.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qrl::testing {

// Creates a fresh temporary folder and points XDG_CONFIG_HOME and XDG_DATA_HOME into it for the
// lifetime of the object; the folder is removed afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path configRoot() const { return root_ / "config"; }
  std::filesystem::path dataRoot() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
  std::string oldConfig_, oldData_;
  bool hadConfig_ = false, hadData_ = false;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Polls `cond` until it holds or `timeout` passes; returns its last value.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qrl::testing
