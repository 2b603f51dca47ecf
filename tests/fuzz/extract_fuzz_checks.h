// Shared by the source extractor fuzzers: turning fuzz input into a source and a body, and the
// invariants every extracted record must satisfy.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"
#include "catalog/artifact.h"
#include "scrape/proxy.h"

namespace qrl::fuzz {

inline constexpr std::int64_t kSourceId = 900123;

// Hints, including ones that must count as none.
inline std::string_view hintFor(unsigned char selector) {
  static constexpr std::string_view kHints[] = {"",       "http",   "https", "socks4",
                                                "socks5", "SOCKS5", "ftp",   "http "};
  return kHints[selector % std::size(kHints)];
}

// The input is: one control byte, the rule part, a NUL byte, the body. Without a NUL the body is empty.
struct Input {
  unsigned char control = 0;
  std::string_view rule;
  std::string_view body;
};

inline Input splitInput(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size == 0) return in;
  in.control = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  in.rule = rest.substr(0, nul);
  if (nul != std::string_view::npos) in.body = rest.substr(nul + 1);
  return in;
}

// A JSON text that survives invalid UTF-8 in the value.
inline std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Builds a rule object from newline-separated fields ("row\nhost\nport" or "list\nhost\nport\nprotocol").
inline std::string ruleObject(std::string_view text, const std::vector<const char*>& keys, bool encodeTwice) {
  Json rule = Json::object();
  std::size_t start = 0;
  for (const char* key : keys) {
    if (start > text.size()) break;
    const std::size_t end = std::min(text.find('\n', start), text.size());
    rule[key] = std::string(text.substr(start, end - start));
    start = end + 1;
  }
  std::string raw = jsonText(rule);
  return encodeTwice ? jsonText(Json(raw)) : raw;
}

inline catalog::Source makeSource(std::string kind, std::string rule, std::string_view hint) {
  catalog::Source s;
  s.ID = kSourceId;
  s.URL = "https://lists.example/fuzz";
  s.ParserKind = std::move(kind);
  s.ParserRule = std::move(rule);
  s.TypeHint = std::string(hint);
  return s;
}

[[noreturn]] inline void broken(const char* what, const scrape::Proxy& p) {
  std::fprintf(stderr, "invariant broken: %s (host=%s port=%lld protocol=%s source=%lld)\n", what,
               p.Host.c_str(), static_cast<long long>(p.Port), p.Protocol.c_str(),
               static_cast<long long>(p.SourceID));
  std::abort();
}

inline void checkRecords(const Expected<std::vector<scrape::Proxy>>& got, std::int64_t sourceId,
                         std::string_view hint) {
  if (!got.ok()) {
    if (got.error().message().empty()) {
      std::fprintf(stderr, "invariant broken: an error without a message\n");
      std::abort();
    }
    return;
  }
  const std::string knownHint = scrape::knownProtocol(hint);
  for (const scrape::Proxy& p : *got) {
    if (!scrape::validHost(p.Host)) broken("host passes validHost", p);
    if (p.Port < 1 || p.Port > 65535) broken("port in 1..65535", p);
    if (!p.Protocol.empty() && scrape::knownProtocol(p.Protocol) != p.Protocol) broken("known protocol", p);
    if (p.Protocol.empty() && !knownHint.empty()) broken("the hint fills an empty protocol", p);
    if (p.SourceID != sourceId) broken("source id kept", p);
    if (p.HasAuth || !p.User.empty() || !p.Pass.empty()) broken("no credentials", p);
  }
}

}  // namespace qrl::fuzz
