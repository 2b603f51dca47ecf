#include "service/routes.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "base/json_doc.h"
#include "base/strings.h"
#include "service/report.h"

namespace qrl::service {
namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Calls `each` with every comma-separated item of a header value, trimmed.
template <class F>
void forEachItem(std::string_view value, F each) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trimSpace(value.substr(0, comma));
    if (!item.empty()) each(item);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Whether a client's If-None-Match names this tag. The weak comparison applies to GET and HEAD.
bool noneMatchHits(std::string_view header, const std::string& etag) {
  bool hit = false;
  forEachItem(header, [&](std::string_view item) {
    if (item == "*") hit = true;
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == etag) hit = true;
  });
  return hit;
}

bool acceptsGzip(std::string_view header) {
  bool accepts = false;
  forEachItem(header, [&](std::string_view item) {
    const std::size_t semi = item.find(';');
    const std::string_view coding = trimSpace(item.substr(0, semi));
    if (!equalsIgnoreCaseAscii(coding, "gzip")) return;
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view params = trimSpace(item.substr(semi + 1));
      if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
        params.remove_prefix(2);
        // q=0, q=0.0, q=0.000: refused; anything else accepts.
        refused = !params.empty() && params.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    accepts = !refused;
  });
  return accepts;
}

Response jsonAnswer(int status, const Json& value) {
  Response r;
  r.status = status;
  r.setText(jsonCompact(value), kJsonType);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response plainAnswer(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.setText(text + "\n", "text/plain; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// A representation with validators: 304 when the client's copy is current.
Response conditional(const Request& req, std::shared_ptr<const void> owner, std::string_view bytes,
                     const std::string& contentType, const std::string& etag, std::int64_t modified,
                     const std::string& cacheControl) {
  Response r;
  r.headers.emplace_back("ETag", etag);
  if (modified > 0) r.headers.emplace_back("Last-Modified", httpDate(modified));
  r.headers.emplace_back("Cache-Control", cacheControl);
  const std::string_view noneMatch = req.header("If-None-Match");
  bool notModified = false;
  if (!noneMatch.empty()) {
    notModified = noneMatchHits(noneMatch, etag);
  } else if (const std::string_view since = req.header("If-Modified-Since"); !since.empty() && modified > 0) {
    const auto date = parseHttpDate(since);
    notModified = date && modified <= *date;
  }
  if (notModified) {
    r.status = 304;
    return r;
  }
  r.status = 200;
  r.headers.emplace_back("Content-Type", contentType);
  r.setExternal(std::move(owner), bytes);
  return r;
}

Response catalogue(RouteContext& ctx, const Request& req, bool gzFile) {
  std::shared_ptr<const PublishedCatalogue> c = ctx.catalogue ? ctx.catalogue->current() : nullptr;
  if (!c) {
    Response r = plainAnswer(503, "no catalogue has been published yet");
    r.headers.emplace_back("Retry-After", "300");
    return r;
  }
  const std::string cache = "public, max-age=" + std::to_string(kCatalogueMaxAgeSeconds);
  if (gzFile) return conditional(req, c, c->gz, "application/gzip", c->gzETag, c->publishedAt, cache);
  // The document itself: the stored gzip bytes for a client that takes them, never compressed per request.
  Response r;
  if (acceptsGzip(req.header("Accept-Encoding"))) {
    r = conditional(req, c, c->gz, kJsonType, c->gzETag, c->publishedAt, cache);
    if (r.status == 200) r.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    r = conditional(req, c, c->json, kJsonType, c->jsonETag, c->publishedAt, cache);
  }
  r.headers.emplace_back("Vary", "Accept-Encoding");
  return r;
}

Response manifest(RouteContext& ctx, const Request& req) {
  std::shared_ptr<const ServedManifest> m = ctx.manifest ? ctx.manifest->current() : nullptr;
  if (!m) return plainAnswer(404, "no release has been published");
  return conditional(req, m, m->body, kJsonType, m->etag, m->modified, "public, max-age=300");
}

Response report(RouteContext& ctx, const Request& req, std::int64_t now) {
  // Every attempt counts, so malformed reports cannot be sent without limit either.
  if (ctx.reportLimiter && !ctx.reportLimiter->allow(req.client)) {
    Response r = jsonAnswer(429, {{"ok", false}});
    r.headers.emplace_back("Retry-After", "3600");
    return r;
  }
  if (req.body.size() > kMaxReportBytes) return jsonAnswer(413, {{"ok", false}});
  auto decoded = decodeReport(req.body);
  if (!decoded) return jsonAnswer(400, {{"ok", false}});
  if (ctx.store == nullptr) return jsonAnswer(503, {{"ok", false}});
  auto stored = ctx.store->addReport(*decoded, now);
  if (!stored) return jsonAnswer(503, {{"ok", false}});
  return jsonAnswer(200, {{"ok", true}});
}

Response health(RouteContext& ctx, std::int64_t now) {
  Json h = Json::object();
  std::shared_ptr<const PublishedCatalogue> c = ctx.catalogue ? ctx.catalogue->current() : nullptr;
  if (c) {
    h["catalogue"] = {{"generated_at", c->generatedAt},
                      {"published_at", c->publishedAt},
                      {"age_seconds", now - c->publishedAt},
                      {"active_sources", c->activeSources},
                      {"live_proxies", c->liveProxies}};
  } else {
    h["catalogue"] = nullptr;
  }
  const BuildState b = ctx.build ? ctx.build->get() : BuildState{};
  h["build"] = {{"running", b.building},
                {"last_started_at", b.lastStartedAt},
                {"last_finished_at", b.lastFinishedAt},
                {"last_outcome", b.lastOutcome}};
  return jsonAnswer(c ? 200 : 503, h);
}

Response methodNotAllowed(const char* allow) {
  Response r = plainAnswer(405, "method not allowed");
  r.headers.emplace_back("Allow", allow);
  return r;
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCaseAscii(key, name)) return value;
  }
  return {};
}

void Response::setText(std::string value, std::string contentType) {
  text_ = std::move(value);
  owner_.reset();
  external_ = false;
  headers.emplace_back("Content-Type", std::move(contentType));
}

void Response::setExternal(std::shared_ptr<const void> owner, std::string_view bytes) {
  text_.clear();
  owner_ = std::move(owner);
  externalBytes_ = bytes;
  external_ = true;
}

Response handleRequest(RouteContext& ctx, const Request& req) {
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  const bool read = req.method == "GET" || req.method == "HEAD";
  const std::int64_t now = ctx.now ? ctx.now() : static_cast<std::int64_t>(std::time(nullptr));

  Response r;
  if (path == "/curated.json" || path == "/curated.json.gz") {
    r = read ? catalogue(ctx, req, path.size() > 13) : methodNotAllowed("GET, HEAD");
  } else if (path == "/appcast.json") {
    r = read ? manifest(ctx, req) : methodNotAllowed("GET, HEAD");
  } else if (path == "/first_scan.php") {
    r = req.method == "POST" ? report(ctx, req, now) : methodNotAllowed("POST");
  } else if (path == "/healthz") {
    r = read ? health(ctx, now) : methodNotAllowed("GET, HEAD");
  } else if (const auto g = ctx.guide.find(std::string(path)); g != ctx.guide.end()) {
    if (!read) {
      r = methodNotAllowed("GET, HEAD");
    } else {
      // The guide is a document only: it may show its own images and style sheet and run nothing.
      r = conditional(req, nullptr, g->second.bytes, g->second.contentType, g->second.etag, 0,
                      "public, max-age=3600");
      r.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; img-src 'self'; style-src 'self' 'unsafe-inline'");
    }
  } else {
    r = plainAnswer(404, "not found");
  }
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headOnly = req.method == "HEAD";
  return r;
}

std::string httpDate(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": the only form a server must send; others are ignored, which at
  // worst sends a full answer.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  auto number = [&](std::size_t at, std::size_t digits) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  tm.tm_mday = number(5, 2);
  tm.tm_mon = -1;
  for (int m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == kMonths[m]) tm.tm_mon = m;
  }
  const int year = number(12, 4);
  tm.tm_hour = number(17, 2);
  tm.tm_min = number(20, 2);
  tm.tm_sec = number(23, 2);
  if (text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return std::nullopt;
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || year < 1970 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace qrl::service
