// The first-scan report a copy of the program sends once: how its first catalogue scan went, tied to an
// anonymous device id. It arrives from anyone, so it is read strictly and kept small.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl::service {

// Larger bodies are refused before they are read.
inline constexpr std::size_t kMaxReportBytes = 8u << 10;

struct FirstScanReport {
  std::string deviceId;  // 32 lower-case hexadecimal characters
  std::string version;
  std::string os;
  std::int64_t attempt = 0;
  std::string artifactErr;
  std::int64_t sources = 0;
  std::int64_t sourcesOk = 0;
  std::int64_t scraped = 0;
  std::int64_t tested = 0;
  std::int64_t alive = 0;
  bool publicIp = false;
  bool stopped = false;
  std::int64_t seconds = 0;
  bool priorData = false;

  bool operator==(const FirstScanReport&) const = default;
};

// A JSON object with all 14 keys, each of its type (unknown keys ignored); anything else is an error
// whose text names the first fault ("report: ..."). Never throws.
Expected<FirstScanReport> decodeReport(std::string_view body);

}  // namespace qrl::service
