#include "catalog/load.h"

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/gzip.h"
#include "net/http_client.h"

namespace qrl::catalog {

Expected<FetchedBytes> fetchBytes(std::string_view url, const ContextPtr& ctx) {
  net::HttpRequest request;
  request.url = std::string(url);
  request.setHeader("User-Agent", "Quorrel/0.1");
  net::HttpOptions options;
  options.timeout = std::chrono::seconds(30);
  options.maxRedirects = 10;
  options.maxBodyBytes = kMaxArtifactBodyBytes;
  options.transparentDecompression = true;
  // The address may be one the user typed into the settings.
  options.addressRule = net::AddressRule::kPublicOnly;
  auto response = net::httpDo(ctx, request, options);
  if (!response) return response.error();
  return FetchedBytes{std::move(response->body), response->status};
}

Expected<std::string> maybeGunzip(std::string bytes) {
  if (!hasGzipMagic(bytes)) return bytes;
  // One byte over the cap tells a body of exactly the cap from a larger one.
  auto inflated = gunzip(bytes, kArtifactInflateCap + 1);
  if (!inflated) return inflated.error();
  if (inflated->size() > kArtifactInflateCap) {
    return errorf("artifact exceeds %d-byte inflate cap", {kArtifactInflateCap});
  }
  return std::move(*inflated);
}

Expected<Artifact> parseMaybeGz(std::string bytes) {
  auto plain = maybeGunzip(std::move(bytes));
  if (!plain) return plain.error();
  return Parse(*plain);
}

Expected<Artifact> LoadURL(std::string_view url, const ContextPtr& ctx) {
  const auto attempt =
      [&](std::string_view target) -> std::pair<Expected<FetchedBytes>, std::optional<Artifact>> {
    auto fetched = fetchBytes(target, ctx);
    if (fetched && fetched->status >= 200 && fetched->status <= 299) {
      if (auto parsed = parseMaybeGz(std::move(fetched->body)))
        return {std::move(fetched), std::move(*parsed)};
    }
    return {std::move(fetched), std::nullopt};
  };

  auto [first, artifact] = attempt(url);
  if (artifact) return std::move(*artifact);
  if (!url.ends_with(".gz") && !ctx->done()) {
    auto [second, fallback] = attempt(std::string(url) + ".gz");
    if (fallback) return std::move(*fallback);
  }
  if (!first) return errorf("fetch artifact %s: %w", {url, first.error()});
  if (first->status >= 200 && first->status <= 299) {
    return errorf("fetch artifact %s: response was not a valid artifact (blocked or corrupt)", {url});
  }
  return errorf("fetch artifact %s: status %d", {url, first->status});
}

Expected<Artifact> Load(std::string_view location, const ContextPtr& ctx) {
  if (location.starts_with("http://") || location.starts_with("https://")) return LoadURL(location, ctx);
  std::ifstream in{std::string(location), std::ios::binary};
  if (!in)
    return errorf("read artifact: %w",
                  {Error("open " + std::string(location) + ": no such file or unreadable")});
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return errorf("read artifact: %w", {Error("read " + std::string(location) + ": read error")});
  return Parse(buffer.str());
}

}  // namespace qrl::catalog
