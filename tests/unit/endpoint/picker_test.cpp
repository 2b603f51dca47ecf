/*
 * Drives UpstreamPicker with small made-up pools, a fixed seed and a clock under the test's
 * control, then checks which proxy comes back and how many sessions are pinned. The pool is handed
 * over again with each pick, so the tests shrink, edit or empty it between calls and watch how the
 * stored position or pin reacts. The last two tests cover how a Proxy-Authorization value and a
 * client address turn into session keys of the "u:" form that the picks are pinned under.
 */
#include "endpoint/picker.h"

#include <gtest/gtest.h>

#include <set>

namespace qrl::endpoint {
namespace {

using namespace std::chrono_literals;
using TimePoint = UpstreamPicker::TimePoint;

scrape::Proxy proxy(const std::string& host, const std::string& protocol = "http") {
  scrape::Proxy p;
  p.Host = host;
  p.Port = 8080;
  p.Protocol = protocol;
  return p;
}

// Hosts count from 1, so list position k holds 203.0.113.(k+1) and an expected host can be read as
// a position.
std::vector<scrape::Proxy> pool(std::size_t n) {
  std::vector<scrape::Proxy> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(proxy("203.0.113." + std::to_string(i + 1)));
  return out;
}

// A picker whose clock the test moves by hand.
struct ManualClock {
  TimePoint now = TimePoint(std::chrono::hours(1000));
  UpstreamPicker::ClockFn fn() {
    // The lambda keeps a pointer to this object, so the clock must outlive the picker and stay
    // where it is; the tests declare it first for that reason.
    return [this] { return now; };
  }
};

TEST(UpstreamPicker, RoundRobinCyclesAndContinuesFromTheReducedPositionWhenThePoolShrinks) {
  UpstreamPicker picker(
      "roundrobin", 10, [] { return TimePoint(); }, 1);
  const auto three = pool(3);
  std::vector<std::string> hosts;
  for (int i = 0; i < 5; ++i)
    hosts.push_back(picker.pick(three, "")->Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.1",
                                             "203.0.113.2"}));
  // rr is now 2; a pool of two gives position 0 and stores 1.
  const auto two = pool(2);
  EXPECT_EQ(picker.pick(two, "")->Host, "203.0.113.1");
  EXPECT_EQ(picker.pick(two, "")->Host, "203.0.113.2");
}

TEST(UpstreamPicker, EmptyPoolYieldsNothingInEveryModeAndChangesNoState) {
  for (const char* mode : {"random", "roundrobin", "rotateN", "sticky"}) {
    SCOPED_TRACE(mode);
    UpstreamPicker picker(
        mode, 10, [] { return TimePoint(); }, 1);
    const auto three = pool(3);
    ASSERT_TRUE(picker.pick(three, "u:a"));  // rr 1, or one pin
    // Read rather than written as a constant, because the number depends on the mode.
    const std::size_t pins = picker.pinCount();
    EXPECT_FALSE(picker.pick(std::vector<scrape::Proxy>{}, "u:b"));
    EXPECT_EQ(picker.pinCount(), pins);
    if (std::string(mode) == "roundrobin") {
      // The first pick took position 0, so getting position 1 now shows that the empty pool did
      // not advance the rotation.
      EXPECT_EQ(picker.pick(three, "")->Host, "203.0.113.2");
    }
  }
}

TEST(UpstreamPicker, RotateNKeepsThePinUntilTheIntervalThenDrawsAgain) {
  ManualClock clock;
  UpstreamPicker picker("rotateN", 1, clock.fn(), 7);
  const auto big = pool(50);
  const std::string first = picker.pick(big, "u:s")->Host;
  clock.now += 30s;
  EXPECT_EQ(picker.pick(big, "u:s")->Host, first);
  // Draws after expiry are fresh: over many intervals more than one proxy turns up.
  std::set<std::string> seen{first};
  for (int i = 0; i < 20; ++i) {
    // In the first round the pin is 90 seconds old (30 + 60). In later rounds it is exactly 60, so
    // an age equal to the one-minute interval must already count as expired.
    clock.now += 60s;
    const std::string host = picker.pick(big, "u:s")->Host;
    clock.now += 30s;  // still inside the new pin's minute
    EXPECT_EQ(picker.pick(big, "u:s")->Host, host);
    // Going back to the moment of the draw keeps the next round at exactly one interval after it.
    clock.now -= 30s;
    seen.insert(host);
  }
  // A fresh draw may land on the same proxy again, so the test asks for more than one host over
  // the whole run and not for a change in each round.
  EXPECT_GT(seen.size(), 1U);
}

