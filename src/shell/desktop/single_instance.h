// One running window per user: the first launch holds a lock and listens on a socket in the user's
// runtime folder; a later launch asks it to show its window and ends.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace qrl::shell {

class SingleInstance {
 public:
  // Takes the lock named `id`. On success this process is the running instance and `listenFd()` accepts
  // requests from later launches; otherwise `isPrimary()` is false.
  static Expected<SingleInstance> acquire(const std::string& id);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  bool isPrimary() const { return lockFd_ >= 0; }
  int listenFd() const { return listenFd_; }

  // From a later launch: asks the running instance to show its window. Retries briefly while the
  // running instance is still starting.
  Status notifyPrimary() const;

  // On the running instance: accepts one request on the listening socket; true when it came from this
  // user and asked to show the window.
  bool acceptShowRequest() const;

 private:
  SingleInstance(std::string socketPath, int lockFd, int listenFd)
      : socketPath_(std::move(socketPath)), lockFd_(lockFd), listenFd_(listenFd) {}

  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
};

}  // namespace qrl::shell
