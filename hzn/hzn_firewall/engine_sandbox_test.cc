// The engine's state against the real netfilter tools of the sandbox: the refresh of the live set,
// the ipset decision with its capability probe, and the user names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_components/c_system/system.h"
#include "hzn/hzn_firewall/engine.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

constexpr char kSchema[] = R"({"section": [{"section_name": "Firewall", "config_setting": [
  {"name": "FW_ENABLE_IPSET", "value_default": "no", "setting_type": "checkbox"}]}]})";

// What an admin who asked for kernel sets reads when they cannot be used.
std::string SetsUnusable(const std::string& why) {
  return "hzn_firewall.StateUpdateIpset:error:FW_ENABLE_IPSET is yes, but kernel sets (ipset) "
         "cannot be used on this host (" + why + "): the deny list, the feeds and the country "
         "list are matched with one rule per address or network instead";
}

class EngineSandbox : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kx_exec::Init();
    kx_iptables::Init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    log_.clear();
    c_system::State = {};
    c_system::State.Pkg.PkgType = "dpkg";
    c_iptables::State = {};
    path_ = getenv("PATH");
  }

  void TearDown() override { setenv("PATH", path_.c_str(), 1); }

  void Settings(const std::string& ipset) {
    ASSERT_TRUE(Config.ConfigParse(kSchema, {"FW_ENABLE_IPSET=\"" + ipset + "\""}).ok());
  }

  // Init with callbacks that keep what the engine logs.
  void InitEngine() {
    Init([this](int, const std::string& t) { log_.push_back(t); }, nullptr);
  }

  std::vector<std::string> log_;
  std::string path_;
};

TEST_F(EngineSandbox, IpsetModeFollowsSettingAndProbe) {
  Settings("yes");
  // A saved state without a capability table: no probe, the mode stays as it was.
  InitEngine();
  EXPECT_FALSE(IpsetMode());
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "hzn_firewall.StateUpdateIpset:not ready",
                      SetsUnusable("the saved host state holds no capability table")}));
  EXPECT_TRUE(c_iptables::State.PathBin.empty());

  // With a table the probe runs again and finds the host's ipset.
  log_.clear();
  c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
  StateUpdateIpset();
  EXPECT_TRUE(IpsetMode());
  EXPECT_TRUE(State.IpsetUse);
  EXPECT_EQ(c_iptables::State.CapabilityValue("FW_IPSET_SUPPORT"), "yes");
  EXPECT_TRUE(log_.empty());

  // Only exactly "yes" asks for kernel sets.
  for (const char* value : {"no", "YES", ""}) {
    SCOPED_TRACE(value);
    Settings(value);
    StateUpdateIpset();
    EXPECT_FALSE(IpsetMode());
    EXPECT_FALSE(State.IpsetUse);
  }
}

TEST_F(EngineSandbox, IpsetModeOffWithoutTheProgram) {
  Settings("yes");
  ASSERT_EQ(hzn_testing::Sh("mkdir -p /tmp/noipset && for t in which iptables iptables-save "
                            "iptables-restore conntrack sh dash bash dpkg dpkg-query grep tr "
                            "cut; do ln -sf $(command -v $t) /tmp/noipset/$t; done")
                .status,
            0);
  setenv("PATH", "/tmp/noipset", 1);
  c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
  InitEngine();
  EXPECT_FALSE(IpsetMode());
  EXPECT_FALSE(State.IpsetUse);
  EXPECT_TRUE(c_iptables::State.IsInstalled);
  EXPECT_TRUE(c_iptables::State.PathBinIPSet.empty());
  EXPECT_EQ(log_, std::vector<std::string>{SetsUnusable("the ipset program was not found")});
}

