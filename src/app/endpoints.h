// Every built-in outside address the program may contact, for `quorrel-headless --endpoints`. Each
// subsystem that owns such an address adds it here.
#pragma once

#include <string>
#include <vector>

namespace qrl::app {

std::vector<std::string> builtinEndpoints();

}  // namespace qrl::app
