/*
 * Drives the application object as its window would: by method name with JSON arguments, watching
 * the events it emits through a recording shell. The protocol tests check the text lines that
 * carry calls, replies and events, and the dispatcher tests run calls on worker threads. Tests
 * that touch settings or stores set up a temporary home first and then seed or read the files in
 * the configuration directory. The scan tests replace the catalogue loader, the resolver and the
 * report sender with lambdas, so a step can be made to fail or hang at will.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/dispatcher.h"
#include "app/protocol.h"
#include "config/storage.h"
#include "net/ip_address.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"

namespace qrl::app {
namespace {

using qrl::testing::RecordingShell;

TEST(App, EventsBeforeStartupAreDropped) {
  App app;
  app.emit("scan:done", true);  // no shell yet: nothing to deliver to, and no crash
  const ShellContext before = app.ctxSnapshot();
  // Even before startup the snapshot holds a usable shell and a context that is not done, so
  // callers need no null check.
  ASSERT_NE(before.shell, nullptr);
  EXPECT_FALSE(before.ctx->done());

  auto shell = std::make_shared<RecordingShell>();
  const ContextPtr ctx = Context::withCancel(Context::background());
  app.startup({shell, ctx});
  app.emit("scan:found", 12);
  // Exactly one event shows that the earlier one was discarded and not kept for delivery after
  // startup.
  ASSERT_EQ(shell->events().size(), 1u);
  EXPECT_EQ(shell->events()[0].name, "scan:found");
  EXPECT_EQ(shell->events()[0].payload, Json(12));
  // Compares the pointers: the application runs on the very context it was handed, so cancelling
  // that one reaches it.
  EXPECT_EQ(app.ctxSnapshot().ctx, ctx);
}

TEST(App, UnknownMethodAndFailingMethod) {
  App app;
  auto unknown = app.call("NoSuchMethod", Json::array());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown method \"NoSuchMethod\"");
  // DebugFail fails with its own argument as the message, which shows that an error text passes
  // through call() unaltered.
  auto failing = app.call("DebugFail", Json::array({"fetch artifact x: dial: refused"}));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().message(), "fetch artifact x: dial: refused");
}

TEST(App, SettingsMethodsRoundTrip) {
  // Declared before the App so that it outlives it, as locals are destroyed in reverse order.
  qrl::testing::TempHome home;
  App app;
  auto got = app.call("GetSettings", Json::array());
  ASSERT_TRUE(got.ok());
  // No settings file has been written yet, so this is the default.
  EXPECT_EQ((*got)["concurrency"], 200);
  Json changed = *got;
  changed["limit"] = 123;
  auto saved = app.call("SaveSettings", Json::array({changed}));
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ((*saved)["limit"], 123);
  // Asks again, since the reply to SaveSettings alone could be a mere echo of the argument.
  EXPECT_EQ((*app.call("GetSettings", Json::array()))["limit"], 123);

  // The other members still hold the values accepted above, so the refusal can only come from the
  // loopback address.
  changed["artifactURL"] = "http://127.0.0.1:9/c.json";
  auto refused = app.call("SaveSettings", Json::array({changed}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "refusing private/loopback host 127.0.0.1");

  changed["limit"] = "many";
  EXPECT_FALSE(app.call("SaveSettings", Json::array({changed})).ok());
  EXPECT_FALSE(app.call("SaveSettings", Json::array({"not an object"})).ok());
  EXPECT_EQ(*app.call("AppVersion", Json::array()), Json("0.1.14"));
}

TEST(Protocol, ParsesCallsAndRejectsMalformed) {
  auto ok = parseCall(R"({"id":7,"method":"GetSettings","args":[1,"x"]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->method, "GetSettings");
  EXPECT_EQ(ok->args.size(), 2u);
  // An id may be a number or a string, and missing arguments become an empty array, so a method
  // can index its arguments without checking their type.
  auto noArgs = parseCall(R"({"id":"a","method":"Stop"})");
  ASSERT_TRUE(noArgs.ok());
  EXPECT_TRUE(noArgs->args.is_array());
  // After the texts that are no JSON object come a missing id, an id that is an object, a missing
  // method, an empty method, and arguments that are not an array.
  for (const char* bad : {"", "not json", "[]", R"({"method":"X"})", R"({"id":{},"method":"X"})",
                          R"({"id":1})", R"({"id":1,"method":""})", R"({"id":1,"method":"X","args":{}})"}) {
    EXPECT_FALSE(parseCall(bad).ok()) << bad;
  }
}

// A call line is outside text: a hostile page or script can send one argument object of many distinct
// keys, which an insertion-ordered parse would take hours over, or nesting deep enough to exhaust the
// stack of whatever walks the arguments.
TEST(Protocol, HostileCallLines) {
  constexpr int kKeys = 300000;
  std::string line = R"({"id":1,"method":"SaveSettings","args":[{)";
  // Builds {"0":0,"1":0,...}; the keys are all distinct, so the size checked below must equal
  // kKeys exactly.
  for (int i = 0; i < kKeys; ++i)
    line += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  line += "}]}";
  auto many = parseCall(line);
  ASSERT_TRUE(many.ok()) << many.error().message();
  EXPECT_EQ(many->args.at(0).size(), static_cast<std::size_t>(kKeys));

  // The brackets balance, so the text is well-formed JSON and it is the nesting depth that gets it
  // refused.
  const std::string deep =
      R"({"id":1,"method":"X","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto refused = parseCall(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "malformed message: not JSON");
}

TEST(Protocol, MessagesAreSingleLines) {
  // The line break inside the value must leave as the two characters \n, because a raw one would
  // split the message in two.
  EXPECT_EQ(replyMessage(3, Json("a\nb")), R"({"id":3,"result":"a\nb"})");
  EXPECT_EQ(replyMessage(3, Expected<Json>(Error("boom"))), R"({"id":3,"error":"boom"})");
  // A null result is still written out, so the receiver can tell it from an error.
  EXPECT_EQ(replyMessage(4, Json()), R"({"id":4,"result":null})");
  EXPECT_EQ(eventMessage("scan:done", true), R"({"event":"scan:done","payload":true})");
  EXPECT_EQ(clipboardMessage("x<y"), R"({"clipboard":"x\u003cy"})");
}

// Many concurrent calls through the dispatcher while events are emitted from other threads.
TEST(CallDispatcher, ConcurrentCallsAllAnswered) {
  qrl::testing::TempHome home;
  App app;
  auto shell = std::make_shared<RecordingShell>();
  app.startup({shell, Context::background()});
  std::atomic<int> answered{0}, failed{0};
  {
    // The queue limit of 10000 is far above the 400 calls, so none is refused for lack of room.
    // The inner scope ends the dispatcher before the totals are compared.
    CallDispatcher dispatcher(app, 4, 10000);
    std::thread emitter([&] {
      for (int i = 0; i < 200; ++i)
        app.emit("tick", i);
    });
    for (int i = 0; i < 400; ++i) {
      // Odd numbers call a method that exists and even ones a method that does not, which makes
      // 200 successes and 200 failures. The callbacks run on worker threads, hence the atomic
      // counters.
      dispatcher.submit(i % 2 ? "AppVersion" : "Missing", Json::array(), [&](const Expected<Json>& r) {
        ++answered;
        if (!r.ok()) ++failed;
      });
    }
    emitter.join();
    // True means that no call is left pending, so the counters are final after this.
    EXPECT_TRUE(dispatcher.drain(Context::background()));
  }
  EXPECT_EQ(answered, 400);
  EXPECT_EQ(failed, 200);
  EXPECT_EQ(shell->events().size(), 200u);
}

TEST(CallDispatcher, FullQueueAnswersAtOnce) {
  App app;
  CallDispatcher dispatcher(app, 0, 1);  // no workers: the first call waits, the second is refused
  std::optional<std::string> second;
  dispatcher.submit("AppVersion", Json::array(), [](const Expected<Json>&) {});
  dispatcher.submit("AppVersion", Json::array(),
                    [&](const Expected<Json>& r) { second = r.error().message(); });
  // No lock or wait is needed: with no workers the refusal is delivered inside submit(), before it
  // returns.
  EXPECT_EQ(second, "too many calls pending");
  auto soon = Context::withTimeout(Context::background(), std::chrono::milliseconds(20));
  // The first call still sits in the queue with nobody to run it, so drain gives up when its
  // context ends after 20 ms.
  EXPECT_FALSE(dispatcher.drain(soon));
}

}  // namespace
}  // namespace qrl::app

namespace qrl::app {
namespace {

TEST(StoreMethods, HistoryAndKnownPoolFromTheirFiles) {
  qrl::testing::TempHome home;
  qrl::testing::writeFile(
      config::configDir() / "history.json",
      R"({"203.0.113.5:80": {"checks": 3, "passes": 2, "updated": "2026-12-01T00:00:00Z"}})");
  App app;
  auto history = app.call("GetHistory", Json::array());
  ASSERT_TRUE(history.ok());
  EXPECT_EQ((*history)["203.0.113.5:80"]["checks"], 3);
  prober::Result r;
  r.Proxy.Host = "203.0.113.9";
  r.Proxy.Port = 1080;
  r.Alive = true;
  r.Protocol = "socks5";
  // Goes straight into the pool, as a scan's live result would, so that KnownPool has something to
  // return.
  app.pool().record(r);
  auto known = app.call("KnownPool", Json::array());
  ASSERT_TRUE(known.ok());
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ((*known)[0]["protocol"], "socks5");
  // Still one entry: recording into the pool leaves the history alone.
  EXPECT_EQ(app.call("GetHistory", Json::array())->size(), 1u);
}

// The end of the process waits only a bounded time for a scan that does not stop, and still writes
// what the stores hold.
TEST(App, ShutdownIsBoundedAndWritesTheStores) {
  using namespace std::chrono_literals;
  qrl::testing::TempHome home;
  const auto release = Context::withCancel(Context::background());
  std::atomic<bool> loading{false};
  AppOptions options;
  // The lambda captures locals by reference and runs on the scan's thread. They are declared
  // before the App so that they are still there while it winds down.
  options.loadCatalogue = [&](const ContextPtr&) -> Expected<catalog::Artifact> {
    loading = true;
    // Waits on the test's own context instead of the one passed in; the 30 seconds bound the wait
    // should the test fail before releasing it.
    release->sleepFor(30s);  // deaf to the scan's cancellation
    return Error("fetch artifact: stuck");
  };
  options.firstScanReport.resolver = [](std::string_view) { return std::vector<net::IpAddress>{}; };
  auto app = std::make_unique<App>(std::move(options));
  app->startup({std::make_shared<RecordingShell>(), Context::background()});
  prober::Result r;
  r.Proxy.Host = "203.0.113.9";
  r.Proxy.Port = 1080;
  r.Alive = true;
  app->pool().record(r);
  (void)app->hist().record(r);
  ASSERT_TRUE(app->call("StartScan", Json::array({Json()})).ok());
  // Shutdown must meet a scan that is really stuck in the loader, not one that has yet to start.
  ASSERT_TRUE(qrl::testing::waitFor([&] { return loading.load(); }));

  const auto started = Clock::now();
  // False says that the scan was still running when the 300 ms were up.
  EXPECT_FALSE(app->shutdown(300ms));
  // Five seconds leave room for a slow machine yet stay well below the 30 the loader would sleep.
  EXPECT_LT(Clock::now() - started, 5s);
  // Both stores must be on disk although the shutdown above reported failure.
  EXPECT_NE(qrl::testing::readFile(config::configDir() / "proxies.json").find("203.0.113.9"),
            std::string::npos);
  EXPECT_NE(qrl::testing::readFile(config::configDir() / "history.json").find("203.0.113.9:1080"),
            std::string::npos);

  release->cancel();  // lets the stuck task end, so the application can go
  // Shutdown may be called again after it timed out, and now succeeds because the loader has
  // returned.
  EXPECT_TRUE(app->shutdown(10s));
}

// A full scan whose catalogue fails still reports, after "scan:done" and without waiting for the
// service; the user's own catalogue address never leaves the machine in it.
TEST(App, FirstScanReportFollowsScanDone) {
  using namespace std::chrono_literals;
  qrl::testing::TempHome home;
  const std::string mine = "https://lists.example/mine.json?key=abc123";
  // The raw strings bring the quotes around the address with them, so the file holds one object
  // with the single member artifactURL.
  qrl::testing::writeFile(config::configDir() / "settings.json", R"({"artifactURL":")" + mine + R"("})");
  std::mutex mu;
  std::vector<std::string> bodies;
  AppOptions options;
  options.loadCatalogue = [&](const ContextPtr&) -> Expected<catalog::Artifact> {
    // Puts the full address into the error on purpose: this is the text from which the report has
    // to remove it.
    return Error("fetch artifact " + mine + ": status 403");
  };
  // Answers every name with one fixed address, so the custom catalogue's host passes resolution
  // without a real look-up.
  options.resolver = [](std::string_view) {
    return std::vector<net::IpAddress>{*net::IpAddress::parse("198.51.100.7")};
  };
  options.firstScanReport.send = [&](const ContextPtr& ctx, const std::string&, const std::string& body) {
    {
      // The lock is released before the long sleep below; held through it, it would block the
      // test's own look at bodies.
      const std::lock_guard<std::mutex> lock(mu);
      bodies.push_back(body);
    }
    ctx->sleepFor(30s);  // a service that never answers
    return false;
  };
  auto shell = std::make_shared<RecordingShell>();
  auto app = std::make_unique<App>(std::move(options));
  app->startup({shell, Context::background()});
  ASSERT_TRUE(app->call("StartScan", Json::array({Json()})).ok());
  ASSERT_TRUE(qrl::testing::waitFor([&] {
    const std::lock_guard<std::mutex> lock(mu);
    return !bodies.empty();
  }));
  // The sender is still asleep at this point, so the event's arrival shows that the scan does not
  // wait for the service.
  ASSERT_TRUE(qrl::testing::waitFor([&] {
    for (const auto& e : shell->events())
      if (e.name == "scan:done") return true;
    return false;
  }));
  Json report;
  {
    const std::lock_guard<std::mutex> lock(mu);
    report = *parseJson(bodies[0]);
  }
  // The address gives way to a placeholder while the rest of the message, with its status, is
  // kept.
  EXPECT_EQ(report["artifact_err"], "fetch artifact <custom catalogue URL>: status 403");
  EXPECT_EQ(report["attempt"], 1);
  EXPECT_EQ(report["scraped"], 0);
  EXPECT_EQ(report["public_ip"], false);
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["device_id"], app->call("DeviceID", Json::array())->get<std::string>());
  // The attempt is on disk while the sender still hangs, so a process that dies now has counted
  // it.
  EXPECT_EQ(qrl::testing::readFile(config::configDir() / "first_scan.json"),
            R"({"sent":false,"attempts":1,"at":0})");
  // The hanging report ends with the application.
  EXPECT_TRUE(app->shutdown(10s));
}

// A history file written elsewhere (or by an older build) may hold far more than the 20,000 entries a
// flush keeps; handing it to the page member by member with a look-up each would take hours.
TEST(StoreMethods, LargeHistoryFile) {
  qrl::testing::TempHome home;
  constexpr int kEntries = 200000;
  std::string text = "{";
  for (int i = 0; i < kEntries; ++i) {
    if (i != 0) text += ",";
    // Splitting the number at 65536 keeps the keys distinct: 199999 becomes "198.51.3.3391:80".
    // Many are no real addresses, which does not matter here because the keys are handled as plain
    // text.
    text += "\"198.51." + std::to_string(i / 65536) + "." + std::to_string(i % 65536) +
            ":80\":{\"checks\":" + std::to_string(i % 7 + 1) + "}";
  }
  text += "}";
  qrl::testing::writeFile(config::configDir() / "history.json", text);
  App app;
  auto history = app.call("GetHistory", Json::array());
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(history->begin().key(), "198.51.0.0:80");  // key order, as the stores write them
  // This entry was written for i = 196611, which leaves 2 when divided by 7, so its checks are 3.
  EXPECT_EQ(history->at("198.51.3.3:80").at("checks"), (3 * 65536 + 3) % 7 + 1);
}

}  // namespace
}  // namespace qrl::app
