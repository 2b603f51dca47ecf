// The outcome of testing one proxy, and a target site to check through it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_doc.h"
#include "scrape/proxy.h"

namespace qrl::prober {

struct Target {
  std::string URL;
  std::string Keyword;
};

struct Enrichment {
  bool Blacklisted = false;
  std::vector<std::string> BlacklistHits;
  std::string Hosting;
};

struct FraudScore {
  std::int64_t Score = 0;
  std::string Risk;
  std::string Provider;
  bool Proxy = false;
  bool VPN = false;
  bool Tor = false;
  bool RecentAbuse = false;
};

struct Result {
  scrape::Proxy Proxy;
  bool Alive = false;
  std::string Protocol;
  std::int64_t LatencyMs = 0;
  std::int64_t SpeedKBps = 0;
  std::string Anonymity;
  std::string Country;
  std::string ASN;
  std::string Org;
  std::string City;
  std::string Region;
  std::string Target;
  std::map<std::string, std::string> Targets;  // ordered by byte value, as the JSON form lists them
  Enrichment Enrich;
  FraudScore Fraud;
  std::string Err;
};

// The flat JSON object: "proxy" and "alive" always, every other key only when not empty, zero or false.
Json toJson(const Result& result);
// Reads the flat form back (stores); false when a member had the wrong type.
bool resultFromJson(const Json& value, Result& out);

}  // namespace qrl::prober
