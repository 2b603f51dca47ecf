// quorrel-headless --stdio driven as a script would drive it.
#include <gtest/gtest.h>

#include <set>

#include "base/json_doc.h"
#include "support/fixtures.h"
#include "support/subprocess.h"

namespace qrl {
namespace {

using testing::Subprocess;
using testing::TempHome;

// Runs the headless binary with piped input and output and checks the line protocol: settings
// calls, error replies, events, clipboard and save messages, and the end of input. The fixture
// starts a fresh child for each test, with its own configuration and a save directory inside the
// temporary home. Tests write raw request lines and read the output back one message at a time.
// Where several messages are outstanding, they are matched by id or content and not by arrival
// order. Closing the input is what lets the child finish, so it comes before the wait for exit
// code 0.
class StdioShell : public ::testing::Test {
 protected:
  TempHome home;
  Subprocess proc{
      {QRL_HEADLESS_BIN, "--stdio", "--save-dir", home.root().string()},
      {{"XDG_CONFIG_HOME", home.configRoot().string()}, {"XDG_DATA_HOME", home.dataRoot().string()}}};

  // Uses EXPECT and an explicit return because gtest's ASSERT macros need a function that returns
  // void. After a failure the caller gets a null value and goes on.
  Json next() {
    auto line = proc.readLine();
    EXPECT_TRUE(line.has_value()) << "no output line";
    if (!line) return Json();
    auto doc = parseJson(*line);
    EXPECT_TRUE(doc.ok()) << *line;
    return doc.ok() ? *doc : Json();
  }
};

TEST_F(StdioShell, SettingsCallsErrorsAndMalformedLines) {
  proc.writeStdin(R"({"id":1,"method":"GetSettings","args":[]})"
                  "\n");
  Json r = next();
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["concurrency"], 200);
  EXPECT_EQ(r["result"]["fraudProvider"], "ipqs");

  proc.writeStdin("this is not json\n");
  r = next();
  // No id could be read from that line, so the reply has the error as its one member.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r["error"].is_string());

  proc.writeStdin(
      R"({"id":2,"method":"SaveSettings","args":[{"limit":500,"artifactURL":"http://192.168.0.10/c.json"}]})"
      "\n");
  r = next();
  EXPECT_EQ(r["id"], 2);
  EXPECT_EQ(r["error"], "refusing private/loopback host 192.168.0.10");

  proc.writeStdin(R"({"id":3,"method":"SaveSettings","args":[{"limit":500,"retries":99}]})"
                  "\r\n");
  r = next();
  EXPECT_EQ(r["id"], 3);
  EXPECT_EQ(r["result"]["limit"], 500);
  // The 99 sent for retries comes back as 10, while the limit of 500 is kept as sent. The carriage
  // return at the end of the request line does no harm.
  EXPECT_EQ(r["result"]["retries"], 10);

  proc.writeStdin(R"({"id":"x","method":"NoSuchMethod"})"
                  "\n");
  r = next();
  // The id is a string here and has to come back as one; the request also leaves out args
  // altogether.
  EXPECT_EQ(r["id"], "x");
  EXPECT_EQ(r["error"], "unknown method \"NoSuchMethod\"");

  // Still running after all of that, and the saved settings are what GetSettings now reads.
  proc.writeStdin(R"({"id":4,"method":"GetSettings"})"
                  "\n");
  r = next();
  EXPECT_EQ(r["result"]["limit"], 500);
  proc.closeStdin();
  EXPECT_EQ(proc.wait(), 0);
}

TEST_F(StdioShell, EventsAndExactErrorTexts) {
  proc.writeStdin(R"({"id":1,"method":"DebugEmit","args":["scan:warn","careful <now>"]})"
                  "\n"
                  R"({"id":2,"method":"DebugFail","args":["fetch artifact https://a.example/: status 503"]})"
                  "\n");
  std::set<std::string> seen;
  // Two calls give three messages: one event and two replies, accepted in whatever order they
  // come. A repeated kind would leave the set below three entries and fail the size check.
  for (int i = 0; i < 3; ++i) {
    const Json m = next();
    if (m.contains("event")) {
      EXPECT_EQ(m["event"], "scan:warn");
      EXPECT_EQ(m["payload"], "careful <now>");
      seen.insert("event");
    } else if (m["id"] == 1) {
      EXPECT_TRUE(m["result"].is_null());
      seen.insert("reply1");
    } else {
      EXPECT_EQ(m["error"], "fetch artifact https://a.example/: status 503");
      seen.insert("reply2");
    }
  }
  EXPECT_EQ(seen.size(), 3u);
  proc.closeStdin();
  EXPECT_EQ(proc.wait(), 0);
}

// Calls still running when input ends are answered before the process exits.
TEST_F(StdioShell, EndOfInputWaitsForRunningCalls) {
  std::string batch;
  for (int i = 0; i < 50; ++i)
    batch += R"({"id":)" + std::to_string(i) + R"(,"method":"GetSettings"})" + "\n";
  proc.writeStdin(batch);
  // Input ends before a single reply has been read, so up to 50 calls may still be pending at this
  // point.
  proc.closeStdin();
  std::set<int> ids;
  for (int i = 0; i < 50; ++i)
    ids.insert(next()["id"].get<int>());
  // Ids run from 0 to 49, so 50 distinct values in 50 replies mean that none was lost or answered
  // twice.
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(proc.wait(), 0);
}

TEST(HeadlessCli, EndpointsAndUsage) {
  Subprocess endpoints({QRL_HEADLESS_BIN, "--endpoints"});
  EXPECT_EQ(endpoints.wait(), 0);
  Subprocess bad({QRL_HEADLESS_BIN, "--bogus"});
  // An unknown option ends the process with code 2 and puts the usage text on standard error.
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.readAllStderr().find("usage"), std::string::npos);
}

}  // namespace
}  // namespace qrl

namespace qrl {
namespace {

TEST_F(StdioShell, ClipboardAndSaveDialogAnswers) {
  // In the raw string the \n inside args stays a JSON escape, so the request remains one line. The
  // expected clipboard text below has a real newline there.
  proc.writeStdin(R"({"id":1,"method":"DebugCopy","args":["1.2.3.4:80\n5.6.7.8:81"]})"
                  "\n");
  Json first = next(), second = next();
  // The clipboard message has no id, which tells it from the reply if the reply came first.
  if (first.contains("id")) std::swap(first, second);
  EXPECT_EQ(first, Json({{"clipboard", "1.2.3.4:80\n5.6.7.8:81"}}));
  EXPECT_EQ(second["id"], 1);

  // Save requests land in --save-dir, never outside it, with a fresh name when one is taken.
  for (int id = 2; id <= 4; ++id) {
    proc.writeStdin(R"({"id":)" + std::to_string(id) +
                    R"(,"method":"DebugSave","args":["../proxies.txt","x"]})" + "\n");
  }
  // A set, since the three saves may be answered in a different order. Each asks for
  // ../proxies.txt: the ../ is dropped, and the two that find the name taken get (1) and (2).
  std::set<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.insert(next()["result"].get<std::string>());
  const std::string dir = home.root().string();
  EXPECT_EQ(paths, (std::set<std::string>{dir + "/proxies.txt", dir + "/proxies (1).txt",
                                          dir + "/proxies (2).txt"}));
  proc.closeStdin();
  EXPECT_EQ(proc.wait(), 0);
}

}  // namespace
}  // namespace qrl
