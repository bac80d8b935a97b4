// The service, access-list, outbound and update builders in a whole start against the sandbox's
// real netfilter, and packets through the applied rules: a veth pair joins the sandbox (the
// protected host, 10.99.0.1) to a peer namespace (10.99.0.2); clients are real programs run as
// real local users.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

using hzn_testing::ReadFile;
using hzn_testing::Sh;
using hzn_testing::WriteFile;
using testing::HasSubstr;
using testing::Not;

constexpr char kHost[] = "10.99.0.1";
constexpr char kPeer[] = "10.99.0.2";

// Every setting the rows read, as plain texts.
const std::map<std::string, std::string> kBase = {
    {"FW_ENABLE", "yes"},
    {"FW_ENABLE_IPSET", "no"},
    {"FW_ACCESSLIST", "yes"},
    {"FW_ACCESSLIST_LOG", "yes"},
    {"FW_DYN_ACCESSLIST", "yes"},
    {"FW_DYN_ACCESSLIST_LOG", "yes"},
    {"FW_PLESK_UPDATES", "yes"},
    {"FW_SPAMASSASSIN_UPDATES", "yes"},
    {"FW_INBOUND_TCP_SERVICES", "22,2222,8080,80abc,70000,2000-1000, 443,0"},
    {"FW_INBOUND_UDP_SERVICES", "53"},
    {"FW_OUTBOUND_TCP_SERVICES", "no"},
    {"FW_OUTBOUND_UDP_SERVICES", "no"},
    {"FW_OUTPUT_TCP_SERVICES", "no"},
    {"FW_OUTPUT_UDP_SERVICES", "no"},
    {"OPENID_CONNECT_INTEGRATION", "off"},
    {"FW_OUTPUT_MTA", "yes"},
    {"FW_OUTPUT_DNS", "yes"},
    {"FW_OUTPUT_NTP", "yes"},
    {"FW_OUTPUT_RDATE", "yes"},
};

void WriteSettings(const std::map<std::string, std::string>& values) {
  std::string schema = R"({"section": [{"section_name": "Firewall", "config_setting": [)";
  std::string file = "# Firewall\n";
  bool first = true;
  for (const auto& [name, value] : values) {
    schema += std::string(first ? "" : ",") + R"({"name": ")" + name +
              R"(", "value_default": "", "setting_type": "string"})";
    file += name + "=\"" + value + "\"\n";
    first = false;
  }
  WriteFile("/var/hzn/etc/config.json", schema + "]}]}");
  WriteFile("/var/hzn/etc/config", file);
}

