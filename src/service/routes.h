// What the service answers, as a function of a request: the catalogue with its validators, the update
// manifest, the first-scan report intake, the user guide and the health figure. Independent of the
// server, so every route is tested and fuzzed without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/manifest.h"
#include "service/published.h"
#include "service/rate_limit.h"
#include "service/store.h"

namespace qrl::service {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client;  // the client's address

  // The first header of this name (ASCII case ignored), or empty.
  std::string_view header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headOnly = false;  // a HEAD request: headers as for GET, no body sent

  // The body: either text of its own, or bytes that live elsewhere (the published catalogue, the guide)
  // and that `owner`, when set, keeps alive, so a catalogue is never copied per request. Copies and
  // moves of a response keep pointing at the right bytes.
  std::string_view body() const { return external_ ? externalBytes_ : std::string_view(text_); }
  void setText(std::string value, std::string contentType);
  void setExternal(std::shared_ptr<const void> owner, std::string_view bytes);

 private:
  std::string text_;
  std::shared_ptr<const void> owner_;
  std::string_view externalBytes_;
  bool external_ = false;
};

// A file of the user guide, loaded once.
struct GuideFile {
  std::string contentType;
  std::string bytes;
  std::string etag;
};

// What the last or running build says, for /healthz.
struct BuildState {
  bool building = false;
  std::int64_t lastStartedAt = 0;
  std::int64_t lastFinishedAt = 0;
  std::string lastOutcome;  // "published", or why the catalogue was kept
};

class BuildStateBoard {
 public:
  BuildState get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  void set(BuildState s) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  BuildState state_;
};

inline constexpr std::size_t kDefaultReportsPerHour = 30;
inline constexpr int kCatalogueMaxAgeSeconds = 300;

struct RouteContext {
  CatalogueShelf* catalogue = nullptr;
  ManifestShelf* manifest = nullptr;
  Store* store = nullptr;
  RateLimiter* reportLimiter = nullptr;
  BuildStateBoard* build = nullptr;
  std::map<std::string, GuideFile> guide;  // by path ("/guide.html", "/guide.css", images)
  std::function<std::int64_t()> now;       // Unix seconds; the wall clock when unset
};

// Never throws; every path not listed is 404, a listed path with another method 405.
Response handleRequest(RouteContext& ctx, const Request& request);

// An HTTP date (RFC 9110 IMF-fixdate) and its reading; none for a text that is not one.
std::string httpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace qrl::service
