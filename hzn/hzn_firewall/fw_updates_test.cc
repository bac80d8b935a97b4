// Update-server rules: the product's server list with the agent ports, the control panel's
// endpoints and the SpamAssassin ports.
#include "hzn/hzn_firewall/fw_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hzn/hzn_firewall/fw_services_testing.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using Updates = BuilderTest;

// What the fixed entries must look like once rendered. The tests compare it as a whole, so a
// changed order fails too, and they use it for good, empty and unusable lists alike, because these
// rules do not depend on the servers.
const std::vector<std::string> kGroupOne = {
    "-A KX-INPUT-GROUP-ONE -m conntrack --ctstate RELATED,ESTABLISHED -j KX-UPDATES",
    "-A KX-INPUT-GROUP-ONE -p tcp -m conntrack --ctstate NEW -m tcp --dport 1514 -j ACCEPT",
    "-A KX-INPUT-GROUP-ONE -p tcp -m conntrack --ctstate NEW -m tcp --dport 1515 -j ACCEPT",
    "-A KX-INPUT-GROUP-ONE -p udp -m conntrack --ctstate NEW -m udp --dport 1514 -j ACCEPT",
    "-A KX-INPUT-GROUP-ONE -p udp -m conntrack --ctstate NEW -m udp --dport 1515 -j ACCEPT",
    "-A KX-INPUT-GROUP-ONE -j KX-UPDATES"};

// One list mixes usable, repeated and refused entries, so that the returned text, the chains and
// the log can each be checked against the same nine elements.
TEST_F(Updates, ServersInFileOrderOnce) {
  std::string path = hzn_testing::TempPath("servers");
  hzn_testing::WriteFile(path, R"(["192.0.2.1","198.51.100.0/24","192.0.2.1","",null,"update.example","2001:db8::1",)"
                               R"("0.0.0.0/0","192.0.2.0/0"])");
  kx::Result<std::string> r = _hzn_updates(out(), path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Gives the four lines that one server adds to the text, in the order of the rules array in
  // _hzn_updates. The outbound pair is listed under KX-OUTPUT-GROUP here, although the builder
  // keeps it in KX-UPDATES.
  auto server = [](const std::string& s) {
    return "-I KX-UPDATES -p tcp --sport 80 -s " + s + " -j ACCEPT\n" +
           "-I KX-UPDATES -p tcp --sport 443 -s " + s + " -j ACCEPT\n" +
           "-I KX-OUTPUT-GROUP -p tcp --dport 80 -d " + s +
           " -m conntrack --ctstate NEW,RELATED,ESTABLISHED -j ACCEPT\n" +
           "-I KX-OUTPUT-GROUP -p tcp --dport 443 -d " + s +
           " -m conntrack --ctstate NEW,RELATED,ESTABLISHED -j ACCEPT\n";
  };
  EXPECT_EQ(*r, "*filter\n:KX-UPDATES - [0:0]\n"
                "-I KX-INPUT-GROUP-ONE -m conntrack --ctstate RELATED,ESTABLISHED -j KX-UPDATES\n"
                "-I KX-OUTPUT-GROUP -p tcp --dport 443 -m conntrack --ctstate NEW -j KX-UPDATES\n"
                "-I KX-OUTPUT-GROUP -p tcp --dport 80 -m conntrack --ctstate NEW -j KX-UPDATES\n" +
                    server("192.0.2.1") + server("198.51.100.0/24") + server("192.0.2.1") +
                    "COMMIT\n");
  EXPECT_EQ(ChainRules(out(), "KX-INPUT-GROUP-ONE"), kGroupOne);
  // Exactly two rules may be here: the servers' own outbound rules must land in KX-UPDATES and not
  // in the group chain.
  EXPECT_THAT(ChainRules(out(), "KX-OUTPUT-GROUP"),
              ElementsAre(HasSubstr("--dport 443 -m conntrack --ctstate NEW -j KX-UPDATES"),
                          HasSubstr("--dport 80 -m conntrack --ctstate NEW -j KX-UPDATES")));
  std::vector<std::string> rules = ChainRules(out(), "KX-UPDATES");
  // Three accepted entries with four rules each would make twelve, but the repeated server adds
  // nothing to the chain, which leaves 2 x 4 = 8.
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules[0], "-A KX-UPDATES -p tcp --sport 80 -s 192.0.2.1 -j ACCEPT");
  EXPECT_EQ(rules[3],
            "-A KX-UPDATES -p tcp --dport 443 -d 192.0.2.1 -m conntrack --ctstate "
            "NEW,RELATED,ESTABLISHED -j ACCEPT");
  // Rules 0 to 3 belong to the first server, so index 4 opens the block of the second and shows
  // that file order is kept.
  EXPECT_EQ(rules[4], "-A KX-UPDATES -p tcp --sport 80 -s 198.51.100.0/24 -j ACCEPT");
  // Nine entries less the three accepted ones leave six, with one log line each. Entries 4 to 9
  // are the refused ones, so entry 6 is found at index 2. The repeated server is not logged.
  ASSERT_EQ(log_.size(), 6u);
  EXPECT_THAT(log_[2], HasSubstr(" entry 6 skipped: server \"update.example\", "));
  // The whole address space would accept every peer's packets from ports 80 and 443.
  EXPECT_THAT(log_[4], HasSubstr(" entry 8 skipped: server \"0.0.0.0/0\", the whole address space"));
  EXPECT_THAT(log_[5], HasSubstr(" entry 9 skipped: server \"192.0.2.0/0\", the whole address space"));
}

