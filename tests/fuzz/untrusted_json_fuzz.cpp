// Fuzzes the parse of outside JSON against nlohmann's own unbounded parser: the same value whenever the
// document is within the limits, a refusal otherwise, and an ordered copy that holds the same value.
// The first byte sets the depth limit (1 to 32), so deep refusals are reached with short inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/untrusted_json.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Whether `value` nests deeper than `limit`. It descends no further than one level past the limit, so the
// check itself stays shallow on the reference's copy of a document nested hundreds of thousands deep.
bool deeperThan(const qrl::SortedJson& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  if (limit == 0) return true;
  for (const auto& item : value)
    if (deeperThan(item, limit - 1)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qrl::JsonLimits limits{.maxBytes = qrl::kMaxUntrustedJsonBytes, .maxDepth = 1u + data[0] % 32u};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const qrl::Expected<qrl::SortedJson> got = qrl::parseUntrustedJson(text, limits);
  const qrl::SortedJson reference = qrl::SortedJson::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded()) {
    require(!got.ok(), "accepted a document the reference refuses");
    return 0;
  }
  if (deeperThan(reference, limits.maxDepth)) {
    require(!got.ok() && got.error().message() == "exceeded max depth", "nesting beyond the limit accepted");
    return 0;
  }
  require(got.ok(), "refused a document within the limits");
  require(*got == reference, "a different value than the reference");
  require(qrl::SortedJson(qrl::orderedFromSorted(*got)) == *got, "the ordered copy differs");
  return 0;
}
