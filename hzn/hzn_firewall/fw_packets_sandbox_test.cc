// The rows on the sandbox's own netfilter: what they build applies with the real
// iptables-restore, the custom domains go through the domain-rule script, and packets sent over a
// veth pair from a second namespace meet the rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "hzn/hzn_firewall/fw_ips.h"
#include "hzn/hzn_firewall/fw_packets.h"
#include "hzn/hzn_firewall/fw_rate.h"
#include "hzn/hzn_firewall/fw_scan.h"
#include "hzn/hzn_firewall/fw_testing.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx_exec/exec.h"

namespace hzn_firewall {
namespace {

using namespace testing_rows;
using hzn_testing::Sh;
using hzn_testing::WriteFile;
using testing::HasSubstr;
using testing::Not;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The packets that the first filter rule with exactly this text (or, with `part`, holding it)
// has matched: a later rule of the same text never sees a packet. -1 when there is none.
int64_t Packets(const std::string& rule, bool part = false) {
  for (const std::string& line : Lines(Sh("iptables-save -c -t filter").out)) {
    size_t close = line.find("] ");
    if (!line.starts_with("[") || close == std::string::npos) continue;
    std::string text = line.substr(close + 2);
    if (part ? text.find(rule) == std::string::npos : text != rule) continue;
    return std::stoll(line.substr(1, line.find(':') - 1));
  }
  return -1;
}

std::string Rows(const std::string& path) {
  return hzn_testing::SourcePath("tests/firewall_rows/" + path);
}

class RowsSandbox : public RowTest {
 protected:
  static void SetUpTestSuite() {
    kx_exec::Init();
    kx_iptables::Init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    RowTest::SetUp();
    // psd and lscan are not in a stock kernel: their rows must fail as on such a host.
    Capabilities({"FW_PSD_SUPPORT", "FW_LSCAN_SUPPORT"});
  }
  // What a start does around the rows: the live set without the product's chains, the group
  // chains and the accepts of established traffic, the rows, one iptables-restore.
  // The python stand-in and the domain-rule script; the python only in the sandbox, on an
  // overlay over the read-only /usr/bin.
  void InstallScript() {
    ASSERT_EQ(Sh("mkdir -p /tmp/usrbin/up /tmp/usrbin/work && mount -t overlay usrbin -o "
                 "lowerdir=/usr/bin,upperdir=/tmp/usrbin/up,workdir=/tmp/usrbin/work /usr/bin && "
                 "cp " + Rows("python") + " /usr/bin/python && chmod 755 /usr/bin/python")
                  .status,
              0);
    WriteFile(kIPSScript, hzn_testing::ReadFile(Rows("custom-ips-domains.py")));
  }
  std::string Apply(const std::vector<TBuilder>& rows) {
    auto live = kx_iptables::ParseLines(Lines(Sh("iptables-save").out));
    kx_iptables::TIPTablesOut out = CleanAlt(live, nullptr);
    _add_builtin_tables(out);
    (void)fw_hzn_groups(out);
    (void)fw_policy(out);
    std::string errors;
    for (TBuilder row : rows) {
      kx::Result<std::string> r = row(out);
      if (!r.ok()) errors += r.error().text() + "\n";
    }
    WriteFile("/tmp/rows.fw", out.Generate());
    hzn_testing::RunResult r = Sh("iptables-restore /tmp/rows.fw 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return errors;
  }
};

const std::vector<TBuilder> kAllRows = {
    fw_bad_packets, fw_ips, fw_port_scan, fw_port_scan_advanced, fw_port_scan_lowlevel,
    fw_rate_limit, fw_small_packets, fw_fragments, fw_ignore_broadcasts, fw_invalid_packet};

TEST_F(RowsSandbox, EveryRowAppliesWithBadListsBeside) {
  ASSERT_NO_FATAL_FAILURE(InstallScript());
  WriteFile(kIPSDomainsPath,
            " good.example,A \nfails.example,TXT\nempty.example,A\njunk.example,A\n"
            "flood.example,A\n"
            "-q.example,A\na,b,c\nbare.example, ANY\n");
  WriteFile(kRateLimitTCPPath,
            "22:5:seconds:60:10\n22:5:seconds:60:10\nnonsense\n80:x:seconds:60:-1\n"
            "443:99:reap:1:1\n1000-1010:3:name:web:20\n");
  // An over-long line costs only itself.
  WriteFile(kRateLimitUDPPath, "53:5:second:10\n" + std::string(70000, '9') + "\n");
  WriteFile(kGrabScanPortsPath, "[\"22\", 23]");
  Settings({{"FW_IPS_LOG", "yes"},
            {"FW_RATE_LIMIT_LOG", "yes"},
            {"FW_DROP_GRAB_SCAN", "yes"},
            {"PSD_W_THRSH", "21"},
            {"PSD_DELAY", "300"},
            {"PSD_LO", "3"},
            {"PSD_HI", "1"}});
  EXPECT_EQ(Apply(kAllRows),
            "Requirement not met: FW_PSD_SUPPORT\nRequirement not met: FW_LSCAN_SUPPORT\n");

  EXPECT_EQ(Sh("cat /tmp/python-calls").out,
            std::string(kIPSScript) + " --qname good.example --qtype A\n" + kIPSScript +
                " --qname fails.example --qtype TXT\n" + kIPSScript +
                " --qname empty.example --qtype A\n" + kIPSScript +
                " --qname junk.example --qtype A\n" + kIPSScript +
                " --qname flood.example --qtype A\n" + kIPSScript +
                " --qname bare.example --qtype  ANY\n");
  EXPECT_THAT(log_.lines, testing::ElementsAre(
                              "hzn_firewall.fw_ips:error:" + std::string(kIPSDomainsPath) +
                                  " line 7: skipped, \"a,b,c\" is not <domain>,<query type>",
                              "hzn_firewall.fw_ips:error:fails.example:unknown query type TXT",
                              "hzn_firewall.fw_ips:error:empty.example:invalid u32 test",
                              "hzn_firewall.fw_ips:error:junk.example:invalid u32 test",
                              // A script that floods its output is ended, not read for ever.
                              "hzn_firewall.fw_ips:error:flood.example:Execution failed: "
                              "/usr/bin/python - killed: output over 65536 bytes",
                              "hzn_firewall.fw_ips:error:-q.example:invalid domain",
                              "hzn_firewall.fw_rate_limit:error:/var/hzn/etc/firewall/"
                              "rate-limit-udp line 2: skipped, longer than 65536 bytes",
                              "hzn_firewall.fw_rate_limit:error:/var/hzn/etc/firewall/"
                              "rate-limit-tcp:3:1 fields separated by \":\", not 5",
                              testing::StartsWith("hzn_firewall.fw_rate_limit:error:"
                                                  "/var/hzn/etc/firewall/rate-limit-tcp:4:"),
                              "hzn_firewall.fw_rate_limit:error:/var/hzn/etc/firewall/"
                              "rate-limit-tcp:5:invalid option name"));
  std::string ips = Sh("iptables -S KX-IPS").out;
  EXPECT_THAT(ips, HasSubstr("-m u32 --u32 \"0x28=0x4676f6f&&0x2c=0x64076578\" -j DROP\n"));
  EXPECT_THAT(ips, HasSubstr("-m u32 --u32 \"0x2c=0x0:0xff\" -j DROP\n"));
  EXPECT_EQ(Lines(ips).size(), 1u + 17u + 4u);
  EXPECT_EQ(Lines(Sh("iptables -S KX-RATE-LIMIT").out).size(), 1u + 1u + 2u * 2u + 1u + 1u);
  EXPECT_EQ(Sh("iptables -S KX-PORTSCAN-GRABSCAN 2>&1").status, 1);

  // The rows build the same rules on their own rule set again.
  std::string first = Sh("iptables-save | grep -v '^#' | sed -E 's/\\[[0-9]+:[0-9]+\\]//'").out;
  (void)Apply(kAllRows);
  EXPECT_EQ(Sh("iptables-save | grep -v '^#' | sed -E 's/\\[[0-9]+:[0-9]+\\]//'").out, first);
}

// Values that pass the grammar but not iptables' own limits: each costs its line alone, and the
// good lines beside them apply in the one restore.
TEST_F(RowsSandbox, ValuesBeyondIptablesLimitsCostTheirLineOnly) {
  ASSERT_NO_FATAL_FAILURE(InstallScript());
  WriteFile(kIPSDomainsPath,
            "twelve.example,A\nwide.example,A\nblank.example,A\nvalues.example,A\ngood.example,A\n");
  WriteFile(kRateLimitTCPPath, "22:5:seconds:0:10\n25:5:seconds:60:10\n");
  WriteFile(kRateLimitUDPPath,
            "53:5:second:0\n53:20000:second:10\n53:5:second:100000\n123:7:second:10\n");
  Settings({{"FW_IPS_LOG", "yes"}, {"FW_RATE_LIMIT_LOG", "no"}});
  EXPECT_EQ(Apply({fw_ips, fw_rate_limit}), "");

  std::string save = Sh("iptables-save -t filter").out;
  EXPECT_THAT(save, HasSubstr("-m u32 --u32 \"0x28=0x4676f6f&&0x2c=0x64076578\" -j DROP\n"));
  EXPECT_THAT(save, HasSubstr("--dport 25 -m conntrack --ctstate NEW -m recent --update "
                              "--seconds 60 --hitcount 5"));
  EXPECT_THAT(save, HasSubstr("--dport 123 -m limit --limit 10/sec --limit-burst 7 "));
  EXPECT_THAT(save, Not(HasSubstr("--dport 53 -m limit")));
  EXPECT_THAT(save, Not(HasSubstr("--dport 22 ")));
  const std::string tcp = std::string("hzn_firewall.fw_rate_limit:error:") + kRateLimitTCPPath;
  const std::string udp = std::string("hzn_firewall.fw_rate_limit:error:") + kRateLimitUDPPath;
  EXPECT_THAT(log_.lines, testing::ElementsAre(
                              "hzn_firewall.fw_ips:error:twelve.example:invalid u32 test",
                              "hzn_firewall.fw_ips:error:wide.example:invalid u32 test",
                              "hzn_firewall.fw_ips:error:blank.example:invalid u32 test",
                              "hzn_firewall.fw_ips:error:values.example:invalid u32 test",
                              tcp + ":1:invalid option value", udp + ":1:invalid rate",
                              udp + ":2:invalid burst", udp + ":3:invalid rate"));
}

// The value checks against the real iptables at the edges of its limits: what a check takes,
// iptables takes and restores from its own save (as put_back does), and what iptables refuses
// there, the check refuses.
TEST_F(RowsSandbox, ValueChecksAgreeWithIptables) {
  struct Case {
    std::string args;  // the options of one rule, the value under test in them
    bool ok;
  };
  std::vector<Case> cases;
  for (const char* s : {"0", "1", "2147483647", "2147483648", "4294967295", "4294967296", "09"})
    cases.push_back({std::string("-m recent --update --seconds ") + s, RecentSeconds(s)});
  for (const char* c : {"0", "4294967295", "4294967296", "09"})
    cases.push_back({std::string("-p tcp --syn -m connlimit --connlimit-above ") + c, ConnLimit(c)});
  for (const char* b : {"1", "10000", "10001", "09"})
    cases.push_back({std::string("-m limit --limit 5/second --limit-burst ") + b, LimitBurst(b)});
  for (const auto& [count, unit] : std::vector<std::pair<std::string, std::string>>{
           {"0", "second"}, {"10000", "second"}, {"10001", "second"}, {"600000", "minute"},
           {"600001", "minute"}, {"36000000", "hour"}, {"36000001", "hour"},
           {"864000000", "day"}, {"864000001", "day"}, {"010", "second"}, {"00", "second"}})
    cases.push_back({"-m limit --limit " + count + "/" + unit, LimitRate(count, unit)});
  for (const char* p : {"1", "65535", "65536", "09", "2000:1000"})
    cases.push_back({std::string("-p tcp --dport ") + p, PortRange(p)});
  std::string ten = "0x28=1", eleven;
  for (int i = 1; i < 10; ++i) ten += "&&0x28=1";
  eleven = ten + "&&0x28=1";
  for (const std::string& u : std::vector<std::string>{
           ten, eleven, "0x28=0xFFFFFFFF", "0x28=0x100000000", "0x28=037777777777",
           "0x28=040000000000", "0 x28=1", "0x28 = 1 , 2", "0x28=09", "0x28=1,2,3,4,5,6,7,8,9,10",
           "0x28=1,2,3,4,5,6,7,8,9,10,11", "0&2&3&4&5&6&7&8&9&10=1", "0&1&2&3&4&5&6&7&8&9&10=1",
           "0>>22&0x3C@8&0xFF=42"})
    cases.push_back({"-m u32 --u32 \"" + u + "\"", U32Test(u, true)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Sh("iptables -A INPUT " + c.args +
                 " 2>/dev/null && iptables-save -t filter | iptables-restore 2>/dev/null; "
                 "s=$?; iptables -F INPUT; exit $s")
                      .status == 0,
              c.ok);
  }

  // A leading zero: iptables reads the rate's count as decimal, as the check does, and the
  // burst's as octal, which the check refuses rather than apply 8 for the 10 written.
  ASSERT_EQ(Sh("iptables -A INPUT -m limit --limit 010/second --limit-burst 010").status, 0);
  EXPECT_THAT(Sh("iptables-save -t filter").out, HasSubstr("--limit 10/sec --limit-burst 8"));
  EXPECT_TRUE(LimitRate("010", "second"));
  EXPECT_FALSE(LimitBurst("010"));
  ASSERT_EQ(Sh("iptables -F INPUT").status, 0);
}

constexpr char kPeer[] = "nsenter --net=/run/netns/peer";

// A second namespace at the far end of a veth pair: 10.9.0.2 there, 10.9.0.1 here.
class PacketsSandbox : public RowsSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RowsSandbox::SetUp());
    // nsenter switches only the network: the sandbox's root is no mount point that
    // "ip netns exec" could make a slave of.
    hzn_testing::RunResult r = Sh(
        "ip netns add peer && ip link add veth0 type veth peer name veth1 && "
        "ip link set veth1 netns peer && ip addr add 10.9.0.1/24 dev veth0 && "
        "ip link set veth0 up && " + std::string(kPeer) + " ip addr add 10.9.0.2/24 dev veth1 && " +
        std::string(kPeer) + " ip link set veth1 up && " + kPeer + " ip link set lo up 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  static hzn_testing::RunResult Peer(const std::string& line) {
    return Sh(std::string(kPeer) + " " + line);
  }

