/*
 * Runs the AutomationController through single cycles, saves and scheduled runs, with the refresh
 * replaced by a function the test supplies. Harness hands the controller callbacks that append
 * each emitted event to a list under a mutex, and trail() flattens that list so a test can compare
 * the order of events in one step. Cycle tests call runCycle directly with their own settings,
 * while scheduler tests go through apply with a shortened minute and wait on a counter or flag. A
 * loopback endpoint has to be allowed before a push can reach it, and the Harness destructor
 * clears that list so a permission does not carry over to the next test.
 */
#include "automation/controller.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "export/formats.h"
#include "net/ip_address.h"
#include "net/outbound_policy.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace qrl::automation {
namespace {

const net::IpAddress kLoopback = *net::IpAddress::parse("127.0.0.1");

// The protocol is set on the proxy and on the result alike. Equal arguments give equal results, so
// a test can call this again to build the text it expects.
prober::Result working(const char* host, int port) {
  prober::Result r;
  r.Proxy.Host = host;
  r.Proxy.Port = port;
  r.Proxy.Protocol = "http";
  r.Protocol = "http";
  r.Alive = true;
  return r;
}

// Records every event; a refresh the test controls.
struct Harness {
  testing::TempHome home;
  // Guards events, which the emitting thread writes and the test reads. It is mutable so that the
  // const trail() can lock it.
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> events;
  // The first flag after the list marks a cancelled refresh. The second has to be true for a push
  // to follow: with a working proxy and false there, the cycle ends with the warning about a scan.
  std::function<RefreshOutcome(const ContextPtr&)> refresh = [](const ContextPtr&) {
    return RefreshOutcome{{working("198.51.100.1", 8080), working("198.51.100.2", 3128)}, false, true};
  };
  // Declared last, so it is destroyed first, while the mutex, the events and the refresh function
  // that its callbacks reach through this still exist.
  std::unique_ptr<AutomationController> controller;

  Harness() {
    AutomationServices s;
    s.emit = [this](const std::string& name, const Json& payload) {
      const std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(name, payload);
      changed.notify_all();
    };
    // Calls the member through this instead of copying it, so a test can replace refresh after the
    // controller has been built.
    s.recheck = [this](const ContextPtr& token) { return refresh(token); };
    s.freshScrape = [this](const ContextPtr& token) { return refresh(token); };
    s.scanBusy = [] { return false; };
    s.webhook.timeout = std::chrono::seconds(5);
    controller = std::make_unique<AutomationController>(std::move(s));
  }
  ~Harness() { net::clearAllowedEndpointsForTesting(); }

