// The hand-off against loopback stand-ins of the three local services.
#include "antidetect/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "antidetect/tools.h"
#include "app/app.h"
#include "base/untrusted_json.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/recording_shell.h"

namespace qrl::antidetect {
namespace {

using testing::HttpExchange;
using testing::HttpReply;
using testing::TestHttpServer;

// Code 0 makes the service count as ready; a later test answers with -1 and expects it to be
// unreachable.
constexpr const char* kStatusOk = R"({"code":0,"msg":"success"})";

// The delay holds back the headers, so a test can play a slow or stalled service.
HttpReply reply(int status, std::string body,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  r.delayBeforeHeaders = delay;
  return r;
}

// A loopback port nothing listens on.
std::uint16_t closedPort() {
  // Destroyed on return, which frees the port it was listening on.
  TestHttpServer gone;
  return gone.port();
}

std::string base(const TestHttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

LocalServices nothingRunning() {
  const std::uint16_t port = closedPort();
  const std::string closed = "http://127.0.0.1:" + std::to_string(port);
  // Both bases share the closed port, so trying the second one fails as well. Tests start from
  // this and replace just the services they need.
  return {{closed, closed}, closed + "/v1.0/auth/login-with-token", closed + "/"};
}

// An AdsPower stand-in: status answered, every create body recorded and answered by `answer`.
struct AdsPower {
  // The handler below captures `this`, so the object has to stay where it was built for as long as
  // the server runs.
  explicit AdsPower(std::function<HttpReply(std::size_t index)> answer = {}) : answer_(std::move(answer)) {
    server.route("/status", [](const HttpExchange&) { return reply(200, kStatusOk); });
    server.route("/api/v1/user/create", [this](const HttpExchange& request) {
      std::size_t index = 0;
      {
        const std::lock_guard<std::mutex> lock(mu);
        // The index is the request's place in `creates`. Taking it and storing the request under
        // one lock gives each request its own number, even if handlers overlap.
        index = creates.size();
        creates.push_back(request);
      }
      // Called after the lock is released, so a callback may itself use `recorded()` without
      // blocking on `mu`.
      return answer_ ? answer_(index) : reply(200, R"({"code":0,"data":{"id":"p"}})");
    });
  }
  std::vector<HttpExchange> recorded() {
    const std::lock_guard<std::mutex> lock(mu);
    return creates;
  }

  std::function<HttpReply(std::size_t)> answer_;
  std::mutex mu;
  std::vector<HttpExchange> creates;
  TestHttpServer server;  // last: stops before what its handlers use goes away
};

std::vector<scrape::Proxy> pool(std::size_t n) {
  std::vector<scrape::Proxy> out;
  const char* protocols[] = {"http", "https", "socks4", "socks5"};
  // The last part of the host repeats after 250 entries, but the port keeps rising, so entries
  // stay distinct. The protocol changes with a period of four: entry 0 is .1 with port 2000 and
  // http, entry 5 is .6 with port 2005 and https.
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({.Host = "203.0.113." + std::to_string(i % 250 + 1),
                   .Port = static_cast<std::int64_t>(2000 + i),
                   .Protocol = protocols[i % 4]});
  }
  return out;
}

TEST(DetectTools, NothingRunning) {
  const auto statuses = detect(Context::background(), nothingRunning());
  ASSERT_EQ(statuses.size(), 3U);
  // The three entries are expected in this fixed order even with nothing running. The detail names
  // the tool's usual port, not the closed one that was probed here.
  EXPECT_EQ(toJson(statuses[0]), (Json{{"tool", "adspower"},
                                       {"name", "AdsPower"},
                                       {"reachable", false},
                                       {"canPush", false},
                                       {"detail", "not running on :50325"}}));
  EXPECT_EQ(toJson(statuses[1]), (Json{{"tool", "dolphin"},
                                       {"name", "Dolphin Anty"},
                                       {"reachable", false},
                                       {"canPush", false},
                                       {"detail", "not running on :3001 · copy import list"}}));
  EXPECT_EQ(toJson(statuses[2]), (Json{{"tool", "gologin"},
                                       {"name", "GoLogin"},
                                       {"reachable", false},
                                       {"canPush", false},
                                       {"detail", "copy import list for GoLogin"}}));
}

TEST(DetectTools, AllThreeWithAdsPowerOnItsSecondBase) {
  AdsPower ads;
  TestHttpServer dolphin("::1");  // reached as "localhost", over IPv6
  // Atomic because the handler may run on a thread of the server while the test body goes on.
  std::atomic<int> dolphinHits{0};
  dolphin.route("/v1.0/auth/login-with-token", [&](const HttpExchange&) {
    ++dolphinHits;
    // An error status is enough: the service answered, so it is expected to count as running.
    return reply(401, "{\"error\":\"no token\"}");
  });
  TestHttpServer gologin;  // "/" is not routed: a 404 is still an answer
  LocalServices services;
  // The first base does not answer: the second one is used.
  services.adsPowerBases = {nothingRunning().adsPowerBases[0], base(ads.server)};
  services.dolphinProbeURL =
      "http://localhost:" + std::to_string(dolphin.port()) + "/v1.0/auth/login-with-token";
  services.goLoginProbeURL = base(gologin) + "/";

  const auto statuses = detect(Context::background(), services);
  ASSERT_EQ(statuses.size(), 3U);
  EXPECT_TRUE(statuses[0].reachable);
  EXPECT_TRUE(statuses[0].canPush);
  // The port in the text is that of the base that answered, which shows that the second base was
  // chosen.
  EXPECT_EQ(statuses[0].detail, "ready · local API on 127.0.0.1:" + std::to_string(ads.server.port()));
  EXPECT_TRUE(statuses[1].reachable);
  // Reachable and able to take a push are separate: this tool is running, yet the user is pointed
  // to pasting a list.
  EXPECT_FALSE(statuses[1].canPush);
  EXPECT_EQ(statuses[1].detail, "running · paste proxies into Dolphin's bulk import");
  EXPECT_EQ(dolphinHits.load(), 1);
  EXPECT_TRUE(statuses[2].reachable);
  EXPECT_EQ(statuses[2].detail, "running · paste proxies into a GoLogin profile");
  EXPECT_EQ(gologin.hits("/"), 1U);
}

TEST(DetectTools, AStatusAnswerThatIsNotReadyIsNotRunning) {
  TestHttpServer ads;
  ads.route("/status", [](const HttpExchange&) { return reply(200, R"({"code":-1,"msg":"starting"})"); });
  LocalServices services = nothingRunning();
  // One server stands for both bases, so its hit count shows that an answer which is not ready
  // sends the detection on to the next base.
  services.adsPowerBases = {base(ads), base(ads)};
  const auto statuses = detect(Context::background(), services);
  EXPECT_FALSE(statuses[0].reachable);
  EXPECT_EQ(ads.hits("/status"), 2U);  // both bases asked
}

TEST(DetectTools, AStallingAdsPowerLeavesTheOthersTheirTime) {
  TestHttpServer ads;
  // The answer is held back for 20 seconds, and the detection is expected to give up on it well
  // before that.
  ads.route("/status", [](const HttpExchange&) { return reply(200, kStatusOk, std::chrono::seconds(20)); });
  TestHttpServer dolphin;
  dolphin.route("/v1.0/auth/login-with-token", [](const HttpExchange&) { return reply(200, ""); });
  TestHttpServer gologin;
  LocalServices services;
  // Both bases stall. A detection that waited for this service before asking the others could
  // spend its whole time here, and the two expectations on the others below would fail.
  services.adsPowerBases = {base(ads), base(ads)};
  services.dolphinProbeURL = base(dolphin) + "/v1.0/auth/login-with-token";
  services.goLoginProbeURL = base(gologin) + "/";

  const auto started = Clock::now();
  const auto statuses = detect(Context::background(), services);
  const auto took = Clock::now() - started;
  EXPECT_FALSE(statuses[0].reachable);
  EXPECT_TRUE(statuses[1].reachable) << statuses[1].detail;
  EXPECT_TRUE(statuses[2].reachable) << statuses[2].detail;
  // The one deadline bounds the whole detection, the stalled service included.
  EXPECT_LT(took, kDetectDeadline + std::chrono::seconds(3));
}

TEST(PushProfiles, CreatesOneProfilePerProxyInOrder) {
  AdsPower ads;
  LocalServices services = nothingRunning();
  // Placed between the two closed bases, so the push has to get past a dead base before it finds
  // this one.
  services.adsPowerBases.insert(services.adsPowerBases.begin() + 1, base(ads.server));
  std::vector<scrape::Proxy> proxies = pool(3);
  // One entry covers three rules checked at the end: the brackets around an IPv6 host, the
  // credentials left out, and the profile type of a socks4 proxy.
  proxies[1] = {
      .Host = "2001:db8::7", .Port = 1080, .Protocol = "socks4", .User = "u", .Pass = "p", .HasAuth = true};

  // The name is given with spaces and capitals, while the result says "adspower": the tool name is
  // trimmed and lower-cased.
  const AntidetectResult r = push(Context::background(), " AdsPower ", proxies, services);
  EXPECT_EQ(toJson(r), (Json{{"tool", "adspower"},
                             {"ok", true},
                             {"pushed", 3},
                             {"copied", 0},
                             {"total", 3},
                             {"mode", "api"},
                             {"message", "created 3 AdsPower profile(s) of 3 working"}}));
  const auto creates = ads.recorded();
  ASSERT_EQ(creates.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(creates[i].method, "POST");
    EXPECT_EQ(creates[i].headers.at("content-type"), "application/json");
    // Creation requests are expected to carry no User-Agent at all, unlike the update check and
    // the scan report, which set one.
    EXPECT_EQ(creates[i].headers.count("user-agent"), 0U);
    const auto body = parseUntrustedJson(creates[i].body);
    ASSERT_TRUE(body) << creates[i].body;
    // Both sides pass through the same sorted form, so a different order of members does not make
    // them unequal.
    EXPECT_EQ(orderedFromSorted(*body), orderedFromSorted(SortedJson(profileCreateBody(proxies[i]))));
  }
  // The quotes matter: they look for the user name as a whole JSON text, while a bare u would also
  // match inside other words.
  EXPECT_EQ(creates[1].body.find("\"u\""), std::string::npos);  // no credentials
  // The entry is listed as socks4, yet its profile is expected to be typed http.
  EXPECT_NE(creates[1].body.find("\"proxy_type\":\"http\""), std::string::npos);
  // The brackets keep the colons of the host apart from the one before the port.
  EXPECT_NE(creates[1].body.find("\"name\":\"Quorrel [2001:db8::7]:1080\""), std::string::npos);
}

TEST(PushProfiles, FailedCreationsAndTheirMessages) {
  struct Case {
    const char* name;
    HttpReply reply;
    const char* message;
  };
  // The order of preference for the message: the service's own text, trimmed; else its code; and
  // for a body that cannot be used, the HTTP status, even when that is 200. The last body holds
  // kMaxReplyBytes filler characters plus the JSON around them, so it is over the limit whatever
  // that constant is.
  const Case cases[] = {
      {"code with msg", reply(200, R"({"code":-1,"msg":" Too many requests "})"),
       "AdsPower create failed: Too many requests"},
      {"code without msg", reply(200, R"({"code":9003})"), "AdsPower create failed: code 9003"},
      {"invalid JSON", reply(500, "Internal error"), "AdsPower create failed: bad response (500)"},
      {"huge body", reply(200, R"({"code":0,"pad":")" + std::string(kMaxReplyBytes, 'x') + "\"}"),
       "AdsPower create failed: bad response (200)"},
  };
  for (const Case& c : cases) {
    // The status route still answers as ready, so what fails is the creation and not the
    // detection. The server is gone at the end of each pass, before `c` moves on to the next case.
    AdsPower ads([&](std::size_t) { return c.reply; });
    LocalServices services = nothingRunning();
    services.adsPowerBases = {base(ads.server)};
    const AntidetectResult r = push(Context::background(), "adspower", pool(2), services);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.pushed, 0) << c.name;
    // The mode stays "api" although nothing was created, because the service was reached; "copy"
    // is expected when it was not.
    EXPECT_EQ(r.mode, "api") << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(ads.recorded().size(), 2U) << c.name;  // a failure does not stop the others
  }
}

