// Runs a program of ours as a child process with pipes on its standard streams, for black-box tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qrl::testing {

class Subprocess {
 public:
  // Starts `argv` with the current environment plus `env` (an empty value removes the variable).
  Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool writeStdin(const std::string& bytes);
  void closeStdin();
  // The next line of standard output without its newline, or none at end of output or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Exit status, or none when the child did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string readAllStderr();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuffer_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace qrl::testing