  // "name" or "name:detail" for each event, where the detail is the phase, sink or warning text.
  std::vector<std::string> trail() const {
    const std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    // A string payload is a warning text and is tried first. A payload of {"phase": "done"} on
    // auto:cycle becomes "auto:cycle:done", while auto:status has neither a phase nor a sink and
    // stays a bare name.
    for (const auto& [name, payload] : events) {
      if (payload.is_string()) {
        out.push_back(name + ":" + payload.get<std::string>());
      } else if (payload.contains("phase")) {
        out.push_back(name + ":" + payload["phase"].get<std::string>());
      } else if (payload.contains("sink")) {
        out.push_back(name + ":" + payload["sink"].get<std::string>());
      } else {
        out.push_back(name);
      }
    }
    return out;
  }
  bool waitForEvents(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
};

TEST(AutomationCycle, OneFailingSinkStopsNoneOfTheOthers) {
  Harness h;
  testing::TestHttpServer hook;
  hook.route("/in", [](const testing::HttpExchange&) { return testing::HttpReply{200, {}, ""}; });
  // Permission covers this one port, so the webhook gets through while the FTP host on port 1 of
  // the same address is refused.
  net::allowEndpointForTesting(kLoopback, hook.port());

  AutomationSettings s;
  s.ExportEnabled = true;
  s.ExportPath = (h.home.root() / "out" / "working.txt").string();
  s.FtpEnabled = true;
  s.FtpHost = "127.0.0.1:1";  // loopback, not allowed: refused
  s.FtpPath = "/x.txt";
  // The exact match on the trail below also shows that the warning does not carry this password.
  s.FtpPass = "never-shown";
  s.WebhookEnabled = true;
  s.WebhookURL = hook.url("/in");
  h.controller->runCycle(Context::background(), s);

  EXPECT_EQ(h.trail(), (std::vector<std::string>{
                           "auto:cycle:recheck", "auto:cycle:rechecked", "auto:push:file",
                           "auto:warn:ftp push failed: refusing private/loopback ftp host 127.0.0.1",
                           "auto:push:webhook", "auto:cycle:done"}));
  // The settings leave Format alone, so this also pins the default output to the same text as
  // "ip_port". File and webhook must receive identical bytes.
  const std::string expected = exporting::formatResultsT(
      {working("198.51.100.1", 8080), working("198.51.100.2", 3128)}, "ip_port", "");
  EXPECT_EQ(testing::readFile(s.ExportPath), expected);
  ASSERT_EQ(hook.exchanges().size(), 1u);
  EXPECT_EQ(hook.exchanges()[0].body, expected);
  // Read without the lock: the cycle ran on this thread and has returned, and no schedule was
  // applied. The indexes follow the trail above, where 2 is the file push and 5 is the end of the
  // cycle.
  const auto& events = h.events;
  EXPECT_EQ(events[2].second["count"], 2);
  EXPECT_EQ(events[2].second["path"], s.ExportPath);
  EXPECT_EQ(events[5].second["working"], 2);
  EXPECT_TRUE(events[0].second["at"].is_string());
}

TEST(AutomationCycle, EarlyEndsPushNothing) {
  struct Case {
    const char* name;
    RefreshOutcome outcome;
    std::vector<std::string> want;
  };
  // A cancelled refresh ends before "rechecked" is emitted, the other two after it. The last case
  // does hold a working proxy, so the false final flag is what stops its push.
  const std::vector<Case> cases = {
      {"cancelled",
       RefreshOutcome{{}, true, false},
       {"auto:cycle:recheck", "auto:warn:automation cycle cancelled; nothing pushed"}},
      {"nothing works",
       RefreshOutcome{},
       {"auto:cycle:recheck", "auto:cycle:rechecked",
        "auto:warn:no working proxies this cycle; nothing pushed"}},
      {"a scan took over",
       RefreshOutcome{{working("198.51.100.1", 80)}, false, false},
       {"auto:cycle:recheck", "auto:cycle:rechecked",
        "auto:warn:a scan started during re-check; skipping push this cycle"}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.refresh = [&c](const ContextPtr&) { return c.outcome; };
    AutomationSettings s;
    s.ExportEnabled = true;
    s.ExportPath = (h.home.root() / "never.txt").string();
    h.controller->runCycle(Context::background(), s);
    EXPECT_EQ(h.trail(), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(s.ExportPath)) << c.name;
  }
}

// The default refresh returns two working proxies, so the cycle gets as far as formatting. The
// refusal there has to be the last event, and the export file must not be created.
TEST(AutomationCycle, TemplateWithALineBreakIsRefusedAtPush) {
  Harness h;
  AutomationSettings s;
  s.Format = "template";
  s.FormatTemplate = "{ip}\r\nDELE x";
  s.ExportEnabled = true;
  s.ExportPath = (h.home.root() / "never.txt").string();
  h.controller->runCycle(Context::background(), s);
  EXPECT_EQ(h.trail().back(),
            "auto:warn:format failed: format template must not contain CR, LF or NUL characters");
  EXPECT_FALSE(std::filesystem::exists(s.ExportPath));
}

TEST(AutomationCycle, ASecondCycleIsRefusedWhileOneRuns) {
  Harness h;
  std::mutex gateMu;
  std::condition_variable gate;
  bool entered = false, release = false;
  // Holds the first cycle inside its refresh until release is set. Waiting on the condition
  // variable gives up gateMu, which lets the test thread see entered and set release later.
  h.refresh = [&](const ContextPtr&) {
    std::unique_lock<std::mutex> lock(gateMu);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [&] { return release; });
    return RefreshOutcome{};
  };
  std::thread first([&] { h.controller->runCycle(Context::background(), AutomationSettings{}); });
  {
    std::unique_lock<std::mutex> lock(gateMu);
    // Without this wait the call below could start first and become the running cycle itself.
    gate.wait(lock, [&] { return entered; });
  }
  // Has to return at once. If it were let into the refresh it would block for good, because
  // release is set only after this call.
  h.controller->runCycle(Context::background(), AutomationSettings{});
  {
    const std::lock_guard<std::mutex> lock(gateMu);
    release = true;
  }
  gate.notify_all();
  first.join();
  const auto trail = h.trail();
  // Entry 0 is the "recheck" of the blocked cycle, so the refusal comes right after it.
  EXPECT_EQ(trail[1], "auto:warn:an automation cycle is already running; skipping");
  // The flag is clear again: the next cycle runs.
  h.refresh = [](const ContextPtr&) { return RefreshOutcome{}; };
  h.controller->runCycle(Context::background(), AutomationSettings{});
  // An empty refresh adds three events: recheck, rechecked and the warning that no proxy works.
  EXPECT_EQ(h.trail().size(), trail.size() + 3);
}

TEST(AutomationSave, AnswersWithoutThePasswordAndRefusesBadFields) {
  Harness h;
  AutomationSettings s;
  s.IntervalMin = 2;
  s.FtpPass = "kept secret";
  auto saved = h.controller->save(s);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->contains("ftpPass"));
  // An interval below the minimum is raised and not refused: 2 becomes 5.
  EXPECT_EQ((*saved)["intervalMin"], 5);
  // Only the answer to save leaves the password out; the settings read back still hold it.
  EXPECT_EQ(h.controller->settingsJson()["ftpPass"], "kept secret");

