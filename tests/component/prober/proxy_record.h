// Proxy records for the loopback proxies these tests start.
#pragma once

#include <string>

#include "scrape/proxy.h"

namespace qrl::prober::testing {

// The record for a proxy at "host:port" spoken to with `protocol`.
inline scrape::Proxy proxyAt(const std::string& address, const std::string& protocol = "http") {
  scrape::Proxy p;
  const auto colon = address.rfind(':');
  p.Host = address.substr(0, colon);
  p.Port = std::stoll(address.substr(colon + 1));
  p.Protocol = protocol;
  return p;
}

}  // namespace qrl::prober::testing
