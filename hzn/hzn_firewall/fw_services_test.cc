// Inbound services and per-service access lists: the rules and description texts on given
// settings and access-list files, and what bad names, lines and port items come to.
#include "hzn/hzn_firewall/fw_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hzn/hzn_firewall/fw_services_testing.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The log rule without its chain. The negated multiport keeps tcp packets to ports 110 and 143 out
// of the log, and the limit holds it to one line a second. The tests put "-A KX-Firewall-INPUT "
// in front of it.
constexpr char kLog[] =
    "-p tcp -m multiport ! --dport 110,143 -m limit --limit 1/second -j LOG --log-level info "
    "--log-prefix \"DROP_KX_INPUT \" --log-tcp-sequence --log-tcp-options --log-ip-options";

using Inbound = BuilderTest;

TEST_F(Inbound, PortsOpenedThenLoggedAndDropped) {
  std::string desc = _inbound_services(out(), "22,80,443,1000-2000", "53");
  // The whole text is compared because order decides what gets in: iptables acts on the first
  // ACCEPT or DROP that matches, so a port rule placed after the final DROP would never be
  // reached. A range written low-high, such as 1000-2000, comes out as iptables' 1000:2000.
  EXPECT_EQ(desc,
            "*filter\n:KX-Firewall-INPUT - [0:0]\n"
            "-A KX-INPUT-GROUP-FOUR -j KX-Firewall-INPUT\n"
            "-A KX-Firewall-INPUT -i lo -j ACCEPT\n"
            "-A KX-Firewall-INPUT -p icmp --icmp-type any -j ACCEPT\n"
            "-A KX-Firewall-INPUT -p 50 -j ACCEPT\n"
            "-A KX-Firewall-INPUT -p 51 -j ACCEPT\n"
            "-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m tcp -p tcp --dport 22 -j ACCEPT\n"
            "-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m tcp -p tcp --dport 80 -j ACCEPT\n"
            "-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m tcp -p tcp --dport 443 -j ACCEPT\n"
            "-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m tcp -p tcp --dport 1000:2000 -j "
            "ACCEPT\n"
            "-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m udp -p udp --dport 53 -j ACCEPT\n"
            "-A KX-Firewall-INPUT " + std::string(kLog) + "\n"
            "-A KX-Firewall-INPUT -j DROP\nCOMMIT\n");
  // The group chain must jump to the new chain, or none of its rules would see a packet.
  EXPECT_THAT(ChainRules(out(), "KX-INPUT-GROUP-FOUR"),
              ElementsAre("-A KX-INPUT-GROUP-FOUR -j KX-Firewall-INPUT"));
  std::vector<std::string> rules = ChainRules(out(), "KX-Firewall-INPUT");
  // Four fixed rules, four tcp items, one udp item, the log rule and the drop make 11, so the udp
  // rule is at index 8, the log at 9 and the drop at 10. This stops the test before those indexes
  // could run past the end.
  ASSERT_EQ(rules.size(), 11u);
  EXPECT_EQ(rules[8], "-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m udp -p udp --dport 53 -j ACCEPT");
  EXPECT_EQ(rules[10], "-A KX-Firewall-INPUT -j DROP");
  // Well-formed items must pass without a message.
  EXPECT_TRUE(log_.empty());
}

