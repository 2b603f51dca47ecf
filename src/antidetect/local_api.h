// Requests to the local services of the antidetect browsers. Every connection must reach this machine's
// loopback interface (checked on the address actually connected to, so a host name that resolves
// elsewhere is refused), redirects are not followed, and an answer is read up to 1 MiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "scrape/proxy.h"

namespace qrl::antidetect {

inline constexpr std::size_t kMaxReplyBytes = 1u << 20;
// Each request to a local service, probe or profile creation, has this long.
inline constexpr std::chrono::seconds kRequestTimeout{6};

// Where the local services listen. Tests replace them with servers of their own.
struct LocalServices {
  // AdsPower's API bases, tried in order: its own host name (which resolves to loopback), then 127.0.0.1.
  std::vector<std::string> adsPowerBases = {"http://local.adspower.net:50325", "http://127.0.0.1:50325"};
  std::string dolphinProbeURL = "http://localhost:3001/v1.0/auth/login-with-token";
  std::string goLoginProbeURL = "http://127.0.0.1:36912/";
};

// The AdsPower status answer: HTTP 200 and a JSON object whose `code` is 0.
bool statusReplyOk(long httpStatus, std::string_view body, bool truncated);
// The AdsPower profile-creation answer, whatever its HTTP status: `code` 0 is success; a non-zero code
// fails with the trimmed `msg`, or "code N" without one; anything but an object with an integer `code`
// (a body cut at the size limit included) fails with "bad response (HTTP status)".
Status createReplyStatus(long httpStatus, std::string_view body, bool truncated);

// GET of base + "/status"; true when AdsPower answers it as running.
bool adsPowerReady(const ContextPtr& ctx, const std::string& base);
// POST of base + "/api/v1/user/create" for one proxy; transport errors pass through as they are.
Status createAdsPowerProfile(const ContextPtr& ctx, const std::string& base, const scrape::Proxy& proxy);
// A GET of `url`; true for any HTTP answer, whatever its status.
bool answersHttp(const ContextPtr& ctx, const std::string& url);

}  // namespace qrl::antidetect
