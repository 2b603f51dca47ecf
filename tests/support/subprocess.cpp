/*
 * Starts a child process with three pipes in place of its standard streams and lets a test talk to
 * it. The constructor spawns the child and keeps the parent's pipe ends; lines are then written to
 * its input and read from its output through a buffer that outlives each call. Reads and waits are
 * bounded by time-outs, so a silent child does not hang them. The exit status is collected once
 * and remembered, and the destructor kills and collects a child that was not waited for.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qrl::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies dup2 makes on 0, 1
  // and 2 lose the flag and survive. Without it the child would hold the write end of its own
  // input and never see it end.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // Splits at the first '=', so a value may contain more of them: "A=b=c" is the name A with the
    // value "b=c".
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged)
    envStrings.push_back(k + "=" + v);
  // These arrays point into the strings' own buffers, so envStrings and argvCopy must be complete
  // before the pointers are taken and stay untouched until the spawn. Both lists end with a null
  // pointer, as exec requires.
  std::vector<char*> envp, args;
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy)
    args.push_back(s.data());
  args.push_back(nullptr);

  // Takes args[0] as a path without searching PATH. The error comes back as the return value, not
  // in errno.
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The child's ends are closed in the parent by now; a write end kept open here would keep the
  // reads of its output from ever reaching end of file.
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + " failed");
}

Subprocess::~Subprocess() {
  // A collected pid may already belong to another process, so it is signalled only while unreaped.
  // The blocking waitpid after the kill leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Subprocess::writeStdin(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes, so the loop goes on from where the last write
    // stopped.
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Subprocess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  // Marks the descriptor as gone, so the destructor does not close a number that may have been
  // reused.
  in_ = -1;
}

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The buffer is searched before any read, because one read can bring several lines and the
    // later ones wait here for the next calls.
    if (const auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A time-out or an interrupting signal goes back to the top, where the remaining time is
    // worked out afresh against the fixed deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string Subprocess::readAllStderr() {
  std::string all;
  char buf[4096];
  while (true) {
    pollfd p{err_, POLLIN, 0};
    // The two seconds apply to each wait, not to the whole call: it ends at end of file or once
    // the child has been quiet that long.
    if (::poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace qrl::testing
