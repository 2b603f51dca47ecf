/*
 * Pulls the HTTP body through a gzip source and copies the inflated bytes chunk by chunk into a
 * temporary file that a rename publishes. The order in downloadOne matters: the file is closed,
 * then opened as a database, then renamed, so a failed step leaves the target untouched and the
 * destructor removes the temporary file. The two downloads run in turn under one time limit and
 * share a running byte count, so progress does not restart with the second file.
 */
#include "geo/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "geo/body_stream.h"
#include "geo/geo_db.h"
#include "geo/mmdb_reader.h"

namespace qrl::geo {
namespace {

namespace fs = std::filesystem;

// A temporary file in the target folder, removed on every way out unless it was renamed into place.
class DownloadFile {
 public:
  DownloadFile() = default;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  // The two members tell which clean-up is still due: fd_ is -1 once close() has run, and path_ is
  // empty before create() succeeds and again after renameTo().
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status create(const fs::path& folder) {
    thread_local std::mt19937 rng(std::random_device{}());
    // O_EXCL makes open fail when the name exists, so a file of another run is not overwritten.
    // That case draws a new random name, while other errors, such as a missing folder, end the
    // search at once.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const fs::path candidate = folder / (".geoip-" + std::to_string(rng()) + ".tmp");
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = candidate;
        return {};
      }
      const int err = errno;
      if (err != EEXIST) {
        return errorf("createtemp %s: %s", {(folder / ".geoip-*.tmp").string(), errnoText(err)});
      }
    }
    return errorf("createtemp %s: too many names taken", {(folder / ".geoip-*.tmp").string()});
  }

  IoResult write(std::string_view bytes) {
    IoResult r;
    while (r.n < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + r.n, bytes.size() - r.n);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;  // a write that takes nothing means the disk is full
        r.err = errorf("write %s: %s", {path_.string(), errnoText(err)});
        return r;
      }
      r.n += static_cast<std::size_t>(n);
    }
    return r;
  }

  // Flushes to the disk first: after the rename the file must be whole even if the machine stops.
  Status close() {
    const int syncRc = ::fsync(fd_);
    const int syncErr = errno;
    const int closeRc = ::close(fd_);
    const int closeErr = errno;
    // Cleared even when closing failed, as the number may already belong to another file and the
    // destructor must not close it again.
    fd_ = -1;
    if (syncRc != 0) return errorf("sync %s: %s", {path_.string(), errnoText(syncErr)});
    if (closeRc != 0) return errorf("close %s: %s", {path_.string(), errnoText(closeErr)});
    return {};
  }

  Status renameTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int err = errno;
      return errorf("rename %s %s: %s", {path_.string(), target.string(), errnoText(err)});
    }
    // The name no longer belongs to this object, so the destructor must not unlink it; after a
    // failed rename it stays set and the temporary file is removed.
    path_.clear();
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

// Gives seven characters for a four-digit year, such as 2026-07; with the eight of .mmdb.gz that
// makes the 15 that monthlyCandidates cuts off.
std::string yearMonth(int year, unsigned month) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02u", year, month);
  return buf;
}

}  // namespace

// The order must match names[] in DownloadExtended, which pairs the two by index.
std::vector<std::string> extendedSourceURLs(std::string_view base) {
  return {std::string(base) + kASNSourcePath, std::string(base) + kCitySourcePath};
}

std::vector<std::string> monthlyCandidates(std::string_view url, std::chrono::system_clock::time_point now) {
  constexpr std::size_t kSuffix = 15;  // "2026-06.mmdb.gz"
  if (url.size() < kSuffix) return {std::string(url)};
  const std::string prefix(url.substr(0, url.size() - kSuffix));
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  const int year = static_cast<int>(day.year());
  const unsigned month = static_cast<unsigned>(day.month());
  const std::string current = prefix + yearMonth(year, month) + ".mmdb.gz";
  // January steps back into the year before: on 10 January 2027 a URL for 2026-06 yields 2027-01,
  // 2026-12 and 2026-06. In July 2026 last month's URL equals the given one, so the list holds two
  // entries.
  const std::string previous =
      prefix + (month == 1 ? yearMonth(year - 1, 12) : yearMonth(year, month - 1)) + ".mmdb.gz";
  std::vector<std::string> out{current, previous};
  if (url != current && url != previous) out.emplace_back(url);
  return out;
}

