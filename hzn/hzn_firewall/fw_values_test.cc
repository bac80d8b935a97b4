// The grammar checks that decide which outside values may reach a rule text or a set member.
#include "hzn/hzn_firewall/fw_values.h"

#include <gtest/gtest.h>

namespace hzn_firewall {
namespace {

TEST(FwValues, AddressesAndNetworks) {
  struct Case {
    const char* in;
    bool address;
    bool network;
  };
  const Case cases[] = {
      {"192.0.2.10", true, true},      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true}, {"192.0.2.0/24", false, true},
      {"192.0.2.0/0", false, true},    {"192.0.2.0/32", false, true},
      {"192.0.2.0/33", false, false},  {"192.0.2.0/", false, false},
      {"192.0.2.0/024", false, false}, {"192.0.2.256", false, false},
      {"192.0.2.010", false, false},   {"192.0.2", false, false},
      {"192.0.2.1.5", false, false},   {"::1", false, false},
      {"::ffff:192.0.2.1", false, false}, {"", false, false},
      {" 192.0.2.1", false, false},    {"192.0.2.1\n-A INPUT", false, false},
      {"192.0.2.1/24/24", false, false}, {"+1.2.3.4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IPv4Address(c.in), c.address);
    EXPECT_EQ(IPv4Network(c.in), c.network);
  }
}

TEST(FwValues, PortsAndItems) {
  struct Case {
    const char* in;
    bool range;
    const char* item;  // nullptr: refused
  };
  const Case cases[] = {
      {"22", true, "22"},          {"1", true, "1"},
      {"65535", true, "65535"},    {"0", false, nullptr},
      {"65536", false, nullptr},   {"022", false, nullptr},
      {"1000:2000", true, "1000:2000"}, {"1000-2000", false, "1000:2000"},
      {"2000:1000", false, nullptr}, {"1000:", true, "1000:"},
      {":1000", false, nullptr},   {"1-2-3", false, nullptr},
      {"", false, nullptr},        {"80 ", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PortRange(c.in), c.range);
    auto item = PortItem(c.in);
    if (c.item) {
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(*item, c.item);
    } else {
      EXPECT_FALSE(item.has_value());
    }
  }
}

}  // namespace
}  // namespace hzn_firewall