TEST_F(EngineSandbox, IpsetSupportMissingIsReported) {
  Settings("yes");
  // A set of that name and another type, held by a rule so that the probe cannot replace it:
  // the probe's address does not fit into it.
  ASSERT_EQ(hzn_testing::Sh("ipset create TEST-IPSET hash:ip,port && "
                            "iptables -N HOLD && iptables -A HOLD -m set --match-set TEST-IPSET "
                            "src,dst -j RETURN")
                .status,
            0);
  c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
  State.IpsetUse = true;
  InitEngine();
  EXPECT_EQ(c_iptables::State.CapabilityValue("FW_IPSET_SUPPORT"), "could not add to ipset");
  EXPECT_FALSE(IpsetMode());
  EXPECT_TRUE(State.IpsetUse);  // left as it was
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "hzn_firewall.StateUpdateIpset:interrogator invalid",
                      SetsUnusable("the set test failed: could not add to ipset")}));
}

TEST_F(EngineSandbox, LiveSetIsReadOncePerInterval) {
  ASSERT_EQ(hzn_testing::Sh("iptables -A INPUT -s 192.0.2.1/32 -j ACCEPT").status, 0);
  auto first = StateUpdate();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(State.IPTablesMD5.size(), 16u);
  ASSERT_EQ(State.IPTables.Rules.size(), 1u);

  // Within the interval a change goes unseen.
  ASSERT_EQ(hzn_testing::Sh("iptables -A INPUT -s 192.0.2.2/32 -j ACCEPT").status, 0);
  auto throttled = StateUpdate();
  EXPECT_TRUE(throttled.ok());
  EXPECT_FALSE(*throttled);
  EXPECT_EQ(State.IPTables.Rules.size(), 1u);

  std::this_thread::sleep_for(kStateUpdateInterval + std::chrono::milliseconds(100));
  auto changed = StateUpdate();
  EXPECT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(State.IPTables.Rules.size(), 2u);

  // Counters move all the time; they do not count as a change.
  std::this_thread::sleep_for(kStateUpdateInterval + std::chrono::milliseconds(100));
  ASSERT_EQ(hzn_testing::Sh("ping -c 1 -W 1 127.0.0.1 >/dev/null 2>&1; true").status, 0);
  auto same = StateUpdate();
  EXPECT_TRUE(same.ok());
  EXPECT_FALSE(*same);
}

// An early read stands in for the first refresh; a capability probe in between, whose scratch
// chains it might show, drops it. Each early read is over long before the rule is added.
TEST_F(EngineSandbox, EarlyReadOfTheLiveSet) {
  ReadLiveSetAhead();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(hzn_testing::Sh("iptables -A INPUT -s 192.0.2.1/32 -j ACCEPT").status, 0);
  ASSERT_TRUE(StateUpdate().ok());
  EXPECT_TRUE(State.IPTables.Rules.empty());
}

TEST_F(EngineSandbox, CapabilityProbeDropsTheEarlyRead) {
  ReadLiveSetAhead();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(hzn_testing::Sh("iptables -A INPUT -s 192.0.2.1/32 -j ACCEPT").status, 0);
  Settings("yes");
  c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
  InitEngine();
  EXPECT_EQ(c_iptables::State.GetCapability("FW_CHAIN_CREATE"), "yes");
  ASSERT_TRUE(StateUpdate().ok());
  ASSERT_EQ(State.IPTables.Rules.size(), 1u);
  EXPECT_EQ(State.IPTables.Rules[0].ChainName, "INPUT");
}

