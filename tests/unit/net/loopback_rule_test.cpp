#include <gtest/gtest.h>

#include "net/outbound_policy.h"

namespace qrl::net {
namespace {

TEST(LoopbackRule, OnlyThisMachinesLoopbackAddresses) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true},  {"::1", true},          {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},  {"192.168.1.1", false}, {"192.0.2.10", false},  {"198.51.100.16", false},
      {"0.0.0.0", false},   {"::", false},          {"2001:db8::1", false}, {"fe80::1", false},
      {"128.0.0.1", false}, {"::2", false},
  };
  for (const Case& c : cases) {
    const auto ip = IpAddress::parse(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(connectAllowed(AddressRule::kLoopbackOnly, *ip, 50325), c.allowed) << c.address;
    const Status checked = checkConnect(AddressRule::kLoopbackOnly, *ip, 50325);
    EXPECT_EQ(checked.ok(), c.allowed) << c.address;
    if (!c.allowed) {
      EXPECT_EQ(checked.error().message(),
                std::string("refusing to connect to non-loopback address ") + c.address);
    }
  }
}

}  // namespace
}  // namespace qrl::net
