// hzn_firewall as a process, on the sandbox's own netfilter, with a sample settings tree and a
// live rule set of other software: filter and nat, user chains, a DROP policy, a kernel set match
// and a comment with doubled blanks.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/testing.h"

namespace {

using hzn_testing::ReadFile;
using hzn_testing::RunResult;
using hzn_testing::Sh;
using hzn_testing::WriteFile;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "\nAccepted usages:\n1) hzn_firewall -start\n2) hzn_firewall -restart\n3) hzn_firewall "
    "-stop\n4) hzn_firewall (-h|-help)\n\n";
constexpr char kSuccess[] = "Firewall operation completed successfully. Exiting ...\n";
constexpr char kFirewallDir[] = "/var/hzn/data/firewall";
constexpr char kStopPath[] = "/var/hzn/etc/firewall/hzn_stop.fw";
constexpr char kStatePath[] = "/var/hzn/data/.state.json";
constexpr char kSettingsPath[] = "/var/hzn/etc/config";
// Where the search path of a run with recorded or hidden tools points.
constexpr char kFarm[] = "/tmp/farm";
constexpr char kCalls[] = "/tmp/calls";

std::string Testdata(const std::string& name) {
  return hzn_testing::SourcePath("bin/hzn_firewall_core/testdata/" + name);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The rule set without comment lines and counters.
std::string Save() {
  return Sh("iptables-save | grep -v '^#' | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'").out;
}

// The rule set without the product's chains and rules.
std::string Foreign(const std::string& save) {
  std::string out;
  for (const auto& line : Lines(save))
    if (line.find("KX-") == std::string::npos) out += line + "\n";
  return out;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The one file whose name begins with the prefix; empty when there is not exactly one.
std::string OneFile(const std::string& prefix) {
  std::string found;
  int n = 0;
  for (const auto& name : FilesIn(kFirewallDir))
    if (name.starts_with(prefix)) found = std::string(kFirewallDir) + "/" + name, ++n;
  return n == 1 ? found : "";
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class FirewallCli : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    WriteFile("/var/hzn/etc/config.json", ReadFile(Testdata("config.json")));
    WriteFile(kSettingsPath, ReadFile(Testdata("config")));
    WriteFile("/var/hzn/etc/os_detection.json",
              ReadFile(hzn_testing::SourcePath("tests/firewall_probe/os_detection.json")));
    fs::create_directories(kFirewallDir);
    fs::create_directories("/var/hzn/etc/firewall");
    // The list files of an installed product, empty.
    WriteFile("/var/hzn/etc/accesslist.json", "[]");
    WriteFile("/var/hzn/etc/hzn-update-servers.json", "[]");
    WriteFile("/var/hzn/etc/hzn-acl", "127.0.0.1\n");
    WriteFile("/var/hzn/etc/denylist.json", "[]");
    WriteFile("/var/hzn/etc/waf-config.json", "[]");
    ASSERT_EQ(Sh("ipset create foreign-set hash:ip && " + LoadLiveSet()).status, 0);
    before_ = Save();
  }

  virtual std::string LoadLiveSet() const { return "iptables-restore " + Testdata("live.fw"); }

  // A young saved state of this host; the replacements change single values of its text.
  static void WriteState(const std::map<std::string, std::string>& replace = {},
                         mode_t mode = 0644) {
    std::string text = ReadFile(hzn_testing::SourcePath("tests/firewall_probe/state/young.json"));
    for (const auto& [from, to] : replace) {
      size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    WriteFile(kStatePath, text, mode);
  }

  static void SetSetting(const std::string& name, const std::string& value) {
    std::string out;
    bool found = false;
    for (const auto& line : Lines(ReadFile(kSettingsPath))) {
      if (line.starts_with(name + "=")) {
        out += name + "=\"" + value + "\"\n";
        found = true;
      } else {
        out += line + "\n";
      }
    }
    if (!found) out += name + "=\"" + value + "\"\n";
    WriteFile(kSettingsPath, out);
  }

  // A search path with every program of the host, but the hidden ones left out and the recorded
  // ones noting each call in kCalls before they run the real program.
  static void MakeFarm(const std::set<std::string>& recorded, const std::set<std::string>& hidden) {
    // In search-path order: a name already linked keeps its first place.
    std::string line = std::string("rm -rf ") + kFarm + " " + kCalls + "; mkdir -p " + kFarm +
                       "; for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; "
                       "do ln -s $d/* " + kFarm + "/ 2>/dev/null; done; true";
    ASSERT_EQ(Sh(line).status, 0);
    for (const auto& name : hidden) fs::remove(std::string(kFarm) + "/" + name);
    for (const auto& name : recorded) {
      std::string real = hzn_testing::Sh("command -v " + name).out;
      real = real.substr(0, real.find('\n'));
      ASSERT_FALSE(real.empty()) << name;
      fs::remove(std::string(kFarm) + "/" + name);
      WriteFile(std::string(kFarm) + "/" + name,
                "#!/bin/sh\necho \"" + name + " $*\" >> " + kCalls + "\nexec " + real + " \"$@\"\n",
                0755);
    }
  }

  static RunResult Firewall(const std::vector<std::string>& args, bool farm = false) {
    std::vector<std::string> argv = {hzn_testing::ProgramPath("hzn_firewall")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    if (farm) env["PATH"] = kFarm;
    return hzn_testing::Run(argv, "", std::chrono::seconds(120), env);
  }

  static std::string Calls() { return ReadFile(kCalls); }

  std::string before_;
};

TEST_F(FirewallCli, ArgumentsAndHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"no argument", {}, 1, "Wrong number of parameters supplied. allowed=1, got=0\n"},
      {"two arguments", {"-start", "-stop"}, 1,
       "Wrong number of parameters supplied. allowed=1, got=2\n"},
      {"help", {"-h"}, 0, kUsage},
      {"long help", {"--help"}, 0, kUsage},
      {"help word", {"-help"}, 0, kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Firewall(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // Nothing was probed or applied.
  EXPECT_FALSE(fs::exists("/var/hzn/etc/hostseal"));
  EXPECT_TRUE(FilesIn(kFirewallDir).empty());
  EXPECT_EQ(Save(), before_);
}

TEST_F(FirewallCli, UnknownFlagFailsWithUsage) {
  WriteState();
  for (const char* arg : {"-stat", "start"}) {
    SCOPED_TRACE(arg);
    RunResult r = Firewall({arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, EndsWith(std::string("unrecognized flag entered\n") + kUsage));
    EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  }
  EXPECT_TRUE(FilesIn(kFirewallDir).empty());
  EXPECT_EQ(Save(), before_);
}

TEST_F(FirewallCli, StartBuildsAroundForeignRules) {
  ASSERT_EQ(Sh("echo 1 > /proc/sys/net/ipv4/ip_forward; echo 0 > /proc/sys/net/ipv4/tcp_ecn; "
               "echo 1 > /proc/sys/net/ipv4/tcp_timestamps; "
               "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6")
                .status,
            0);
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, EndsWith(std::string("Starting the HZN Firewall ...\n") + kSuccess));

  // The group chains enclose what INPUT had; the foreign rules are there as they were.
  EXPECT_EQ(Sh("iptables -S INPUT").out,
            "-P INPUT DROP\n"
            "-A INPUT -j KX-INPUT-GROUP-ONE\n"
            "-A INPUT -j KX-INPUT-GROUP-TWO\n"
            "-A INPUT -j KX-INPUT-GROUP-THREE\n"
            "-A INPUT -p tcp -m multiport --dports 22 -j f2b-sshd\n"
            "-A INPUT -s 198.51.100.0/24 -m comment --comment \"office  network\" -j ACCEPT\n"
            "-A INPUT -i lo -j ACCEPT\n"
            "-A INPUT -m set --match-set foreign-set src -j DROP\n"
            "-A INPUT -j KX-INPUT-GROUP-FOUR\n");
  EXPECT_THAT(Sh("iptables -S KX-INPUT-GROUP-ONE").out,
              testing::StartsWith("-N KX-INPUT-GROUP-ONE\n"
                                  "-A KX-INPUT-GROUP-ONE -m conntrack --ctstate RELATED,ESTABLISHED "
                                  "-j ACCEPT\n"));
  EXPECT_EQ(Sh("iptables -S OUTPUT | head -2").out,
            "-P OUTPUT ACCEPT\n-A OUTPUT -j KX-OUTPUT-GROUP\n");
  std::string after = Save();
  EXPECT_EQ(Foreign(after), before_);

  // Kernel settings as the settings file says.
  const std::pair<const char*, const char*> proc[] = {
      {"/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"},
      {"/proc/sys/net/ipv4/tcp_syncookies", "1"},
      {"/proc/sys/net/ipv4/tcp_ecn", "2"},
      {"/proc/sys/net/ipv4/tcp_timestamps", "0"},
      {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "0"},
      {"/proc/sys/net/ipv4/ip_forward", "0"},
  };
  for (const auto& [path, value] : proc)
    EXPECT_EQ(ReadFile(path), std::string(value) + "\n") << path;

  // The files of the start: the row files, the generated set and the snapshot.
  EXPECT_EQ(ReadFile(std::string(kFirewallDir) + "/00-policy.fw"),
            "*filter\n-I KX-INPUT-GROUP-ONE 1 -m conntrack --ctstate RELATED,ESTABLISHED -j "
            "ACCEPT\n-I KX-OUTPUT-GROUP -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
            "COMMIT\n");
  EXPECT_THAT(ReadFile(std::string(kFirewallDir) + "/01-hzn-groups.fw"),
              HasSubstr("-t filter -A INPUT -j KX-INPUT-GROUP-FOUR\n"));
  std::string generated = OneFile("fw_generated.");
  std::string live = OneFile("fw_live.");
  ASSERT_FALSE(generated.empty()) << testing::PrintToString(FilesIn(kFirewallDir));
  ASSERT_FALSE(live.empty());
  for (const auto& name : FilesIn(kFirewallDir))
    EXPECT_THAT(name, testing::MatchesRegex(
                          "[0-9]{2}-[-A-Za-z0-9_]+\\.fw|fw_(generated|live)\\..*|fw_last_in_force\\.fw"));
  EXPECT_THAT(generated, testing::MatchesRegex(".*/fw_generated\\.[0-9]{8}\\.[0-9]{6}\\.fw"));
  EXPECT_EQ(Mode(live), 0600);
  EXPECT_EQ(Mode(generated), 0600);  // the whole rule set, like the snapshot
  // The set now in force is recorded, for a start that finds none of its chains live.
  const std::string in_force = std::string(kFirewallDir) + "/fw_last_in_force.fw";
  EXPECT_EQ(ReadFile(in_force), ReadFile(generated));
  EXPECT_EQ(Mode(in_force), 0600);
  EXPECT_EQ(Sh("grep -v '^#' " + live + " | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'").out, before_);
  EXPECT_THAT(ReadFile(generated), HasSubstr(":KX-INPUT-GROUP-ONE - [0:0]\n"));

  // A second start adds nothing twice.
  r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Save(), after);
}

// The live snapshot of the last run, without counters; the run's snapshot must be the only one.
std::string LiveSnapshot() {
  std::string live = OneFile("fw_live.");
  if (live.empty()) return "no single live snapshot";
  std::string text = Sh("grep -v '^#' " + live + " | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'").out;
  fs::remove(live);
  return text;
}

TEST_F(FirewallCli, StopLeavesForeignRulesAndStartKeepsTheirChanges) {
  ASSERT_EQ(Firewall({"-start"}).status, 0);
  std::string started = Save();
  (void)LiveSnapshot();

  RunResult r = Firewall({"-stop"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, EndsWith(std::string("Stopping the HZN Firewall ...\n") + kSuccess));
  EXPECT_EQ(Save(), before_);
  EXPECT_EQ(Mode(kStopPath), 0600);
  EXPECT_EQ(Sh(std::string("grep -v '^#' ") + kStopPath +
               " | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'")
                .out,
            started);
  EXPECT_EQ(LiveSnapshot(), started);

  // Other software changes its rules while the firewall is stopped; the next start restores the
  // stop snapshot but builds on the rules as they are now.
  ASSERT_EQ(Sh("iptables -D INPUT -i lo -j ACCEPT && iptables -A INPUT -s 192.0.2.77/32 -j ACCEPT")
                .status,
            0);
  std::string changed = Save();
  r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Foreign(Save()), changed);
  // The start's snapshot is of the rule set it replaced: the stop snapshot, restored first.
  EXPECT_EQ(LiveSnapshot(), started);
  EXPECT_THAT(Sh("iptables -S INPUT").out, HasSubstr("-A INPUT -s 192.0.2.77/32 -j ACCEPT\n"
                                                     "-A INPUT -j KX-INPUT-GROUP-FOUR\n"));
}

TEST_F(FirewallCli, Restart) {
  ASSERT_EQ(Firewall({"-start"}).status, 0);
  std::string started = Save();
  RunResult r = Firewall({"-restart"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, EndsWith(std::string("Restarting the HZN Firewall ...\n") + kSuccess));
  EXPECT_EQ(Save(), started);
  EXPECT_TRUE(fs::exists(kStopPath));
}

// Root's search path with a stray colon, run from a folder that another user can write and that
// holds a stand-in, noting each start, for every program of the host and every tool the start
// names: none runs, not the tools the start looks up with `which`, nor those of its shell lines,
// nor dpkg-query, which dpkg starts. Where the path holds the tools further on, start and stop
// work; where it holds them nowhere else (a cron path, without sbin), the start fails and names
// the tools it could not find.
TEST_F(FirewallCli, NoProgramRunsFromTheWorkingFolder) {
  const std::string planted = "/tmp/planted";
  WriteFile(planted + "/standin", std::string("#!/bin/sh\necho \"$0 $*\" >> ") + kCalls + "\n",
            0755);
  std::set<std::string> names = {"iptables", "ipset", "iptables-save", "iptables-restore",
                                 "conntrack", "readlink", "ps", "grep", "wc", "netstat", "awk",
                                 "cut", "host", "dpkg-query", "which"};
  for (const char* dir :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    for (const auto& e : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied))
      names.insert(e.path().filename());
  for (const auto& name : names) {
    std::error_code ec;
    fs::create_symlink("standin", planted + "/" + name, ec);
  }
  ASSERT_TRUE(fs::is_symlink(planted + "/iptables"));
  auto run = [&](const std::string& path, const std::string& arg) {
    const std::string line =
        "cd " + planted + " && exec " + hzn_testing::ProgramPath("hzn_firewall") + " " + arg;
    return hzn_testing::Run({"/bin/sh", "-c", line}, "", std::chrono::seconds(120),
                            {{"PATH", path}});
  };

  RunResult r = run(":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "-start");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, EndsWith(kSuccess));
  EXPECT_EQ(Foreign(Save()), before_);
  EXPECT_THAT(Save(), HasSubstr("-A INPUT -j KX-INPUT-GROUP-ONE\n"));
  r = run(":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "-stop");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Save(), before_);
  EXPECT_EQ(Calls(), "");

  r = run("/usr/local/bin:/usr/bin:/bin:", "-start");
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  EXPECT_THAT(r.out, HasSubstr("c_iptables.set_paths:error:iptables\n"));
  EXPECT_THAT(r.out, HasSubstr("kx_iptables.GetCurrentSlice:error:iptables-save not found\n"));
  EXPECT_EQ(Save(), before_);
  EXPECT_EQ(Calls(), "");
}

TEST_F(FirewallCli, DisabledByTheSettings) {
  WriteState();
  SetSetting("FW_ENABLE", "YES");
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, EndsWith("Starting the HZN Firewall ...\n"
                              "HZN Firewall is disabled by user configuration\n"));
  EXPECT_EQ(Save(), before_);
  EXPECT_TRUE(FilesIn(kFirewallDir).empty());
}

// A saved state is loaded while it is young and sound; otherwise the host is probed again. The
// cases go in two tests, so that they run side by side.
class SavedStateOrProbe : public FirewallCli {
 protected:
  struct Case {
    const char* name;
    std::map<std::string, std::string> replace;
    mode_t mode;
    const char* age;      // for touch -d; empty: now
    const char* ipset;    // FW_ENABLE_IPSET
    bool loaded;          // "Loading saved state ..." printed
    std::string failure;  // the load failure printed, if any
    bool full_probe;      // the host probe's full steps ran
    bool capability_probe;
  };

  void Each(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(kFirewallDir);
      fs::create_directories(kFirewallDir);
      WriteState(c.replace, c.mode);
      if (*c.age) {
        ASSERT_EQ(Sh(std::string("touch -d '") + c.age + "' " + kStatePath).status, 0);
      }
      SetSetting("FW_ENABLE_IPSET", c.ipset);
      MakeFarm({"netstat", "iptables"}, {});
      RunResult r = Firewall({"-start"}, true);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, EndsWith(kSuccess));
      EXPECT_EQ(r.out.find("Loading saved state ...\n") != std::string::npos, c.loaded) << r.out;
      if (!c.failure.empty()) {
        EXPECT_THAT(r.out, HasSubstr(c.failure));
      }
      std::string calls = Calls();
      EXPECT_EQ(calls.find("netstat") != std::string::npos, c.full_probe) << calls;
      EXPECT_EQ(calls.find("iptables -N TEST-CREATE1") != std::string::npos, c.capability_probe)
          << calls;
      EXPECT_EQ(Foreign(Save()), before_);
    }
  }
};

TEST_F(SavedStateOrProbe, YoungStateIsLoaded) {
  Each({
      {"young", {}, 0644, "", "no", true, "", false, false},
      {"young with ipset", {}, 0644, "", "yes", true, "", false, true},
      {"23 hours old", {}, 0644, "23 hours ago", "no", true, "", false, false},
  });
}

TEST_F(SavedStateOrProbe, OldOrUnsafeStateLeadsToAProbe) {
  Each({
      {"25 hours old", {}, 0644, "25 hours ago", "no", false, "", true, true},
      {"writable by others", {}, 0666, "", "no", true,
       "load saved state failed: hzn_state.Load:error:/var/hzn/data/.state.json is writable by "
       "group or others",
       true, true},
      {"broken", {{"\"component\": {", "\"component\": {{"}}, 0644, "", "no", true,
       "load saved state failed: hzn_state.Load:error:/var/hzn/data/.state.json: ", true, true},
  });
}

// A host probe that cannot tell whether iptables is installed says why and goes on with the
// tools of the host: start and stop work as on a sound host, from off and with the rules in force.
class DamagedHostProbe : public FirewallCli {
 protected:
  struct Case {
    const char* name;
    std::string damage;           // shell lines
    std::vector<std::string> said;  // lines the runs print
  };

  // Each case starts from off; the first also stops again.
  void Each(const std::vector<Case>& cases) {
    const std::string iptables = Sh("command -v iptables").out;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(Sh(c.damage).status, 0);
      std::vector<const char*> ops = {"-start"};
      if (&c == &cases.front()) ops.push_back("-stop");
      for (const char* op : ops) {
        SCOPED_TRACE(op);
        RunResult r = Firewall({op});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.out, EndsWith(kSuccess));
        for (const std::string& line : c.said) EXPECT_THAT(r.out, HasSubstr(line));
        EXPECT_THAT(r.out, HasSubstr("; using the iptables tools found, " + iptables));
        EXPECT_EQ(Sh("iptables -S INPUT | grep -c KX-INPUT-GROUP-ONE").out,
                  std::string(op) == "-start" ? "1\n" : "0\n");
        EXPECT_EQ(Foreign(Save()), before_);
      }
    }
  }
};

TEST_F(DamagedHostProbe, ReleaseFiles) {
  const std::string unknown =
      "c_iptables.stateRPM:error - cannot tell whether iptables is installed: distribution "
      "unknown";
  Each({
      {"os-release garbage", "rm /etc/os-release && echo garbage > /etc/os-release",
       {"c_system._set_os:error:/etc/os-release: no distribution of "
        "/var/hzn/etc/os_detection.json recognised",
        unknown}},
      {"detection table a FIFO",
       "rm /var/hzn/etc/os_detection.json && mkfifo /var/hzn/etc/os_detection.json",
       {"c_system._set_os:error:/var/hzn/etc/os_detection.json:open "
        "/var/hzn/etc/os_detection.json: not a regular file",
        unknown}},
  });
}

TEST_F(DamagedHostProbe, PackageDatabase) {
  // The sandbox holds the host's database read-only; the test's own copy lies over it.
  const std::string status = ReadFile("/var/lib/dpkg/status");
  ASSERT_EQ(mount("hzn-dpkg", "/var/lib/dpkg", "tmpfs", 0, "mode=0755"), 0);
  WriteFile("/var/lib/dpkg/status", status.substr(0, status.size() / 2));
  Each({
      {"status cut", "true",
       {"c_iptables.stateRPM:error - package query failed:dpkg -l: Execution failed: dpkg - exit "
        "status 2: dpkg-query: error: parsing file '/var/lib/dpkg/status'"}},
      {"status a directory", "rm /var/lib/dpkg/status && mkdir /var/lib/dpkg/status",
       {"c_iptables.stateRPM:error - package query failed:open /var/lib/dpkg/status: not a "
        "regular file"}},
  });
  umount("/var/lib/dpkg");
}

TEST_F(FirewallCli, IpsetWantedButNotInstalled) {
  SetSetting("FW_ENABLE_IPSET", "yes");
  MakeFarm({}, {"ipset"});
  RunResult r = Firewall({"-start"}, true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("c_iptables.set_paths:error:ipset\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("interrogator invalid")));
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.StateUpdateIpset:error:FW_ENABLE_IPSET is yes, but "
                               "kernel sets (ipset) cannot be used on this host (the ipset program "
                               "was not found)"));
  EXPECT_THAT(r.out, EndsWith(kSuccess));
  EXPECT_EQ(Foreign(Save()), before_);
}

TEST_F(FirewallCli, SavedStateWithoutCapabilityTable) {
  WriteFile(kStatePath, ReadFile(hzn_testing::SourcePath(
                            "tests/firewall_probe/state/no_interrogator.json")));
  SetSetting("FW_ENABLE_IPSET", "yes");
  RunResult r = Firewall({"-start"});
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.StateUpdateIpset:not ready\n"));
  // That state names no iptables-restore: nothing is applied, and the run says so.
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  EXPECT_EQ(Save(), before_);
}

TEST_F(FirewallCli, FailedToolsAreReportedAndKeepTheStopSnapshot) {
  WriteFile(kStopPath, "kept\n", 0600);
  WriteState({{"\"PathBinSave\": \"/usr/sbin/iptables-save\"", "\"PathBinSave\": \"\""}});
  RunResult r = Firewall({"-stop"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("kx_exec.TCmdResult{Cmd:\"\""));
  EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  EXPECT_EQ(ReadFile(kStopPath), "kept\n");
  EXPECT_EQ(Save(), before_);

  r = Firewall({"-start"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  EXPECT_EQ(Save(), before_);

  // An IPv6 restore refuses the IPv4 rules; its own words name the line.
  WriteState({{"\"PathBinRestore\": \"/usr/sbin/iptables-restore\"",
               "\"PathBinRestore\": \"/usr/sbin/ip6tables-restore\""}});
  fs::remove(kStopPath);
  r = Firewall({"-start"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Execution failed: /usr/sbin/ip6tables-restore - exit status"));
  EXPECT_THAT(r.out, HasSubstr("line"));
  EXPECT_EQ(Save(), before_);
}

TEST_F(FirewallCli, StopSnapshotThatNoLongerAppliesIsReported) {
  WriteState();
  WriteFile(kStopPath,
            "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -m set --match-set gone-set src -j DROP\n"
            "COMMIT\n",
            0600);
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr(std::string("hzn_firewall.Start:error:stop snapshot ") + kStopPath +
                               " cannot be restored (Execution failed: "));
  EXPECT_THAT(r.out, HasSubstr("), the start goes on without it\n"));
  EXPECT_THAT(r.out, EndsWith(kSuccess));
  EXPECT_EQ(Foreign(Save()), before_);
}

// The number of the line of text that holds needle, counted from 1; 0 when none does.
size_t LineOf(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  return at == std::string::npos ? 0 : 1 + std::count(text.begin(), text.begin() + at, '\n');
}

// A settings file or schema that cannot be read whole: no operation changes a rule or rewrites
// the file, the run names the file (and the line) and fails. Each case is one file with one kind
// of damage, made after a good start put the product's rules in force; the cases are grouped by
// file and damage into tests of their own, so that they run side by side.
class DamagedSettingsChangeNothing : public FirewallCli {
 protected:
  struct Case {
    std::string name;
    std::string path;     // the damaged file
    std::string content;  // written over it; empty: the shell line makes the damage
    std::string shell;
    std::string said;     // in the output
  };
  static constexpr char kSchemaPath[] = "/var/hzn/etc/config.json";
  static constexpr char kPorts[] = "FW_INBOUND_TCP_SERVICES=\"22,8";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FirewallCli::SetUp());
    ASSERT_NO_FATAL_FAILURE(WriteState());
    ASSERT_EQ(Firewall({"-start"}).status, 0);
    started_ = Save();
    ASSERT_THAT(started_, HasSubstr("KX-INPUT-GROUP-ONE"));
    good_ = ReadFile(kSettingsPath);
    schema_ = ReadFile(kSchemaPath);
    ASSERT_GT(LineOf(good_, kPorts), 0u) << good_;
  }

  // The settings file's line of the inbound TCP ports, as the runs name it.
  std::string AtPorts() const {
    return "/var/hzn/etc/config line " + std::to_string(LineOf(good_, kPorts));
  }

  static std::vector<Case> NotRegular(const std::string& path) {
    std::vector<Case> cases;
    for (const auto& n : hzn_testing::NotRegularAt(path))
      cases.push_back({n.name, path, "", n.shell, path + ": not a regular file"});
    return cases;
  }

  void Each(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(c.path);
      WriteFile(kSettingsPath, good_);
      WriteFile(kSchemaPath, schema_);
      if (c.shell.empty()) {
        WriteFile(c.path, c.content);
      } else {
        ASSERT_EQ(Sh(c.shell).status, 0) << c.shell;
      }
      const std::string files = hzn_testing::Snapshot("/var/hzn/etc");
      for (const char* op : {"-start", "-stop", "-restart"}) {
        SCOPED_TRACE(op);
        RunResult r = Firewall({op});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.said));
        EXPECT_THAT(r.out, HasSubstr("hzn_firewall:error:settings not used, the rules in force are "
                                     "left as they are\n"));
        EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
        EXPECT_EQ(Save(), started_);
        EXPECT_EQ(hzn_testing::Snapshot("/var/hzn/etc"), files);
      }
      fs::remove_all(c.path);
    }
  }

  std::string started_, good_, schema_;
};

TEST_F(DamagedSettingsChangeNothing, Settings) {
  const std::string cfg = kSettingsPath;
  std::string nul = good_;
  nul.replace(nul.find(kPorts), 240, std::string(240, '\0'));
  Each({
      {"config cut mid-quote", cfg, good_.substr(0, good_.find(kPorts) + std::string(kPorts).size()), "",
       AtPorts() + " is cut off (no line end) in the setting FW_INBOUND_TCP_SERVICES"},
      {"config NUL bytes", cfg, nul, "", AtPorts() + " holds NUL bytes"},
      {"config empty", cfg, "", ": > " + cfg, "/var/hzn/etc/config is empty"},
      {"config missing", cfg, "", "rm " + cfg, "File not found: /var/hzn/etc/config"},
  });
}

TEST_F(DamagedSettingsChangeNothing, SchemaCutOrEmpty) {
  Each({
      {"config.json cut mid-quote", kSchemaPath, schema_.substr(0, 700), "",
       "failed to unmarshal HZN Config json: /var/hzn/etc/config.json: "},
      {"config.json NUL bytes", kSchemaPath, schema_.substr(0, 700) + std::string(240, '\0'), "",
       "failed to unmarshal HZN Config json: /var/hzn/etc/config.json: "},
      {"config.json empty", kSchemaPath, "", std::string(": > ") + kSchemaPath,
       "failed to unmarshal HZN Config json: /var/hzn/etc/config.json"},
  });
}

TEST_F(DamagedSettingsChangeNothing, SchemaMissingOrWithoutTheSettings) {
  Each({
      {"config.json missing", kSchemaPath, "", std::string("rm ") + kSchemaPath,
       "failed to load HZN config json: open /var/hzn/etc/config.json"},
      {"config.json {}", kSchemaPath, "{}", "",
       "failed to unmarshal HZN Config json: /var/hzn/etc/config.json lists no setting"},
      {"config.json without the firewall's settings", kSchemaPath,
       R"({"section":[{"section_name":"Mail","config_setting":[{"name":"MAIL_TO"}]}]})", "",
       "/var/hzn/etc/config.json lacks the settings FW_ENABLE, FW_INBOUND_TCP_SERVICES, "
       "FW_INBOUND_UDP_SERVICES"},
  });
}

TEST_F(DamagedSettingsChangeNothing, SettingsNotARegularFile) { Each(NotRegular(kSettingsPath)); }

TEST_F(DamagedSettingsChangeNothing, SchemaNotARegularFile) { Each(NotRegular(kSchemaPath)); }

// At boot no rule of the product is in force: a damaged settings file does not start the
// firewall from defaults, nor from anything else.
TEST_F(FirewallCli, DamagedSettingsAtBootStartNothing) {
  WriteState();
  const std::string text = ReadFile(kSettingsPath);
  WriteFile(kSettingsPath, text.substr(0, text.find("FW_INBOUND_TCP_SERVICES=\"22,8") + 29));
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_THAT(r.out, HasSubstr("failed to load HZN config: /var/hzn/etc/config line 8 is cut off"));
  EXPECT_EQ(Save(), before_);
  EXPECT_TRUE(FilesIn(kFirewallDir).empty());
}

// A value that the schema refuses is said with the default used in its place, and the start
// acts on that default.
TEST_F(FirewallCli, RefusedValuesAreSaid) {
  WriteState();
  SetSetting("FW_SYN_COOKIES", "maybe");
  SetSetting("FW_AR_RECAPTCHA_LIMIT", "abc");
  ASSERT_EQ(Sh("echo 0 > /proc/sys/net/ipv4/tcp_syncookies").status, 0);
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("hzn_config.Test:refused:/var/hzn/etc/config line 19: "
                               "FW_SYN_COOKIES=\"maybe\" (must be yes|no), \"yes\" used in its "
                               "place\n"));
  EXPECT_THAT(r.out, HasSubstr(": FW_AR_RECAPTCHA_LIMIT=\"abc\" (must be an integer), \"3\" used "
                               "in its place\n"));
  // Said once, though the start reads the settings twice.
  size_t said = 0;
  for (const auto& line : Lines(r.out)) said += line.find("FW_SYN_COOKIES=\"maybe\"") != std::string::npos;
  EXPECT_EQ(said, 1u);
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/tcp_syncookies"), "1\n");
  EXPECT_THAT(ReadFile(kSettingsPath), HasSubstr("FW_SYN_COOKIES=\"yes\"\n"));
}

