// Downloading one source's body as its catalogue entry asks.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "catalog/artifact.h"
#include "net/http_client.h"

namespace qrl::scrape {

inline constexpr std::size_t kMaxSourceBodyBytes = 16u << 20;
inline constexpr const char* kSourceUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Quorrel/0.1";
// User sources are numbered from here upwards in a scan's source list.
inline constexpr std::int64_t kFirstUserSourceID = 900000;

// The request options a scan uses for its sources: a 30-second limit per request.
net::HttpOptions sourceFetchOptions();

// The body of `source` (inflated when the server says gzip), cut at 16 MiB. Every connection, redirects
// included, is held to the source's `FetchRule` (public addresses only, unless the source was exempted).
Expected<std::string> Fetch(const ContextPtr& ctx, const net::HttpOptions& options,
                            const catalog::Source& source);

}  // namespace qrl::scrape
