// Fuzzes the one-pass reading of a header-echo answer (written by the proxy under test) against the
// reading of the whole document as any other outside JSON: the same names, or none, and the same
// verdict on proxy headers, for every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json_doc.h"
#include "base/strings.h"
#include "base/untrusted_json.h"
#include "prober/echo_answer.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::optional<std::set<std::string>> wholeDocumentKeys(std::string_view body) {
  auto parsed = qrl::parseUntrustedJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const qrl::Json doc = qrl::orderedFromSorted(*parsed);
  const qrl::Json* headers = qrl::JsonFieldReader(doc).find("headers");
  if (headers == nullptr || !headers->is_object()) return std::nullopt;
  std::set<std::string> keys;
  for (auto it = headers->begin(); it != headers->end(); ++it)
    keys.insert(qrl::toLowerAscii(it.key()));
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  require(qrl::prober::echoHeaderKeys(body) == wholeDocumentKeys(body),
          "names differ from the whole document's");
  return 0;
}
