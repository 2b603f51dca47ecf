#include "catalog/artifact.h"

#include "base/format.h"
#include "base/untrusted_json.h"

namespace qrl::catalog {
namespace {

// Decoding follows one rule throughout: a missing or null member keeps its zero value, an unknown one is
// ignored, and a member of the wrong JSON type makes the whole document invalid.
class Decoder {
 public:
  std::optional<Error> error;

  void fail(const std::string& what) {
    if (!error) error = Error("json: " + what);
  }

  void fields(JsonFieldReader& r) {
    if (r.failed()) fail(r.failure());
  }

  std::optional<FetchSpec> fetchSpec(const Json* v) {
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_object()) {
      fail("cannot decode member \"fetch\"");
      return std::nullopt;
    }
    FetchSpec f;
    JsonFieldReader r(*v);
    r.read("method", f.Method);
    r.read("body", f.Body);
    r.read("charset", f.Charset);
    fields(r);
    if (const Json* h = r.find("headers"); h != nullptr && !h->is_null()) {
      if (!h->is_object()) {
        fail("cannot decode member \"headers\"");
      } else {
        for (auto it = h->begin(); it != h->end(); ++it) {
          if (it.value().is_string()) {
            f.Headers[it.key()] = it.value().get<std::string>();
          } else if (!it.value().is_null()) {
            fail("cannot decode member \"headers\"");
          }
        }
      }
    }
    return f;
  }

  Source source(const Json& v) {
    Source s;
    if (v.is_null()) return s;
    if (!v.is_object()) {
      fail("cannot decode a source");
      return s;
    }
    // Public lists are public: whoever wrote the catalogue, its sources never reach the user's network.
    s.FetchRule = net::AddressRule::kPublicOnly;
    JsonFieldReader r(v);
    r.read("id", s.ID);
    r.read("url", s.URL);
    r.read("parser_kind", s.ParserKind);
    if (const Json* rule = r.find("parser_rule"))
      s.ParserRule = rule->dump(-1, ' ', false, Json::error_handler_t::replace);
    r.read("type_hint", s.TypeHint);
    r.read("yield_pct", s.YieldPct);
    r.read("avg_latency_ms", s.AvgLatencyMs);
    r.read("status", s.Status);
    r.read("rank", s.Rank);
    r.read("alive_count", s.AliveCount);
    r.read("scraped_count", s.ScrapedCount);
    r.read("last_checked", s.LastChecked);
    fields(r);
    s.Fetch = fetchSpec(r.find("fetch"));
    return s;
  }

  VerifiedProxy sample(const Json& v) {
    VerifiedProxy p;
    if (v.is_null()) return p;
    if (!v.is_object()) {
      fail("cannot decode a verified_sample entry");
      return p;
    }
    JsonFieldReader r(v);
    r.read("host", p.Host);
    r.read("port", p.Port);
    r.read("protocol", p.Protocol);
    if (const Json* c = r.find("country"); c != nullptr && !c->is_null()) {
      if (c->is_string()) {
        p.Country = c->get<std::string>();
      } else {
        fail("cannot decode member \"country\"");
      }
    }
    r.read("anonymity", p.Anonymity);
    r.read("latency_ms", p.LatencyMs);
    r.read("checked_at", p.CheckedAt);
    r.read("uptime_pct", p.UptimePct);
    r.read("checks", p.Checks);
    r.read("speed_kbps", p.SpeedKBps);
    fields(r);
    return p;
  }