// A listening TCP socket on every address of a namespace (empty: the sandbox's own). Connections
// complete in the backlog; nothing is accepted.
int Listen(const std::string& ns, int port) {
  int fd = -1;
  std::thread([&] {
    if (!ns.empty()) {
      int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
      close(nsfd);
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

enum Outcome { kConnected, kRefused, kNoAnswer };

// A TCP connect by bash from a namespace (empty: the sandbox's own), as a user (empty: root).
// A dropped connect is told by the timeout, which also covers starting bash on a loaded machine.
Outcome Connect(const std::string& ns, const std::string& user, const std::string& ip, int port) {
  std::string line = "timeout 5 bash -c 'exec 3<>/dev/tcp/" + ip + "/" + std::to_string(port) +
                     "' 2>/dev/null";
  if (!user.empty())
    line = "setpriv --reuid=" + user + " --regid=users --clear-groups " + line;
  if (!ns.empty()) line = "nsenter --net=/run/netns/" + ns + " " + line;
  int status = Sh(line).status;
  return status == 0 ? kConnected : status == 124 ? kNoAnswer : kRefused;
}

// One UDP datagram sent by bash as a user: true when the send went out. A datagram that an
// OUTPUT rule drops or rejects fails the send itself.
bool SendUdp(const std::string& user, const std::string& ip, int port) {
  return Sh("setpriv --reuid=" + user + " --regid=users --clear-groups timeout 5 bash -c "
            "'exec 3<>/dev/udp/" + ip + "/" + std::to_string(port) + " && echo query >&3' "
            "2>/dev/null")
             .status == 0;
}

class ServicesSandbox : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kx_exec::Init();
    kx_iptables::Init();
    kx_common::Init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    std::filesystem::create_directories("/var/hzn/data/firewall");
    std::filesystem::create_directories("/var/hzn/etc/firewall");
    ASSERT_EQ(Sh("ip link set lo up && ip netns add peer && "
                 "ip link add h0 type veth peer name p0 && ip link set p0 netns peer && "
                 "ip addr add 10.99.0.1/24 dev h0 && ip link set h0 up && "
                 "nsenter --net=/run/netns/peer ip addr add 10.99.0.2/24 dev p0 && "
                 "nsenter --net=/run/netns/peer ip link set p0 up && nsenter --net=/run/netns/peer ip link set lo up")
                  .status,
              0);
    for (const char* user : {"hznmail", "hznother"})
      ASSERT_EQ(Sh(std::string("id ") + user + " >/dev/null 2>&1 || useradd -M -N " + user).status, 0);
    path_ = getenv("PATH");
    setenv("PATH", (hzn_testing::SourcePath("tests/firewall_services/bin") + ":" + path_).c_str(), 1);

    auto& probe = c_iptables::State;
    probe = {};
    probe.IsInstalled = true;
    probe.PathBin = "/usr/sbin/iptables";
    probe.PathBinSave = "/usr/sbin/iptables-save";
    probe.PathBinRestore = "/usr/sbin/iptables-restore";
    probe.PathBinIPSet = "/usr/sbin/ipset";
    probe.Interrogator = c_iptables_typedef::TInterrogator{{"FW_LOG_SUPPORT", "yes"},
                                                            {"FW_OWNER_SUPPORT", "yes"}};
    WriteFile("/var/hzn/etc/accesslist.json",
              R"([{"ip":"192.0.2.50"},{"ip":"2001:db8::50"},{"ip":"192.0.2.51 -j ACCEPT"}])");
    WriteFile("/var/hzn/etc/firewall/accesslist-dynamic", "two.example\nnx.example\n");
    WriteFile("/var/hzn/etc/hzn-acl", "127.0.0.1\n");
    WriteFile("/var/hzn/etc/hzn-update-servers.json", R"(["192.0.2.80","update.example"])");
    WriteFile("/var/hzn/etc/firewall/INPUT-ssh-tcp-2222-acl", std::string("LOG=yes\n") + kPeer + "\n");
    WriteFile("/var/hzn/etc/firewall/INPUT-web-tcp-8080-acl", "10.99.0.3\n");
    WriteFile("/var/hzn/etc/firewall/mta-output-acl.json", R"(["hznmail", "", null])");
    WriteFile("/var/hzn/etc/firewall/dns-output-acl.json", R"(["hznmail"])");
  }

  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    for (int fd : fds_) close(fd);
  }

  // A start with these settings; the engine's messages are kept.
  kx::Error StartWith(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> values = kBase;
    for (const auto& [k, v] : changes) values[k] = v;
    WriteSettings(values);
    Init([this](int, const std::string& t) { log_ += t + "\n"; }, nullptr);
    hzn_typedef::TInteraction in;
    return Start(&in);
  }

  void Listening(const std::string& ns, int port) {
    int fd = Listen(ns, port);
    ASSERT_GE(fd, 0) << ns << " " << port;
    fds_.push_back(fd);
  }

  std::string path_;
  std::string log_;
  std::vector<int> fds_;
};

// A start whose lookups fail keeps the addresses the dynamic access list had in force, and says
// so; a name that does not exist loses them. Each start follows one that admitted the peer.
TEST_F(ServicesSandbox, FailedLookupsKeepTheDynamicAccessList) {
  WriteFile("/var/hzn/etc/firewall/accesslist-dynamic", "peer.example\n");
  const std::string admitted = "-A KX-DYN-ACCESSLIST -s 10.99.0.2/32 ! -i lo -j KX-DYN-ACCESSLIST-LOG";
  struct Case {
    const char* fail;
    bool kept;
  };
  for (const Case& c : {Case{"servfail", true}, Case{"unreachable", true}, Case{"nxdomain", false}}) {
    SCOPED_TRACE(c.fail);
    unsetenv("HOST_STANDIN_FAIL");
    kx::Error err = StartWith();
    ASSERT_TRUE(err.ok()) << err.text() << "\n" << log_;
    ASSERT_THAT(Sh("iptables-save -t filter").out, HasSubstr(admitted));
    log_.clear();
    setenv("HOST_STANDIN_FAIL", c.fail, 1);
    err = StartWith();
    unsetenv("HOST_STANDIN_FAIL");
    ASSERT_TRUE(err.ok()) << err.text() << "\n" << log_;
    const std::string save = Sh("iptables-save -t filter").out;
    EXPECT_EQ(save.find(admitted) != std::string::npos, c.kept) << save;
    EXPECT_EQ(log_.find("hzn_firewall.fw_accesslist_dynamic:error:lookup of peer.example failed (") !=
                  std::string::npos,
              c.kept)
        << log_;
    if (c.kept) {
      EXPECT_THAT(log_, HasSubstr(", its addresses in force are kept: 10.99.0.2\n"));
    }
  }
}

TEST_F(ServicesSandbox, StartAppliesEveryRowAndInboundPacketsFollow) {
  kx::Error err = StartWith();
  ASSERT_TRUE(err.ok()) << err.text() << "\n" << log_;
  std::string save = Sh("iptables-save -t filter").out;
  for (const char* chain :
       {"KX-Firewall-INPUT", "KX-LOCAL-ACL-ssh-0", "KX-LOCAL-ACL-web-1", "KX-ACCESSLIST",
        "KX-DYN-ACCESSLIST", "KX-VENLOWD-ACL", "KX-UPDATES", "KX-PLESK-UPDATES",
        "KX-SPAMASSASSIN-UPDATES", "KX-SMTP_OUT", "KX-DNS_OUT", "KX-NTP_OUT", "KX-RDATE_OUT"})
    EXPECT_THAT(save, HasSubstr(std::string(":") + chain + " ")) << chain;
  EXPECT_THAT(save, HasSubstr("-A KX-ACCESSLIST -s 192.0.2.50/32 ! -i lo -j KX-ACCESSLIST-LOG"));
  EXPECT_THAT(save, HasSubstr("-A KX-DYN-ACCESSLIST -s 192.0.2.22/32 ! -i lo"));
  EXPECT_THAT(save, HasSubstr("-A KX-UPDATES -s 192.0.2.80/32 -p tcp -m tcp --sport 80 -j ACCEPT"));
  std::string uid = Sh("id -u hznmail").out;
  EXPECT_THAT(save, HasSubstr("--uid-owner " + uid.substr(0, uid.find('\n')) + " "));
  EXPECT_THAT(save, Not(HasSubstr("2001:db8")));
  // The junk items of the port list were skipped, the good ones applied.
  EXPECT_THAT(log_, HasSubstr("port item \"80abc\" skipped"));
  EXPECT_THAT(log_, HasSubstr("port item \"2000-1000\" skipped"));
  for (const char* file : {"00-accesslist.fw", "00-accesslist-dyn.fw", "10-hzn-updates.fw",
                           "10-plesk-updates.fw", "10-spamassassin-updates.fw", "40-venlowd.fw",
                           "50-services.fw", "45-output-mta.fw",
                           "45-output-dns.fw", "45-output-ntp.fw", "45-output-rdate.fw",
                           "50-KX-LOCAL-ACL-ssh-0.fw", "50-KX-LOCAL-ACL-web-1.fw"})
    EXPECT_TRUE(std::filesystem::exists(std::string("/var/hzn/data/firewall/") + file)) << file;

  for (int port : {22, 23, 2222, 8080, 30000, 30001}) Listening("", port);
  struct Case {
    const char* name;
    int port;
    Outcome outcome;
  };
  const Case cases[] = {
      {"listed inbound port", 22, kConnected},
      {"port not listed is dropped", 23, kNoAnswer},
      {"per-service list admits its source", 2222, kConnected},
      {"per-service list keeps another source out", 8080, kNoAnswer},
  };
  // All at once: a dropped connect is only told by waiting out its timeout.
  std::vector<std::future<Outcome>> outcomes;
  for (const auto& c : cases)
    outcomes.push_back(std::async(std::launch::async, Connect, "peer", "", kHost, c.port));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].get(), cases[i].outcome);
  }
  // The daemon's ports from loopback: the listed source 127.0.0.1 passes.
  EXPECT_EQ(Connect("", "", "127.0.0.1", 30000), kConnected);
  // Unlisted loopback sources are dropped.
  WriteFile("/var/hzn/etc/hzn-acl", "10.0.0.9\n");
  ASSERT_TRUE(StartWith().ok());
  EXPECT_EQ(Connect("", "", "127.0.0.1", 30001), kNoAnswer);
  EXPECT_EQ(Connect("peer", "", kHost, 22), kConnected);
}

