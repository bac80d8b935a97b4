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

}  // namespace
}  // namespace hzn_firewall
