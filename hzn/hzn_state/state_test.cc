/*
 * Checks how JSON text becomes the system and iptables records, and where the age limit of a saved
 * state lies. Texts come from fixture files or literals and go straight to Decode, so the fixed
 * path on disk is not involved. Decode writes through the pointers in state.Component, and the
 * tests preset some members to tell replaced values from kept ones. Its returned error tests false
 * on success. IsYoung gets both times as arguments, which makes its limit testable to the
 * nanosecond.
 */
#include "hzn/hzn_state/state.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace hzn_state {
namespace {

std::string Fixture(const std::string& name) {
  return hzn_testing::ReadFile(hzn_testing::SourcePath("tests/firewall_probe/state/" + name));
}

// The records a load lands in, pointed at as the command line points the process-wide ones.
struct Target {
  c_system_typedef::TState system;
  c_iptables_typedef::TState iptables;
  hzn_state_typedef::TState state;
  // The pointers refer to this object's own members, so a copied Target would still decode into
  // the original. The tests therefore build one in place for each decode.
  Target() {
    state.Component.System = &system;
    state.Component.Iptables = &iptables;
  }
};

TEST(Decode, YoungStateFillsBothRecords) {
  Target t;
  t.system.ID.IPv4 = {"198.51.100.1"};  // a member the file holds is replaced
  t.system.Panel.PanelType = "kept";    // one it does not hold stays
  ASSERT_FALSE(hzn_state_typedef::Decode(Fixture("young.json"), t.state));
  EXPECT_EQ(t.system.OS.Name, "Rocky");
  EXPECT_EQ(t.system.OS.VersionMajor, "9");
  EXPECT_EQ(t.system.Pkg.PkgType, "rpm");
  EXPECT_TRUE(t.system.Virtualization.IsVirtual);
  EXPECT_EQ(t.system.ID.IPv4, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(t.system.Panel.PanelType, "kept");
  ASSERT_EQ(t.system.Users.size(), 1u);
  EXPECT_EQ(t.system.General.RunLevel, 3);
  EXPECT_TRUE(t.iptables.IsInstalled);
  EXPECT_EQ(t.iptables.PathBinSave, "/usr/sbin/iptables-save");
  EXPECT_EQ(t.iptables.Modules.size(), 3u);
  ASSERT_TRUE(t.iptables.Interrogator.has_value());
  EXPECT_EQ(t.iptables.GetCapability("FW_IPSET_SUPPORT"), "yes");
  EXPECT_EQ(t.iptables.GetCapability("FW_PSD_SUPPORT"), "no");
  EXPECT_EQ(t.iptables.CapabilityValue("FW_OPENVZ_MAX"), "no");
}

// A failing decode must be all or nothing. Both records get a preset text, and a fresh Target per
// case keeps one failure from hiding another, so even a member stored before the error was met
// would be noticed.
TEST(Decode, FailedLoadsChangeNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"broken JSON", Fixture("broken.json"), "unexpected end of JSON input"},
      {"wrong type", Fixture("wrong_types.json"), "json: cannot unmarshal"},
      {"component not an object", R"({"component": "x"})", "json: cannot unmarshal string"},
      {"not JSON", "garbage", "invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    t.system.OS.Distro = "before";
    t.iptables.PathBin = "before";
    kx::Error e = hzn_state_typedef::Decode(c.text, t.state);
    ASSERT_TRUE(e);
    // Looks for a part of the message, as the decoder may add details such as the offending
    // character or type.
    EXPECT_NE(e.text().find(c.error), std::string::npos) << e.text();
    EXPECT_EQ(t.system.OS.Distro, "before");
    EXPECT_EQ(t.iptables.PathBin, "before");
    EXPECT_FALSE(t.iptables.IsInstalled);
    EXPECT_FALSE(t.iptables.Interrogator.has_value());
  }
}

// Absent and null members are not errors and leave the records as they were. Without a capability
// table the optional Interrogator stays unset, even though IsInstalled is read as true.
TEST(Decode, MissingMembersLeaveTheRecords) {
  struct Case {
    const char* name;
    std::string text;
    bool iptables_installed;
    bool has_table;
  };
  // The last case relies on keys matching regardless of case: "COMPONENT", "iptables" and
  // "isinstalled" must still reach Component, Iptables and IsInstalled.
  const Case cases[] = {
      {"no capability table", Fixture("no_interrogator.json"), true, false},
      {"no component", R"({"config": {}, "data": {}})", false, false},
      {"null members", R"({"component": {"System": null, "Iptables": null}})", false, false},
      {"keys in other case", R"({"COMPONENT": {"iptables": {"isinstalled": true,
         "interrogator": {"FW_LOG_SUPPORT": "yes"}}}})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    t.system.Kernel.Version = "kept";
    ASSERT_FALSE(hzn_state_typedef::Decode(c.text, t.state));
    EXPECT_EQ(t.system.Kernel.Version, "kept");
    EXPECT_EQ(t.iptables.IsInstalled, c.iptables_installed);
    EXPECT_EQ(t.iptables.Interrogator.has_value(), c.has_table);
  }
}

// Here the component pointers are left as constructed, with no records behind them. Decode must
// pass over the members in the file and still report success.
TEST(Decode, MembersNotPointedAtAreSkipped) {
  hzn_state_typedef::TState state;
  EXPECT_FALSE(hzn_state_typedef::Decode(Fixture("young.json"), state));
}

TEST(IsYoung, UnderTwentyFourHours) {
  const kx::Time now = kx::Unix(1700000000, 0);
  // The LL suffix makes the product 64-bit: an hour is 3,600,000,000,000 ns, far beyond a 32-bit
  // int.
  const int64_t hour = 3600LL * 1000000000;
  struct Case {
    const char* name;
    int64_t age;
    bool young;
  };
  const Case cases[] = {
      {"23 hours", 23 * hour, true},
      {"just under 24 hours", 24 * hour - 1, true},
      {"24 hours", 24 * hour, false},
      {"a week", 7 * 24 * hour, false},
      {"in the future", -hour, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The age is subtracted from now, so an age of -1 hour gives a time one hour ahead, which
    // counts as young. At 24 hours exactly the answer is false, one nanosecond earlier it is true.
    EXPECT_EQ(IsYoung(kx::AddNanos(now, -c.age), now), c.young);
  }
}

}  // namespace
}  // namespace hzn_state
