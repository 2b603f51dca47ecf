// quorrel-service: the maker's service (docs/service.md).
#include <iostream>
#include <string>
#include <vector>

#include "base/descriptors.h"
#include "service/command_line.h"

int main(int argc, char** argv) {
  // A build tests hundreds of proxies at once and a server holds thousands of connections: the soft limit
  // on open files (often 1,024) would cut both down, so it is raised to the hard one first.
  qrl::raiseDescriptorLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto line = qrl::service::parseCommandLine(args);
  if (!line) {
    std::cerr << "quorrel-service: " << line.error().message() << "\n" << qrl::service::kUsage;
    return 2;
  }
  return qrl::service::runCommand(*line);
}
