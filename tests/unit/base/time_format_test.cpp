#include "base/time_format.h"

#include <gtest/gtest.h>

namespace qrl {
namespace {

using std::chrono::nanoseconds;

TEST(Timestamp, FormatsUtcWithTrimmedFraction) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},
      {1'700'000'000'120'000'000, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00Z"},
      {-1'000'000'000, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatTimestamp(WallTime(nanoseconds(c.nanos))), c.want);
}

TEST(Timestamp, ParsesOffsetsAndRoundTrips) {
  auto t = parseTimestamp("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(formatTimestamp(*t), "2023-11-14T22:13:20.5Z");
  const WallTime now = wallNow();
  auto back = parseTimestamp(formatTimestamp(now));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, now);
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567891Z", "2023-11-14T24:00:00Z"}) {
    EXPECT_FALSE(parseTimestamp(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qrl