TEST(PushProfiles, SomeCreatedTheLastFailureIsNotTheMessage) {
  AdsPower ads([](std::size_t i) {
    // Of the three creations only the middle one succeeds. The run therefore ends with a failure,
    // and a message taken from the last answer would speak of "dup" instead of the one profile
    // created.
    return i == 1 ? reply(200, R"({"code":0})") : reply(200, R"({"code":5,"msg":"dup"})");
  });
  LocalServices services = nothingRunning();
  services.adsPowerBases = {base(ads.server)};
  const AntidetectResult r = push(Context::background(), "adspower", pool(3), services);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.pushed, 1);
  EXPECT_EQ(r.message, "created 1 AdsPower profile(s) of 3 working");
}

TEST(PushProfiles, StopsAtTheDeadlineAndSaysItIsPartial) {
  // Each creation takes half a second and the push below has 1300 ms: one after another, two
  // finish by 1000 ms and a third would need 1500. The expectations are looser, at least one and
  // fewer than six, so that a slow machine does not fail the test.
  AdsPower ads([](std::size_t) { return reply(200, R"({"code":0})", std::chrono::milliseconds(500)); });
  LocalServices services = nothingRunning();
  services.adsPowerBases = {base(ads.server)};
  const AntidetectResult r =
      pushWithin(Context::background(), "adspower", pool(6), services, std::chrono::milliseconds(1300));
  EXPECT_TRUE(r.ok);
  EXPECT_GE(r.pushed, 1);
  EXPECT_LT(r.pushed, 6);
  // One more than `pushed` is allowed for the creation that was still waiting for its answer when
  // the time ran out.
  EXPECT_LE(ads.recorded().size(),
            static_cast<std::size_t>(r.pushed) + 1);  // nothing sent after the deadline
  EXPECT_EQ(r.message, "created " + std::to_string(r.pushed) +
                           " AdsPower profile(s) of 6 working (timed out — partial; re-run for the rest)");
}

