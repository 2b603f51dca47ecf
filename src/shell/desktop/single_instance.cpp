#include "shell/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace qrl::shell {
namespace {

constexpr char kShowRequest[] = "show\n";

Error osError(std::string_view step) {
  return errorf("%s: %s", {step, errnoText(errno)});
}

// The user's runtime folder, or a private folder under /tmp that this user owns.
Expected<std::string> runtimeDir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') {
    struct stat st {};
    if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(dir);
  }
  const std::string dir = "/tmp/quorrel-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("runtime folder");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return osError("runtime folder");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Error("runtime folder: " + dir + " is not a private folder of this user");
  }
  return dir;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

Expected<SingleInstance> SingleInstance::acquire(const std::string& id) {
  auto dir = runtimeDir();
  if (!dir) return dir.error();
  const std::string lockPath = *dir + "/" + id + ".lock";
  const std::string socketPath = *dir + "/" + id + ".sock";
  sockaddr_un addr{};
  if (!fillAddress(socketPath, addr)) return Error("single instance: socket path too long");

  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return osError("single instance lock");
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return SingleInstance(socketPath, -1, -1);
  }
  // The lock is ours, so a socket file left behind belongs to a copy that has ended.
  ::unlink(socketPath.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::close(lockFd);
    return osError("single instance socket");
  }
  const mode_t old = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    Error e = osError("single instance socket");
    ::close(fd);
    ::close(lockFd);
    return e;
  }
  return SingleInstance(socketPath, lockFd, fd);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : socketPath_(std::move(other.socketPath_)), lockFd_(other.lockFd_), listenFd_(other.listenFd_) {
  other.lockFd_ = -1;
  other.listenFd_ = -1;
}

SingleInstance::~SingleInstance() {
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

Status SingleInstance::notifyPrimary() const {
  sockaddr_un addr{};
  if (!fillAddress(socketPath_, addr)) return Error("single instance: socket path too long");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return osError("single instance socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const ssize_t n = ::send(fd, kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL);
      ::close(fd);
      if (n == static_cast<ssize_t>(sizeof kShowRequest - 1)) return {};
      return osError("single instance request");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= until) return osError("single instance connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::acceptShowRequest() const {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  bool show = false;
  ucred cred{};
  socklen_t len = sizeof cred;
  // Only a launch by the same user may bring the window back.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
    pollfd p{fd, POLLIN, 0};
    char buf[16] = {};
    if (::poll(&p, 1, 1000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      show = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == "show\n";
    }
  }
  ::close(fd);
  return show;
}

}  // namespace qrl::shell
