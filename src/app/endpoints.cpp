#include "app/endpoints.h"

#include "antidetect/local_api.h"
#include "catalog/load.h"
#include "geo/download.h"
#include "prober/endpoints.h"
#include "update/first_scan.h"
#include "update/update_check.h"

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
  const auto& speed = prober::builtinSpeedEndpoints();
  all.insert(all.end(), speed.begin(), speed.end());
  // The fraud-score services, without the key or the address a request carries.
  all.push_back(std::string(prober::kIpqsBaseURL) + "/api/json/ip/");
  all.push_back(std::string(prober::kAbuseIpdbBaseURL) + "/api/v2/check");
  all.push_back(std::string(prober::kScamalyticsBaseURL) + "/v3/");
  // The extended geolocation databases; other months' files are on the same host.
  for (const std::string& url : geo::extendedSourceURLs()) {
    all.push_back(url);
  }
  // The update manifest and the first-scan report.
  all.push_back(update::kDefaultManifestURL);
  all.push_back(update::joinServiceURL(update::kDefaultReportBaseURL, update::kReportPath));
  // The page's user-guide link and its four quick-test targets (web/src/scan_view.js): the program
  // never fetches the guide, but the quick tests are checked through every live proxy.
  all.insert(all.end(), {
                            "https://quorrel.app/guide.html",
                            "https://www.google.com/",
                            "https://www.cloudflare.com/cdn-cgi/trace",
                            "https://www.instagram.com/",
                            "https://httpbin.org/status/200",
                        });
  // AdsPower's own local host name, which resolves to this machine (connections elsewhere are refused).
  all.push_back(antidetect::LocalServices{}.adsPowerBases.front() + "/status");
  return all;
}

}  // namespace qrl::app