TEST(PushProfiles, NoProxiesUnreachableAndOtherTools) {
  const LocalServices services = nothingRunning();
  const AntidetectResult none = push(Context::background(), "adspower", {}, services);
  // With no proxies the mode is empty, neither "api" nor "copy", as there is nothing to hand over
  // either way.
  EXPECT_EQ(toJson(none), (Json{{"tool", "adspower"},
                                {"ok", false},
                                {"pushed", 0},
                                {"copied", 0},
                                {"total", 0},
                                {"mode", ""},
                                {"message", "no working proxies to push — run a scan first"}}));
  // An unreachable service turns the result to "copy", but nothing has been copied yet: the mode
  // tells the user which way is left, and `total` still gives the number on offer.
  const AntidetectResult away = push(Context::background(), "adspower", pool(2), services);
  EXPECT_FALSE(away.ok);
  EXPECT_EQ(away.total, 2);
  EXPECT_EQ(away.mode, "copy");
  EXPECT_EQ(away.message, "AdsPower not reachable on :50325 — copy the import list instead");
  // A tool without a push gets the same mode, though `ok` is false, and its name appears
  // lower-cased in the message.
  const AntidetectResult other = push(Context::background(), "Dolphin", pool(2), services);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.mode, "copy");
  EXPECT_EQ(other.message, "use Copy import list for dolphin");
}

