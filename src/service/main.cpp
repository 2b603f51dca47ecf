// quorrel-service: the maker's service (docs/service.md).
#include <iostream>
#include <string>
#include <vector>

#include "service/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = qrl::service::parseCommandLine(args);
  if (!line) {
    std::cerr << "quorrel-service: " << line.error().message() << "\n" << qrl::service::kUsage;
    return 2;
  }
  return qrl::service::runCommand(*line);
}