// A host that never loaded NAT: the namespace holds the filter table alone.
class FirewallCliWithoutNat : public FirewallCli {
 protected:
  std::string LoadLiveSet() const override {
    return "sed -n '/^\\*filter/,/^COMMIT/p' " + Testdata("live.fw") + " | iptables-restore";
  }
};

TEST_F(FirewallCliWithoutNat, MissingNatTableIsAdded) {
  ASSERT_THAT(before_, Not(HasSubstr("*nat")));
  ASSERT_THAT(before_, HasSubstr("*filter"));
  WriteState();
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The NAT rows' chains follow the built-in ones.
  EXPECT_THAT(Save(), HasSubstr("*nat\n:PREROUTING ACCEPT\n:INPUT ACCEPT\n:OUTPUT ACCEPT\n"
                                ":POSTROUTING ACCEPT\n"));
}

TEST_F(FirewallCli, UnreadableLiveSetFailsTheStart) {
  WriteState();
  MakeFarm({}, {"iptables-save"});
  RunResult r = Firewall({"-start"}, true);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.StateUpdate:error:failed to get for comparison:"));
  EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  EXPECT_TRUE(FilesIn(kFirewallDir).empty());
  EXPECT_EQ(Save(), before_);
}

// Rules of other software whose quoted values hold TABs, CRs or other control bytes come back
// byte for byte from a start and a stop.
TEST_F(FirewallCli, ForeignRulesWithAnyBytesSurvive) {
  ASSERT_EQ(Sh("iptables -A INPUT -s 203.0.113.9/32 -m comment --comment \"$(printf 'ops\\tblock')\" "
               "-j DROP && iptables -A INPUT -s 203.0.113.8/32 -m comment --comment "
               "\"$(printf 'cr\\rx')\" -j DROP && iptables -A f2b-sshd -m comment --comment "
               "\"$(printf 'soh\\001x')\" -j RETURN")
                .status,
            0);
  const std::string before = Save();
  ASSERT_NE(before.find("--comment \"ops\tblock\""), std::string::npos) << before;
  ASSERT_NE(before.find("--comment \"cr\rx\""), std::string::npos);
  ASSERT_NE(before.find("--comment \"soh\x01x\""), std::string::npos);
  WriteState();
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Foreign(Save()), before);
  r = Firewall({"-stop"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Save(), before);
}