TEST(CopyImportList, ImportListOnTheClipboardWithItsMessage) {
  std::string clipboard = "untouched";
  const auto set = [&](const std::string& text) { clipboard = text; };
  const AntidetectResult dolphin = copy("dolphin", pool(2), set);
  EXPECT_EQ(toJson(dolphin), (Json{{"tool", "dolphin"},
                                   {"ok", true},
                                   {"pushed", 0},
                                   {"copied", 2},
                                   {"total", 2},
                                   {"mode", "copy"},
                                   {"message", "copied 2 working proxies in Dolphin Anty import format"}}));
  // This tool takes one URL per line, with the protocol in front. The last line ends with a
  // newline too.
  EXPECT_EQ(clipboard, "http://203.0.113.1:2000\nhttps://203.0.113.2:2001\n");
  // A tool name that is not known is not refused. It is trimmed and lower-cased for the message,
  // and the list falls back to host, port and protocol separated by colons.
  const AntidetectResult other = copy(" Octo ", pool(1), set);
  EXPECT_EQ(other.message, "copied 1 working proxies in octo import format");
  EXPECT_EQ(clipboard, "203.0.113.1:2000:http\n");
  // Reset so that the last check can tell a copy that leaves the clipboard alone from one that
  // writes an empty text over it.
  clipboard = "untouched";
  const AntidetectResult none = copy("gologin", {}, set);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.mode, "copy");
  EXPECT_EQ(none.message, "no working proxies to copy — run a scan first");
  EXPECT_EQ(clipboard, "untouched");
}

