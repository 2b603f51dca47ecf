#include "app/endpoints.h"

#include "catalog/load.h"

namespace qrl::app {

std::vector<std::string> builtinEndpoints() {
  return {
      catalog::kDefaultArtifactURL,
      std::string(catalog::kDefaultArtifactURL) + ".gz",
  };
}

}  // namespace qrl::app