// iptables-save prints a value that holds a line feed over two lines, and iptables-restore would
// take the first as a rule without its target: such a rule cannot be carried, and neither start
// nor stop may change anything then.
TEST_F(FirewallCli, LiveRuleThatCannotBeCarriedStopsStartAndStop) {
  WriteState();
  ASSERT_EQ(Firewall({"-start"}).status, 0);
  ASSERT_EQ(Sh("iptables -I INPUT 4 -s 203.0.113.7/32 -m comment --comment \"$(printf 'l\\nf')\" "
               "-j DROP")
                .status,
            0);
  const std::string started = Save();
  const std::vector<std::string> files = FilesIn(kFirewallDir);
  const std::string refused =
      ":error:live rule cannot be carried:-t filter -A INPUT -s 203.0.113.7/32 -m comment "
      "--comment \"l\n";
  for (const char* op : {"-stop", "-start", "-restart"}) {
    SCOPED_TRACE(op);
    RunResult r = Firewall({op});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_THAT(r.out, HasSubstr(refused));
    EXPECT_THAT(r.out, HasSubstr("1 live rule(s) cannot be carried, the live rule set is left as "
                                 "it is\n"));
    EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
    EXPECT_EQ(Save(), started);
    EXPECT_EQ(FilesIn(kFirewallDir), files);
    // The stop writes no snapshot either (the restart's own save comes before its start).
    if (std::string(op) == "-stop") {
      EXPECT_FALSE(fs::exists(kStopPath));
    }
  }
}