class AntidetectMethods : public ::testing::Test {
 protected:
  // Declared before the application, so it is in place when `SetUp` builds that and is still there
  // while the application is torn down: members are destroyed in reverse order.
  testing::TempHome home;
  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
  std::unique_ptr<app::App> application;

  void SetUp() override {
    app::AppOptions options;
    // Points the application at closed ports, so the results do not depend on which tools happen
    // to run on the test machine.
    options.antidetect = nothingRunning();
    application = std::make_unique<app::App>(std::move(options));
    application->startup({shell, Context::background()});
  }
  void addWorking(int i, const std::string& tested) {
    prober::Result r;
    r.Proxy = {.Host = "198.51.100." + std::to_string(i), .Port = 8000 + i, .Protocol = "http"};
    r.Alive = true;
    // The listed protocol is http throughout, while this is the one found working. An empty text
    // means that there is only the listed one to go by.
    r.Protocol = tested;
    application->endpointControl().appendToPool(r);
  }
};

TEST_F(AntidetectMethods, PushAndCopyAnnounceTheirOutcomeAlsoWithoutProxies) {
  auto pushed = application->call("AntidetectPush", Json::array({"adspower"}));
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["message"], "no working proxies to push — run a scan first");
  auto copied = application->call("AntidetectCopy", Json::array({"gologin"}));
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)["ok"], false);
  const auto events = shell->payloads("antidetect:status");
  // One event per call, in the order of the calls, each equal to what the call returned: listeners
  // learn of a failed hand-off just as the caller does.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0], *pushed);
  EXPECT_EQ(events[1], *copied);
}

TEST_F(AntidetectMethods, CopyAndImportTextUseTheWorkingPoolWithTestedProtocols) {
  addWorking(1, "socks5");
  // No tested protocol, so the lines expected below fall back to the listed http. The first entry,
  // listed as http but tested as socks5, goes out as socks5.
  addWorking(2, "");
  // `Alive` is not set here, so this entry must be missing from both the text and the clipboard
  // below.
  prober::Result dead;
  dead.Proxy = {.Host = "198.51.100.9", .Port = 9, .Protocol = "http"};
  application->endpointControl().appendToPool(dead);
  auto text = application->call("AntidetectImportText", Json::array({"DOLPHIN"}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "socks5://198.51.100.1:8001\nhttp://198.51.100.2:8002\n");
  auto copied = application->call("AntidetectCopy", Json::array({"gologin"}));
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)["copied"], 2);
  // The same two proxies as in the text above, now in the colon form that this tool takes.
  EXPECT_EQ(shell->clipboard(), "198.51.100.1:8001:socks5\n198.51.100.2:8002:http\n");
  auto detected = application->call("AntidetectDetect", Json::array());
  ASSERT_TRUE(detected);
  ASSERT_EQ(detected->size(), 3U);
  EXPECT_EQ((*detected)[0]["tool"], "adspower");
  EXPECT_EQ((*detected)[2]["tool"], "gologin");
  // An argument of the wrong type makes the call itself fail with an error, unlike a push without
  // proxies, which returns a normal result with `ok` false. Arguments are counted from 1 in the
  // message.
  auto bad = application->call("AntidetectPush", Json::array({7}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "AntidetectPush: argument 1 must be a text");
}

TEST_F(AntidetectMethods, AtMostTwoHundredProxiesAreHandedOver) {
  // With 230 rounds the remainder never wraps, so the hosts run from 1 to 230 without a repeat.
  // The 200 expected below is thus the cap at work and not duplicates being merged.
  for (int i = 0; i < 230; ++i)
    addWorking(i % 250 + 1, "http");
  auto copied = application->call("AntidetectCopy", Json::array({"adspower"}));
  ASSERT_TRUE(copied);
  EXPECT_EQ((*copied)["copied"], 200);
  // The total is 200 as well, not 230: it counts the proxies left after the cap, so the user is
  // not told of the 30 that were dropped.
  EXPECT_EQ((*copied)["total"], 200);
}

}  // namespace
}  // namespace qrl::antidetect
