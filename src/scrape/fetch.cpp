#include "scrape/fetch.h"

#include "base/format.h"
#include "base/gzip.h"
#include "base/strings.h"
#include "net/url.h"

namespace qrl::scrape {

net::HttpOptions sourceFetchOptions() {
  net::HttpOptions options;
  options.timeout = std::chrono::seconds(30);
  options.maxRedirects = 10;
  return options;
}

Expected<std::string> Fetch(const ContextPtr& ctx, const net::HttpOptions& baseOptions,
                            const catalog::Source& source) {
  net::HttpRequest request;
  request.method = "GET";
  if (source.Fetch && !source.Fetch->Method.empty()) request.method = source.Fetch->Method;
  if (source.Fetch && !source.Fetch->Body.empty()) request.body = source.Fetch->Body;
  request.url = source.URL;
  if (auto parsed = net::parseUrl(source.URL); !parsed) {
    return errorf("build request %s: %w", {source.URL, parsed.error()});
  }
  for (char c : request.method) {
    // A method is an HTTP token; anything else could not be sent as written.
    if (c <= ' ' || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return errorf("build request %s: %w", {source.URL, errorf("invalid method %q", {request.method})});
    }
  }
  request.setHeader("User-Agent", kSourceUserAgent);
  request.setHeader("Accept-Encoding", "gzip");
  if (source.Fetch) {
    for (const auto& [name, value] : source.Fetch->Headers)
      request.setHeader(name, value);
  }

  net::HttpOptions options = baseOptions;
  options.transparentDecompression = false;  // the request names the encoding, so we undo it ourselves
  options.addressRule = source.FetchRule;

  // The body is taken as it streams in: inflated when the reply says gzip, and cut at the cap either way,
  // so a compressed body can never expand past it.
  std::string body;
  std::optional<GzipInflater> inflater;
  std::optional<Error> gzipError;
  bool gzipHeaderError = false;
  bool decided = false;
  options.onBody = [&](std::string_view chunk, const net::HttpResponse& response) {
    if (response.status < 200 || response.status > 299) return false;
    if (!decided) {
      decided = true;
      if (equalsIgnoreCaseAscii(response.header("Content-Encoding"), "gzip"))
        inflater.emplace(kMaxSourceBodyBytes);
    }
    if (inflater) {
      if (Status s = inflater->feed(chunk, body); !s) {
        gzipHeaderError = inflater->produced() == 0 && s.error().message() == "gzip: invalid header";
        gzipError = s.error();
        return false;
      }
      return !inflater->limitReached();
    }
    const std::size_t room = kMaxSourceBodyBytes - body.size();
    body.append(chunk.substr(0, room));
    return chunk.size() <= room && body.size() < kMaxSourceBodyBytes;
  };

  auto response = net::httpDo(ctx, request, options);
  if (!response) return errorf("fetch %s: %w", {source.URL, response.error()});
  if (response->status < 200 || response->status > 299) {
    return errorf("fetch %s: status %d", {source.URL, response->status});
  }
  if (gzipError) {
    if (gzipHeaderError) return errorf("fetch %s: gzip: %w", {source.URL, *gzipError});
    return *gzipError;
  }
  if (!decided && equalsIgnoreCaseAscii(response->header("Content-Encoding"), "gzip")) {
    // An empty body that claims gzip has no gzip header.
    return errorf("fetch %s: gzip: %w", {source.URL, Error("unexpected EOF")});
  }
  if (inflater && !inflater->limitReached()) {
    if (Status s = inflater->finish(); !s) return s.error();
  }
  return body;
}

}  // namespace qrl::scrape
