// The month arithmetic of the download URLs and the chunked copy with progress.
#include "geo/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace qrl::geo {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)

// sys_days counts days from the epoch in UTC, so the result does not depend on the time zone of
// the machine running the tests. Without a time it gives midnight, the first instant of the day.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::seconds time = 0s) {
  return sys_days{std::chrono::year{y} / m / d} + time;
}

TEST(GeoDownload, MonthlyCandidates) {
  const std::string asn = std::string(kDownloadBaseURL) + kASNSourcePath;
  const std::string prefix = std::string(kDownloadBaseURL) + "/free/dbip-asn-lite-";
  // Pins the month built into the source path. The "2026-06" entries in the table below rest on
  // it, so a change of the built-in month has to be carried through the table too.
  ASSERT_EQ(asn, prefix + "2026-06.mmdb.gz");
  struct Case {
    const char* when;
    std::chrono::system_clock::time_point now;
    std::vector<std::string> months;  // built-in URL last unless it is one of the first two
  };
  // Expected order is the current month, the month before, then the built-in one. For 15 March
  // 2026 that is 2026-03, 2026-02, 2026-06; in June and July 2026 the built-in month is already
  // among the first two, so the list has two entries instead of a repeated URL. January 2027 must
  // step back across the year to 2026-12, and 31 March must give February although that month has
  // no 31st day.
  const std::vector<Case> cases = {
      {"15 March 2026", utc(2026, 3, 15, 12h), {"2026-03", "2026-02", "2026-06"}},
      {"31 March 2026, last second", utc(2026, 3, 31, 23h + 59min + 59s), {"2026-03", "2026-02", "2026-06"}},
      {"1 April 2026, first second", utc(2026, 4, 1), {"2026-04", "2026-03", "2026-06"}},
      {"June 2026", utc(2026, 6, 1), {"2026-06", "2026-05"}},
      {"end of June 2026", utc(2026, 6, 30, 23h + 59min + 59s), {"2026-06", "2026-05"}},
      {"July 2026", utc(2026, 7, 2), {"2026-07", "2026-06"}},
      {"10 January 2027", utc(2027, 1, 10), {"2027-01", "2026-12", "2026-06"}},
      {"1 January 2027, first second", utc(2027, 1, 1), {"2027-01", "2026-12", "2026-06"}},
      {"31 December 2026", utc(2026, 12, 31, 23h), {"2026-12", "2026-11", "2026-06"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want;
    for (const std::string& m : c.months)
      want.push_back(prefix + m + ".mmdb.gz");
    EXPECT_EQ(monthlyCandidates(asn, c.now), want) << c.when;
  }
  // The city URL keeps its own prefix.
  const std::string city = std::string(kDownloadBaseURL) + kCitySourcePath;
  EXPECT_EQ(monthlyCandidates(city, utc(2026, 3, 15)),
            (std::vector<std::string>{std::string(kDownloadBaseURL) + "/free/dbip-city-lite-2026-03.mmdb.gz",
                                      std::string(kDownloadBaseURL) + "/free/dbip-city-lite-2026-02.mmdb.gz",
                                      city}));
}

TEST(GeoDownload, SourceURLs) {
  // The order is part of the expectation: ASN first, city second. The index 1 in the next check
  // relies on it.
  EXPECT_EQ(extendedSourceURLs(),
            (std::vector<std::string>{"https://download.db-ip.com/free/dbip-asn-lite-2026-06.mmdb.gz",
                                      "https://download.db-ip.com/free/dbip-city-lite-2026-06.mmdb.gz"}));
  // A given base replaces scheme and host, while the path stays the same.
  EXPECT_EQ(extendedSourceURLs("http://127.0.0.1:8080")[1],
            "http://127.0.0.1:8080/free/dbip-city-lite-2026-06.mmdb.gz");
}

// A source that hands out `data` in reads of the given sizes (repeating the last), then ends or fails.
struct ScriptedSource {
  std::string data;
  // Empty means every read fills the caller's buffer as far as the data allows.
  std::vector<std::size_t> sizes;
  // When set, this error takes the place of the end of the data.
  std::optional<Error> failAtEnd;
  bool eofWithLastData = false;  // report the end together with the last bytes
  std::size_t pos = 0;
  std::size_t reads = 0;

  IoResult operator()(char* buf, std::size_t cap) {
    // With sizes 1000, 3, 70000 the first read wants 1000 bytes, the second 3, and the third and
    // all later ones 70000. The index uses the count of earlier reads, so the increment has to
    // come after it.
    const std::size_t want = sizes.empty() ? cap : sizes[std::min(reads, sizes.size() - 1)];
    ++reads;
    // Bounded by the buffer and by what is left, so the copy below overruns neither; once the data
    // is used up, n is 0.
    const std::size_t n = std::min({want, cap, data.size() - pos});
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    IoResult r{n, false, std::nullopt};
    // By default the last bytes arrive as an ordinary read and the end shows up on the next one,
    // which returns 0 bytes. With eofWithLastData both come in a single result.
    if (pos == data.size() && (n == 0 || eofWithLastData)) {
      if (failAtEnd) {
        r.err = *failAtEnd;
      } else {
        r.eof = true;
      }
    }
    return r;
  }
};

struct Recorded {
  std::string written;
  std::vector<std::size_t> writes;
  std::vector<std::int64_t> progress;
};

TEST(GeoDownload, CopyInChunksWithProgress) {
  std::string data;
  // Running numbers make the text differ from place to place, so a lost, repeated or swapped chunk
  // shows up in the comparison with the written bytes.
  for (int i = 0; data.size() < 200000; ++i)
    data += std::to_string(i) + ",";
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    bool eofWithLastData;
  };
  const std::vector<Case> cases = {
      {"whole buffers", {}, false},
      {"small reads", {1000, 3, 70000}, false},
      {"end with the last bytes", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source{data, c.sizes, std::nullopt, c.eofWithLastData};
    Recorded rec;
    const CopyResult r = copyWithProgress(
        std::ref(source),
        [&](std::string_view bytes) {
          rec.written += bytes;
          rec.writes.push_back(bytes.size());
          return IoResult{bytes.size(), false, std::nullopt};
        },
        1000,
        [&](std::int64_t done, std::int64_t total) {
          // The copy is given no total size, and reports -1 for it.
          EXPECT_EQ(total, -1);
          rec.progress.push_back(done);
        });
    ASSERT_TRUE(r.status.ok()) << r.status.error().message();
    // Counts this copy's bytes alone; the 1000 done before appear in the progress figures but not
    // here.
    EXPECT_EQ(r.copied, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(rec.written, data);
    // One progress report per chunk written, counting on from the bytes done before.
    ASSERT_EQ(rec.progress.size(), rec.writes.size());
    std::int64_t done = 1000;
    for (std::size_t i = 0; i < rec.writes.size(); ++i) {
      EXPECT_LE(rec.writes[i], kCopyChunkBytes);
      // The read that brings just the end must not cause an empty write.
      EXPECT_GT(rec.writes[i], 0u);
      done += static_cast<std::int64_t>(rec.writes[i]);
      EXPECT_EQ(rec.progress[i], done);
    }
  }
}

TEST(GeoDownload, CopyStopsAtTheFirstError) {
  const std::string data(150000, 'd');
  {
    // The destination fails on its second write after taking part of it.
    ScriptedSource source{data, {}, std::nullopt};
    std::vector<std::int64_t> progress;
    int writes = 0;
    // std::ref lets the copy work on this very source, so its read counter can be checked
    // afterwards.
    const CopyResult r = copyWithProgress(
        std::ref(source),
        [&](std::string_view bytes) {
          if (++writes == 2)
            return IoResult{100, false, Error("write /x/.geoip-1.tmp: no space left on device")};
          return IoResult{bytes.size(), false, std::nullopt};
        },
        0, [&](std::int64_t done, std::int64_t) { progress.push_back(done); });
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), "write /x/.geoip-1.tmp: no space left on device");
    // One full chunk plus the 100 bytes the failing write still took.
    EXPECT_EQ(r.copied, static_cast<std::int64_t>(kCopyChunkBytes + 100));
    // The partly written chunk counts as copied but gets no progress report.
    EXPECT_EQ(progress, (std::vector<std::int64_t>{static_cast<std::int64_t>(kCopyChunkBytes)}));
    // After the failed write the source is not read a third time.
    EXPECT_EQ(source.reads, 2u);
  }
  {
    // The source fails after handing out everything: what came before is written, then the error.
    ScriptedSource source{data, {}, Error("unexpected EOF"), true};
    std::string written;
    // The last bytes and the error come in the same result here, so the copy has to write a
    // result's bytes before acting on its error. The null progress callback is allowed and simply
    // means no reports.
    const CopyResult r = copyWithProgress(
        std::ref(source),
        [&](std::string_view bytes) {
          written += bytes;
          return IoResult{bytes.size(), false, std::nullopt};
        },
        0, nullptr);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), "unexpected EOF");
    EXPECT_EQ(written, data);
    EXPECT_EQ(r.copied, static_cast<std::int64_t>(data.size()));
  }
  {
    // A source that never makes progress is given up on rather than spun on.
    int reads = 0;
    // Each call returns no bytes, no end and no error, so nothing but a limit on such reads can
    // stop the loop.
    const CopyResult r = copyWithProgress([&](char*, std::size_t) { return ++reads, IoResult{}; },
                                          [](std::string_view b) {
                                            return IoResult{b.size(), false, std::nullopt};
                                          },
                                          0, nullptr);
    EXPECT_FALSE(r.status.ok());
    // The limit is pinned exactly: the copy fails after 100 fruitless reads in a row.
    EXPECT_EQ(reads, 100);
  }
}

}  // namespace
}  // namespace qrl::geo
