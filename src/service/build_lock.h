// One build at a time per data folder, across processes: a cron `build` and the server's own schedule
// would otherwise test the same proxies twice and publish over each other.
#pragma once

#include <filesystem>

namespace qrl::service {

class BuildLock {
 public:
  // Tries once; `held()` says whether this process now has the folder's build to itself. Released when
  // the object goes (or the process ends, however it ends).
  explicit BuildLock(const std::filesystem::path& file);
  ~BuildLock();
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qrl::service
