#include "app/endpoints.h"

#include "catalog/load.h"
#include "geo/download.h"
#include "prober/endpoints.h"

namespace qrl::app {

std::vector<std::string> builtinEndpoints() {
  std::vector<std::string> all = {
      catalog::kDefaultArtifactURL,
      std::string(catalog::kDefaultArtifactURL) + ".gz",
  };
  for (const auto* list : {&prober::builtinLivenessEndpoints(), &prober::builtinHeaderEchoEndpoints(),
                           &prober::builtinAddressEchoEndpoints()}) {
    all.insert(all.end(), list->begin(), list->end());
  }
  // HTTP proxies reach the header echo over plain http as well.
  for (const std::string& echo : prober::builtinHeaderEchoEndpoints()) {
    if (echo.starts_with("https://")) all.push_back("http://" + echo.substr(8));
  }
  // The extended geolocation databases; other months' files are on the same host.
  for (const std::string& url : geo::extendedSourceURLs()) {
    all.push_back(url);
  }
  return all;
}

}  // namespace qrl::app
