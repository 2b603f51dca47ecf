#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/untrusted_json.h"
#include "base/utf8.h"
#include "scrape/extract_common.h"
#include "scrape/extractors.h"

namespace qrl::scrape {
namespace {

// No real proxy list nests anywhere near this deep. Nothing walks a decoded body recursively, so the
// limit can be far above the default one. A 16 MiB body whose stray bytes each became a three-byte
// U+FFFD stays within the size.
constexpr JsonLimits kBodyLimits{.maxBytes = 3u * (16u << 20), .maxDepth = 10000};

Expected<SortedJson> decodeBody(std::string_view body) {
  // Stray bytes that are not UTF-8 (a Latin-1 city name, say) become U+FFFD rather than costing the
  // whole list; outside strings they are a syntax error either way.
  if (!detail::isValidUtf8(body)) return parseUntrustedJson(utf8::sanitize(body), kBodyLimits);
  return parseUntrustedJson(body, kBodyLimits);
}

// A double in plain decimal notation with the fewest significant digits that read back as the same
// value: the shortest digits, shifted by the exponent and padded with zeros (1e21 gives
// 1000000000000000000000, 1.5e-7 gives 0.00000015).
std::string plainDecimal(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) return formatFloat(value);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The decimal point goes after digit number exponent + 1.
  const long point = static_cast<long>(exponent) + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string numberText(double value) {
  if (!std::isfinite(value)) return formatFloat(value);
  // Negative zero is the whole number 0.
  if (value == 0) return "0";
  return plainDecimal(value);
}

template <class J>
const J* digPathIn(const J& value, std::string_view path) {
  if (path.empty()) return &value;
  const J* current = &value;
  for (const std::string_view segment : split(path, ".")) {
    if (!current->is_object()) return nullptr;
    const auto it = current->find(segment);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

template <class J>
std::string asStringOf(const J* value) {
  if (value == nullptr) return {};
  switch (value->type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return {};
    case J::value_t::boolean:
      return value->template get<bool>() ? "true" : "false";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      // Every number counts as a double, so an integer beyond 2^53 reads as its nearest double would.
      return numberText(value->template get<double>());
    case J::value_t::string:
      return value->template get<std::string>();
    case J::value_t::object:
      return "[object]";
    case J::value_t::array:
      return "[array]";
    case J::value_t::binary:
      return "[binary]";
  }
  return {};
}

}  // namespace

const Json* digPath(const Json& value, std::string_view path) {
  return digPathIn(value, path);
}

const SortedJson* digPath(const SortedJson& value, std::string_view path) {
  return digPathIn(value, path);
}

std::string asString(const Json* value) {
  return asStringOf(value);
}

std::string asString(const SortedJson* value) {
  return asStringOf(value);
}

Expected<std::vector<Proxy>> parseJSON(std::string_view body, const catalog::Source& source) {
  return detail::guarded(source.ID, [&]() -> Expected<std::vector<Proxy>> {
    Expected<catalog::JSONRule> rule = catalog::JSONRuleSpec(source);
    if (!rule) return errorf("source %d json rule: %w", {source.ID, rule.error()});
    Expected<SortedJson> doc = decodeBody(body);
    if (!doc) return errorf("source %d decode json body: %w", {source.ID, doc.error()});

    const SortedJson* list = digPath(*doc, rule->List);
    if (list == nullptr || !list->is_array()) {
      return errorf("source %d json: list path %q is not an array", {source.ID, rule->List});
    }
    std::vector<Proxy> out;
    for (const SortedJson& element : *list) {
      const std::string host = asString(digPath(element, rule->Host));
      const std::string port = asString(digPath(element, rule->Port));
      std::string protocol;
      if (!rule->Protocol.empty()) {
        const SortedJson* v = digPath(element, rule->Protocol);
        if (v != nullptr && v->is_array()) {
          protocol = v->empty() ? std::string() : asString(&v->front());
        } else {
          protocol = asString(v);
        }
      }
      const std::optional<std::int64_t> portNumber = parsePort(port);
      if (!portNumber || !validHost(host)) continue;
      out.push_back(Proxy{.Host = host,
                          .Port = *portNumber,
                          .Protocol = detail::chooseProtocol(protocol, source.TypeHint),
                          .SourceID = source.ID});
    }
    return out;
  });
}

}  // namespace qrl::scrape
