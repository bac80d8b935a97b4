// Outbound services and the output access lists: rules and description texts on given settings
// and user lists, and what bad user lists and names come to.
#include "hzn/hzn_firewall/fw_outbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hzn/hzn_firewall/fw_services_testing.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The expected texts are spelled out again instead of shared with the builder, so an unintended
// change to a rule there fails here. The kTcpReject and kUdpReject below do not clash with the
// builder's, as both pairs sit in unnamed namespaces.
constexpr char kLog[] =
    "-A KX-Firewall-OUTPUT -m limit --limit 1/second -j LOG --log-level info --log-prefix "
    "\"KX_Firewall_OUTPUT \" --log-tcp-sequence --log-tcp-options --log-ip-options --log-uid";
constexpr char kTcpReject[] = "-A KX-Firewall-OUTPUT -p tcp -j REJECT --reject-with tcp-reset";
constexpr char kUdpReject[] =
    "-A KX-Firewall-OUTPUT -p udp -j REJECT --reject-with icmp-host-prohibited";

// Takes the port as iptables writes it, so a range is passed as "1000:2000" although the setting
// says "1000-2000".
std::string Tcp(const std::string& port) {
  return "-A KX-Firewall-OUTPUT -m conntrack --ctstate NEW -m tcp -p tcp --dport " + port +
         " -j ACCEPT";
}
std::string Udp(const std::string& port) {
  return "-A KX-Firewall-OUTPUT -m conntrack --ctstate NEW -m udp -p udp --dport " + port +
         " -j ACCEPT";
}

using Outbound = BuilderTest;

