/*
 * Turns tested results into text. formatResultsT() picks the renderer by format name; the line
 * formats append one line per result, JSON is built as a whole array first, and the grouped forms
 * collect results by key before writing. CSV rows and templates take latency, fraud score and
 * protocol from the same helpers, so both show the same values. The functions keep no state
 * between calls.
 */
#include "export/formats.h"

#include <map>
#include <optional>

#include "base/json_doc.h"
#include "base/strings.h"
#include "export/export_filter.h"

namespace qrl::exporting {
namespace {

// A result that is not alive shows 0, whatever latency it carries.
std::int64_t shownLatency(const prober::Result& r) {
  return r.Alive ? r.LatencyMs : 0;
}

// A score of 0 leaves the field empty rather than showing "0".
std::string fraudText(const prober::Result& r) {
  return r.Fraud.Score > 0 ? std::to_string(r.Fraud.Score) : std::string();
}

const char* boolText(bool value) {
  return value ? "true" : "false";
}

// The 15 fields must keep the order of kCsvHeader, since position alone ties a value to its
// column.
void appendCsvLine(std::string& out, const prober::Result& r) {
  // Every text goes through the quoting: region, risk and the rest come from databases, remote services
  // or stored records, and one comma or line break in them would shift or split the row.
  const std::string fields[] = {
      csvField(r.Proxy.Host),
      std::to_string(r.Proxy.Port),
      csvField(effectiveProtocol(r)),
      csvField(r.Country),
      std::to_string(shownLatency(r)),
      csvField(r.Anonymity),
      boolText(r.Alive),
      csvField(r.Enrich.Hosting),
      boolText(r.Enrich.Blacklisted),
      csvField(r.ASN),
      csvField(r.Org),
      csvField(r.City),
      csvField(r.Region),
      fraudText(r),
      csvField(r.Fraud.Risk),
  };
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ',';
    first = false;
    out += field;
  }
  out += '\n';
}

// The value of a placeholder name (without braces), or none when the name is not a placeholder.
std::optional<std::string> placeholderValue(std::string_view name, const prober::Result& r) {
  if (name == "ip" || name == "host") return r.Proxy.Host;
  if (name == "port") return std::to_string(r.Proxy.Port);
  if (name == "proto" || name == "protocol") return effectiveProtocol(r);
  if (name == "country") return r.Country;
  if (name == "latency" || name == "latency_ms") return std::to_string(shownLatency(r));
  if (name == "anon" || name == "anonymity") return r.Anonymity;
  if (name == "user") return r.Proxy.User;
  if (name == "pass") return r.Proxy.Pass;
  if (name == "asn") return r.ASN;
  if (name == "org") return r.Org;
  if (name == "city") return r.City;
  if (name == "region") return r.Region;
  if (name == "fraud") return fraudText(r);
  if (name == "fraud_risk") return r.Fraud.Risk;
  return std::nullopt;
}

}  // namespace

std::string csvField(std::string_view text) {
  // Text without these characters is returned as it is; a"b,c becomes "a""b,c".
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string proxyLine(std::string_view format, const prober::Result& result) {
  std::string line = result.Proxy.Addr();
  // Both colons are written even when user and password are empty, so such a line ends in "::".
  if (format == "ip_port_auth") line += ":" + result.Proxy.User + ":" + result.Proxy.Pass;
  return line;
}

std::string proxyTemplate(std::string_view tmpl, const prober::Result& result) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // A brace that starts no known placeholder is copied as text and the scan moves on by one
    // character. In "{{ip}" the first try looks up "{ip", fails and keeps the outer brace; the
    // second replaces "{ip}".
    if (tmpl[i] == '{') {
      const std::size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        // An empty value still counts as known: "{country}" vanishes when the country is empty,
        // while "{foo}" stays in the line.
        if (auto value = placeholderValue(tmpl.substr(i + 1, close - i - 1), result)) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    out += tmpl[i];
    ++i;
  }
  return out;
}

void writeGrouped(std::string& out, const std::vector<prober::Result>& results,
                  const std::function<std::string(const prober::Result&)>& key) {
  // std::map orders its keys by byte value, which is the order the headings appear in.
  std::map<std::string, std::vector<const prober::Result*>> groups;
  // The groups hold pointers into `results`, which must stay unchanged until they are written;
  // members keep their input order.
  for (const auto& r : results)
    groups[key(r)].push_back(&r);
  bool first = true;
  for (const auto& [name, members] : groups) {
    // A blank line separates groups, with none before the first.
    if (!first) out += '\n';
    first = false;
    out += "# " + name + " (" + std::to_string(members.size()) + ")\n";
    for (const auto* r : members)
      out += r->Proxy.Addr() + "\n";
  }
}

std::string formatResultsT(const std::vector<prober::Result>& results, std::string_view format,
                           std::string_view tmpl) {
  std::string out;
  if (format == "template") {
    // Trimming only decides whether the template is blank; any other template keeps its outer
    // spaces.
    const std::string_view used = trimSpace(tmpl).empty() ? std::string_view(kDefaultTemplate) : tmpl;
    for (const auto& r : results)
      out += proxyTemplate(used, r) + "\n";
  } else if (format == "csv") {
    // The header is written even when there are no results.
    out = kCsvHeader;
    for (const auto& r : results)
      appendCsvLine(out, r);
  } else if (format == "json") {
    Json list = Json::array();
    for (const auto& r : results)
      list.push_back(prober::toJson(r));
    out = jsonDocument(list);
  } else if (format == "group_proto") {
    writeGrouped(out, results, [](const prober::Result& r) {
      const std::string& proto = effectiveProtocol(r);
      return proto.empty() ? std::string("unknown") : proto;
    });
  } else if (format == "group_country") {
    writeGrouped(out, results, [](const prober::Result& r) {
      return r.Country.empty() ? std::string("??") : toUpperAscii(r.Country);
    });
  } else {
    for (const auto& r : results)
      out += proxyLine(format, r) + "\n";
  }
  return out;
}

}  // namespace qrl::exporting
