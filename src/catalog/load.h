// Downloading and reading the source catalogue.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalog/artifact.h"

namespace qrl::catalog {

// The maker's service publishes the catalogue here unless the settings name another address.
inline constexpr const char* kDefaultArtifactURL = "https://api.quorrel.app/curated.json";

inline constexpr std::size_t kMaxArtifactBodyBytes = 8u << 20;
inline constexpr std::size_t kArtifactInflateCap = 32u << 20;

// An "http://" or "https://" location is downloaded with LoadURL; anything else is a local file.
Expected<Artifact> Load(std::string_view location, const ContextPtr& ctx = Context::background());
// Downloads, inflates when the body is gzip, and parses; retries once at the URL plus ".gz".
Expected<Artifact> LoadURL(std::string_view url, const ContextPtr& ctx = Context::background());

struct FetchedBytes {
  std::string body;
  long status = 0;
};
Expected<FetchedBytes> fetchBytes(std::string_view url, const ContextPtr& ctx = Context::background());

// Inflates gzip data (recognised by its magic bytes) up to the 32 MiB cap; other data is returned as is.
Expected<std::string> maybeGunzip(std::string bytes);
Expected<Artifact> parseMaybeGz(std::string bytes);

}  // namespace qrl::catalog
