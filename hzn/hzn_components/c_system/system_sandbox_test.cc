// The host probes on the real programs of the host, inside the sandbox, with stand-ins for what
// lies outside the system (rpm and virt-what of other distributions, the repair script, the cloud
// metadata service).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "hzn/hzn_components/c_system/system.h"
#include "kx/go.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "tests/support/damage.h"
#include "tests/support/testing.h"

namespace c_system {
namespace {

using std::chrono::steady_clock;

struct Heard {
  std::vector<std::string> log;
  std::vector<std::string> debug;
  bool Logged(std::string_view prefix) const { return Has(log, prefix); }
  bool Debugged(std::string_view prefix) const { return Has(debug, prefix); }
  static bool Has(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class HostProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kx_exec::Init();
    (void)kx_exec::Shell();  // its children are over before any test counts children
    kx_common::Init();
  }

  void SetUp() override {
    hzn_testing::RequireSandbox();
    State = {};
    heard_ = {};
    SetCallbacks([this](int, const std::string& t) { heard_.log.push_back(t); },
                 [this](int, const std::string& t) { heard_.debug.push_back(t); });
    hzn_testing::WriteFile(kOSDetectionPath, hzn_testing::ReadFile(Probe("os_detection.json")));
    hzn_testing::WriteFile(kRepairScript, hzn_testing::ReadFile(Probe("dbmend.sh")), 0755);
    mkdir("/var/hzn/tmp", 0755);
    mkdir("/var/hzn/data", 0755);
    unlink("/var/hzn/tmp/dbmend.ran");
    path_ = getenv("PATH");
    setenv("PATH", (Probe("bin") + ":" + path_).c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    for (const char* v : {"STANDIN_RPM", "STANDIN_RPM_QA", "STANDIN_VIRT", "STANDIN_VIRT_STATUS"})
      unsetenv(v);
  }

  static std::string Probe(const std::string& rel) {
    return hzn_testing::SourcePath("tests/firewall_probe/" + rel);
  }

  static std::string Trimmed(const std::string& line) {
    return kx::TrimSpace(hzn_testing::Sh(line).out);
  }

  Heard heard_;
  std::string path_;
};

TEST_F(HostProbe, FullProbeOfThisHost) {
  Init([this](int, const std::string& t) { heard_.log.push_back(t); },
       [this](int, const std::string& t) { heard_.debug.push_back(t); });

  EXPECT_EQ(State.OS.Distro, "debian");
  EXPECT_EQ(State.OS.VersionMajor, Trimmed(". /etc/os-release && echo $VERSION_ID"));
  EXPECT_EQ(State.Pkg.PkgType, "dpkg");
  EXPECT_EQ(State.Pkg.Manager, "apt-get");
  EXPECT_EQ(State.Pkg.PathBin, Trimmed("command -v apt-get"));
  EXPECT_EQ(State.Pkg.PathBin2, "/usr/bin/apt");
  EXPECT_FALSE(State.OS.PathBin.empty());
  EXPECT_EQ(State.Kernel.Version, Trimmed("uname -r"));
  // The stand-in rpm lists no product kernel package: none is installed.
  EXPECT_FALSE(State.Kernel.IsQuillsandInstalled);

  struct stat st;
  ASSERT_EQ(stat(kHostsealPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(State.ID.Hostseal, hzn_testing::ReadFile(kHostsealPath));
  EXPECT_EQ(State.ID.Hostseal.size(), kHostsealLength);

  EXPECT_TRUE(Contains(State.ID.IPv4, "127.0.0.1"));
  EXPECT_TRUE(Contains(State.ID.IPv6, "::1"));
  EXPECT_TRUE(Contains(State.ID.Adapters, "lo"));
  // Only the loopback device exists, which has no ether line.
  EXPECT_TRUE(heard_.Logged("c_system._set_ID:error:[ip addr | grep ether]:"));
  EXPECT_EQ(State.ID.Uname.KernelName, "Linux");
  EXPECT_EQ(State.ID.Uname.KernelRelease, State.Kernel.Version);
  EXPECT_FALSE(State.ID.Uname.Machine.empty());

  EXPECT_FALSE(State.Virtualization.IsVirtual);
  EXPECT_FALSE(State.Containerization.IsContainer);
  EXPECT_FALSE(State.Panel.HasPanel);
  EXPECT_FALSE(hzn_testing::Sh("test -e /var/hzn/tmp/posix-acl-test").status == 0);
  ASSERT_FALSE(State.Users.empty());
  EXPECT_EQ(State.Users[0].Username, "root");
  EXPECT_EQ(State.Users[0].Uid, "0");
  EXPECT_FALSE(State.Cloud.IsAWS);
  EXPECT_FALSE(heard_.Debugged("c_system.rpmdb_fix"));

  ASSERT_FALSE(heard_.debug.empty());
  const std::string& dump = heard_.debug.back();
  ASSERT_TRUE(dump.starts_with("c_system::init_state - {\n \"OS\": {\n  \"Distro\": \"debian\""))
      << dump.substr(0, 200);
}

TEST_F(HostProbe, ShortProbeAppendsToLoadedLists) {
  State.ID.IPv4 = {"192.0.2.10"};
  State.General.RunLevel = 3;
  InitKIV(nullptr, nullptr);
  EXPECT_EQ(State.ID.IPv4.front(), "192.0.2.10");
  EXPECT_TRUE(Contains(State.ID.IPv4, "127.0.0.1"));
  EXPECT_EQ(State.General.RunLevel, 3);  // not part of the short probe
  EXPECT_TRUE(State.Users.empty());
}

// The probe filters one interface listing itself; it must find what the three shell lines find,
// and report an empty one as the shell line reports it.
TEST_F(HostProbe, AddressesAsTheShellLinesGiveThem) {
  struct Line {
    std::string text, pattern;
    const std::vector<std::string>* found;
  };
  const Line lines[] = {
      {"ip addr | grep inet | grep -v inet6",
       R"(^.*inet ([0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3})(/\d{1,2})?.*)", &State.ID.IPv4},
      {"ip addr | grep inet6", R"(^.*inet6 ([0-9a-f:]*)(/\d{1,3})? .*)", &State.ID.IPv6},
      {"ip addr | grep ether", R"(^.*ether ([0-9a-f:]*) .*)", &State.ID.HWAddr},
  };
  for (bool ether : {false, true}) {
    SCOPED_TRACE(ether ? "with an ethernet device" : "loopback only");
    if (ether) {
      ASSERT_EQ(hzn_testing::Sh("ip link add kxveth0 type veth peer name kxveth1").status, 0);
    }
    State = {};
    heard_ = {};
    _set_ID();
    for (const Line& l : lines) {
      SCOPED_TRACE(l.text);
      kx_exec::TCmdResult shell = kx_exec::ExecRaw(l.text);
      std::vector<std::string> want;
      for (const auto& out : shell.Out_s) want.push_back(kx::TrimSpace(_rewrite(out, l.pattern)));
      EXPECT_EQ(*l.found, want);
      EXPECT_EQ(heard_.Logged("c_system._set_ID:error:[" + l.text + "]:" + shell.Err_s),
                shell.ExitCode != 0);
    }
    EXPECT_EQ(State.ID.HWAddr.empty(), !ether);
  }
}

// A listing that failed is no listing: what it wrote before it failed gives no address, and its
// failure is said for each line that would have filtered it.
TEST_F(HostProbe, AFailedAddressListingGivesNoAddresses) {
  ASSERT_EQ(hzn_testing::Sh("mkdir -p /tmp/failing && printf '#!/bin/sh\\necho \"    inet "
                            "10.0.0.9/8 scope global kx0\"\\nexit 1\\n' > /tmp/failing/ip && "
                            "chmod 755 /tmp/failing/ip")
                .status,
            0);
  setenv("PATH", ("/tmp/failing:" + Probe("bin") + ":" + path_).c_str(), 1);
  State = {};
  heard_ = {};
  _set_ID();
  setenv("PATH", (Probe("bin") + ":" + path_).c_str(), 1);
  EXPECT_TRUE(State.ID.IPv4.empty());
  for (const char* line : {"ip addr | grep inet | grep -v inet6", "ip addr | grep inet6",
                           "ip addr | grep ether"})
    EXPECT_TRUE(heard_.Logged(std::string("c_system._set_ID:error:[") + line + "]:Execution failed: ")) << line;
}

TEST_F(HostProbe, MachineIdentity) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string seal;
    bool logged;
  };
  const Case cases[] = {
      {"kept when present",
       [] { hzn_testing::WriteFile(kHostsealPath, std::string(kHostsealLength, 'k') + "\n", 0600); },
       std::string(kHostsealLength, 'k'), false},
      // A planted link is never written through: the probe reports and leaves the target alone.
      {"not written through a planted link",
       [] { ASSERT_EQ(symlink("/tmp/seal-target", kHostsealPath), 0); }, "", true},
      {"directory missing", [] { ASSERT_EQ(rename("/var/hzn/etc", "/var/hzn/etc.away"), 0); }, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State = {};
    heard_ = {};
    unlink(kHostsealPath);
    unlink("/tmp/seal-target");
    c.before();
    _set_ID();
    EXPECT_EQ(State.ID.Hostseal, c.seal);
    EXPECT_EQ(heard_.Logged("c_system._set_ID:error:open /var/hzn/etc/hostseal: "), c.logged);
    EXPECT_NE(access("/tmp/seal-target", F_OK), 0);
    rename("/var/hzn/etc.away", "/var/hzn/etc");
    // An identity file that cannot be made ends the identity probe.
    EXPECT_EQ(State.ID.Uname.KernelName, c.logged ? "" : "Linux");
  }
}

TEST_F(HostProbe, VirtualisationFromVirtWhat) {
  struct Case {
    const char* name;
    const char* facts;
    const char* status;
    bool is_virtual;
    std::string type;
    bool logged;
    bool missing = false;  // no virt-what on the search path: the program cannot start
  };
  const Case cases[] = {
      {"hypervisor", "kvm", "0", true, "kvm", false},
      {"first fact counts", "xen\nxen-domU", "0", true, "xen", false},
      {"bare metal", "", "0", false, "", false},
      {"failure", "kvm", "1", true, "before", true},
      // A program that cannot start is a failure, never "not virtual".
      {"cannot start", "", "0", true, "before", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State.Virtualization = {true, "before"};
    heard_ = {};
    setenv("STANDIN_VIRT", c.facts, 1);
    setenv("STANDIN_VIRT_STATUS", c.status, 1);
    if (c.missing) setenv("PATH", "/nonexistent", 1);
    _set_virt();
    setenv("PATH", (Probe("bin") + ":" + path_).c_str(), 1);
    EXPECT_EQ(State.Virtualization.IsVirtual, c.is_virtual);
    EXPECT_EQ(State.Virtualization.VirtType, c.type);
    EXPECT_EQ(heard_.Logged("c_system._set_virt:error:[]:"), c.logged);
  }
}

TEST_F(HostProbe, ContainerMarker) {
  _set_container();
  EXPECT_FALSE(State.Containerization.IsContainer);
  hzn_testing::WriteFile("/.dockerenv", "");
  _set_container();
  unlink("/.dockerenv");
  EXPECT_TRUE(State.Containerization.IsContainer);
  EXPECT_EQ(State.Containerization.ContainerType, "docker");
}

// The ACL test runs as root on a fixed path: a link planted there, to an existing file or to
// one that does not exist yet, changes neither, and the test itself still runs on its own file.
TEST_F(HostProbe, ACLTestFollowsNoPlantedLink) {
  const std::string victim = "/var/hzn/data/victim";
  const std::string absent = "/var/hzn/data/absent";
  for (const std::string& target : {victim, absent}) {
    SCOPED_TRACE(target);
    unlink(absent.c_str());
    hzn_testing::WriteFile(victim, "kept\n", 0600);
    unlink(kACLTestFile);
    ASSERT_EQ(symlink(target.c_str(), kACLTestFile), 0);
    State.General.CanSetFACL = false;
    _set_acl_support();
    EXPECT_TRUE(State.General.CanSetFACL) << testing::PrintToString(heard_.debug);
    EXPECT_EQ(hzn_testing::Sh("getfacl -cp " + victim).out,
              "user::rw-\ngroup::---\nother::---\n\n");
    EXPECT_EQ(hzn_testing::ReadFile(victim), "kept\n");
    EXPECT_NE(access(absent.c_str(), F_OK), 0);
    struct stat st;
    EXPECT_NE(lstat(kACLTestFile, &st), 0);  // removed after the test
  }

  // Without the directory the test cannot be made: no ACL support, said at debug.
  ASSERT_EQ(hzn_testing::Sh("rm -rf /var/hzn/tmp").status, 0);
  _set_acl_support();
  EXPECT_FALSE(State.General.CanSetFACL);
  EXPECT_TRUE(heard_.Debugged("c_system._set_acl_support:error:[/var/hzn/tmp/posix-acl-test]:"));
  mkdir("/var/hzn/tmp", 0755);
}

// The processes of the stand-in query's helper, the child that holds rpm's output.
std::vector<pid_t> QueryHelpers() {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    std::string cmd = hzn_testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmd == std::string("sleep\0" "600\0", 10)) found.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return found;
}

// The query's helper outlives the query: it is still there ten seconds on. A killed process
// ends a moment after the kill, so each one found is waited for before looking again.
bool QueryLeft() {
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : QueryHelpers()) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // already gone
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      using std::chrono::milliseconds;
      const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
      rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    } while (rc < 0 && errno == EINTR);
    close(fd);
  }
  return !QueryHelpers().empty();
}

TEST_F(HostProbe, PackageDatabaseTest) {
  struct Case {
    const char* name;
    std::string distro, major, mode;
    bool tested, repaired;
    std::string said;
  };
  const Case cases[] = {
      {"healthy", "centos", "7", "ok", true, false, ""},
      {"query fails", "centos", "7", "fail", true, true,
       "c_system.rpmdb_fix:rpm non-nil error:exit status 1"},
      {"query hangs", "alma", "9", "hang", true, true, "c_system.rpmdb_fix:rpm hung"},
      {"not on centos 8", "centos", "8", "fail", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard_ = {};
    unlink("/var/hzn/tmp/dbmend.ran");
    unlink("/tmp/rpm-standin.pid");
    State.OS.Distro = c.distro;
    State.OS.VersionMajor = c.major;
    State.Pkg.IsRPM = true;
    setenv("STANDIN_RPM", c.mode.c_str(), 1);
    auto start = steady_clock::now();
    kx::Error e = Rpmdb_fix();
    auto took = steady_clock::now() - start;

    EXPECT_EQ(heard_.Debugged("c_system.rpmdb_fix:testing rpm database"), c.tested);
    EXPECT_EQ(bool(e), c.repaired);
    if (!c.said.empty()) {
      EXPECT_TRUE(heard_.Debugged(c.said));
    }
    if (c.repaired) {
      EXPECT_TRUE(heard_.Debugged("c_system.rpmdb_fix:attempting fix"));
      EXPECT_TRUE(heard_.Debugged("c_system.rpmdb_fix:ok"));
      // The hung query was killed and reaped before the script ran.
      EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/tmp/dbmend.ran"), "ran\n");
    } else {
      EXPECT_NE(access("/var/hzn/tmp/dbmend.ran", F_OK), 0);
    }
    if (c.mode == "hang") {
      EXPECT_GE(took, kRpmdbTimeout);
      // The stand-in hangs for ten minutes: a check that outlives its limit by a multiple of it
      // has waited on the query, however loaded the machine.
      EXPECT_LT(took, 4 * kRpmdbTimeout);
    }
    EXPECT_FALSE(QueryLeft());
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST_F(HostProbe, MissingRepairScriptIsReported) {
  unlink(kRepairScript);
  State.OS.Distro = "rocky";
  State.Pkg.IsRPM = true;
  setenv("STANDIN_RPM", "fail", 1);
  EXPECT_TRUE(Rpmdb_fix());
  EXPECT_TRUE(
      heard_.Debugged("c_system.rpmdb_fix:error:[]:Execution failed: /var/hzn/bin/dbmend.sh"));
  EXPECT_FALSE(heard_.Debugged("c_system.rpmdb_fix:ok"));
}

TEST_F(HostProbe, OtherDistributionsFromTheirReleaseFiles) {
  struct Case {
    const char* name;
    std::string file, text;
    std::string distro, version, major;
    bool db_tested;
  };
  const Case cases[] = {
      {"centos 7", "/etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n", "centos",
       "7.9.2009", "7", true},
      {"centos 8", "/etc/centos-release", "CentOS Linux release 8.5.2111\n", "centos",
       "8.5.2111", "8", false},
      {"openvz 7", "/etc/openvz-release", "OpenVZ release 7.0.22 (251)\n", "centos", "7.0.22",
       "7", true},
      {"alma 10", "/etc/redhat-release", "AlmaLinux release 10.0 (Purple Lion)\n", "alma", "10",
       "10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State = {};
    heard_ = {};
    setenv("STANDIN_RPM", "fail", 1);
    hzn_testing::WriteFile(c.file, c.text);
    StateUpdateShort();
    (void)Rpmdb_fix();
    unlink(c.file.c_str());
    EXPECT_EQ(State.OS.Distro, c.distro);
    EXPECT_EQ(State.OS.Version, c.version);
    EXPECT_EQ(State.OS.VersionMajor, c.major);
    EXPECT_EQ(State.Pkg.PkgType, "rpm");
    EXPECT_EQ(State.Pkg.Manager, "yum");
    EXPECT_EQ(State.Pkg.PathBin, Probe("bin/yum"));
    EXPECT_EQ(heard_.Debugged("c_system.rpmdb_fix:testing rpm database"), c.db_tested);
  }
}

TEST_F(HostProbe, ReleaseOrDetectionFileMissing) {
  unlink(kOSDetectionPath);
  _set_os();
  EXPECT_EQ(heard_.log,
            std::vector<std::string>{
                "c_system._set_os:error:/var/hzn/etc/os_detection.json:open "
                "/var/hzn/etc/os_detection.json: no such file or directory"});
  EXPECT_EQ(State.OS.Distro, "");

  heard_ = {};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* f : {"/etc/os-release", "/etc/lsb-release", "/etc/debian_version"}) {
    if (access(f, F_OK) == 0) saved.emplace_back(f, hzn_testing::ReadFile(f));
    unlink(f);
  }
  _set_os();
  for (const auto& [f, text] : saved) hzn_testing::WriteFile(f, text);
  EXPECT_EQ(heard_.log, std::vector<std::string>{"c_system._set_os:error: not found"});
}

// The product kernel's packages among what rpm lists, in order; a failing rpm is said, not taken
// for a host without them.
TEST_F(HostProbe, ProductKernelPackages) {
  hzn_testing::WriteFile("/tmp/rpm-qa",
                         "kernel-vsr-5.1-2.x86_64\nbash-4.2.46\nkernel-vsr-headers-5.1-2.x86_64\n"
                         "kernel-vsr-4.9-1.x86_64\n");
  setenv("STANDIN_RPM_QA", "/tmp/rpm-qa", 1);
  _set_kernel();
  EXPECT_TRUE(State.Kernel.IsQuillsandInstalled);
  EXPECT_EQ(State.Kernel.Installed,
            (std::vector<std::string>{"kernel-vsr-4.9-1.x86_64", "kernel-vsr-5.1-2.x86_64"}));
  EXPECT_EQ(State.Kernel.VersionQuillsand, "kernel-vsr-5.1-2.x86_64");
  EXPECT_TRUE(heard_.log.empty()) << kx::FormatList(heard_.log);

  State = {};
  setenv("STANDIN_RPM_QA", "fail", 1);
  _set_kernel();
  EXPECT_FALSE(State.Kernel.IsQuillsandInstalled);
  EXPECT_EQ(heard_.log, std::vector<std::string>{
                            "c_system._set_kernel:error:rpm -qa: Execution failed: rpm - exit "
                            "status 1: error: rpmdb: BDB0113 Thread/process failed"});
}

TEST_F(HostProbe, PendingUpdatesOfYum) {
  State.Pkg.Manager = "yum";
  State.Pkg.PathBin = Probe("bin/yum");
  _set_pkg_updates_available();
  EXPECT_EQ(State.General.UpdateCount, 2);
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/data/updates_pending.log"),
            "bash.x86_64    4.2.46-35.el7_9    updates\n"
            "curl.x86_64    7.29.0-59.el7_9.2  updates");
}

// A metadata service on the link-local address, inside the test's own network namespace.
class MetadataService {
 public:
  MetadataService(std::string body, bool hang, std::string* request)
      : body_(std::move(body)), hang_(hang), request_(request) {
    hzn_testing::Sh("ip addr add 169.254.169.254/32 dev lo 2>/dev/null");
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    inet_pton(AF_INET, "169.254.169.254", &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~MetadataService() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
 private:
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    poll(p, 2, -1);
    return p[1].revents == 0;
  }
  void Serve() {
    while (Wait(fd_)) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) request_->assign(buf, static_cast<size_t>(n));
      if (hang_) {
        Wait(c);
      } else {
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\n\r\n" + body_;
        (void)!write(c, reply.data(), reply.size());
      }
      close(c);
    }
  }
  std::string body_;
  bool hang_;
  std::string* request_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST_F(HostProbe, CloudAddressFromTheMetadataService) {
  struct Case {
    const char* name;
    std::string body;
    bool hang;
    bool aws;
    std::string ip;
    bool logged;
  };
  const Case cases[] = {
      {"private address", "10.0.0.5", false, true, "10.0.0.5", false},
      {"with a line end", "172.31.5.9\n", false, true, "172.31.5.9", false},
      {"not an address", "<html>not found</html>", false, false, "", false},
      {"a network", "10.0.0.0/8", false, false, "", false},
      {"the zero address", "0.0.0.0", false, false, "", false},
      {"two lines", "10.0.0.5\n10.0.0.6\n", false, false, "", true},
      {"no answer", "", true, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State.Cloud = {};
    heard_ = {};
    std::string request;
    auto start = steady_clock::now();
    {
      MetadataService service(c.body, c.hang, &request);
      _set_cloud_ip();
    }
    auto took = steady_clock::now() - start;
    EXPECT_EQ(State.Cloud.IsAWS, c.aws);
    EXPECT_EQ(State.Cloud.AWSIP, c.ip);
    EXPECT_EQ(heard_.Logged("c_system._set_cloud:error:"), c.logged);
    EXPECT_TRUE(request.starts_with("GET /latest/meta-data/local-ipv4 HTTP/1.1\r\n")) << request;
    // A service that never answers is left after the limit; a multiple of it leaves a loaded
    // machine room while a missing limit would hang here.
    EXPECT_LT(took, std::chrono::seconds(3 * kMetadataMaxSeconds));
  }
}

// Each kind of damage to a file of the probe, made over a good copy. A file that cannot be read
// (not a regular file, over its bound, unreadable) is named with its reason at level 0 and leaves
// its fields as they were; a damaged content is said where it leaves the probe without an answer.
class DamagedHostFile : public HostProbe {
 protected:
  struct Want {
    std::function<void()> probe;
    std::string prefix;       // the probe's message prefix
    bool content_said;        // a damaged content is said too
    std::function<void(const hzn_testing::TDamage&)> check;  // what the probe found all the same
  };

  void Each(const std::string& path, const std::string& good, size_t bound, const Want& want) {
    for (const hzn_testing::TDamage& d : hzn_testing::DamagesOf(path, bound + 1)) {
      SCOPED_TRACE(path + " " + d.name);
      ASSERT_EQ(hzn_testing::Sh("rm -rf " + path).status, 0);
      hzn_testing::WriteFile(path, good);
      ASSERT_EQ(hzn_testing::Sh(d.shell).status, 0);
      State = {};
      heard_ = {};
      if (d.unreadable) hzn_testing::WithoutFileRights(want.probe);
      else want.probe();
      std::vector<std::string> said;
      for (const auto& l : heard_.log)
        if (l.starts_with(want.prefix) && l.find(path) != std::string::npos) said.push_back(l);
      if (d.content && !want.content_said) {
        EXPECT_TRUE(said.empty()) << kx::FormatList(said);
      } else {
        ASSERT_EQ(said.size(), 1u) << kx::FormatList(heard_.log);
        const std::string why = said[0].substr(want.prefix.size());
        const char* reason = d.unreadable        ? "permission denied"
                             : d.name == "huge" ? "larger than"
                             : !d.content       ? "not a regular file"
                                                : "";
        EXPECT_NE(why.find(reason), std::string::npos) << why;
      }
      if (want.check) want.check(d);
    }
    ASSERT_EQ(hzn_testing::Sh("rm -rf " + path).status, 0);
    hzn_testing::WriteFile(path, good);
  }
};

TEST_F(DamagedHostFile, ReleaseFile) {
  // Written as a file of its own: on this host it is a link into the read-only /usr.
  const std::string good = hzn_testing::ReadFile("/etc/os-release");
  Each("/etc/os-release", good, kReleaseFileMax,
       {[] { _set_os(); }, "c_system._set_os:error:/etc/os-release:", true,
        [](const hzn_testing::TDamage& d) {
          EXPECT_EQ(State.OS.Distro, d.content ? "unknown" : "");
        }});
  _set_os();
  EXPECT_EQ(State.OS.Distro, "debian");
}

TEST_F(DamagedHostFile, DetectionTable) {
  const std::string good = hzn_testing::ReadFile(kOSDetectionPath);
  Each(kOSDetectionPath, good, kOSDetectionMax,
       {[] { _set_os(); }, std::string("c_system._set_os:error:") + kOSDetectionPath + ":", true,
        [](const hzn_testing::TDamage&) { EXPECT_EQ(State.OS.Distro, ""); }});
}

TEST_F(DamagedHostFile, IdentityAndAccounts) {
  // A damaged identity is said and not passed on.
  Each(kHostsealPath, std::string(kHostsealLength, 'a'), kSmallFileMax,
       {[] { _set_ID(); }, "c_system._set_ID:error:", true,
        [](const hzn_testing::TDamage& d) {
          EXPECT_EQ(State.ID.Hostseal, "");
          // What is there is never written over, and the probe goes on.
          struct stat st;
          ASSERT_EQ(lstat(kHostsealPath, &st), 0);
          if (d.name == "directory") {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
          }
          EXPECT_EQ(State.ID.Uname.KernelName, "Linux");
        }});
  const std::string accounts = hzn_testing::ReadFile(kPasswdPath);
  Each(kPasswdPath, accounts, kPasswdMax,
       {[] { _set_system_users(); }, "c_system._set_system_users:error:", false, nullptr});
  _set_system_users();
  ASSERT_FALSE(State.Users.empty());
  EXPECT_EQ(State.Users[0].Username, "root");
}

// The hypervisor's UUID and the panel's version file, on file systems of the test's own over the
// sandbox's /sys and /usr/local.
TEST_F(DamagedHostFile, HypervisorAndPanel) {
  ASSERT_EQ(mount("hzn-sys", "/sys", "tmpfs", 0, "mode=0755"), 0);
  ASSERT_EQ(mount("hzn-usr-local", "/usr/local", "tmpfs", 0, "mode=0755"), 0);
  mkdir("/usr/local/psa", 0755);
  const std::string uuid = "ec2e1916-9099-7caf-fd21-012345abcdef\n";
  {
    // A UUID that cannot be read asks the metadata service nothing.
    std::string request;
    MetadataService service("10.0.0.5", false, &request);
    Each(kHypervisorUUID, uuid, kSmallFileMax,
         {[] { _set_cloud(); }, "c_system._set_cloud:error:", false,
          [&request](const hzn_testing::TDamage& d) {
            // A cut UUID still begins with the marker, and asks.
            if (d.content) return request.clear();
            EXPECT_FALSE(State.Cloud.IsAWS);
            EXPECT_EQ(request, "");
          }});
    _set_cloud();
    EXPECT_EQ(State.Cloud.AWSIP, "10.0.0.5");
  }
  Each(kPleskVersionPath, "18.0.52 Ubuntu 22.04 1800230321.15\n", kReleaseFileMax,
       {[] { _set_panel(); }, "c_system._set_panel:error:", false,
        [](const hzn_testing::TDamage&) { EXPECT_EQ(State.Panel.PanelType, "Plesk"); }});
  _set_panel();
  EXPECT_EQ(State.Panel.Version, "18.0.52");
  umount("/usr/local");
  umount("/sys");
}

}  // namespace
}  // namespace c_system
