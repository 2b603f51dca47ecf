// Blacklist and hosting verdicts for a live proxy's address, from the DNS alone: whether DNS blocklists
// list it, and whether its reverse name looks like a home line or a server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/dns.h"
#include "net/ip_address.h"
#include "prober/result.h"
#include "scrape/proxy.h"

namespace qrl::prober {

inline constexpr std::chrono::milliseconds kDefaultEnrichTimeout{3000};

// Substrings of a lower-cased reverse name, checked in this order.
const std::vector<std::string>& residentialKeywords();
const std::vector<std::string>& datacenterKeywords();

// "residential" or "datacenter" for a reverse name by its keywords, then "datacenter" when it embeds a
// dotted address; empty when nothing matches.
std::string hostingFromName(std::string_view name);

// True when four or more consecutive "-"/"."-separated fields of the name are all decimal digits.
bool embedsDottedIP(std::string_view name);

// True for a network time-out and for a context whose deadline passed; false for no error.
bool isTimeout(const std::optional<Error>& err);

// "10.2.0.192" for 192.0.2.10 (an IPv4-mapped address too); empty for other IPv6 addresses.
std::string reverseIPv4(const net::IpAddress& address);

class Enricher {
 public:
  // `timeout` bounds all DNS work for one proxy (3 s when not positive); `zones` are the blocklists asked.
  Enricher(std::chrono::milliseconds timeout, net::DnsClient dns,
           std::vector<std::string> zones = defaultZones());

  // Nothing for a host name or an IPv6 address other than an IPv4-mapped one.
  Enrichment enrich(const ContextPtr& ctx, const scrape::Proxy& proxy) const;
  // The zones that list the address, in the order their answers arrived.
  std::vector<std::string> blacklistHits(const ContextPtr& ctx, const std::string& reversed) const;
  // "residential", "datacenter" or empty.
  std::string hostingHint(const ContextPtr& ctx, const std::string& host) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  static std::vector<std::string> defaultZones();

  std::chrono::milliseconds timeout_;
  net::DnsClient dns_;
  std::vector<std::string> zones_;
};

}  // namespace qrl::prober