TEST_F(ServicesSandbox, OutboundMailAndDnsOnlyForListedUsers) {
  ASSERT_TRUE(StartWith().ok()) << log_;
  for (int port : {25, 53, 80}) Listening("peer", port);
  struct Case {
    const char* user;
    int port;
    Outcome outcome;
  };
  const Case cases[] = {
      {"hznmail", 25, kConnected}, {"hznother", 25, kRefused}, {"hznmail", 53, kConnected},
      {"hznother", 53, kRefused},  {"hznother", 80, kConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " to " + std::to_string(c.port));
    EXPECT_EQ(Connect("", c.user, kPeer, c.port), c.outcome);
  }
  EXPECT_TRUE(SendUdp("hznmail", kPeer, 53));
  EXPECT_FALSE(SendUdp("hznother", kPeer, 53));
  EXPECT_TRUE(SendUdp("hznother", kPeer, 5353));
}

TEST_F(ServicesSandbox, BadInputIsSkippedAndTheRestApplies) {
  WriteFile("/var/hzn/etc/accesslist.json", R"({"ip":"192.0.2.50"})");
  WriteFile("/var/hzn/etc/firewall/INPUT-bin-tcp-21-acl", std::string("\x00\x01\xff\xfe\n", 5) +
                                                              "10.99.0.2\n\x7f" + "ELF\x02\n");
  // An over-long line costs that line only: the port stays closed to every unlisted source.
  WriteFile("/var/hzn/etc/firewall/INPUT-mysql-tcp-22-acl",
            "LOG=yes\n10.99.0.3\n" + std::string(70000, '1') + "\n");
  WriteFile("/var/hzn/etc/firewall/INPUT-x-acl", "10.99.0.2\n");
  WriteFile("/var/hzn/etc/firewall/mta-output-acl.json", "\x01\x02 garbage");
  WriteFile("/var/hzn/etc/firewall/dns-output-acl.json", R"({"users":["hznmail"]})");
  WriteFile("/var/hzn/etc/hzn-update-servers.json", "[1, 2]");
  WriteFile("/var/hzn/etc/firewall/accesslist-dynamic", std::string("garbage.example\n") +
                                                            "-W\n$(reboot)\n");
  kx::Error err = StartWith({{"FW_INBOUND_TCP_SERVICES", "22,\x01,99999999,-,:"},
                             {"FW_INBOUND_UDP_SERVICES", std::string(5000, ',')}});
  ASSERT_TRUE(err.ok()) << err.text() << "\n" << log_;
  std::string save = Sh("iptables-save -t filter").out;
  EXPECT_THAT(save, HasSubstr("--dport 22 -j ACCEPT"));
  EXPECT_THAT(save, HasSubstr(":KX-LOCAL-ACL-bin-"));
  EXPECT_THAT(save, HasSubstr("-A KX-LOCAL-ACL-mysql-1 -s 10.99.0.3/32 "));
  // The log prefix keeps "acl DROP " whole: iptables would cut a longer one.
  EXPECT_THAT(save, HasSubstr("--log-prefix \"LOCAL-ACL-mysql-1 acl DROP \" "));
  // Lists that are no lists admit nothing, with no rule set in force before: the chains stand
  // without sources or users.
  EXPECT_THAT(save, Not(HasSubstr("-A KX-ACCESSLIST ! -i lo -s")));
  EXPECT_THAT(save, Not(HasSubstr("-A KX-UPDATES -s")));
  EXPECT_THAT(save, HasSubstr(":KX-SMTP_OUT "));
  EXPECT_THAT(save, Not(HasSubstr("--uid-owner")));
  EXPECT_THAT(save, HasSubstr("-A KX-DYN-ACCESSLIST -s 192.0.2.33/32"));
  EXPECT_THAT(log_, HasSubstr("INPUT-x-acl: skipped, fewer than four fields"));
  EXPECT_THAT(log_, HasSubstr("INPUT-mysql-tcp-22-acl line 3: skipped, longer than"));
  Listening("", 22);
  EXPECT_EQ(Connect("peer", "", kHost, 22), kNoAnswer);
  EXPECT_THAT(log_, HasSubstr("line 3: skipped, name \"$(reboot)\", not a host name"));
  // The failed rows are reported, not applied.
  EXPECT_THAT(log_, HasSubstr("err_out: "));
}