TEST(UpstreamPicker, StickyPinHoldsWhileTheProxyStaysAndMovesWhenItLeaves) {
  ManualClock clock;
  UpstreamPicker picker("sticky", 10, clock.fn(), 3);
  auto current = pool(20);
  const std::string pinned = picker.pick(current, "u:a")->Host;
  for (int i = 0; i < 50; ++i) {
    clock.now += 1s;
    EXPECT_EQ(picker.pick(current, "u:a")->Host, pinned);
  }
  // With the pinned record gone from the pool the pin matches nothing, which forces a new draw.
  std::erase_if(current, [&](const scrape::Proxy& p) { return p.Host == pinned; });
  const std::string moved = picker.pick(current, "u:a")->Host;
  EXPECT_NE(moved, pinned);
  // Getting the same host twice out of 19 shows that the replacement was pinned too.
  EXPECT_EQ(picker.pick(current, "u:a")->Host, moved);
}

TEST(UpstreamPicker, PinsMatchByKeySoAProtocolChangeRepins) {
  ManualClock clock;
  UpstreamPicker picker("sticky", 10, clock.fn(), 3);
  // With a single proxy in the pool the draw is certain, so the protocol alone tells whether the
  // current record or a stale copy came back.
  std::vector<scrape::Proxy> one{proxy("203.0.113.9", "http")};
  ASSERT_EQ(picker.pick(one, "u:a")->Protocol, "http");
  one[0].Protocol = "socks5";
  EXPECT_EQ(picker.pick(one, "u:a")->Protocol, "socks5");
  one[0].Protocol = "http";
  EXPECT_EQ(picker.pick(one, "u:a")->Protocol, "http");  // the pin followed the re-detected record
}

TEST(UpstreamPicker, SweepDropsPinsOlderThanTheAgeLimitWhenAnotherSessionNeedsOne) {
  struct Case {
    std::int64_t rotateMin;
    std::chrono::minutes age;
    bool kept;
  };
  // At a 10-minute interval the limit lies above 29 and at or below 31 minutes; at 60 it lies
  // above 31 and at or below 60. The limit therefore grows with the interval.
  for (const Case& c :
       {Case{10, 31min, false}, Case{10, 29min, true}, Case{60, 31min, true}, Case{60, 60min, false}}) {
    SCOPED_TRACE(c.rotateMin);
    ManualClock clock;
    UpstreamPicker picker("sticky", c.rotateMin, clock.fn(), 3);
    const auto p = pool(1);
    ASSERT_TRUE(picker.pick(p, "u:old"));
    clock.now += c.age;
    ASSERT_TRUE(picker.pick(p, "u:new"));  // a new pin runs the sweep
    EXPECT_EQ(picker.pinCount(), c.kept ? 2U : 1U);
  }
}

TEST(UpstreamPicker, AFullPinTableIsTrimmedToTheMostRecentBeforeANewPin) {
  ManualClock clock;
  UpstreamPicker picker("sticky", 10, clock.fn(), 3);
  const auto p = pool(2);
  for (std::size_t i = 0; i < kPinTableLimit; ++i) {
    // Distinct times give the trim a clear order. The step must stay small, or the first pins
    // would reach the sweep's age limit before the table is full.
    clock.now += 100ms;
    ASSERT_TRUE(picker.pick(p, "u:" + std::to_string(i)));
  }
  ASSERT_EQ(picker.pinCount(), kPinTableLimit);
  clock.now += 100ms;
  ASSERT_TRUE(picker.pick(p, "u:newest"));
  // The trim runs before the insert, hence the target plus the one new pin.
  EXPECT_EQ(picker.pinCount(), kPinTrimTarget + 1);
  // The oldest pins went; a recent one is still honoured without a new draw (no further growth).
  ASSERT_TRUE(picker.pick(p, "u:" + std::to_string(kPinTableLimit - 1)));
  EXPECT_EQ(picker.pinCount(), kPinTrimTarget + 1);
  // The first session was the oldest and lost its pin, so asking for it again adds one.
  ASSERT_TRUE(picker.pick(p, "u:0"));
  EXPECT_EQ(picker.pinCount(), kPinTrimTarget + 2);
}