// Separates four cases that end differently: an empty list succeeds without servers, a bad entry
// is skipped, an unusable file fails but leaves the fixed rules, and a missing file fails and
// leaves nothing.
TEST_F(Updates, EmptyAndBadLists) {
  std::string path = hzn_testing::TempPath("servers");
  hzn_testing::WriteFile(path, "[]");
  ASSERT_TRUE(_hzn_updates(out(), path).ok());
  EXPECT_TRUE(HasChain(out(), "KX-UPDATES"));
  EXPECT_TRUE(ChainRules(out(), "KX-UPDATES").empty());
  EXPECT_EQ(ChainRules(out(), "KX-INPUT-GROUP-ONE"), kGroupOne);

  // An entry of the wrong type costs itself.
  out_.emplace(Skeleton());
  // The log is cleared together with the builder, since the check below expects exactly one line
  // in it.
  log_.clear();
  hzn_testing::WriteFile(path, R"([7, "192.0.2.30"])");
  ASSERT_TRUE(_hzn_updates(out(), path).ok());
  EXPECT_EQ(ChainRules(out(), "KX-UPDATES").size(), 4u);
  EXPECT_THAT(log_, ElementsAre(HasSubstr(path + " entry 1 skipped: json: cannot unmarshal number")));

  // A file that is no list keeps the chain and its fixed ways in, without a server, as no rule
  // set in force held one.
  for (const char* bad : {"{}", "nope", ""}) {
    // Names the file content in a failure message, as all rounds share the same checks.
    SCOPED_TRACE(bad);
    // Each round needs a new builder: a chain left by the round before would satisfy HasChain even
    // if this call laid none.
    out_.emplace(Skeleton());
    hzn_testing::WriteFile(path, bad);
    kx::Result<std::string> r = _hzn_updates(out(), path);
    ASSERT_FALSE(r.ok());
    // The skeleton carries no earlier KX-UPDATES rules, so there is nothing to keep and the error
    // has to say so.
    EXPECT_THAT(r.error().text(), HasSubstr("no last good rules: KX-UPDATES admits no server"));
    EXPECT_TRUE(HasChain(out(), "KX-UPDATES"));
    EXPECT_TRUE(ChainRules(out(), "KX-UPDATES").empty());
    EXPECT_EQ(ChainRules(out(), "KX-INPUT-GROUP-ONE"), kGroupOne);
  }
  // Without this reset the chain from the last round would still be there and the final check
  // would fail.
  out_.emplace(Skeleton());
  std::filesystem::remove(path);
  EXPECT_FALSE(_hzn_updates(out(), path).ok());
  EXPECT_FALSE(HasChain(out(), "KX-UPDATES"));
}