  // Sequential connects from the peer; one word per attempt.
  static std::string Connects(int first, int last) {
    return Peer("python3 -c 'import socket\nfor p in range(" + std::to_string(first) + ", " +
                std::to_string(last + 1) +
                "):\n s = socket.socket(); s.settimeout(2)\n try:\n  s.connect((\"10.9.0.1\", "
                "p)); print(\"ok\")\n except ConnectionRefusedError: print(\"refused\")\n except "
                "OSError: print(\"lost\")\n s.close()'")
        .out;
  }
};

TEST_F(PacketsSandbox, BadFlagsAndOptionsAreDropped) {
  Settings({});
  (void)Apply({fw_bad_packets, fw_port_scan});
  std::string send = "python3 " + Rows("send_tcp.py") + " 10.9.0.1 ";
  ASSERT_EQ(Peer(send + "FS 1000 1009").status, 0);  // SYN and FIN together
  ASSERT_EQ(Peer(send + "- 1000 1004").status, 0);   // no flag at all
  ASSERT_EQ(Peer(send + "FPU 1000 1002").status, 0);
  EXPECT_EQ(Packets("-A KX-PORTSCAN -p tcp -m tcp --tcp-flags FIN,SYN FIN,SYN -j KX-PORTSCAN-LOG"),
            10);
  EXPECT_EQ(Packets("-A KX-PORTSCAN -p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j "
                    "KX-PORTSCAN-LOG"),
            5);
  // FIN, PSH and URG meet the test of FIN without ACK first.
  EXPECT_EQ(Packets("-A KX-PORTSCAN-LOG -j DROP"), 18);

  // A SYN carrying TCP option 64 never reaches the flag tests.
  ASSERT_EQ(Peer(send + "S 2000 2003 64").status, 0);
  EXPECT_EQ(Packets("-A KX-BADPACKETS-LOG -j DROP"), 4);
  EXPECT_EQ(Packets("-A KX-PORTSCAN-LOG -j DROP"), 18);

  // Ordinary connects to closed ports are refused by the host, not taken for bad packets.
  std::string refused;
  for (int i = 0; i < 10; ++i) refused += "refused\n";
  EXPECT_EQ(Connects(3000, 3009), refused);
  EXPECT_EQ(Packets("-A KX-PORTSCAN-LOG -j DROP"), 18);
  EXPECT_EQ(Packets("-A KX-BADPACKETS-LOG -j DROP"), 4);
}

TEST_F(PacketsSandbox, BurstOfNewConnectionsOverTheRateLimitIsRejected) {
  // Listening is enough: the kernel completes the handshakes into the backlog.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 64), 0);

  WriteFile(kRateLimitTCPPath, "8080:3:seconds:60:100\n");
  Settings({{"FW_RATE_LIMIT_LOG", "yes"}});
  (void)Apply({fw_rate_limit, fw_port_scan});

  // The third new connection within the minute is the third hit of the source.
  std::string burst;
  for (int i = 0; i < 5; ++i) burst += Connects(8080, 8080);
  EXPECT_EQ(burst, "ok\nok\nrefused\nrefused\nrefused\n");
  EXPECT_EQ(Packets("-A KX-RATE-LIMIT-TCP-LOG -p tcp -j REJECT --reject-with tcp-reset"), 3);

  // Connects to many closed ports: each new connection is recorded, none trips the flag tests.
  int64_t recorded = Packets("-m recent --set", true);
  ASSERT_EQ(recorded, 5);
  std::string closed = Connects(9000, 9029);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), '\n'), 30);
  EXPECT_EQ(closed.find("ok"), std::string::npos);
  EXPECT_EQ(Packets("-m recent --set", true), recorded + 30);
  EXPECT_EQ(Packets("-A KX-PORTSCAN-LOG -j DROP"), 0);
  close(fd);
}

}  // namespace
}  // namespace hzn_firewall
