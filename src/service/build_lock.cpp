#include "service/build_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qrl::service {

BuildLock::BuildLock(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

BuildLock::~BuildLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace qrl::service
