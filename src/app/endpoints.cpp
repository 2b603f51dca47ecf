#include "app/endpoints.h"

namespace qrl::app {

std::vector<std::string> builtinEndpoints() {
  // The subsystems that contact outside services register their addresses here as they arrive.
  return {};
}

}  // namespace qrl::app
