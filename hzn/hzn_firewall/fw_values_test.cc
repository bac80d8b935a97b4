// The grammar checks of values that reach rule texts and set members.
#include "hzn/hzn_firewall/fw_values.h"

#include <gtest/gtest.h>

namespace hzn_firewall {
namespace {

TEST(FwValues, AddressesAndNetworks) {
  for (const char* ok : {"0.0.0.0", "192.0.2.1", "255.255.255.255"}) {
    EXPECT_TRUE(IPv4Address(ok)) << ok;
    EXPECT_TRUE(IPv4Network(ok)) << ok;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ",
                          "-1.2.3.4", "1..2.3", "a.b.c.d", "1.2.3.4/24"})
    EXPECT_FALSE(IPv4Address(bad)) << bad;
  for (const char* ok : {"10.0.0.0/8", "192.0.2.0/24", "0.0.0.0/0", "192.0.2.1/32"})
    EXPECT_TRUE(IPv4Network(ok)) << ok;
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/8/8", "/8"})
    EXPECT_FALSE(IPv4Network(bad)) << bad;
}

TEST(FwValues, Ports) {
  for (const char* ok : {"1", "22", "65535", "1000:2000", "1024:", "80:80"})
    EXPECT_TRUE(PortSpec(ok)) << ok;
  for (const char* bad : {"", "0", "65536", "022", "2000:1000", ":80", "80:0", "22 ", "-22",
                          "1:2:3", "ssh", "22\n"})
    EXPECT_FALSE(PortSpec(bad)) << bad;
  EXPECT_EQ(PortItem("1000-2000"), "1000:2000");
  EXPECT_EQ(PortItem("22"), "22");
  EXPECT_EQ(PortItem("1024-"), "1024:");
  EXPECT_EQ(PortItem("2000-1000"), std::nullopt);
  EXPECT_EQ(PortItem("1-2-3"), std::nullopt);
  EXPECT_EQ(PortItem("22 -j ACCEPT"), std::nullopt);
}

}  // namespace
}  // namespace hzn_firewall
