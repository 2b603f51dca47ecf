/*
 * Judges a proxy's IPv4 address by DNS look-ups alone. `enrich` parses the host, derives one
 * time-limited context, asks for the reverse name and then queries the blocklist zones, both under
 * that same limit. The reverse name is classified by keyword lists first and by an embedded dotted
 * address last. The look-up methods are const and keep no results between calls, so each verdict
 * depends on its arguments, the configured zones and the DNS answers.
 */
#include "prober/enrich.h"

#include "base/strings.h"
#include "prober/endpoints.h"

namespace qrl::prober {
namespace {

std::vector<std::string> trimmed(std::initializer_list<const char*> words) {
  std::vector<std::string> out;
  for (const char* w : words)
    out.emplace_back(trimSpace(w));
  return out;
}

bool containsAny(std::string_view name, const std::vector<std::string>& keywords) {
  for (const std::string& k : keywords) {
    // An empty keyword is skipped because `find` reports an empty string at position 0, which
    // would make it match every name.
    if (!k.empty() && name.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// True for an empty field too, so `embedsDottedIP` drops empty fields before asking.
bool allDigits(std::string_view field) {
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& residentialKeywords() {
  static const std::vector<std::string> list =
      trimmed({"dsl",     "cable",    "broadband", "dynamic",     "dyn.", "fibre",  "fiber",    "fios",
               "pppoe",   "dhcp",     "res.",      "residential", "home", "client", "customer", "comcast",
               "verizon", "spectrum", "telecom",   "wireless",    "lte",  "mobile"});
  return list;
}

const std::vector<std::string>& datacenterKeywords() {
  static const std::vector<std::string> list =
      trimmed({"amazonaws", "googleusercontent", "azure",       "cloud",        "vps",      "server",
               "dedicated", "datacenter",        "data-center", "hosting",      "host.",    "colo",
               "ovh",       "hetzner",           "linode",      "digitalocean", "leaseweb", "contabo",
               "vultr",     "scaleway",          "choopa",      "subnet",       "dc.",      "static."});
  return list;
}

std::string hostingFromName(std::string_view name) {
  // The keywords are lower case and `find` is case-sensitive, so the name is lowered first.
  const std::string lower = toLowerAscii(name);
  // A home line wins when both kinds of keyword match.
  if (containsAny(lower, residentialKeywords())) return "residential";
  if (containsAny(lower, datacenterKeywords())) return "datacenter";
  if (embedsDottedIP(lower)) return "datacenter";
  return "";
}

// Counts consecutive all-digit fields; any other field resets the count. For
// "host-192-0-2-10.example", "host" leaves it at 0 and the next four fields raise it to 4, which
// gives true. Neither the size of a field nor its range is checked.
bool embedsDottedIP(std::string_view name) {
  int run = 0;
  std::size_t start = 0;
  // The index runs one past the last character so that the final field, which no separator
  // follows, is examined too.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '-' && name[i] != '.') continue;
    const std::string_view field = name.substr(start, i - start);
    start = i + 1;
    if (field.empty()) continue;  // empty fields are dropped, so they neither count nor break a run
    run = allDigits(field) ? run + 1 : 0;
    if (run >= 4) return true;
  }
  return false;
}

bool isTimeout(const std::optional<Error>& err) {
  if (!err) return false;
  return err->is(ErrorKind::kTimeout) || err->is(ErrorKind::kDeadlineExceeded);
}

std::string reverseIPv4(const net::IpAddress& address) {
  const auto v4 = address.asV4();
  if (!v4) return "";
  const auto& b = *v4;
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]);
}

std::vector<std::string> Enricher::defaultZones() {
  return builtinBlocklistZones();
}

Enricher::Enricher(std::chrono::milliseconds timeout, net::DnsClient dns, std::vector<std::string> zones)
    : timeout_(timeout.count() > 0 ? timeout : kDefaultEnrichTimeout),
      dns_(std::move(dns)),
      zones_(std::move(zones)) {}

Enrichment Enricher::enrich(const ContextPtr& ctx, const scrape::Proxy& proxy) const {
  const auto ip = net::IpAddress::parse(proxy.Host);
  if (!ip || !ip->asV4()) return {};
  // Both steps share this one limit: time spent on the reverse name is no longer there for the
  // blocklists.
  const ContextPtr child = Context::withTimeout(ctx, timeout_);
  Enrichment e;
  e.Hosting = hostingHint(child, proxy.Host);
  e.BlacklistHits = blacklistHits(child, reverseIPv4(*ip));
  e.Blacklisted = !e.BlacklistHits.empty();
  child->cancel();
  return e;
}

std::vector<std::string> Enricher::blacklistHits(const ContextPtr& ctx, const std::string& reversed) const {
  std::vector<std::string> names;
  names.reserve(zones_.size());
  for (const std::string& zone : zones_) {
    std::string name = reversed;
    name += '.';
    name += zone;
    names.push_back(std::move(name));
  }
  // The queries go out together; answers are taken in the order they arrive.
  std::vector<std::string> hits;
  dns_.lookupIPv4(ctx, names, [&](std::size_t i, const Expected<std::vector<net::IpAddress>>& answer) {
    // A failed look-up counts as not listed, so an empty result does not prove that every zone
    // answered.
    if (!answer) return;
    for (const net::IpAddress& a : *answer) {
      if (a.isV4() && a.asV4()->at(0) == 127) {
        hits.push_back(zones_[i]);
        return;
      }
    }
  });
  return hits;
}

std::string Enricher::hostingHint(const ContextPtr& ctx, const std::string& host) const {
  const auto ip = net::IpAddress::parse(host);
  if (!ip) return "datacenter";  // no reverse name can exist for it
  auto names = dns_.lookupAddr(ctx, *ip);
  // A time-out says nothing about the address, so the hint stays empty; any other failure is
  // treated like a missing reverse name.
  if (!names) return isTimeout(names.error()) ? "" : "datacenter";
  if (names->empty()) return "datacenter";
  return hostingFromName(names->front());
}

}  // namespace qrl::prober