  s.ExportPath = "relative.txt";
  EXPECT_FALSE(h.controller->save(s));
  // Clears the first bad field, so that the line break in FtpPath is the only reason left for the
  // second refusal.
  s.ExportPath.clear();
  s.FtpPath = "a\nDELE b";
  EXPECT_FALSE(h.controller->save(s));
  EXPECT_EQ(h.controller->settingsJson()["ftpPath"], "");  // the file kept the last good save
}

TEST(AutomationScheduler, TicksWithAShortMinuteAndStopsWhenAppliedDisabled) {
  Harness h;
  std::atomic<int> refreshes{0};
  h.refresh = [&](const ContextPtr&) {
    ++refreshes;
    return RefreshOutcome{};
  };
  // Set before apply so the schedule starts with it: 5 minutes of 10 ms each make an interval of
  // 50 ms.
  h.controller->setMinute(std::chrono::milliseconds(10));
  AutomationSettings s;
  s.Enabled = true;
  s.IntervalMin = 5;
  h.controller->apply(s);
  EXPECT_TRUE(testing::waitFor([&] { return refreshes >= 2; }));
  {
    // The scheduler is still running and may be appending events, so the list is read under its
    // lock.
    const std::lock_guard<std::mutex> lock(h.mu);
    EXPECT_EQ(h.events[0].first, "auto:status");
    EXPECT_EQ(h.events[0].second["running"], true);
    EXPECT_EQ(h.events[0].second["intervalMin"], 5);
  }
  s.Enabled = false;
  h.controller->apply(s);
  // A cycle may still be in progress when apply returns. The count is sampled only after it has
  // ended, or a late refresh could change it.
  EXPECT_TRUE(h.controller->waitIdle(Context::background(), std::chrono::seconds(5)));
  const int after = refreshes;
  // Covers four intervals of 50 ms, enough for a schedule that was still alive to raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(refreshes, after);
  EXPECT_EQ(h.trail().back(), "auto:status");
}

TEST(AutomationScheduler, ReapplyingCancelsTheRunningCycle) {
  Harness h;
  std::atomic<bool> inRefresh{false};
  h.refresh = [&](const ContextPtr& token) {
    inRefresh = true;
    // Ends only when the token is done, so the test would not get past waitIdle unless apply
    // cancelled the running cycle.
    while (!token->done())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Returns a working proxy together with the cancelled flag: the flag must win, and nothing may
    // be pushed.
    return RefreshOutcome{{working("198.51.100.1", 80)}, true, false};
  };
  h.controller->setMinute(std::chrono::milliseconds(10));
  AutomationSettings s;
  s.Enabled = true;
  h.controller->apply(s);
  ASSERT_TRUE(testing::waitFor([&] { return inRefresh.load(); }));
  s.Enabled = false;
  h.controller->apply(s);
  EXPECT_TRUE(h.controller->waitIdle(Context::background(), std::chrono::seconds(5)));
  const auto trail = h.trail();
  // Searches the whole trail because status events from the two apply calls are mixed in with
  // those of the cycle.
  EXPECT_NE(std::find(trail.begin(), trail.end(), "auto:warn:automation cycle cancelled; nothing pushed"),
            trail.end());
  EXPECT_EQ(std::find(trail.begin(), trail.end(), "auto:cycle:done"), trail.end());
}

}  // namespace
}  // namespace qrl::automation
