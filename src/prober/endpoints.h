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

}  // namespace qrl::prober
