// The capability probe on the real iptables, ipset and conntrack of the host, inside the sandbox.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_components/c_system/system.h"
#include "kx/go.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "tests/support/damage.h"
#include "tests/support/testing.h"

namespace c_iptables {
namespace {

class CapabilityProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kx_exec::Init(); }

  void SetUp() override {
    hzn_testing::RequireSandbox();
    State = {};
    c_system::State = {};
    c_system::State.Pkg.PkgType = "dpkg";
    log_.clear();
    debug_.clear();
    SetCallbacks([this](int, const std::string& t) { log_.push_back(t); },
                 [this](int, const std::string& t) { debug_.push_back(t); });
    path_ = getenv("PATH");
  }

  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    unsetenv("STANDIN_RPM_QA");
  }

  static std::string Out(const std::string& line) { return hzn_testing::Sh(line).out; }
  static std::string Probe(const std::string& rel) {
    return hzn_testing::SourcePath("tests/firewall_probe/" + rel);
  }
  // No scratch chain or set is left behind.
  static void ExpectNoScratch() {
    EXPECT_EQ(Out("iptables -S | grep -c TEST-CREATE"), "0\n");
    EXPECT_EQ(Out("ipset list -n | grep -c TEST-IPSET"), "0\n");
  }

  std::vector<std::string> log_, debug_;
  std::string path_;
};