// A list entry for the whole address space opens nothing: not the access list, and not the
// update servers' source ports.
TEST_F(ServicesSandbox, WholeAddressSpaceEntriesAreSkipped) {
  WriteFile("/var/hzn/etc/accesslist.json", R"([{"ip":"192.0.2.50"},{"ip":"0.0.0.0/0"}])");
  WriteFile("/var/hzn/etc/hzn-update-servers.json", R"(["192.0.2.80","0.0.0.0/0"])");
  kx::Error err = StartWith();
  ASSERT_TRUE(err.ok()) << err.text() << "\n" << log_;
  EXPECT_THAT(log_, HasSubstr("fw_accesslist:error:/var/hzn/etc/accesslist.json entry 2 skipped: "
                              "entry \"0.0.0.0/0\", the whole address space"));
  EXPECT_THAT(log_, HasSubstr("fw_hzn_updates:error:/var/hzn/etc/hzn-update-servers.json entry 2 "
                              "skipped: server \"0.0.0.0/0\", the whole address space"));
  std::string save = Sh("iptables-save -t filter").out;
  EXPECT_THAT(save, HasSubstr("-A KX-UPDATES -s 192.0.2.80/32 -p tcp -m tcp --sport 80 -j ACCEPT"));
  EXPECT_THAT(save, HasSubstr("-A KX-ACCESSLIST -s 192.0.2.50/32 ! -i lo -j KX-ACCESSLIST-LOG"));

  Listening("", 23);
  EXPECT_EQ(Connect("peer", "", kHost, 23), kNoAnswer);
  // From source port 80, as a web server's answer would come.
  std::string from80 =
      "nsenter --net=/run/netns/peer timeout 1.5 python3 -c 'import socket\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind((\"\", 80)); s.connect((\"" + std::string(kHost) + "\", 23))'";
  EXPECT_NE(Sh(from80).status, 0);
}

}  // namespace
}  // namespace hzn_firewall