CopyResult copyWithProgress(const ReadFn& source, const WriteFn& destination, std::int64_t doneBefore,
                            const ProgressFn& progress) {
  std::vector<char> buffer(kCopyChunkBytes);
  CopyResult result;
  // Counts empty reads in a row; a read with data sets it back to 0, so scattered empty reads do
  // not end the copy.
  int idle = 0;
  while (true) {
    const IoResult got = source(buffer.data(), buffer.size());
    // Data is handled before the end and error flags, so bytes that arrive together with either
    // are still written.
    if (got.n > 0) {
      idle = 0;
      const IoResult put = destination(std::string_view(buffer.data(), std::min(got.n, buffer.size())));
      result.copied += static_cast<std::int64_t>(put.n);
      if (put.err) {
        result.status = *put.err;
        return result;
      }
      if (progress) progress(doneBefore + result.copied, -1);
    }
    if (got.eof) return result;
    if (got.err) {
      result.status = *got.err;
      return result;
    }
    // A source that keeps returning nothing would spin here for ever.
    if (got.n == 0 && ++idle >= 100) {
      result.status = Error("multiple reads returned no data or error");
      return result;
    }
  }
}

// A candidate is passed over on a failed request or a status other than 200; if none is accepted,
// the error of the last one tried is returned. Once a body is accepted, later failures end the
// download without trying another month.
Expected<std::int64_t> downloadOne(const ContextPtr& ctx, const net::HttpOptions& client,
                                   std::string_view url, std::string_view name, const fs::path& folder,
                                   std::int64_t doneBefore, const ProgressFn& progress,
                                   std::chrono::system_clock::time_point now) {
  std::unique_ptr<detail::BodyStream> body;
  std::optional<Error> last;
  for (const std::string& candidate : monthlyCandidates(url, now)) {
    net::HttpRequest request;
    request.url = candidate;
    request.setHeader("User-Agent", kDownloadUserAgent);
    auto stream = std::make_unique<detail::BodyStream>(ctx, std::move(request), client);
    auto status = stream->status();
    if (!status) {
      last = status.error();
      continue;
    }
    if (*status != 200) {
      last = errorf("status %d for %s", {*status, candidate});
      continue;  // the stream's destructor ends the transfer and so closes this body
    }
    body = std::move(stream);
    break;
  }
  if (!body) return last.value_or(Error("no source URL"));

  detail::GzipSource gzip(*body);
  if (Status s = gzip.open(); !s) return s.error();

  DownloadFile file;
  if (Status s = file.create(folder); !s) return s.error();
  const CopyResult copied =
      copyWithProgress([&gzip](char* buf, std::size_t cap) { return gzip.read(buf, cap); },
                       [&file](std::string_view bytes) { return file.write(bytes); }, doneBefore, progress);
  if (!copied.status) return copied.status.error();
  // Has to succeed before the check and the rename, so that a file whose flush failed is not put
  // in place.
  if (Status s = file.close(); !s) return s.error();

  {
    auto check = mmdb::Reader::openFile(file.path());
    if (!check) return errorf("downloaded file is not a valid mmdb: %w", {check.error()});
    (void)check->close();  // only opened to check it; an unmap failure says nothing about the file
  }
  if (Status s = file.renameTo(folder / std::string(name)); !s) return s.error();
  return copied.copied;
}

Status DownloadExtended(const ContextPtr& ctx, const fs::path& folder, const ProgressFn& progress,
                        const DownloadOptions& options) {
  if (Status s = makeDirs(folder, 0755); !s) return s;
  const ContextPtr token = Context::withTimeout(ctx, options.limit);

  // The token's limit covers both files together; the client's own time-out is as long as the whole
  // limit, so it never ends a transfer the token still allows.
  net::HttpOptions client;
  client.timeout = options.limit;
  client.connectTimeout = std::chrono::seconds(30);
  client.maxRedirects = 10;
  client.addressRule = net::AddressRule::kAny;

  const std::vector<std::string> urls = extendedSourceURLs(options.baseURL);
  const char* names[] = {kASNFile, kCityFile};
  // With a first file of 5000 inflated bytes, a full first chunk of 65536 bytes in the second one
  // reports 70536.
  std::int64_t done = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto now = options.now ? options.now() : std::chrono::system_clock::now();
    auto n = downloadOne(token, client, urls[i], names[i], folder, done, progress, now);
    if (!n) return errorf("download %s: %w", {names[i], n.error()});
    done += *n;
    if (progress) progress(done, -1);
  }
  return {};
}

}  // namespace qrl::geo