// A kernel setting that cannot be written is said with its real reason, and one that is not there
// as not found; neither stops the others. The sandbox has its own /proc and mounts; what stands
// at a setting's path is bound over it for each case.
TEST_F(EngineSandbox, KernelSettingsThatCannotBeWritten) {
  const std::string schema = R"({"section": [{"section_name": "Firewall", "config_setting": [
    {"name": "FW_TCP_ECN", "value_default": "no", "setting_type": "checkbox"}]}]})";
  ASSERT_TRUE(Config.ConfigParse(schema, {"FW_TCP_ECN=\"yes\""}).ok());
  const std::string ecn = "/proc/sys/net/ipv4/tcp_ecn";
  struct Case {
    const char* name;
    std::string setup;  // shell line; undone by unmounting the path
    std::string path;
    std::string said;   // the level-0 line; empty: written
  };
  const Case cases[] = {
      {"written", "true", ecn, ""},
      {"FIFO", "mkfifo /tmp/fifo && mount --bind /tmp/fifo " + ecn, ecn,
       "hzn_firewall.Start:error:FW_TCP_ECN not set: open " + ecn + ": not a regular file"},
      {"a device that takes nothing", "mount --bind /dev/full " + ecn, ecn,
       "hzn_firewall.Start:error:FW_TCP_ECN not set: open " + ecn + ": not a regular file"},
      {"read-only mount", "mount --bind " + ecn + " " + ecn + " && mount -o remount,ro,bind " + ecn,
       ecn, "hzn_firewall.Start:error:FW_TCP_ECN not set: open " + ecn + ": read-only file system"},
      {"missing", "true", "/proc/sys/net/ipv4/no_such_setting",
       "hzn_firewall.Start:error:not found: /proc/sys/net/ipv4/no_such_setting"},
  };
  InitEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    ASSERT_EQ(hzn_testing::Sh("echo 0 > " + ecn).status, 0);
    ASSERT_EQ(hzn_testing::Sh(c.setup).status, 0) << c.setup;
    _write_proc_settings({{"FW_TCP_ECN", {c.path}, false}});
    if (c.setup != "true") {
      ASSERT_EQ(hzn_testing::Sh("umount " + ecn).status, 0);
    }
    EXPECT_EQ(log_, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said});
    // Nothing reached the setting through what stood over it.
    EXPECT_EQ(hzn_testing::ReadFile(ecn), c.said.empty() ? "1\n" : "0\n");
  }
}

TEST_F(EngineSandbox, UserNamesFromPasswd) {
  hzn_testing::WriteFile(kPasswdPath,
                         "root:x:0:0:root:/root:/bin/bash\n\nweb:x:33:33::/var/www:/bin/false\n"
                         "odd line\n");
  size_t before = Unames().size();
  get_global_unames();
  std::vector<std::string> added(Unames().begin() + before, Unames().end());
  // A line that is no account line names no user, and is said.
  EXPECT_EQ(added, (std::vector<std::string>{"root", "web"}));
}

// A rule naming a kernel set that is not there (made outside the firewall, it may come later)
// would make iptables-restore refuse the whole file: the apply leaves that rule out, says so at
// level 0, and applies the rest.
TEST_F(EngineSandbox, RulesNamingMissingSetsAreLeftOutOfTheApply) {
  ASSERT_EQ(hzn_testing::Sh("mkdir -p /var/hzn/data/firewall /var/hzn/etc/firewall && "
                            "ipset create here-set hash:ip && "
                            "iptables -A INPUT -m set --match-set here-set src -j DROP && "
                            "iptables -A INPUT -s 192.0.2.1/32 -j ACCEPT")
                .status,
            0);
  auto& probe = c_iptables::State;
  probe.PathBinSave = hzn_testing::Sh("command -v iptables-save").out;
  probe.PathBinRestore = hzn_testing::Sh("command -v iptables-restore").out;
  probe.PathBinIPSet = hzn_testing::Sh("command -v ipset").out;
  for (std::string* path : {&probe.PathBinSave, &probe.PathBinRestore, &probe.PathBinIPSet})
    *path = path->substr(0, path->find('\n'));
  InitEngine();
  ASSERT_TRUE(StateUpdate().ok());
  State.IPTables.Rules.push_back(
      kx_iptables::_line_to_rule("filter", "INPUT", 3, "-m set --match-set gone-set src -j DROP"));

  hzn_typedef::TInteraction in;
  kx::Error err = StopClean(&in);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(log_, std::vector<std::string>{
                      "hzn_firewall.StopClean:error:kernel set missing, rule left out:-t filter -A "
                      "INPUT -m set --match-set gone-set src -j DROP"});
  EXPECT_EQ(hzn_testing::Sh("iptables -S INPUT").out,
            "-P INPUT ACCEPT\n-A INPUT -m set --match-set here-set src -j DROP\n"
            "-A INPUT -s 192.0.2.1/32 -j ACCEPT\n");
}

}  // namespace
}  // namespace hzn_firewall
