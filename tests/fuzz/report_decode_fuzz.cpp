// Fuzzes the decoder of first-scan reports, which reads bodies posted by anyone. A body it accepts was
// within the size bound and valid JSON; its device id is 32 lower-case hex characters and its counts are
// non-negative; the report written back as JSON decodes to the same report; and the same body with an
// unknown member added (when it still fits) decodes to the same report too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_doc.h"
#include "service/report.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool lowerHex32(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string encode(const qrl::service::FirstScanReport& r) {
  const qrl::SortedJson out = {
      {"device_id", r.deviceId},   {"version", r.version},          {"os", r.os},
      {"attempt", r.attempt},      {"artifact_err", r.artifactErr}, {"sources", r.sources},
      {"sources_ok", r.sourcesOk}, {"scraped", r.scraped},          {"tested", r.tested},
      {"alive", r.alive},          {"public_ip", r.publicIp},       {"stopped", r.stopped},
      {"seconds", r.seconds},      {"prior_data", r.priorData},
  };
  return out.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const qrl::Expected<qrl::service::FirstScanReport> got = qrl::service::decodeReport(body);
  if (!got.ok()) {
    require(got.error().message().starts_with("report: "), "an error text without its prefix");
    return 0;
  }
  require(size <= qrl::service::kMaxReportBytes, "a body past the size bound accepted");
  const qrl::SortedJson reference = qrl::SortedJson::parse(body.begin(), body.end(), nullptr, false);
  require(!reference.is_discarded() && reference.is_object(), "accepted a body that is no JSON object");

  const qrl::service::FirstScanReport& r = *got;
  require(lowerHex32(r.deviceId), "a device id that is not 32 lower-case hex characters");
  for (std::int64_t count : {r.attempt, r.sources, r.sourcesOk, r.scraped, r.tested, r.alive, r.seconds}) {
    require(count >= 0, "a negative count");
  }

  const auto again = qrl::service::decodeReport(encode(r));
  require(again.ok() && *again == r, "the report written back decodes differently");

  // The object's closing brace is its last character but for trailing white space.
  const std::size_t close = body.find_last_of('}');
  const std::string widened =
      std::string(body.substr(0, close)) + ",\"zz_unknown\":[{\"a\":null}]" + std::string(body.substr(close));
  if (widened.size() <= qrl::service::kMaxReportBytes) {
    const auto extra = qrl::service::decodeReport(widened);
    require(extra.ok() && *extra == r, "an unknown member changed the report");
  }
  return 0;
}
