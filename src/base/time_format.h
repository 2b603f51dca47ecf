// UTC time stamps in RFC 3339 form with up to nine fractional digits, trailing zeros removed, zone "Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl {

using WallClock = std::chrono::system_clock;
using WallTime = std::chrono::time_point<WallClock, std::chrono::nanoseconds>;

std::string formatTimestamp(WallTime t);
// Accepts "Z" or a numeric offset, and a fraction of one to nine digits.
Expected<WallTime> parseTimestamp(std::string_view text);

WallTime wallNow();

}  // namespace qrl