TEST(UpstreamPicker, NoSessionMeansARandomChoiceWithoutAPin) {
  for (const char* key : {"", ":"}) {
    UpstreamPicker picker(
        "sticky", 10, [] { return TimePoint(); }, 1);
    ASSERT_TRUE(picker.pick(pool(3), key));
    EXPECT_EQ(picker.pinCount(), 0U);
  }
}

TEST(UpstreamPicker, ConfigureClearsStateOnlyWhenTheModeChanges) {
  UpstreamPicker picker(
      "sticky", 10, [] { return TimePoint(); }, 1);
  ASSERT_TRUE(picker.pick(pool(3), "u:a"));
  picker.configure("sticky", 20);
  EXPECT_EQ(picker.pinCount(), 1U);
  picker.configure("rotateN", 20);
  EXPECT_EQ(picker.pinCount(), 0U);
  picker.configure("Sticky", 20);  // not a mode name: random
  EXPECT_EQ(picker.mode(), "random");
  ASSERT_TRUE(picker.pick(pool(3), "u:a"));
  EXPECT_EQ(picker.pinCount(), 0U);
}

TEST(UpstreamPicker, RandomModeReachesEveryProxy) {
  UpstreamPicker picker(
      "random", 10, [] { return TimePoint(); }, 11);
  const auto p = pool(4);
  std::set<std::string> seen;
  // The fixed seed makes the run repeatable, and with 200 draws from four proxies a missed one is
  // vanishingly unlikely.
  for (int i = 0; i < 200; ++i)
    seen.insert(picker.pick(p, "u:a")->Host);
  EXPECT_EQ(seen.size(), 4U);
  EXPECT_EQ(picker.pinCount(), 0U);
}

TEST(ProxyAuthUser, TakesTheUserNameOfABasicValue) {
  struct Case {
    const char* value;
    const char* user;
  };
  // An empty string is the one answer for a foreign scheme, broken Base64 and an empty user name
  // alike, so a caller cannot tell these apart.
  for (const Case& c : {
           Case{"Basic dXNlcjpwYXNz", "user"},                  // user:pass
           Case{"basic dXNlcjpwYXNz", "user"},                  // any letter case
           Case{"BASIC   dXNlcjpwOmFzcw==  ", "user"},          // user:p:ass, surrounding blanks
           Case{"Basic c2Vzc2lvbjE=", "session1"},              // no colon: the whole text
           Case{"Basic ", ""},                                  // nothing behind the word
           Case{"Basic", ""}, Case{"Bearer dXNlcjpwYXNz", ""},  // another scheme
           Case{"Basic dXNlcjpwYXNz!", ""},                     // not Base64
           Case{"Basic dXNlcjpwYXN", ""},                       // no padding
           Case{"Basic OnB3", ""},                              // ":pw": empty user name
       }) {
    EXPECT_EQ(proxyAuthUser(c.value), c.user) << c.value;
  }
}

TEST(StickyKeyFor, PrefersTheUserNameElseTheClientAddress) {
  EXPECT_EQ(stickyKeyFor("Basic dXNlcjpwYXNz", "127.0.0.1"), "u:user");
  EXPECT_EQ(stickyKeyFor("", "127.0.0.1"), "ip:127.0.0.1");
  // The address is appended unchanged after "ip:", which is where the three colons come from. The
  // two prefixes keep a user named like an address apart from that address.
  EXPECT_EQ(stickyKeyFor("Bearer x", "::1"), "ip:::1");
}

}  // namespace
}  // namespace qrl::endpoint
