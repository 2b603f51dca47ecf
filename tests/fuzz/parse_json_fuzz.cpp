// Fuzzes the JSON extractor and its path helpers. The first byte picks the hint and how the rule part
// becomes the rule: as raw JSON, or as newline-separated list, host, port and protocol paths (possibly
// encoded twice). After the first NUL comes the body.
#include <cstddef>
#include <cstdint>

#include "extract_fuzz_checks.h"
#include "scrape/extractors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qrl::fuzz::Input in = qrl::fuzz::splitInput(data, size);
  const std::string_view hint = qrl::fuzz::hintFor(in.control >> 2);
  const std::string rule =
      (in.control & 1) != 0
          ? std::string(in.rule)
          : qrl::fuzz::ruleObject(in.rule, {"list", "host", "port", "protocol"}, (in.control & 2) != 0);
  const qrl::catalog::Source source = qrl::fuzz::makeSource("json", rule, hint);
  qrl::fuzz::checkRecords(qrl::scrape::parseJSON(in.body, source), source.ID, hint);

  // The helpers on their own, over whatever the body decodes to.
  const qrl::Expected<qrl::Json> doc = qrl::parseJson(in.body);
  if (doc.ok()) {
    const qrl::Json* reached = qrl::scrape::digPath(*doc, in.rule);
    const std::string text = qrl::scrape::asString(reached);
    if (reached != nullptr && (reached->is_object() || reached->is_array()) &&
        (qrl::scrape::validHost(text) || qrl::scrape::parsePort(text) ||
         !qrl::scrape::knownProtocol(text).empty())) {
      std::fprintf(stderr, "a container reads as a field value: %s\n", text.c_str());
      std::abort();
    }
    if (reached != nullptr && reached->is_number()) {
      // Plain decimal, never an exponent.
      if (text.find_first_of("eE") != std::string::npos) {
        std::fprintf(stderr, "number text with exponent: %s\n", text.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
