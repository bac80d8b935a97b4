// The whole builder table as a process: hzn_firewall -start with every row on, on the sandbox's
// own netfilter, beside rules of other software. psd and lscan are not in a stock kernel: their
// rows fail their capability test and the rest applies.
//
// The listing of the group chains is a golden file; HZN_UPDATE_GOLDEN=1 rewrites it when rows
// change on purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "hzn/hzn_firewall/fw_testing.h"

namespace hzn_firewall {
namespace {

using hzn_testing::RunResult;
using hzn_testing::Sh;
using testing::HasSubstr;

constexpr char kSuccess[] = "Firewall operation completed successfully. Exiting ...\n";
// The one rule of the product outside its own chains: a stop keeps it, as the clean-up of the
// live set only knows the product's INPUT rules.
constexpr char kForwardInvalid[] = "-A FORWARD ! -i lo -m conntrack --ctstate INVALID -j DROP\n";

// The rule set without comment lines and counters.
std::string Save() {
  return Sh("iptables-save | grep -v '^#' | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'").out;
}

std::string Without(std::string text, const std::string& line) {
  size_t at = text.find(line);
  if (at != std::string::npos) text.erase(at, line.size());
  return text;
}

class WholeTable : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    RunResult r = testing_rows::LayWholeTable();
    ASSERT_EQ(r.status, 0) << r.out;
    before_ = Save();
  }

  static RunResult Firewall(const std::string& arg) {
    return hzn_testing::Run({hzn_testing::ProgramPath("hzn_firewall"), arg}, "",
                            std::chrono::seconds(120));
  }

  // Every group chain, then the product's rules of the nat table, in the kernel's words.
  static std::string Listing() {
    std::string text;
    for (const char* chain : {"KX-INPUT-GROUP-ONE", "KX-INPUT-GROUP-TWO", "KX-INPUT-GROUP-THREE",
                              "KX-INPUT-GROUP-FOUR", "KX-OUTPUT-GROUP"})
      text += Sh(std::string("iptables -S ") + chain).out;
    text += Sh("iptables -t nat -S | grep -e KX- -e 29999 || true").out;
    return text;
  }

  std::string before_;
};

TEST_F(WholeTable, StartAppliesEveryRowAgainChangesNothingStopLeavesForeignRules) {
  RunResult r = Firewall("-start");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, testing::EndsWith(kSuccess));
  EXPECT_THAT(r.out, HasSubstr("err_out: Requirement not met: FW_LSCAN_SUPPORT"));
  testing_rows::ExpectGolden("whole-table.listing", Listing());
  std::string started = Save();
  EXPECT_EQ(Without(Sh("iptables-save | grep -v '^#' | grep -v KX- | sed -E "
                       "'s/ \\[[0-9]+:[0-9]+\\]$//'").out,
                    kForwardInvalid),
            before_);

  r = Firewall("-start");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Save(), started);

  r = Firewall("-stop");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string stopped = Save();
  EXPECT_THAT(stopped, HasSubstr(kForwardInvalid));
  EXPECT_EQ(Without(stopped, kForwardInvalid), before_);
}

// A list that cannot be used as a whole costs only its own row, which keeps what the last start
// put in force; a FIFO at a list's path never holds up the start, also at boot.
TEST_F(WholeTable, UnusableListsKeepTheirRowsAndNeverStopTheStart) {
  const std::string deny = "/var/hzn/etc/denylist.json", access = "/var/hzn/etc/accesslist.json";
  // At boot, with nothing of the product in force: every other row still applies.
  ASSERT_EQ(Sh("rm " + deny + " && mkfifo " + deny).status, 0);
  RunResult r = Firewall("-start");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.fw_denylist:error:" + deny + " cannot be read (open " +
                               deny + ": not a regular file)"));
  testing_rows::ExpectGolden("whole-table.listing", Listing());

  // After a good start, the deny list's set and the access list's chain stay as they were when
  // the access list turns into a directory.
  ASSERT_EQ(
      Sh("rm " + deny + " && cp " + testing_rows::TablePath("root") + deny + " " + deny).status,
      0);
  r = Firewall("-start");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string members = Sh("ipset list KX-DENYLIST | sed -n '/^Members:/,$p' | sort").out;
  const std::string kept = Sh("iptables -S KX-DENYLIST; iptables -S KX-ACCESSLIST").out;
  ASSERT_THAT(kept, HasSubstr("--match-set KX-DENYLIST src"));
  ASSERT_THAT(kept, HasSubstr("-A KX-ACCESSLIST -s 198.51.100.8/32 ! -i lo -j KX-ACCESSLIST-LOG"));
  ASSERT_EQ(Sh("rm " + access + " && mkdir " + access).status, 0);
  r = Firewall("-start");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.fw_accesslist:error:" + access +
                               " cannot be read (open " + access + ": not a regular file), "
                               "KX-ACCESSLIST keeps its last good rules from the rule set in "
                               "force"));
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.fw_denylist:error:" + access + " cannot be read"));
  EXPECT_EQ(Sh("iptables -S KX-DENYLIST; iptables -S KX-ACCESSLIST").out, kept);
  EXPECT_EQ(Sh("ipset list KX-DENYLIST | sed -n '/^Members:/,$p' | sort").out, members);
  testing_rows::ExpectGolden("whole-table.listing", Listing());
}

}  // namespace
}  // namespace hzn_firewall
