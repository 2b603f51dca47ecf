/*
 * Moves the test into its own network namespace and makes given address ranges local there. Setup
 * runs ip in child processes, and a failure ends the program with status 2. unshare() moves only
 * the calling thread, and threads it starts later inherit the namespace, so enter before starting
 * servers or clients.
 */
#include "support/private_network.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace qrl::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "private test network: %s\n", what.c_str());
  std::exit(2);
}

// Runs /usr/sbin/ip with the arguments, in this process's network namespace.
void ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "/usr/sbin/ip";
  argv.push_back(program.data());
  // execv() wants pointers to writable characters, which the constant arguments cannot supply.
  std::vector<std::string> copies = args;
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  // If execv() returns at all it has failed, and status 127 reports that to the parent.
  if (pid == 0) {
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command = "ip";
    for (const auto& a : args)
      command += " " + a;
    fail(command + " failed");
  }
}

}  // namespace

void enterPrivateNetwork(const std::vector<std::string>& prefixes) {
  static std::mutex mu;
  static bool entered = false;
  // Prefixes already routed; adding one again would make ip fail and end the program.
  static std::set<std::string> local;
  const std::lock_guard<std::mutex> lock(mu);
  if (!entered) {
    if (::unshare(CLONE_NEWNET) != 0)
      fail(std::string("unshare: ") + std::strerror(errno) + " (run as root)");
    // The loopback interface of a new namespace starts out down.
    ip({"link", "set", "lo", "up"});
    entered = true;
  }
  // A "local" route makes every address of the prefix this host's own, so servers can listen on any.
  for (const auto& prefix : prefixes)
    if (local.insert(prefix).second) ip({"route", "add", "local", prefix, "dev", "lo"});
}

}  // namespace qrl::testing
