// Downloads DB-IP's free ASN and city databases (monthly gzip-compressed MaxMind DB files) into the
// extended folder: streamed, inflated and written in 64 KiB chunks to a temporary file, checked to be a
// database, then renamed into place, so a file in place is always whole and a failure leaves the old one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace qrl::geo {

// DB-IP's free download service.
inline constexpr const char* kDownloadBaseURL = "https://download.db-ip.com";
// The monthly files as of this build; newer months are tried first (see monthlyCandidates).
inline constexpr const char* kASNSourcePath = "/free/dbip-asn-lite-2026-06.mmdb.gz";
inline constexpr const char* kCitySourcePath = "/free/dbip-city-lite-2026-06.mmdb.gz";
inline constexpr const char* kDownloadUserAgent = "Quorrel/0.1";
// Both files together must be in place within this time.
inline constexpr std::chrono::minutes kDownloadLimit{20};
inline constexpr std::size_t kCopyChunkBytes = std::size_t{64} * 1024;
// An inflated file larger than this is not a database of the kind expected, and would only fill the disk.
inline constexpr std::size_t kMaxInflatedBytes = std::size_t{4} << 30;

// done: inflated bytes written so far over both files; total: always -1 (not known in advance).
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;
using WallClockNow = std::function<std::chrono::system_clock::time_point()>;

struct DownloadOptions {
  std::string baseURL = kDownloadBaseURL;  // the source paths are appended to it
  WallClockNow now;                        // which month it is; default: the system clock
  std::chrono::milliseconds limit = kDownloadLimit;
};

// The source URLs of the ASN and the city database under `base`, in download order.
std::vector<std::string> extendedSourceURLs(std::string_view base = kDownloadBaseURL);

// Downloads the ASN file, then the city file, into `folder` (created with its parents, mode 0755). The
// first failure ends it as "download <file name>: <cause>"; a file already put in place stays there.
Status DownloadExtended(const ContextPtr& ctx, const std::filesystem::path& folder,
                        const ProgressFn& progress, const DownloadOptions& options = {});

// The URLs to try for a monthly file, in order: this month's (UTC), last month's, then `url` itself when
// it is neither. The year and month are the 15 characters before the end ("2026-06.mmdb.gz").
std::vector<std::string> monthlyCandidates(std::string_view url, std::chrono::system_clock::time_point now);

// Fetches the first candidate of `url` answering 200, inflates it into a temporary file in `folder`,
// checks that it opens as a MaxMind DB and renames it to `folder`/`name`. Returns the inflated size.
// `client` carries the request settings; the User-Agent and the body receiver are set here.
Expected<std::int64_t> downloadOne(const ContextPtr& ctx, const net::HttpOptions& client,
                                   std::string_view url, std::string_view name,
                                   const std::filesystem::path& folder, std::int64_t doneBefore,
                                   const ProgressFn& progress, std::chrono::system_clock::time_point now);

// One read or write: the bytes moved, and whether the source has ended or the operation failed.
struct IoResult {
  std::size_t n = 0;
  bool eof = false;
  std::optional<Error> err;
};
using ReadFn = std::function<IoResult(char* buffer, std::size_t capacity)>;
using WriteFn = std::function<IoResult(std::string_view bytes)>;

struct CopyResult {
  std::int64_t copied = 0;  // also on failure: what reached the destination
  Status status;
};

// Copies through one 64 KiB buffer until the source ends, reporting progress (doneBefore + copied, -1)
// after every chunk written.
CopyResult copyWithProgress(const ReadFn& source, const WriteFn& destination, std::int64_t doneBefore,
                            const ProgressFn& progress);

}  // namespace qrl::geo
