// Fuzzes the regular-expression extractor: the first byte picks the hint and whether the rule part is
// the rule's raw JSON or a pattern to be wrapped as a JSON string; after the first NUL comes the body.
#include <cstddef>
#include <cstdint>

#include "extract_fuzz_checks.h"
#include "scrape/extractors.h"
#include "scrape/parse_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qrl::fuzz::Input in = qrl::fuzz::splitInput(data, size);
  const std::string_view hint = qrl::fuzz::hintFor(in.control >> 1);
  const std::string rule =
      (in.control & 1) != 0 ? std::string(in.rule) : qrl::fuzz::jsonText(qrl::Json(std::string(in.rule)));
  const qrl::catalog::Source source = qrl::fuzz::makeSource("regex", rule, hint);

  const auto got = qrl::scrape::parseRegex(in.body, source);
  qrl::fuzz::checkRecords(got, source.ID, hint);
  // The dispatcher must hand over unchanged.
  const auto again = qrl::scrape::ParseSource(in.body, source);
  if (got.ok() != again.ok() || (got.ok() && *got != *again)) {
    std::fprintf(stderr, "ParseSource and parseRegex disagree\n");
    std::abort();
  }
  return 0;
}
