// The grammar checks of values that reach rule texts.
#include "hzn/hzn_firewall/fw_values.h"

#include <gtest/gtest.h>

namespace hzn_firewall {
namespace {

TEST(PortItem, WholeGrammar) {
  struct Case {
    const char* item;
    const char* port;  // nullptr: skipped
  };
  const Case cases[] = {
      {"80", "80"},          {"8080", "8080"},       {"65535", "65535"},
      {"1", "1"},            {"1000-2000", "1000:2000"}, {"1-65535", "1:65535"},
      {"1000:2000", "1000:2000"}, {"1:", "1:"},      {"1-", "1:"},
      {"443-443", "443:443"},
      {"", nullptr},         {" 443", nullptr},      {"443 ", nullptr},
      {"0", nullptr},        {"080", nullptr},       {"65536", nullptr},
      {"70000", nullptr},    {"80abc", nullptr},     {"2000-1000", nullptr},
      {"1-2-3", nullptr},    {":80", nullptr},       {"-80", nullptr},
      {"1000-0", nullptr},   {"99999999999", nullptr}, {"+80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::optional<std::string> port = PortItem(c.item);
    if (c.port) {
      ASSERT_TRUE(port.has_value());
      EXPECT_EQ(*port, c.port);
    } else {
      EXPECT_FALSE(port.has_value()) << *port;
    }
  }
}

TEST(Addresses, IPv4AddressesAndNetworks) {
  struct Case {
    const char* text;
    bool address, network;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true},      {"0.0.0.0", true, true},
      {"192.0.2.0/24", false, true},  {"0.0.0.0/0", false, true},
      {"192.0.2.0/33", false, false}, {"192.0.2.0/", false, false},
      {"192.0.2.256", false, false},  {"192.0.2", false, false},
      {"192.0.2.1.5", false, false},  {"192.0.2.01", false, false},
      {"", false, false},             {"2001:db8::1", false, false},
      {" 192.0.2.1", false, false},   {"192.0.2.1 -j ACCEPT", false, false},
      {"example.com", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IPv4Address(c.text), c.address);
    EXPECT_EQ(IPv4Network(c.text), c.network);
  }
}

}  // namespace
}  // namespace hzn_firewall