  template <class T, class F>
  std::vector<T> list(const Json* v, const char* key, F each) {
    std::vector<T> out;
    if (v == nullptr || v->is_null()) return out;
    if (!v->is_array()) {
      fail(std::string("cannot decode member \"") + key + "\"");
      return out;
    }
    out.reserve(v->size());
    for (const Json& item : *v)
      out.push_back(each(item));
    return out;
  }
};

// Decodes one rule object's members; `rule` must be an object or null.
template <class Rule>
Status decodeRuleObject(const Json& doc, Rule& rule);

template <>
Status decodeRuleObject(const Json& doc, JSONRule& rule) {
  JsonFieldReader r(doc);
  r.read("list", rule.List);
  r.read("host", rule.Host);
  r.read("port", rule.Port);
  r.read("protocol", rule.Protocol);
  if (r.failed()) return Error("json: " + r.failure());
  return {};
}

template <>
Status decodeRuleObject(const Json& doc, CSSRule& rule) {
  JsonFieldReader r(doc);
  r.read("row", rule.Row);
  r.read("host", rule.Host);
  r.read("port", rule.Port);
  if (r.failed()) return Error("json: " + r.failure());
  return {};
}

Expected<Json> parseRaw(std::string_view raw) {
  if (raw.empty()) return Error("unexpected end of JSON input");
  auto doc = parseUntrustedJson(raw);
  if (!doc) return doc.error();
  return orderedFromSorted(*doc);
}

// The rule as the object itself, or as a JSON string holding the object's text.
template <class Rule>
Expected<Rule> decodeRule(std::string_view raw) {
  Rule rule;
  auto doc = parseRaw(raw);
  if (doc && (doc->is_object() || doc->is_null())) {
    if (decodeRuleObject(*doc, rule).ok()) return rule;
  }
  if (!doc) return doc.error();
  if (!doc->is_string()) return Error("json: cannot decode a rule of this type into a string");
  auto inner = parseRaw(doc->get_ref<const std::string&>());
  if (!inner) return inner.error();
  Rule fromText;
  if (inner->is_null()) return fromText;
  if (!inner->is_object()) return Error("json: cannot decode a rule that is not an object");
  if (Status s = decodeRuleObject(*inner, fromText); !s) return s.error();
  return fromText;
}

}  // namespace

Expected<Artifact> Parse(std::string_view bytes) {
  // Bounded in depth (a rule nested a million levels deep would otherwise exhaust the stack wherever
  // it is copied or written) and in time (members are found by key, not by a linear search).
  auto parsed = parseUntrustedJson(bytes);
  if (!parsed) return errorf("decode artifact: %w", {parsed.error()});
  const Json doc = orderedFromSorted(*parsed);
  *parsed = SortedJson();  // only the ordered copy is read from here on
  Artifact a;
  Decoder d;
  if (!doc.is_null()) {
    if (!doc.is_object())
      return errorf("decode artifact: %w", {Error("json: the document is not an object")});
    JsonFieldReader r(doc);
    r.read("schema_version", a.SchemaVersion);
    r.read("generated_at", a.GeneratedAt);
    r.read("geoip_db_version", a.GeoIPDBVersion);
    r.read("total_active_proxies", a.TotalActiveProxies);
    d.fields(r);
    a.Sources = d.list<Source>(r.find("sources"), "sources", [&](const Json& v) { return d.source(v); });
    a.VerifiedSample = d.list<VerifiedProxy>(r.find("verified_sample"), "verified_sample",
                                             [&](const Json& v) { return d.sample(v); });
  }
  if (d.error) return errorf("decode artifact: %w", {*d.error});
  if (a.SchemaVersion <= 0) {
    return errorf("unsupported schema_version %d (client supports >= %d)", {a.SchemaVersion, 1});
  }
  return a;
}

Expected<std::string> RegexRule(const Source& source) {
  auto doc = parseRaw(source.ParserRule);
  if (!doc) return doc.error();
  if (doc->is_null()) return std::string();
  if (!doc->is_string()) return Error("json: the rule is not a string");
  return doc->get<std::string>();
}

Expected<JSONRule> JSONRuleSpec(const Source& source) {
  return decodeRule<JSONRule>(source.ParserRule);
}

Expected<CSSRule> CSSRuleSpec(const Source& source) {
  return decodeRule<CSSRule>(source.ParserRule);
}

Json toJson(const VerifiedProxy& p) {
  Json j = Json::object();
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["protocol"] = p.Protocol;
  j["country"] = p.Country ? Json(*p.Country) : Json();
  j["anonymity"] = p.Anonymity;
  j["latency_ms"] = p.LatencyMs;
  j["checked_at"] = p.CheckedAt;
  if (p.UptimePct != 0) j["uptime_pct"] = p.UptimePct;
  if (p.Checks != 0) j["checks"] = p.Checks;
  if (p.SpeedKBps != 0) j["speed_kbps"] = p.SpeedKBps;
  return j;
}

}  // namespace qrl::catalog
