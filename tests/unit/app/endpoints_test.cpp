// The `--endpoints` listing names every outside service the tester may contact.
#include "app/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "prober/endpoints.h"

namespace qrl::app {
namespace {

TEST(BuiltinEndpoints, ListSpeedTestAndFraudServices) {
  const std::vector<std::string> listed = builtinEndpoints();
  const auto has = [&](const std::string& url) {
    return std::find(listed.begin(), listed.end(), url) != listed.end();
  };
  for (const std::string& url : prober::builtinSpeedEndpoints())
    EXPECT_TRUE(has(url)) << url;
  EXPECT_TRUE(has(std::string(prober::kIpqsBaseURL) + "/api/json/ip/"));
  EXPECT_TRUE(has(std::string(prober::kAbuseIpdbBaseURL) + "/api/v2/check"));
  EXPECT_TRUE(has(std::string(prober::kScamalyticsBaseURL) + "/v3/"));
  // The antidetect hand-off asks AdsPower by its own host name first.
  EXPECT_TRUE(has("http://local.adspower.net:50325/status"));
}

}  // namespace
}  // namespace qrl::app
