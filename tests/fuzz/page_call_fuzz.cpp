// Feeds arbitrary call lines, as a page or a script sends them, through the message parser and the
// argument decoders of the scan and export methods; whatever decodes as a stored result is rendered in
// every export format and scored. Checks that replies stay one line of JSON, that the JSON export reads
// back, and that the confidence figure stays in range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/protocol.h"
#include "base/json_doc.h"
#include "export/export_filter.h"
#include "export/formats.h"
#include "prober/result.h"
#include "scan/confidence.h"
#include "scan/scan_config.h"

namespace {

void require(bool cond, const char* what) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void renderEverywhere(const qrl::prober::Result& result, const std::string& tmpl) {
  const std::vector<qrl::prober::Result> one = {result};
  for (const char* format :
       {"ip_port", "ip_port_auth", "csv", "group_country", "group_proto", "template", "x"}) {
    const std::string out = qrl::exporting::formatResultsT(one, format, tmpl);
    require(!out.empty() && out.back() == '\n', "line formats end with a line feed");
  }
  const std::string json = qrl::exporting::formatResultsT(one, "json", tmpl);
  auto back = qrl::parseJson(json);
  require(static_cast<bool>(back) && back->is_array() && back->size() == 1, "the JSON export reads back");
  qrl::store::HistoryEntry entry;
  entry.Checks = static_cast<std::int64_t>(result.Proxy.Port % 20);
  entry.Passes = result.LatencyMs % 21;
  const std::int64_t confidence = qrl::scan::confidenceScore(entry, result);
  require(confidence >= 0 && confidence <= 100, "confidence in range");
  require(result.Alive || confidence == 0, "a dead proxy scores nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = qrl::app::parseCall(text);
  if (!call) {
    const std::string reply = qrl::app::errorMessage(call.error().message());
    require(reply.find('\n') == std::string::npos, "an error reply is one line");
    return 0;
  }
  require(call->args.is_array(), "arguments are a list");
  const std::string reply = qrl::app::replyMessage(call->id, qrl::Expected<qrl::Json>(call->args));
  require(reply.find('\n') == std::string::npos, "a reply is one line");
  require(static_cast<bool>(qrl::parseJson(reply)), "a reply is JSON");

  std::string tmpl;
  for (const auto& arg : call->args) {
    if (arg.is_string()) tmpl = arg.get<std::string>();
    qrl::scan::ScanConfig config;
    (void)qrl::scan::scanConfigFromJson(arg, config);
    (void)qrl::scan::gateTargets(config);
    (void)qrl::scan::protoTimeouts(config);
    qrl::exporting::ExportFilter filter;
    (void)qrl::exporting::exportFilterFromJson(arg, filter);
    qrl::prober::Result result;
    if (qrl::prober::resultFromJson(arg, result)) {
      (void)filter.match(result);
      renderEverywhere(result, tmpl);
    }
  }
  return 0;
}
