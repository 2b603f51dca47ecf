// The source catalogue: the document the maker's service publishes, listing proxy-list sources with the
// rule that extracts proxies from each, and a sample of proxies the service verified.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_doc.h"
#include "net/outbound_policy.h"

namespace qrl::catalog {

struct FetchSpec {
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string Charset;
};

struct Source {
  std::int64_t ID = 0;
  std::string URL;
  std::string ParserKind;
  std::string ParserRule;  // the rule's raw JSON text; empty when the key was missing
  std::string TypeHint;
  double YieldPct = 0;
  double AvgLatencyMs = 0;
  std::string Status;
  std::int64_t Rank = 0;
  std::int64_t AliveCount = 0;
  std::int64_t ScrapedCount = 0;
  std::string LastChecked;
  std::optional<FetchSpec> Fetch;
  // Not part of the catalogue format. A catalogue names each source's URL, method, body and headers, so a
  // source may only reach public addresses, checked on every connection, redirects included: catalogue
  // and user sources alike. Only a source of the program's own built-in services could be exempted.
  net::AddressRule FetchRule = net::AddressRule::kPublicOnly;
};

struct VerifiedProxy {
  std::string Host;
  std::int64_t Port = 0;
  std::string Protocol;
  std::optional<std::string> Country;  // none is written back as null
  std::string Anonymity;
  std::int64_t LatencyMs = 0;
  std::string CheckedAt;
  std::int64_t UptimePct = 0;
  std::int64_t Checks = 0;
  std::int64_t SpeedKBps = 0;
};

struct Artifact {
  std::int64_t SchemaVersion = 0;
  std::string GeneratedAt;
  std::string GeoIPDBVersion;
  std::vector<Source> Sources;
  std::vector<VerifiedProxy> VerifiedSample;
  std::int64_t TotalActiveProxies = 0;
};

struct JSONRule {
  std::string List;
  std::string Host;
  std::string Port;
  std::string Protocol;
};

struct CSSRule {
  std::string Row;
  std::string Host;
  std::string Port;
};

// Decodes and checks a catalogue document ("decode artifact: %w", "unsupported schema_version ...").
Expected<Artifact> Parse(std::string_view bytes);

// The regex rule: the rule decoded as a JSON string.
Expected<std::string> RegexRule(const Source& source);
// The json and css rules, given as an object or as a JSON string holding the object's text.
Expected<JSONRule> JSONRuleSpec(const Source& source);
Expected<CSSRule> CSSRuleSpec(const Source& source);

// The sample entry in the form the page receives.
Json toJson(const VerifiedProxy& proxy);

}  // namespace qrl::catalog
