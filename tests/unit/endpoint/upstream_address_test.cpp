#include "endpoint/upstream_address.h"

#include <gtest/gtest.h>

namespace qrl::endpoint {
namespace {

scrape::Proxy upstream(const std::string& host, std::int64_t port) {
  scrape::Proxy p;
  p.Host = host;
  p.Port = port;
  p.Protocol = "http";
  return p;
}

// The endpoint dials the address the listed host means to the host rule (decimal, leading zeros
// ignored), never its text re-read by the C library, and never this machine or the local network.
TEST(UpstreamAddress, CanonicalAddressOrRefusal) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string dialled;  // empty: refused
  };
  const Case cases[] = {
      {"203.0.113.9", 8080, "203.0.113.9:8080"},
      {"012.0.0.1", 8089, "12.0.0.1:8089"},    // octal to the C library: 10.0.0.1
      {"0177.0.0.1", 3128, "177.0.0.1:3128"},  // octal to the C library: 127.0.0.1
      {"2001:db8::7", 1080, "[2001:db8::7]:1080"},
      {"127.0.0.1", 8899, ""},
      {"10.1.2.3", 80, ""},
      {"192.168.0.1", 80, ""},
      {"169.254.1.1", 80, ""},
      {"::1", 1080, ""},
      {"::ffff:127.0.0.1", 1080, ""},
      {"0.0.0.0", 80, ""},
      {"proxy.example", 80, ""},
      {"203.0.113.9", 0, ""},
      {"203.0.113.9", 70000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    const auto endpoint = upstreamEndpoint(upstream(c.host, c.port));
    if (c.dialled.empty()) {
      ASSERT_FALSE(endpoint.ok());
      EXPECT_EQ(endpoint.error().message().rfind("refusing upstream ", 0), 0U) << endpoint.error().message();
      continue;
    }
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
    const auto& ep = *endpoint;
    const std::string text = ep.address().is_v6()
                                 ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                 : ep.address().to_string() + ":" + std::to_string(ep.port());
    EXPECT_EQ(text, c.dialled);
  }
}

}  // namespace
}  // namespace qrl::endpoint