TEST_F(Inbound, ClosingRulesByCase) {
  struct Case {
    const char* name;
    std::string tcp, udp;
    std::vector<std::string> tail;  // the rules after the four fixed ones
  };
  const std::string drop = "-A KX-Firewall-INPUT -j DROP";
  const std::string log = std::string("-A KX-Firewall-INPUT ") + kLog;
  // "no" and an empty value are opposites here: "no" accepts new connections of that protocol on
  // every port, while an empty value adds no accept rule, leaving the log and the drop to close
  // the chain.
  const Case cases[] = {
      {"tcp no: new tcp passes after the udp ports",
       "no",
       "53",
       {"-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m udp -p udp --dport 53 -j ACCEPT",
        "-A KX-Firewall-INPUT -p tcp -m conntrack --ctstate NEW -j ACCEPT", log, drop}},
      {"udp no: new udp passes",
       "22",
       "no",
       {"-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m tcp -p tcp --dport 22 -j ACCEPT",
        "-A KX-Firewall-INPUT -p udp -m conntrack --ctstate NEW -j ACCEPT", log, drop}},
      {"empty tcp value opens nothing", "", "", {log, drop}},
      {"a repeated item gives one rule",
       "80,80",
       "",
       {"-A KX-Firewall-INPUT -m conntrack --ctstate NEW -m tcp -p tcp --dport 80 -j ACCEPT", log,
        drop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh rule set, so the compared tail holds only what this case
    // added.
    out_.emplace(Skeleton());
    std::string desc = _inbound_services(out(), c.tcp, c.udp);
    std::vector<std::string> rules = ChainRules(out(), "KX-Firewall-INPUT");
    // With fewer than four rules, begin() + 4 below would point past the end.
    ASSERT_GE(rules.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(rules.begin() + 4, rules.end()), c.tail);
    EXPECT_THAT(desc, testing::EndsWith("-A KX-Firewall-INPUT -j DROP\nCOMMIT\n"));
  }
  // The description keeps what the settings wrote, the rule set holds it once.
  out_.emplace(Skeleton());
  std::string desc = _inbound_services(out(), "80,80", "no");
  // The expected piece runs from the end of one line through the whole of the next, so it matches
  // only if the port 80 rule stands twice in a row.
  EXPECT_THAT(desc, HasSubstr("--dport 80 -j ACCEPT\n-A KX-Firewall-INPUT -m conntrack --ctstate "
                              "NEW -m tcp -p tcp --dport 80 -j ACCEPT\n"));
}

TEST_F(Inbound, ItemsOutsideThePortGrammarAreSkippedWithAMessage) {
  // Seven tcp items are refused: a leading space, 0, a leading zero, 65536, a reversed range,
  // trailing letters and 70000. The udp item makes the eighth message. "1-" is accepted as an open
  // range and becomes "1:".
  std::string desc =
      _inbound_services(out(), " 443,0,080,65536,1-,2000-1000,80abc,70000,8080,1-65535", "x\x01y");
  std::vector<std::string> ports;
  // Cuts out the word after "--dport ", which is 8 characters long, up to the next space. The log
  // rule also contains "--dport ", as a negated match, so multiport rules are left out.
  for (const auto& r : ChainRules(out(), "KX-Firewall-INPUT"))
    if (size_t at = r.find("--dport "); at != std::string::npos && r.find("multiport") == std::string::npos)
      ports.push_back(r.substr(at + 8, r.find(' ', at + 8) - at - 8));
  EXPECT_THAT(ports, ElementsAre("1:", "8080", "1:65535"));
  ASSERT_EQ(log_.size(), 8u);
  EXPECT_EQ(log_[0],
            "hzn_firewall.ports:error:FW_INBOUND_TCP_SERVICES: port item \" 443\" skipped, not a "
            "port 1-65535 or a range low-high");
  // The udp message comes last because the tcp items are handled first. The control byte must
  // appear escaped as \x01, not raw.
  EXPECT_THAT(log_[7], HasSubstr("FW_INBOUND_UDP_SERVICES: port item \"x\\x01y\" skipped"));
  // A huge item is cut in the message.
  log_.clear();
  _port_items("FW_OUTPUT_TCP_SERVICES", std::string(70000, '9'));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_LT(log_[0].size(), 200u);
  // Splitting keeps empty fields: an empty string gives one empty item rather than none, and
  // callers have to expect that.
  EXPECT_THAT(_split("", ','), ElementsAre(""));
  EXPECT_THAT(_split("a,,b", ','), ElementsAre("a", "", "b"));
}

class LocalService : public BuilderTest {
 protected:
  // The base set-up must run too, since it creates the rule set and hooks up the log. Emptying the
  // directory first matters because a leftover access list would be built as well and could shift
  // the numbers at the end of the chain names.
  void SetUp() override {
    BuilderTest::SetUp();
    dir_ = hzn_testing::TempPath("acl");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/in");
    std::filesystem::create_directories(dir_ + "/out");
  }
  void File(const std::string& name, const std::string& text) {
    hzn_testing::WriteFile(dir_ + "/in/" + name, text);
  }
  kx::Result<std::string> Build() { return _local_service(out(), dir_ + "/in", dir_ + "/out/"); }
  // The description file of one chain; its name is the chain name between "50-" and ".fw".
  std::string Desc(const std::string& chain) {
    return hzn_testing::ReadFile(dir_ + "/out/50-" + chain + ".fw");
  }
  std::string dir_;
};

TEST_F(LocalService, ChainPerFileWithSourcesRangesAndLog) {
  File("INPUT-ftp-tcp-21-acl", "192.0.2.1\n 192.0.2.0/24 \n192.0.2.1\n10.0.0.1:10.0.0.9\n"
                               "10.0.0.1-10.0.0.9\n\n0.0.0.0\n");
  // A list with no source still gets its chain, which logs and then drops everything sent to port
  // 22.
  File("INPUT-ssh-tcp-22-acl", "LOG=yes\n");
  File("README", "not an access list\n");
  File("INPUTacl", "192.0.2.9\n");  // too few fields
  kx::Result<std::string> r = Build();
  ASSERT_TRUE(r.ok()) << r.error().text();

  // The final number comes from the file's place in name order among the access lists, so ftp gets
  // 0 and ssh gets 1.
  EXPECT_THAT(ChainRules(out(), "KX-INPUT-GROUP-ONE"),
              ElementsAre("-A KX-INPUT-GROUP-ONE -p tcp --dport 21 -m conntrack --ctstate NEW -j "
                          "KX-LOCAL-ACL-ftp-0",
                          "-A KX-INPUT-GROUP-ONE -p tcp --dport 22 -m conntrack --ctstate NEW -j "
                          "KX-LOCAL-ACL-ssh-1"));
  EXPECT_THAT(
      ChainRules(out(), "KX-LOCAL-ACL-ftp-0"),
      ElementsAre(
          "-A KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -s 192.0.2.1 -m conntrack --ctstate NEW -j "
          "ACCEPT",
          "-A KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -s 192.0.2.0/24 -m conntrack --ctstate NEW -j "
          "ACCEPT",
          "-A KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -m iprange --src-range 10.0.0.1-10.0.0.9 -m "
          "conntrack --ctstate NEW -j ACCEPT",
          "-A KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -s 0.0.0.0 -m conntrack --ctstate NEW -j "
          "ACCEPT",
          "-A KX-LOCAL-ACL-ftp-0 -j DROP"));
  // The log prefix "KX-LOCAL-ACL-ssh-1 acl DROP " is 28 bytes long, just inside the 29 that
  // iptables allows, so it stays whole.
  EXPECT_THAT(ChainRules(out(), "KX-LOCAL-ACL-ssh-1"),
              ElementsAre("-A KX-LOCAL-ACL-ssh-1 -m limit --limit 10/minute --limit-burst 2 -j "
                          "LOG --log-level info --log-prefix \"KX-LOCAL-ACL-ssh-1 acl DROP \" "
                          "--log-tcp-sequence --log-tcp-options --log-ip-options",
                          "-A KX-LOCAL-ACL-ssh-1 -j DROP"));

  const std::string first =
      "*filter\n:KX-LOCAL-ACL-ftp-0 - [0:0]\n"
      "-I KX-INPUT-GROUP-ONE -p tcp --dport 21 -m conntrack --ctstate NEW -j "
      "KX-LOCAL-ACL-ftp-0-LOG\n"
      "-I KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -s 192.0.2.1 -m conntrack --ctstate NEW -j "
      "ACCEPT\n"
      "-I KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -s 192.0.2.0/24 -m conntrack --ctstate NEW -j "
      "ACCEPT\n"
      "-I KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -s 192.0.2.1 -m conntrack --ctstate NEW -j "
      "ACCEPT\n"
      "-I KX-LOCAL-ACL-ftp-0 -p tcp --dport 21 -s 0.0.0.0 -m conntrack --ctstate NEW -j ACCEPT\n"
      "-A KX-LOCAL-ACL-ftp-0 -j DROP\n";
  EXPECT_EQ(Desc("KX-LOCAL-ACL-ftp-0"), first);
  // Descriptions accumulate: the file written for the second chain begins with the whole text of
  // the first, and the returned text equals the last one written.
  const std::string all =
      first +
      "-A KX-LOCAL-ACL-ssh-1 -m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info "
      "--log-prefix \"KX-LOCAL-ACL-ssh-1 acl DROP \" --log-tcp-sequence --log-tcp-options "
      "--log-ip-options\n-A KX-LOCAL-ACL-ssh-1 -j DROP\n";
  EXPECT_EQ(Desc("KX-LOCAL-ACL-ssh-1"), all);
  EXPECT_EQ(*r, all);
  // One message in total: README is passed over silently, and so are the blank and repeated lines.
  EXPECT_THAT(log_, ElementsAre(HasSubstr("INPUTacl: skipped, fewer than four fields")));
}

TEST_F(LocalService, NoFilesNoChains) {
  File("INPUT", "192.0.2.1\n");  // shorter than five characters, not an access list
  // The name has to begin with INPUT; containing it further on is not enough.
  File("xINPUT-ssh-tcp-22-acl", "192.0.2.1\n");
  kx::Result<std::string> r = Build();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(ChainRules(out(), "KX-INPUT-GROUP-ONE").empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/out"));
  // A directory without access lists is a success with empty text, but a missing directory is an
  // error.
  EXPECT_FALSE(_local_service(out(), dir_ + "/missing", dir_ + "/out/").ok());
}

TEST_F(LocalService, BadNamesAndLinesAreSkippedTheRestBuilt) {
  struct Case {
    const char* name;
    const char* why;
  };
  // Skipped files still use up a number. In name order these seven take 0 to 6, starting with
  // averyveryverylonglabel, so the first good file, web, becomes KX-LOCAL-ACL-web-7.
  const Case bad_names[] = {
      {"INPUT-ssh-acl", "fewer than four fields"},
      {"INPUT-s$h-tcp-22-acl", "service label is not plain"},
      {"INPUT-ssh-TCP;x-22-acl", "protocol is not plain"},
      {"INPUT-ssh-tcp-22x-acl", "port is not a port"},
      {"INPUT-ping-icmp-22-acl", "protocol icmp has no ports"},
      {"INPUT-ssh-tcp-0-acl", "port is not a port"},
      {"INPUT-averyveryverylonglabel-tcp-22-acl", "chain name KX-LOCAL-ACL-averyveryverylonglabel-0 is longer"},
  };
  // The content is a valid source, so only the name can be the reason for skipping.
  for (const auto& c : bad_names) File(c.name, "192.0.2.1\n");
  File("INPUT-web-tcp-80-acl", std::string("192.0.2.7\n\x01\x02\xff garbage\n2001:db8::1\n") +
                                   "192.0.2.1 -j ACCEPT\n10.0.0.0/24:10.0.0.9\n1.2.3.4:5.6.7.8:9\n"
                                   "192.0.2.300\n");
  // One over-long line costs only itself; with a five-letter label the log prefix still keeps
  // "acl DROP " whole within iptables' 29 bytes.
  File("INPUT-zlong-tcp-25-acl",
       "LOG=yes\n192.0.2.8\n" + std::string(70000, 'a') + "\n192.0.2.9\n");
  // A source that would open the port to every address, as a network or a range, is refused; a
  // range needs its low end first.
  File("INPUT-zz-tcp-26-acl",
       "192.0.2.10\n0.0.0.0/0\n192.0.2.51/0\n0.0.0.0-255.255.255.255\n192.0.2.9-192.0.2.1\n"
       "192.0.2.1:192.0.2.9\n");
  // A directory under an access-list name cannot be read as a file whatever rights the test runs
  // with, which removing read permission would not ensure for root.
  std::filesystem::create_directories(dir_ + "/in/INPUT-zdir-tcp-27-acl");
  kx::Result<std::string> r = Build();
  // The file that cannot be read fails the row, but only after every other file has its chain;
  // its port is closed, with no last good list in force.
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("INPUT-zdir-tcp-27-acl"));
  EXPECT_THAT(ChainRules(out(), "KX-INPUT-GROUP-ONE"),
              ElementsAre(HasSubstr("--dport 80 -m conntrack --ctstate NEW -j KX-LOCAL-ACL-web-7"),
                          HasSubstr("--dport 27 -m conntrack --ctstate NEW -j KX-LOCAL-ACL-zdir-8"),
                          HasSubstr("--dport 25 -m conntrack --ctstate NEW -j KX-LOCAL-ACL-zlong-9"),
                          HasSubstr("--dport 26 -m conntrack --ctstate NEW -j KX-LOCAL-ACL-zz-10")));
  // The unreadable list still gets its jump and a chain that only drops. Without them, packets to
  // port 27 would go on to whatever rules come later.
  EXPECT_THAT(ChainRules(out(), "KX-LOCAL-ACL-zdir-8"),
              ElementsAre("-A KX-LOCAL-ACL-zdir-8 -j DROP"));
  EXPECT_THAT(ChainRules(out(), "KX-LOCAL-ACL-zz-10"),
              ElementsAre(HasSubstr("-s 192.0.2.10 "),
                          HasSubstr("--src-range 192.0.2.1-192.0.2.9 "),
                          "-A KX-LOCAL-ACL-zz-10 -j DROP"));
  EXPECT_THAT(ChainRules(out(), "KX-LOCAL-ACL-web-7"),
              ElementsAre(HasSubstr("-s 192.0.2.7 "), "-A KX-LOCAL-ACL-web-7 -j DROP"));
  // The full prefix "KX-LOCAL-ACL-zlong-9 acl DROP " would be 30 bytes, one too many, so the
  // leading "KX-" is left off and 27 remain. The source after the over-long line is still read.
  EXPECT_THAT(ChainRules(out(), "KX-LOCAL-ACL-zlong-9"),
              ElementsAre(HasSubstr("-s 192.0.2.8 "), HasSubstr("-s 192.0.2.9 "),
                          HasSubstr("--log-prefix \"LOCAL-ACL-zlong-9 acl DROP \" "),
                          "-A KX-LOCAL-ACL-zlong-9 -j DROP"));
  // Joined into one text so that the checks below do not depend on the order of the messages.
  std::string log;
  for (const auto& l : log_) log += l + "\n";
  for (const auto& c : bad_names) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(log, HasSubstr(std::string(c.name) + ": skipped, " + c.why));
  }
  for (int line : {2, 3, 4, 5, 6, 7})
    EXPECT_THAT(log, HasSubstr("INPUT-web-tcp-80-acl line " + std::to_string(line) +
                               ": skipped, not an IPv4 address, network or range"));
  EXPECT_THAT(log, HasSubstr("INPUT-zlong-tcp-25-acl line 3: skipped, longer than 65536 bytes"));
  for (int line : {2, 3, 4})
    EXPECT_THAT(log, HasSubstr("INPUT-zz-tcp-26-acl line " + std::to_string(line) +
                               ": skipped, the whole address space"));
  EXPECT_THAT(log, HasSubstr("INPUT-zz-tcp-26-acl line 5: skipped, low end above high end"));
  EXPECT_THAT(log, HasSubstr("INPUT-zdir-tcp-27-acl cannot be read (open "));
  EXPECT_THAT(log, HasSubstr("not a regular file), no last good rules: KX-LOCAL-ACL-zdir-8 "
                             "admits no source"));
  // Messages name the line, never echo its bytes.
  EXPECT_EQ(log.find('\x01'), std::string::npos);
}

}  // namespace
}  // namespace hzn_firewall
