// The public services the tester talks to by default.
#pragma once

#include <string>
#include <vector>

namespace qrl::prober {

// Connectivity checks: two plain-HTTP "/generate_204" endpoints of two providers, then the second
// provider's HTTPS trace page.
inline const std::vector<std::string>& builtinLivenessEndpoints() {
  static const std::vector<std::string> list = {
      "http://connectivitycheck.gstatic.com/generate_204",
      "http://cp.cloudflare.com/generate_204",
      "https://www.cloudflare.com/cdn-cgi/trace",
  };
  return list;
}

// Request-echo services answering {"headers": {...}} at "/get".
inline const std::vector<std::string>& builtinHeaderEchoEndpoints() {
  static const std::vector<std::string> list = {
      "https://httpbin.org/get",
      "https://postman-echo.com/get",
      "https://httpbingo.org/get",
  };
  return list;
}

// Services answering with the caller's public address as plain text.
inline const std::vector<std::string>& builtinAddressEchoEndpoints() {
  static const std::vector<std::string> list = {
      "https://api.ipify.org/",
      "https://icanhazip.com/",
      "https://ifconfig.me/",
      "https://ipinfo.io/ip",
  };
  return list;
}

// Throughput test resources: a plain-HTTP download generator serving 262,144 bytes, a plain-HTTP static
// file and an HTTPS static file, in this order.
inline const std::vector<std::string>& builtinSpeedEndpoints() {
  static const std::vector<std::string> list = {
      "http://speed.cloudflare.com/__down?bytes=262144",
      "http://speedtest.tele2.net/100KB.zip",
      "https://proof.ovh.net/files/100Kb.dat",
  };
  return list;
}

// DNS blocklist query zones: Spamhaus ZEN, the SpamCop Blocking List and DroneBL.
inline const std::vector<std::string>& builtinBlocklistZones() {
  static const std::vector<std::string> list = {
      "zen.spamhaus.org",
      "bl.spamcop.net",
      "dnsbl.dronebl.org",
  };
  return list;
}

// The IP-reputation services, by the provider names the settings use: scheme and host only; the request
// paths belong to the scorer.
inline constexpr const char* kIpqsBaseURL = "https://ipqualityscore.com";
inline constexpr const char* kAbuseIpdbBaseURL = "https://api.abuseipdb.com";
inline constexpr const char* kScamalyticsBaseURL = "https://api11.scamalytics.com";

}  // namespace qrl::prober
