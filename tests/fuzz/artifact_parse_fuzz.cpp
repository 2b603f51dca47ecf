// Fuzzes the catalogue decoder and, for every source it accepts, the rule accessors and the extraction
// of a few small fixed bodies, so that whatever a catalogue may carry reaches the extractors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/artifact.h"
#include "extract_fuzz_checks.h"
#include "scrape/parse_source.h"

namespace {

constexpr std::string_view kBodies[] = {
    "1.2.3.4:8080\nsocks5://5.6.7.8:1080\n[2001:db8::1]:3128\n",
    R"({"data":[{"ip":"1.2.3.4","port":8080,"type":"socks5"},{"ip":"5.6.7.8","port":"3128"}]})",
    R"([{"host":"1.2.3.4","port":80,"protocol":["https"]}])",
    "<table><tr><td class=ip>1.2.3.4</td><td class=port>8080</td></tr>"
    "<tr><td>5.6.7.8</td><td>3128</td></tr></table><ul><li>http://9.9.9.9:80</li></ul>",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qrl::Expected<qrl::catalog::Artifact> artifact = qrl::catalog::Parse(text);
  if (!artifact.ok()) return 0;
  for (const qrl::catalog::Source& source : artifact->Sources) {
    (void)qrl::catalog::RegexRule(source);
    (void)qrl::catalog::JSONRuleSpec(source);
    (void)qrl::catalog::CSSRuleSpec(source);
    for (const std::string_view body : kBodies)
      qrl::fuzz::checkRecords(qrl::scrape::ParseSource(body, source), source.ID, source.TypeHint);
  }
  return 0;
}
