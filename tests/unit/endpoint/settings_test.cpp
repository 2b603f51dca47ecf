/*
 * Checks that loading endpoint settings replaces unusable values instead of failing, and that
 * saving writes the corrected document, with a TempHome set up before the config path is used.
 */
#include "endpoint/settings.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace qrl::endpoint {
namespace {

TEST(EndpointSettings, MissingFileGivesDefaults) {
  testing::TempHome home;
  EXPECT_EQ(loadEndpointSettings(), (EndpointSettings{8899, "random", 10}));
}

TEST(EndpointSettings, LoadNormalisesEveryValue) {
  struct Case {
    const char* doc;
    EndpointSettings want;
  };
  // The two ends of rotateMin differ: 5000 is cut to 1440, while -3 falls back to the default 10.
  // Ports 0 and 65536 both become 8899.
  for (const Case& c : {
           Case{R"({"port":0,"mode":"Random","rotateMin":5000})", {8899, "random", 1440}},
           Case{R"({"port":65536,"mode":"sticky","rotateMin":-3})", {8899, "sticky", 10}},
           Case{R"({"port":1,"mode":"rotateN","rotateMin":1})", {1, "rotateN", 1}},
           Case{R"({"mode":"roundrobin"})", {8899, "roundrobin", 10}},
       }) {
    testing::TempHome home;
    testing::writeFile(endpointConfigPath(), c.doc);
    EXPECT_EQ(loadEndpointSettings(), c.want) << c.doc;
  }
}

TEST(EndpointSettings, UndecodableFileIsSetAsideAndDefaultsUsed) {
  testing::TempHome home;
  // This is well-formed JSON; the text where a number belongs is enough to reject the whole file.
  testing::writeFile(endpointConfigPath(), R"({"port":"eighty"})");
  EXPECT_EQ(loadEndpointSettings(), EndpointSettings{});
  EXPECT_TRUE(std::filesystem::exists(endpointConfigPath().string() + ".bad"));
}

TEST(EndpointSettings, SaveWritesTheNormalisedDocument) {
  testing::TempHome home;
  ASSERT_TRUE(saveEndpointSettings({70000, "sticky", 0}));
  EXPECT_EQ(testing::readFile(endpointConfigPath()),
            "{\n  \"port\": 8899,\n  \"mode\": \"sticky\",\n  \"rotateMin\": 10\n}");
  // Masking with perms::all leaves just the permission bits, so the comparison is exact: owner
  // read and write, others read.
  EXPECT_EQ(std::filesystem::status(endpointConfigPath()).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0644));
}

}  // namespace
}  // namespace qrl::endpoint