TEST_F(CapabilityProbe, RealToolsOfThisHost) {
  StateUpdate();
  EXPECT_TRUE(State.IsInstalled);
  EXPECT_TRUE(State.RPM.starts_with("iptables.")) << State.RPM;
  EXPECT_FALSE(State.Version.empty());
  EXPECT_EQ(State.PathBin, kx::TrimSpace(Out("which iptables")));
  EXPECT_EQ(State.PathBinRestore, kx::TrimSpace(Out("which iptables-restore")));
  EXPECT_EQ(State.PathBinSave, kx::TrimSpace(Out("which iptables-save")));
  EXPECT_EQ(State.PathBinIPSet, kx::TrimSpace(Out("which ipset")));
  EXPECT_EQ(State.PathBinConntrack, kx::TrimSpace(Out("which conntrack")));
  // The kernel reports the size of its list as 0; it is read whole all the same.
  EXPECT_FALSE(State.Modules.empty());
  EXPECT_EQ(State.Modules, kx_exec::_bytes_to_string_slice(Out(std::string("cat ") + kMatchesPath)));

  for (const char* name :
       {"FW_LIST", "FW_CHAIN_CREATE", "FW_CHAIN_DELETE", "FW_CHAIN_FLUSH", "FW_STATE_TRACKING",
        "FW_COMMENT_SUPPORT", "FW_LIMIT_SUPPORT", "FW_LOG_SUPPORT", "FW_CONNTRACK_SUPPORT",
        "FW_WAIT_SUPPORT", "FW_OWNER_SUPPORT", "FW_RECENT_SUPPORT", "FW_CONNLIMIT_SUPPORT",
        "FW_U32_SUPPORT", "FW_IPSET_SUPPORT", "FW_ENABLE"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(State.GetCapability(name), "yes") << State.CapabilityValue(name);
  }
  // Extension matches that a stock kernel does not carry.
  for (const char* name : {"FW_PSD_SUPPORT", "FW_LSCAN_SUPPORT", "FW_GEOIP_SUPPORT",
                           "FW_PORTKNOCK_SUPPORT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(State.CapabilityValue(name), "not available");
  }
  EXPECT_EQ(State.CapabilityValue("FW_OPENVZ_MAX"), "no");
  EXPECT_TRUE(log_.empty()) << kx::FormatList(log_);
  // The tests run side by side on nf_tables; their failures are still told in table order.
  std::vector<std::string> failed;
  for (const auto& line : debug_)
    for (const char* match : {"geoip", "pknock", "psd", "lscan"})
      if (line.find(std::string(" -m ") + match + " ") != std::string::npos) failed.push_back(match);
  EXPECT_EQ(failed, (std::vector<std::string>{"geoip", "pknock", "psd", "lscan"}));
  // and no other test failed along the way, not even one later passed again.
  EXPECT_EQ(std::count_if(debug_.begin(), debug_.end(),
                          [](const std::string& l) { return l.find(" - cmd: ") != l.npos; }),
            4)
      << kx::FormatList(debug_);
  ExpectNoScratch();
}

// Started ahead, on facts that later prove right or wrong, the probe ends as one started late.
TEST_F(CapabilityProbe, StartedAheadEndsAsStartedLate) {
  StateUpdate();
  const c_iptables_typedef::TState late = State;
  ASSERT_TRUE(late.Interrogator.has_value());
  struct Case {
    const char* name;
    std::string path, pkg_type;
  };
  const Case cases[] = {
      {"right facts", late.PathBin, "dpkg"},
      {"wrong iptables path", "/usr/sbin/iptables-legacy", "dpkg"},
      {"wrong package type", late.PathBin, "rpm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State = {};
    State.PathBin = c.path;
    c_system::State.Pkg.PkgType = c.pkg_type;
    StartAhead();
    c_system::State.Pkg.PkgType = "dpkg";
    StateUpdate();
    EXPECT_EQ(State.RPM, late.RPM);
    EXPECT_EQ(State.PathBin, late.PathBin);
    EXPECT_EQ(State.PathBinIPSet, late.PathBinIPSet);
    EXPECT_EQ(State.Interrogator, late.Interrogator);
    ExpectNoScratch();
  }
}

// A caller that reads the rule set after the probe is let in once the probe's changes are over
// and its scratch objects gone; the results are those of a probe without such a caller.
TEST_F(CapabilityProbe, CallerReadsOnceTheChangesAreOver) {
  StateUpdate();
  const c_iptables_typedef::TState plain = State;
  State = {};
  int calls = 0;
  std::string seen;
  StateUpdate([&] {
    ++calls;
    seen = Out("iptables-save; ipset list -n");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.find("TEST-"), std::string::npos) << seen;
  EXPECT_EQ(State.Interrogator, plain.Interrogator);
  EXPECT_EQ(State.GetCapability("FW_LIST"), "yes");
  ExpectNoScratch();
}

TEST_F(CapabilityProbe, LeftOversOfAnAbortedProbeAreCleared) {
  hzn_testing::Sh("iptables -N TEST-CREATE1; iptables -A TEST-CREATE1 -j ACCEPT; "
                  "iptables -N TEST-CREATE2; ipset create TEST-IPSET hash:ip");
  StateUpdate();
  EXPECT_EQ(State.GetCapability("FW_CHAIN_CREATE"), "yes");
  EXPECT_EQ(State.GetCapability("FW_IPSET_SUPPORT"), "yes");
  ExpectNoScratch();
}

// Without chain creation (no rights) the table, set, flush and delete tests keep what they had;
// conntrack and the OpenVZ entries are still recorded, and no scratch object stays behind.
TEST_F(CapabilityProbe, RefusedChainCreationSkipsTheTests) {
  hzn_testing::WriteFile("/tmp/norights/iptables",
                         "#!/bin/sh\n[ \"$1\" = -N ] && exit 1\nexec iptables \"$@\"\n");
  ASSERT_EQ(hzn_testing::Sh("chmod +x /tmp/norights/iptables").status, 0);
  State.IsInstalled = true;
  State.PathBin = "/tmp/norights/iptables";
  State.PathBinIPSet = kx::TrimSpace(Out("which ipset"));
  State.PathBinConntrack = kx::TrimSpace(Out("which conntrack"));
  State.Interrogator = c_iptables_typedef::TInterrogator{};
  for (const char* name : {"FW_STATE_TRACKING", "FW_IPSET_SUPPORT", "FW_CHAIN_FLUSH",
                           "FW_CHAIN_DELETE"})
    State.SetCapability(name, "un-init");
  stateInterrogator();
  EXPECT_EQ(State.CapabilityValue("FW_CHAIN_CREATE"), "not available");
  for (const char* name : {"FW_STATE_TRACKING", "FW_IPSET_SUPPORT", "FW_CHAIN_FLUSH",
                           "FW_CHAIN_DELETE"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(State.CapabilityValue(name), "un-init");
  }
  EXPECT_EQ(State.CapabilityValue("FW_CONNTRACK_FLUSH"), "yes");
  EXPECT_EQ(State.CapabilityValue("FW_OPENVZ_MAX"), "no");
  ExpectNoScratch();
}

// Only the start of the connection table's listing is read; a longer table still shows that
// conntrack works, a failing listing does not.
TEST_F(CapabilityProbe, ConntrackListingIsReadOnlyInPart) {
  hzn_testing::WriteFile("/tmp/norights/iptables",
                         "#!/bin/sh\n[ \"$1\" = -N ] && exit 1\nexec iptables \"$@\"\n");
  struct Case {
    const char* name;
    std::string script;
    std::string flush;
  };
  const Case cases[] = {
      {"a long table", "head -c 8388608 /dev/zero | tr '\\0' x", "yes"},
      {"a failing listing", "echo partial; exit 1", "not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hzn_testing::WriteFile("/tmp/norights/conntrack", "#!/bin/sh\n" + c.script + "\n");
    ASSERT_EQ(hzn_testing::Sh("chmod +x /tmp/norights/iptables /tmp/norights/conntrack").status, 0);
    State.IsInstalled = true;
    State.PathBin = "/tmp/norights/iptables";
    State.PathBinIPSet = "";
    State.PathBinConntrack = "/tmp/norights/conntrack";
    stateInterrogator();
    EXPECT_EQ(State.CapabilityValue("FW_CONNTRACK_FLUSH"), c.flush);
  }
}

TEST_F(CapabilityProbe, PathsFromTheSavedStateNeverReachAShell) {
  State.IsInstalled = true;
  State.PathBin = "/usr/sbin/iptables; touch /tmp/injected";
  State.PathBinIPSet = "/usr/sbin/ipset$(touch /tmp/injected)";
  State.PathBinConntrack = "";
  stateInterrogator();
  EXPECT_NE(access("/tmp/injected", F_OK), 0);
  EXPECT_EQ(State.CapabilityValue("FW_CHAIN_CREATE"), "not available");
  EXPECT_EQ(State.CapabilityValue("FW_CONNTRACK_FLUSH"), "not available");
  // A program that could not be started is no pass.
  EXPECT_FALSE(std::any_of(debug_.begin(), debug_.end(), [](const std::string& l) {
    return !l.starts_with("c_iptables::set_interrogator - cmd: ");
  }));
}

TEST_F(CapabilityProbe, WithoutIpset) {
  // A search path holding the other tools but no ipset.
  hzn_testing::Sh("mkdir -p /tmp/noipset && for t in which iptables iptables-save "
                  "iptables-restore conntrack dpkg dpkg-query grep tr cut; do "
                  "ln -sf $(command -v $t) /tmp/noipset/$t; done");
  setenv("PATH", "/tmp/noipset", 1);
  State.PathBinIPSet = "";
  StateUpdate();
  EXPECT_TRUE(std::find(log_.begin(), log_.end(), "c_iptables.set_paths:error:ipset") !=
              log_.end());
  EXPECT_EQ(State.PathBinIPSet, "");
  EXPECT_EQ(State.CapabilityValue("FW_IPSET_SUPPORT"), "not available");
  EXPECT_EQ(State.GetCapability("FW_CHAIN_CREATE"), "yes");
}

TEST_F(CapabilityProbe, AmbiguousLookupKeepsTheEarlierPath) {
  hzn_testing::WriteFile("/tmp/which2/which",
                         "#!/bin/sh\nif [ \"$1\" = ipset ]; then echo /a/ipset; echo /b/ipset; "
                         "else exec /usr/bin/which \"$@\"; fi\n",
                         0755);
  setenv("PATH", ("/tmp/which2:" + path_).c_str(), 1);
  State.PathBinIPSet = "/usr/sbin/ipset";
  statePaths();
  EXPECT_EQ(State.PathBinIPSet, "/usr/sbin/ipset");
  EXPECT_EQ(State.PathBin, kx::TrimSpace(Out("command -v iptables")));
}

TEST_F(CapabilityProbe, RpmHostsOfOtherDistributions) {
  struct Case {
    const char* name;
    std::string os_name, major, listing;
    bool installed;
    std::string version;
  };
  const Case cases[] = {
      {"el8", "CentOS", "8", "iptables-1.8.4-22.el8.x86_64\niptables-libs-1.8.4-22.el8.x86_64\n",
       true, "1.8.4-22"},
      {"rocky 9", "Rocky", "9",
       "iptables-libs-1.8.8-6.el9.x86_64\niptables-nft-1.8.8-6.el9.x86_64\n", true, "1.8.8-6"},
      {"not installed", "CentOS", "7", "", false, ""},
  };
  // A host without iptables anywhere: no tool on the search path, nor in the usual directories.
  hzn_testing::Sh("mkdir -p /tmp/notools && for t in which sh cat; do "
                  "ln -sf $(command -v $t) /tmp/notools/$t; done");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State = {};
    log_.clear();
    hzn_testing::WriteFile("/tmp/rpm-qa", c.listing);
    setenv("STANDIN_RPM_QA", "/tmp/rpm-qa", 1);
    setenv("PATH", (Probe("bin") + ":" + (c.installed ? path_ : "/tmp/notools")).c_str(), 1);
    if (!c.installed) {
      ASSERT_EQ(mount("hzn-no-sbin", "/usr/sbin", "tmpfs", 0, "mode=0755"), 0);
    }
    c_system::State.Pkg.PkgType = "rpm";
    c_system::State.OS.Name = c.os_name;
    c_system::State.OS.VersionMajor = c.major;
    StateUpdate();
    if (!c.installed) umount("/usr/sbin");
    EXPECT_EQ(State.IsInstalled, c.installed);
    EXPECT_EQ(State.Version, c.version);
    // Without iptables nothing is looked up or tested.
    EXPECT_EQ(State.PathBin.empty(), !c.installed);
    EXPECT_EQ(State.Interrogator.has_value(), c.installed);
    if (!c.installed) {
      EXPECT_EQ(log_.back(), "c_iptables.stateRPM:error - rpm -qa lists no iptables package; "
                             "iptables not found");
    }
  }
}

// A package query that cannot tell whether iptables is installed says why, naming the file or
// the program, and the probe goes on with the tools it finds.
class UnansweredPackageQuery : public CapabilityProbe {
 protected:
  void SetUp() override {
    CapabilityProbe::SetUp();
    // The package database of the sandbox is the host's, read-only: the test's own copy lies
    // over it.
    const std::string status = hzn_testing::ReadFile(kDpkgStatusPath);
    ASSERT_EQ(mount("hzn-dpkg", "/var/lib/dpkg", "tmpfs", 0, "mode=0755"), 0);
    good_status_ = status;
    hzn_testing::WriteFile(kDpkgStatusPath, good_status_);
  }
  void TearDown() override {
    umount("/var/lib/dpkg");
    CapabilityProbe::TearDown();
  }

  // Runs the package query and checks that it said `reason` and took the tools of the host; the
  // whole probe, with its capability tests, when asked.
  void ExpectGoesOn(const std::string& reason, bool unreadable = false, bool whole = false) {
    State = {};
    log_.clear();
    void (*probe)() = stateRPM;
    if (whole) probe = [] { StateUpdate(); };
    if (unreadable) hzn_testing::WithoutFileRights(probe);
    else probe();
    const std::string lookup = "PATH=" + path_ + "; command -v ";
    const std::string iptables = kx::TrimSpace(Out(lookup + "iptables"));
    ASSERT_EQ(log_.size(), 1u) << kx::FormatList(log_);
    EXPECT_TRUE(log_[0].starts_with("c_iptables.stateRPM:error - ")) << log_[0];
    EXPECT_NE(log_[0].find(reason), std::string::npos) << log_[0];
    EXPECT_TRUE(log_[0].ends_with("; using the iptables tools found, " + iptables)) << log_[0];
    EXPECT_TRUE(State.IsInstalled);
    EXPECT_EQ(State.RPM, "");
    EXPECT_EQ(State.PathBin, iptables);
    EXPECT_EQ(State.PathBinRestore, kx::TrimSpace(Out(lookup + "iptables-restore")));
    EXPECT_EQ(State.PathBinIPSet, kx::TrimSpace(Out(lookup + "ipset")));
    if (whole) {
      EXPECT_EQ(State.GetCapability("FW_CHAIN_CREATE"), "yes");
      ExpectNoScratch();
    }
  }

  // Each damage of the status file whose kind is content or not.
  void EachDamage(bool content) {
    const std::string status = kDpkgStatusPath;
    for (const hzn_testing::TDamage& d : hzn_testing::DamagesOf(status, kDpkgStatusMax + 1)) {
      if (d.content != content) continue;
      SCOPED_TRACE(d.name);
      hzn_testing::Sh("rm -rf " + status);
      hzn_testing::WriteFile(status, good_status_);
      ASSERT_EQ(hzn_testing::Sh(d.shell).status, 0);
      // dpkg names the file in what it says; an empty one it takes for an empty database. What
      // is no regular file, is over the bound or cannot be opened, dpkg is not started on.
      std::string reason;
      if (d.name == "empty") reason = "dpkg -l lists no iptables package in " + status;
      else if (d.name == "huge")
        reason = "package query failed:read " + status + ": larger than " +
                 std::to_string(kDpkgStatusMax) + " bytes";
      else if (d.content)
        reason = "package query failed:dpkg -l: Execution failed: dpkg - exit status 2: "
                 "dpkg-query: error: parsing file '" + status + "'";
      else if (d.unreadable) reason = "package query failed:open " + status + ": permission denied";
      else reason = "package query failed:open " + status + ": not a regular file";
      ExpectGoesOn(reason, d.unreadable);
    }
  }

  std::string good_status_;
};

TEST_F(UnansweredPackageQuery, DamagedContentOfTheDpkgStatus) { EachDamage(true); }

TEST_F(UnansweredPackageQuery, DpkgStatusThatIsNoReadableFile) { EachDamage(false); }

TEST_F(UnansweredPackageQuery, UnknownDistributionOrFailingRpm) {
  c_system::State.Pkg.PkgType = "";
  ExpectGoesOn("cannot tell whether iptables is installed: distribution unknown", false, true);

  // A search path without the tools, as a job started by cron has: the usual directories hold
  // them.
  setenv("PATH", (Probe("bin") + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_NE(Out("command -v iptables"), Out("PATH=" + path_ + "; command -v iptables"));
  setenv("STANDIN_RPM_QA", "fail", 1);
  c_system::State.Pkg.PkgType = "rpm";
  c_system::State.OS.Name = "CentOS";
  c_system::State.OS.VersionMajor = "7";
  ExpectGoesOn("package query failed:rpm -qa: Execution failed: rpm - exit status 1: "
               "error: rpmdb: BDB0113 Thread/process failed");
}

TEST_F(CapabilityProbe, OpenVZRuleLimit) {
  struct Case {
    const char* name;
    std::string virt;
    std::string counters;
    std::string max, enable;
    bool unread;  // the file could not be read, and that was said
  };
  const std::string copy = "/tmp/user_beancounters";
  const Case cases[] = {
      {"openvz container", "OpenVZ", Probe("openvz/user_beancounters"), "200000", "yes", false},
      {"no beancounters", "OpenVZ", "/nonexistent", "", "no", false},
      {"lower-case type is no OpenVZ", "openvz", Probe("openvz/user_beancounters"), "no", "yes",
       false},
      // A kernel file reports the size 0 and is read all the same.
      {"a kernel file without the counter", "OpenVZ", "/proc/self/status", "", "no", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c_system::State.Virtualization = {true, c.virt};
    _openvz_capabilities(c.counters);
    EXPECT_EQ(State.CapabilityValue("FW_OPENVZ_MAX"), c.max);
    EXPECT_EQ(State.CapabilityValue("FW_ENABLE"), c.enable);
  }
  for (const auto& line : debug_)
    EXPECT_FALSE(line.starts_with("c_iptables::set_interrogator - couldn't")) << line;

  // A file that cannot be read keeps the values of a container whose limit is not known.
  c_system::State.Virtualization = {true, "OpenVZ"};
  for (const hzn_testing::TDamage& d : hzn_testing::DamagesOf(copy, kBeancountersMax + 1)) {
    if (d.content) continue;
    SCOPED_TRACE(d.name);
    debug_.clear();
    hzn_testing::Sh("rm -rf " + copy);
    hzn_testing::WriteFile(copy, hzn_testing::ReadFile(Probe("openvz/user_beancounters")));
    ASSERT_EQ(hzn_testing::Sh(d.shell).status, 0);
    if (d.unreadable) hzn_testing::WithoutFileRights([&] { _openvz_capabilities(copy); });
    else _openvz_capabilities(copy);
    EXPECT_EQ(State.CapabilityValue("FW_OPENVZ_MAX"), "0");
    EXPECT_EQ(State.CapabilityValue("FW_ENABLE"), "yes");
    ASSERT_EQ(debug_.size(), 1u);
    EXPECT_TRUE(debug_[0].starts_with("c_iptables::set_interrogator - couldn't get rule limit: "))
        << debug_[0];
    EXPECT_NE(debug_[0].find(copy), std::string::npos) << debug_[0];
  }
}

}  // namespace
}  // namespace c_iptables