// Runs the port builder over combinations of the three settings, comparing both the applied rules
// and the returned text.
TEST_F(Outbound, PortsByCaseAndSingleSignOn) {
  const std::string lo = "-A KX-Firewall-OUTPUT -o lo -j ACCEPT";
  struct Case {
    const char* name;
    std::string tcp, udp, openid;
    // The whole chain in order, the loopback accept included.
    std::vector<std::string> rules;
  };
  // The "On" row shows two things at once: the switch is compared exactly, so 443 is not added,
  // and an empty UDP list still brings the UDP reject. The last row shows that sign-on adds no
  // port when both protocols are at "no".
  const Case cases[] = {
      {"sign-on items already there", "80,443", "53", "on",
       {lo, Tcp("80"), Tcp("443"), Udp("53"), kLog, kTcpReject, kUdpReject}},
      {"sign-on adds 443", "80", "53", "on",
       {lo, Tcp("80"), Tcp("443"), Udp("53"), kLog, kTcpReject, kUdpReject}},
      {"sign-on only when exactly on", "80", "", "On", {lo, Tcp("80"), kLog, kTcpReject, kUdpReject}},
      {"sign-on adds 53 to an empty udp list", "no", "", "on",
       {lo, Udp("53"), "-A KX-Firewall-OUTPUT -p tcp -m conntrack --ctstate NEW -j ACCEPT", kLog,
        kUdpReject}},
      {"udp no", "25,1000-2000,bad", "no", "yes",
       {lo, Tcp("25"), Tcp("1000:2000"),
        "-A KX-Firewall-OUTPUT -p udp -m conntrack --ctstate NEW -j ACCEPT", kLog, kTcpReject}},
      {"both no", "no", "no", "on", {lo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rule set for each case; otherwise the rules of earlier cases would still be in the
    // chains.
    out_.emplace(Skeleton());
    Settings({{"FW_OUTPUT_TCP_SERVICES", c.tcp},
              {"FW_OUTPUT_UDP_SERVICES", c.udp},
              {"OPENID_CONNECT_INTEGRATION", c.openid}});
    kx::Result<std::string> r = fw_outbound_services(out());
    ASSERT_TRUE(r.ok());
    // The comparison covers order as well as content, which matters because an accept placed after
    // a reject would do nothing.
    EXPECT_EQ(ChainRules(out(), "KX-Firewall-OUTPUT"), c.rules);
    EXPECT_THAT(ChainRules(out(), "KX-OUTPUT-GROUP"),
                ElementsAre("-A KX-OUTPUT-GROUP -j KX-Firewall-OUTPUT"));
    // The description mirrors the rules, after the chain line and the group jump.
    std::string desc = "*filter\n:KX-Firewall-OUTPUT - [0:0]\n-A KX-OUTPUT-GROUP -j KX-Firewall-OUTPUT\n";
    for (const auto& rule : c.rules) desc += rule + "\n";
    EXPECT_EQ(*r, desc + "COMMIT\n");
  }
  // The log gathers over all the cases, so exactly one message also proves that the empty UDP
  // lists, and the empty piece in ",53", are passed over in silence.
  EXPECT_THAT(log_, ElementsAre("hzn_firewall.ports:error:FW_OUTPUT_TCP_SERVICES: port item "
                                "\"bad\" skipped, not a port 1-65535 or a range low-high"));
}

// Gives each test an empty directory for the user lists and a host that meets both requirements of
// _output_acl; a test that needs less sets the capabilities again.
class OutputAcl : public BuilderTest {
 protected:
  void SetUp() override {
    BuilderTest::SetUp();
    Capabilities({"FW_OWNER_SUPPORT", "FW_LOG_SUPPORT"});
    // The slash is needed because _output_acl joins directory and file name by plain
    // concatenation.
    dir_ = hzn_testing::TempPath("users") + "/";
    // Clears what an earlier run may have left; a directory that does not exist is no error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Writes both lists each time, so that a test can give them different users and notice when a
  // builder reads the wrong one.
  void Users(const std::string& mta, const std::string& dns) {
    hzn_testing::WriteFile(dir_ + "mta-output-acl.json", mta);
    hzn_testing::WriteFile(dir_ + "dns-output-acl.json", dns);
  }
  std::string dir_;
};

TEST_F(OutputAcl, SmtpForLocalUsersOnly) {
  // The repeated name, the unknown one, the empty one and the null probe the reader in one go:
  // none makes the call fail, and only "root" yields rules. "nobody" in the other list must not
  // show up.
  Users(R"(["root","no-such-user-here","",null,"root"])", R"(["nobody"])");
  kx::Result<std::string> r = _output_acl(out(), fw_output::MTA, dir_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The text keeps what the applied rules lose: root's three lines stand twice because the name is
  // listed twice, and the doubled blanks of the table remain.
  EXPECT_EQ(*r,
            "*filter\n:KX-SMTP_OUT - [0:0]\n-A KX-OUTPUT-GROUP -j KX-SMTP_OUT\n"
            "-A KX-SMTP_OUT -p tcp --dport 25 -m owner --uid-owner root -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 465 -m owner --uid-owner root -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 587 -m owner --uid-owner root -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 25 -m owner --uid-owner root -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 465 -m owner --uid-owner root -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 587 -m owner --uid-owner root -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 25 -d 127.0.0.1 -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 465 -d 127.0.0.1 -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 587 -d 127.0.0.1 -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 587  -m conntrack --ctstate  ESTABLISHED,RELATED -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 465  -m conntrack --ctstate  ESTABLISHED,RELATED -j ACCEPT\n"
            "-A KX-SMTP_OUT -p tcp --dport 25 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
            "-A KX-SMTP_OUT -m limit --limit 1/second -j LOG  --log-level info --log-prefix "
            "\"KX_SMTP_OUT \"  --log-tcp-sequence  --log-tcp-options  --log-ip-options --log-uid\n"
            "-A KX-SMTP_OUT -j REJECT\n"
            "-I KX-OUTPUT-GROUP -p tcp --dport 25 -j KX-SMTP_OUT\n"
            "-I KX-OUTPUT-GROUP -p tcp --dport 465 -j KX-SMTP_OUT\n"
            "-I KX-OUTPUT-GROUP -p tcp --dport 587 -j KX-SMTP_OUT\nCOMMIT\n");
  EXPECT_THAT(ChainRules(out(), "KX-OUTPUT-GROUP"),
              ElementsAre("-A KX-OUTPUT-GROUP -p tcp --dport 25 -j KX-SMTP_OUT",
                          "-A KX-OUTPUT-GROUP -p tcp --dport 465 -j KX-SMTP_OUT",
                          "-A KX-OUTPUT-GROUP -p tcp --dport 587 -j KX-SMTP_OUT"));
  std::vector<std::string> rules = ChainRules(out(), "KX-SMTP_OUT");
  // Three for the user and eight fixed make 11; the second "root" adds nothing to the chain.
  ASSERT_EQ(rules.size(), 11u);  // three for root, once
  EXPECT_EQ(rules[0], "-A KX-SMTP_OUT -p tcp --dport 25 -m owner --uid-owner root -j ACCEPT");
  // Doubled blanks are folded in the applied rules.
  EXPECT_EQ(rules[7],
            "-A KX-SMTP_OUT -p tcp --dport 465 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT");
  EXPECT_EQ(rules[9],
            "-A KX-SMTP_OUT -m limit --limit 1/second -j LOG --log-level info --log-prefix "
            "\"KX_SMTP_OUT \" --log-tcp-sequence --log-tcp-options --log-ip-options --log-uid");
}

// Checks the three rows that read the same file, which differ in chain, port and the blanks of
// their log rule.
TEST_F(OutputAcl, DnsNtpRdateShareTheDnsUsers) {
  // The lists are the reverse of the SMTP test's, so a row that read the mail list would lack
  // root's rules.
  Users(R"(["nobody"])", R"(["root"])");
  struct Case {
    fw_output which;
    const char* chain;
    const char* port;
  };
  const Case cases[] = {{fw_output::DNS, "KX-DNS_OUT", "53"},
                        {fw_output::NTP, "KX-NTP_OUT", "123"},
                        {fw_output::RDATE, "KX-RDATE_OUT", "37"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    out_.emplace(Skeleton());
    kx::Result<std::string> r = _output_acl(out(), c.which, dir_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::string ch = c.chain, p = c.port;
    // Drops "KX-", so "KX-DNS_OUT" leaves "DNS_OUT", which the log prefix carries after "KX_".
    std::string prefix = ch.substr(3);
    // The DNS row is written with single blanks and the other two with doubled ones, and the
    // description must repeat each as it stands.
    std::string log = c.which == fw_output::DNS
                          ? "-m limit --limit 1/second -j LOG --log-level info --log-prefix \"KX_" +
                                prefix + " \" --log-tcp-sequence --log-tcp-options --log-ip-options --log-uid"
                          : "-m limit --limit 1/second -j LOG  --log-level info --log-prefix \"KX_" +
                                prefix + " \"  --log-tcp-sequence  --log-tcp-options  --log-ip-options --log-uid";
    // No line for the group jump follows the chain line here, unlike SMTP, because these rows have
    // an empty DescExtra.
    EXPECT_EQ(*r, "*filter\n:" + ch + " - [0:0]\n" +
                      "-A " + ch + " -p tcp --dport " + p + " -m owner --uid-owner root -j ACCEPT\n" +
                      "-A " + ch + " -p udp --dport " + p + " -m owner --uid-owner root -j ACCEPT\n" +
                      "-A " + ch + " -p tcp --dport " + p + " -d 127.0.0.1 -j ACCEPT\n" +
                      "-A " + ch + " -p udp --dport " + p + " -d 127.0.0.1 -j ACCEPT\n" +
                      "-A " + ch + " " + log + "\n-A " + ch + " -j REJECT\n" +
                      "-I KX-OUTPUT-GROUP -p tcp --dport " + p + " -j " + ch + "\n" +
                      "-I KX-OUTPUT-GROUP -p udp --dport " + p + " -j " + ch + "\nCOMMIT\n");
    EXPECT_EQ(ChainRules(out(), c.chain).size(), 6u);
    EXPECT_THAT(ChainRules(out(), "KX-OUTPUT-GROUP"),
                ElementsAre("-A KX-OUTPUT-GROUP -p tcp --dport " + p + " -j " + ch,
                            "-A KX-OUTPUT-GROUP -p udp --dport " + p + " -j " + ch));
  }
}

// No chain is jumped to before its list is read: a missing list sends no traffic into the chain;
// one that is there but unusable restricts as an empty list, no rule set in force holding the
// chain; one entry of the wrong type costs itself.
TEST_F(OutputAcl, BadUserListsNeverOpenTheChain) {
  struct Case {
    const char* name;
    const char* json;  // nullptr: no file
    bool ok;
    size_t rules;  // of KX-SMTP_OUT; the fixed rules are 8
  };
  // A count of 11 means that root was admitted, 8 that nobody was. Valid JSON that is not a list
  // fails like garbage, while a list whose entries are all of the wrong type succeeds as if empty.
  // A byte order mark before the list does no harm.
  const Case cases[] = {
      {"missing", nullptr, false, 0},
      {"object", R"({"root":1})", false, 8},
      {"garbage", "\x01\xff[", false, 8},
      {"a BOM", "\xEF\xBB\xBF" "[\"root\"]", true, 11},
      {"numbers", "[1,2]", true, 8},
      {"one number", "[\"root\", 7]", true, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.emplace(Skeleton());
    // Takes away the previous case's file, without which the "missing" case would depend on its
    // place in the table.
    std::filesystem::remove(dir_ + "mta-output-acl.json");
    if (c.json) hzn_testing::WriteFile(dir_ + "mta-output-acl.json", c.json);
    kx::Result<std::string> r = _output_acl(out(), fw_output::MTA, dir_);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(HasChain(out(), "KX-SMTP_OUT"), c.json != nullptr);
    EXPECT_EQ(ChainRules(out(), "KX-SMTP_OUT").size(), c.rules);
    // The jumps come and go with the chain: all three, or none when there is no file.
    EXPECT_EQ(ChainRules(out(), "KX-OUTPUT-GROUP").size(), c.json ? 3u : 0u);
    if (c.json && !c.ok) {
      EXPECT_THAT(r.error().text(), HasSubstr("no last good rules: KX-SMTP_OUT admits no user"));
    }
  }
  // An entry that cannot be a login name costs itself, said with the file and its place and cut
  // short; a good name not on this host adds no rule and no word, as the lists are shared.
  out_.emplace(Skeleton());
  // The cases above leave messages behind, and the checks below count them and address them by
  // place.
  log_.clear();
  const std::string path = dir_ + "mta-output-acl.json";
  // The first name is 1048576 bytes long and the fourth 33, one over the limit of 32. Root stands
  // between bad entries to show that a skipped one does not stop the reading.
  Users("[\"" + std::string(size_t{1} << 20, 'x') + "\", \"root\", \"a:b\", \"" +
            std::string(33, 'u') + "\", \"no-such-user-here\"]",
        "[]");
  ASSERT_TRUE(_output_acl(out(), fw_output::MTA, dir_).ok());
  EXPECT_EQ(ChainRules(out(), "KX-SMTP_OUT").size(), 11u);
  // Entries 1, 3 and 4 are reported; the fifth, well formed but unknown here, is not.
  ASSERT_EQ(log_.size(), 3u) << testing::PrintToString(log_);
  EXPECT_THAT(log_[0], testing::StartsWith("hzn_firewall.fw_output_mta:error:" + path +
                                           " entry 1 skipped: user \"xxx"));
  EXPECT_THAT(log_[0], testing::EndsWith(", longer than 32 bytes"));
  // The message must stay short although the name it quotes is a mebibyte long.
  EXPECT_LT(log_[0].size(), 300u);
  EXPECT_EQ(log_[1], "hzn_firewall.fw_output_mta:error:" + path +
                         " entry 3 skipped: user \"a:b\", not a user name");
  EXPECT_THAT(log_[2], HasSubstr(" entry 4 skipped: user \"uuu"));

  // An empty list leaves only the fixed rules.
  out_.emplace(Skeleton());
  Users("[]", "[]");
  ASSERT_TRUE(_output_acl(out(), fw_output::DNS, dir_).ok());
  EXPECT_EQ(ChainRules(out(), "KX-DNS_OUT").size(), 4u);

  out_.emplace(Skeleton());
  // Each requirement is taken away in turn, so the error must name the one that is lacking.
  Capabilities({"FW_LOG_SUPPORT"});
  EXPECT_EQ(_output_acl(out(), fw_output::NTP, dir_).error().text(),
            "Requirement not met: FW_OWNER_SUPPORT");
  Capabilities({"FW_OWNER_SUPPORT"});
  EXPECT_EQ(_output_acl(out(), fw_output::NTP, dir_).error().text(),
            "Requirement not met: FW_LOG_SUPPORT");
  // Both refused calls worked on the same rule set, so this covers the two of them: the check
  // comes before the chain is added.
  EXPECT_FALSE(HasChain(out(), "KX-NTP_OUT"));
}

}  // namespace
}  // namespace hzn_firewall