// A start that fails after it restored the stop snapshot puts back the rule set it found, with
// what other software added since the stop, and says so.
TEST_F(FirewallCli, FailedStartPutsBackTheLiveSet) {
  WriteState();
  ASSERT_EQ(Firewall({"-start"}).status, 0);
  ASSERT_EQ(Firewall({"-stop"}).status, 0);
  ASSERT_EQ(Sh("iptables -A INPUT -s 192.0.2.77/32 -j ACCEPT").status, 0);
  const std::string changed = Save();
  // A row file that cannot be written: the start stops after the restore.
  fs::remove(std::string(kFirewallDir) + "/00-policy.fw");
  fs::create_directories(std::string(kFirewallDir) + "/00-policy.fw");
  RunResult r = Firewall({"-start"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("the live rule set read before it was put back\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  EXPECT_EQ(Save(), changed);
}

// A live-set line longer than the command output limit fails the start rather than cutting the
// rule set short there (and deleting the rules after it).
TEST_F(FirewallCli, OverlongLiveSetLineFailsTheStart) {
  WriteState();
  MakeFarm({}, {"iptables-save"});
  WriteFile(std::string(kFarm) + "/iptables-save",
            "#!/bin/sh\n/usr/sbin/iptables-save | awk 'NR == 7 { printf \"#\"; "
            "for (i = 0; i < 300000; i++) printf \"x\"; print \"\" } { print }'\n",
            0755);
  ASSERT_GT(Sh(std::string(kFarm) + "/iptables-save | sed -n 7p").out.size(), 300000u);
  RunResult r = Firewall({"-start"}, true);
  EXPECT_EQ(r.status, 3) << r.out.substr(0, 2000);
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.StateUpdate:error:failed to get for comparison:"
                               "kx_iptables.GetCurrentSlice:error:"));
  EXPECT_THAT(r.out, Not(HasSubstr(kSuccess)));
  EXPECT_TRUE(FilesIn(kFirewallDir).empty());
  EXPECT_EQ(Save(), before_);
}

}  // namespace