TEST_F(Updates, PanelEndpoints) {
  kx::Result<std::string> r = fw_plesk_update(out());
  ASSERT_TRUE(r.ok());
  const std::string a = kPanelUpdateServers[0], b = kPanelUpdateServers[1], key = kPanelKeyServer;
  // The doubled space in the second address rule is part of the expected text, which repeats the
  // rule strings as written. The chain check below expects the same rule with a single space, as
  // the builder renders rules anew.
  EXPECT_EQ(*r,
            "*filter\n:KX-PLESK-UPDATES - [0:0]\n"
            "-I KX-OUTPUT-GROUP -p tcp --dport 5224 -m conntrack --ctstate NEW -j KX-PLESK-UPDATES\n"
            "-I KX-OUTPUT-GROUP -p tcp --dport 5524 -m conntrack --ctstate NEW -j KX-PLESK-UPDATES\n"
            "-I KX-PLESK-UPDATES -p tcp --dport 5224 -d " + a + " -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-PLESK-UPDATES -p tcp --dport 5224 -d " + b + " -m conntrack --ctstate  NEW -j ACCEPT\n"
            "-I KX-PLESK-UPDATES -p tcp --dport 5524 -d " + key + " -m conntrack --ctstate NEW -j ACCEPT\n"
            "COMMIT\n");
  EXPECT_THAT(ChainRules(out(), "KX-PLESK-UPDATES"),
              ElementsAre(HasSubstr("-d " + a + " "),
                          "-A KX-PLESK-UPDATES -p tcp --dport 5224 -d " + b +
                              " -m conntrack --ctstate NEW -j ACCEPT",
                          HasSubstr("--dport 5524 -d " + key + " ")));
  // Guards the constants: a host name put here later would make the apply depend on a lookup.
  for (const char* ip : kPanelUpdateServers) EXPECT_TRUE(IPv4Address(ip)) << ip;
  EXPECT_TRUE(IPv4Address(kPanelKeyServer));
}

// Checks that both directions share one chain, with the ports listed there once and not per
// direction.
TEST_F(Updates, SpamAssassinBothWays) {
  kx::Result<std::string> r = fw_spamassassin_updates(out());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "*filter\n:KX-SPAMASSASSIN-UPDATES - [0:0]\n"
            "-A KX-INPUT-GROUP-ONE -j KX-SPAMASSASSIN-UPDATES\n"
            "-A KX-OUTPUT-GROUP -j KX-SPAMASSASSIN-UPDATES\n"
            "-I KX-SPAMASSASSIN-UPDATES -p udp -m udp --sport 6277  -m conntrack --ctstate  NEW -j ACCEPT\n"
            "-I KX-SPAMASSASSIN-UPDATES -p udp -m udp --dport 6277  -m conntrack --ctstate  NEW -j ACCEPT\n"
            "-I KX-SPAMASSASSIN-UPDATES -p tcp -m tcp --dport 7  -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-SPAMASSASSIN-UPDATES -p tcp -m tcp --dport 2703 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-SPAMASSASSIN-UPDATES -p tcp -m tcp --dport 24441 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-SPAMASSASSIN-UPDATES -p udp -m udp --dport 24441 -m conntrack --ctstate NEW -j ACCEPT\n"
            "COMMIT\n");
  std::vector<std::string> rules = ChainRules(out(), "KX-SPAMASSASSIN-UPDATES");
  // Six accepts remain of the eight table entries, as the two jumps belong to the group chains.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0],
            "-A KX-SPAMASSASSIN-UPDATES -p udp -m udp --sport 6277 -m conntrack --ctstate NEW -j ACCEPT");
  // A single element means that the group chain gets the jump and none of the port rules.
  EXPECT_THAT(ChainRules(out(), "KX-INPUT-GROUP-ONE"),
              ElementsAre("-A KX-INPUT-GROUP-ONE -j KX-SPAMASSASSIN-UPDATES"));
  EXPECT_THAT(ChainRules(out(), "KX-OUTPUT-GROUP"),
              ElementsAre("-A KX-OUTPUT-GROUP -j KX-SPAMASSASSIN-UPDATES"));
}

}  // namespace
}  // namespace hzn_firewall
