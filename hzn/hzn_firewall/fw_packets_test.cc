// The packet sanity rows: their row texts and rules against golden files, and their rule counts.
#include "hzn/hzn_firewall/fw_packets.h"

#include <gtest/gtest.h>

#include "hzn/hzn_firewall/fw_testing.h"

namespace hzn_firewall {
namespace {

using namespace testing_rows;

TEST(PacketRows, GoldenTextsAndRules) {
  struct Case {
    const char* file;
    TBuilder builder;
    // Counts the rules of the whole set, the jump from the group chain included: small packets
    // make 1 jump, 7 tests, the log rule and the DROP, 10 in all.
    size_t rules;
  };
  const Case cases[] = {
      {"04-badpackets.fw", fw_bad_packets, 5},
      {"04-smallpackets.fw", fw_small_packets, 10},
      {"04-fragments.fw", fw_fragments, 5},
      {"04-ignore-broadcasts.fw", fw_ignore_broadcasts, 5},
      {"04-invalid-packets.fw", fw_invalid_packet, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh set for each row, as the rules of a row before it would raise the count and change
    // the golden rules.
    kx_iptables::TIPTablesOut out = Skeleton();
    kx::Result<std::string> text = c.builder(out);
    // Stops here on failure, since the text is dereferenced below.
    ASSERT_TRUE(text.ok());
    ExpectGolden(c.file, *text);
    std::vector<std::string> rules = Rules(out);
    EXPECT_EQ(rules.size(), c.rules);
    ExpectGolden(std::string(c.file) + ".rules", Joined(rules));
    // A second run on the same builder adds nothing and says the same.
    kx::Result<std::string> again = c.builder(out);
    EXPECT_EQ(*again, *text);
    EXPECT_EQ(Rules(out), rules);
  }
}

// The live FORWARD rule has the very text the row adds, so three rules come out, not four.
TEST(PacketRows, InvalidRuleKeptFromTheLiveSetStaysOne) {
  kx_iptables::TIPTablesOut out = CleanAlt(
      kx_iptables::ParseLines({"*filter", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]",
                               ":OUTPUT ACCEPT [0:0]",
                               "-A FORWARD ! -i lo -m conntrack --ctstate INVALID -j DROP",
                               "COMMIT"}),
      nullptr);
  (void)fw_hzn_groups(out);
  ASSERT_TRUE(fw_invalid_packet(out).ok());
  EXPECT_EQ(Rules(out), (std::vector<std::string>{
                            "-A FORWARD ! -i lo -m conntrack --ctstate INVALID -j DROP",
                            "-A KX-INPUT-GROUP-FOUR ! -i lo -m conntrack --ctstate INVALID -j DROP",
                            "-A KX-OUTPUT-GROUP ! -o lo -m conntrack --ctstate INVALID -j DROP",
                        }));
}

// A default-constructed set has no filter table. The builder must still succeed and must not
// create the table on its own.
TEST(PacketRows, NothingLandsWithoutTheGroupChains) {
  kx_iptables::TIPTablesOut out;
  EXPECT_TRUE(fw_fragments(out).ok());
  EXPECT_TRUE(out.Tables().empty());
}

}  // namespace
}  // namespace hzn_firewall
