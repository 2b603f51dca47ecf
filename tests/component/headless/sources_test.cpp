// The source-table methods through quorrel-headless --stdio. The program runs in a network namespace of
// its own without interfaces, so the catalogue service cannot be reached and nothing leaves this test.
#include <gtest/gtest.h>

#include "base/json_doc.h"
#include "support/fixtures.h"
#include "support/subprocess.h"

namespace qrl {
namespace {

using testing::Subprocess;
using testing::TempHome;

// Drives the headless binary as a child process, one JSON request per line, and checks the custom
// source list while the catalogue cannot be fetched. A single entry is added, disabled and removed
// in one running process, so each step relies on the state the earlier ones left. The closing
// check reads the file the child wrote under the temporary home.
class OfflineSources : public ::testing::Test {
 protected:
  TempHome home;
  Subprocess proc{
      {"/usr/bin/unshare", "-n", "--", QRL_HEADLESS_BIN, "--stdio"},
      {{"XDG_CONFIG_HOME", home.configRoot().string()}, {"XDG_DATA_HOME", home.dataRoot().string()}}};
  int nextId = 1;

  // Sends one request and takes the next line as its answer, waiting up to 60 seconds. On a
  // timeout the text null is parsed instead, so the failure also shows as an id that does not
  // match.
  Json call(const std::string& method, const Json& args) {
    const int id = nextId++;
    proc.writeStdin(jsonCompact(Json{{"id", id}, {"method", method}, {"args", args}}) + "\n");
    auto line = proc.readLine(std::chrono::seconds(60));
    EXPECT_TRUE(line.has_value()) << method;
    auto doc = parseJson(line.value_or("null"));
    EXPECT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["id"], id);
    return *doc;
  }
};

TEST_F(OfflineSources, TableMethodsWithoutTheService) {
  Json seed = call("Seed", Json::array())["result"];
  // Searching backwards from position 0 can match only at the start, so this compares a prefix and
  // leaves the reason after the colon open.
  EXPECT_EQ(seed["err"].get<std::string>().rfind("fetch artifact https://api.quorrel.app/curated.json: ", 0),
            0u)
      << seed.dump();
  EXPECT_EQ(seed["sourcesView"], Json::array());
  EXPECT_FALSE(seed.contains("poolUptimePct"));

  Json r = call("AddSource", Json::array({" 203.0.113.9/list.txt ", "socks5"}));
  ASSERT_EQ(r["result"].size(), 1u) << r.dump();
  const Json row = r["result"][0];
  // The spaces around the input are gone and the missing scheme has become https.
  EXPECT_EQ(row["url"], "https://203.0.113.9/list.txt");
  EXPECT_EQ(row["kind"], "raw_txt");
  EXPECT_EQ(row["status"], "custom");
  EXPECT_EQ(row["enabled"], true);
  const std::string id = row["id"];

  EXPECT_EQ(call("AddSource", Json::array({"http://192.168.1.1/x", ""}))["error"],
            "refusing private/loopback host 192.168.1.1");
  EXPECT_EQ(call("AddSource", Json::array({"", ""}))["error"], "empty url");

  r = call("SetSourceEnabled", Json::array({id, false}));
  EXPECT_EQ(r["result"][0]["enabled"], false);
  // This id adds no row, yet it is remembered: the file read at the end lists 41 as disabled.
  r = call("SetSourceEnabled", Json::array({"41", false}));
  EXPECT_EQ(r["result"].size(), 1u);

  r = call("RefreshSources", Json::array());
  EXPECT_EQ(r["error"].get<std::string>().rfind("fetch artifact https://api.quorrel.app/curated.json: ", 0),
            0u);

  // Removal also has to clear the disabled mark set above, or this id would stand beside 41 in the
  // file.
  r = call("RemoveSource", Json::array({id}));
  EXPECT_EQ(r["result"], Json::array());
  const std::string file = testing::readFile(home.configRoot() / "Quorrel" / "sources.json");
  EXPECT_EQ(file, "{\n  \"custom\": [],\n  \"disabled\": [\n    41\n  ]\n}");
  proc.closeStdin();
  EXPECT_EQ(proc.wait(), 0);
}

}  // namespace
}  // namespace qrl
