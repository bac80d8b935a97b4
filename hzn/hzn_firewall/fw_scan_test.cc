// The port-scan rows: golden texts, the psd values, the lscan switches and the grab-scan list.
#include "hzn/hzn_firewall/fw_scan.h"

#include <gtest/gtest.h>

#include "hzn/hzn_firewall/fw_testing.h"

namespace hzn_firewall {
namespace {

using namespace testing_rows;

class ScanRows : public RowTest {
 protected:
  // gtest makes a new fixture for each test, so no test sees rules another one added.
  kx_iptables::TIPTablesOut out_ = Skeleton();
};

TEST_F(ScanRows, FlagTestsWhateverTheSettings) {
  // The names are the capabilities made missing: the flag tests have to succeed without any of
  // them.
  Capabilities({"FW_LOG_SUPPORT", "FW_PSD_SUPPORT", "FW_LSCAN_SUPPORT"});
  kx::Result<std::string> text = fw_port_scan(out_);
  ASSERT_TRUE(text.ok());
  ExpectGolden("03-portscan.fw", *text);
  ExpectGolden("03-portscan.fw.rules", Joined(Rules(out_)));
  // The table has 25 tests, and _logged_tests_row brings three rules more. A test added to
  // kFlagTests changes this number and both golden files.
  EXPECT_EQ(Rules(out_).size(), 28u);
}

TEST_F(ScanRows, AdvancedTakesNumbersOnly) {
  Settings({{"PSD_W_THRSH", "21"}, {"PSD_DELAY", "300"}, {"PSD_LO", "3"}, {"PSD_HI", "1"}});
  kx::Result<std::string> text = fw_port_scan_advanced(out_);
  ASSERT_TRUE(text.ok()) << text.error().text();
  ExpectGolden("03-portscan-advanced.fw", *text);
  ExpectGolden("03-portscan-advanced.fw.rules", Joined(Rules(out_)));

  // Each value fails in its own way: empty, two words, below zero, a number followed by rule
  // options, and a hexadecimal form.
  for (const char* bad : {"", "2 1", "-1", "21 -j ACCEPT", "0x10"}) {
    SCOPED_TRACE(bad);
    // The other three settings stay good, so the error must name PSD_DELAY and not simply the
    // first setting read.
    Settings({{"PSD_W_THRSH", "21"}, {"PSD_DELAY", bad}, {"PSD_LO", "3"}, {"PSD_HI", "1"}});
    // A new rule set is needed here, as out_ already holds the rules of the good run and could not
    // show that nothing was added.
    kx_iptables::TIPTablesOut out = Skeleton();
    kx::Result<std::string> r = fw_port_scan_advanced(out);
    EXPECT_EQ(r.error().text(), "hzn_firewall.fw_port_scan_advanced:error:PSD_DELAY is not a number");
    EXPECT_TRUE(Rules(out).empty());
  }
  Capabilities({"FW_PSD_SUPPORT"});
  kx_iptables::TIPTablesOut out = Skeleton();
  EXPECT_EQ(fw_port_scan_advanced(out).error().text(), "Requirement not met: FW_PSD_SUPPORT");
  EXPECT_TRUE(Rules(out).empty());
}

TEST_F(ScanRows, LowLevelSwitchesAndGrabPorts) {
  const std::map<std::string, std::string> all_on = {{"FW_DROP_SYNSCAN", "yes"},
                                                     {"FW_DROP_STEALTH_SCAN", "yes"},
                                                     {"FW_DROP_CONNECT_SCAN", "yes"},
                                                     {"FW_DROP_GRAB_SCAN", "yes"}};
  Settings(all_on);
  // A repeated port: one rule, two lines; bad items skipped with a message each.
  kx::Result<std::string> text = _fw_port_scan_lowlevel(out_, [] {
    return fwTGrabScan{"22", "1000:2000", "22", "3000-3005", "0", "22 -j ACCEPT", "ssh", ""};
  });
  ASSERT_TRUE(text.ok());
  ExpectGolden("03-portscan-lowlevel.fw", *text);
  ExpectGolden("03-portscan-lowlevel.fw.rules", Joined(Rules(out_)));
  // Of the eight items, "22" twice, "1000:2000" and "3000-3005" pass, so both ways of writing a
  // range are accepted. "0", "22 -j ACCEPT", "ssh" and the empty text are refused, one message
  // each.
  EXPECT_EQ(log_.lines.size(), 4u);
  EXPECT_EQ(log_.lines[0],
            "hzn_firewall.fw_port_scan_lowlevel:error:invalid port in "
            "/etc/KX/firewall/grscan_ports.json");

  // All switches off (or not exactly "yes"): the chains and jumps, nothing else, no list read.
  Settings({{"FW_DROP_SYNSCAN", "no"}, {"FW_DROP_GRAB_SCAN", "Yes"}});
  kx_iptables::TIPTablesOut out = Skeleton();
  // Set by the reader below, so the test can tell that the list was not asked for, which an empty
  // result alone would not show.
  bool read = false;
  text = _fw_port_scan_lowlevel(out, [&read] {
    read = true;
    return fwTGrabScan{};
  });
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(read);
  EXPECT_EQ(*text,
            "*filter\n:KX-PORTSCAN-GRABSCAN - [0:0]\n:KX-PORTSCAN-GRABSCAN-LOG - [0:0]\n"
            ":KX-PORTSCAN-SYNSCAN - [0:0]\n:KX-PORTSCAN-SYNSCAN-LOG - [0:0]\n"
            ":KX-PORTSCAN-STEALTHSCAN - [0:0]\n:KX-PORTSCAN-STEALTHSCAN-LOG - [0:0]\n"
            ":KX-PORTSCAN-CONNECTSCAN - [0:0]\n:KX-PORTSCAN-CONNECTSCAN-LOG - [0:0]\n"
            "-A KX-INPUT-GROUP-ONE -j KX-PORTSCAN-GRABSCAN\n"
            "-A KX-INPUT-GROUP-ONE -j KX-PORTSCAN-SYNSCAN\n"
            "-A KX-INPUT-GROUP-ONE -j KX-PORTSCAN-STEALTHSCAN\n"
            "-A KX-INPUT-GROUP-ONE -j KX-PORTSCAN-CONNECTSCAN\nCOMMIT\n");
  // The four jumps; chain declarations do not count as rules.
  EXPECT_EQ(Rules(out).size(), 4u);

  for (const char* missing : {"FW_LOG_SUPPORT", "FW_LSCAN_SUPPORT"}) {
    Capabilities({missing});
    kx_iptables::TIPTablesOut none = Skeleton();
    // Goes through the public function with its real file reader: the capability check returns
    // before the settings or the list matter.
    EXPECT_EQ(fw_port_scan_lowlevel(none).error().text(),
              std::string("Requirement not met: ") + missing);
    EXPECT_TRUE(Rules(none).empty());
  }
}

}  // namespace
}  // namespace hzn_firewall
