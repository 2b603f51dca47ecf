// Fuzzes what the service does with a request from anyone: the bytes read by the HTTP parser with the
// server's limits, then answered by the route table. Whatever arrives, the answer is one of the statuses
// the routes give, a 200 for the catalogue carries exactly the published bytes (plain or gzip), a 304
// carries no body, and nothing is stored (there is no store here: an accepted report must fail as 503).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "catalog/serialize.h"
#include "service/routes.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct World {
  qrl::service::CatalogueShelf shelf;
  qrl::service::ManifestShelf manifest{"/nonexistent-quorrel-fuzz"};
  qrl::service::RateLimiter limiter{1000000, std::chrono::hours(1), 1024};
  qrl::service::BuildStateBoard board;
  qrl::service::RouteContext ctx;

  World() {
    qrl::catalog::Artifact a;
    a.SchemaVersion = 1;
    a.GeneratedAt = "2027-01-15T08:00:00Z";
    auto p = qrl::service::makePublished(*qrl::catalog::Serialize(a), 1800000000);
    if (!p) std::abort();
    shelf.replace(*p);
    ctx.catalogue = &shelf;
    ctx.manifest = &manifest;
    ctx.reportLimiter = &limiter;
    ctx.build = &board;
    ctx.guide.emplace("/guide.html", qrl::service::GuideFile{"text/html", "<p>guide</p>", "\"g\""});
    ctx.now = [] { return std::int64_t{1800000060}; };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  static const std::set<int> kStatuses = {200, 304, 400, 404, 405, 413, 429, 503};

  http::request_parser<http::string_body> parser;
  parser.header_limit(16384);
  parser.body_limit(qrl::service::kMaxReportBytes);
  parser.eager(true);
  beast::error_code ec;
  std::size_t used = 0;
  while (used < size && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done()) return 0;
  const auto& req = parser.get();
  qrl::service::Request request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = req.body();
  request.client = "198.51.100.7";

  const qrl::service::Response r = qrl::service::handleRequest(world.ctx, request);
  require(kStatuses.count(r.status) == 1, "an unexpected status");
  if (r.status == 304) require(r.body().empty(), "a 304 with a body");
  if (request.method == "POST" && request.target.rfind("/first_scan.php", 0) == 0) {
    require(r.status != 200, "a report accepted without a store");
  }
  const auto c = world.shelf.current();
  if (r.status == 200 && (request.target == "/curated.json" || request.target == "/curated.json.gz")) {
    require(r.body() == c->json || r.body() == c->gz, "the catalogue answered with other bytes");
  }
  require(r.headOnly == (request.method == "HEAD"), "HEAD answered with a body, or GET without");
  return 0;
}
