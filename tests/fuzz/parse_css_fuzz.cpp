// Fuzzes the HTML and CSS selector extractor, the HTML parser and selector engine underneath it
// included. The first byte picks the hint and how the rule part becomes the rule: as raw JSON, or as
// newline-separated row, host and port selectors (possibly encoded twice). After the first NUL comes
// the body.
#include <cstddef>
#include <cstdint>

#include "extract_fuzz_checks.h"
#include "scrape/extractors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qrl::fuzz::Input in = qrl::fuzz::splitInput(data, size);
  const std::string_view hint = qrl::fuzz::hintFor(in.control >> 2);
  const std::string rule =
      (in.control & 1) != 0 ? std::string(in.rule)
                            : qrl::fuzz::ruleObject(in.rule, {"row", "host", "port"}, (in.control & 2) != 0);
  const qrl::catalog::Source source = qrl::fuzz::makeSource("css", rule, hint);
  qrl::fuzz::checkRecords(qrl::scrape::parseCSS(in.body, source), source.ID, hint);
  return 0;
}
