/*
 * Feeds iptables-save text through the parser and checks what Clean and CleanAlt leave of it. Most
 * checks go through CleanAlt and compare the complete rendered text, so they cover the choice of
 * chains and rules together with the builder's order, counters and handling of equal rules. Clean
 * is called directly where its lists, parsed positions and debug messages matter. The tests share
 * no state: each parses its own live set, and neither operation changes the one it is given.
 */
#include "hzn/hzn_firewall/clean.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kx/scanner.h"

namespace hzn_firewall {
namespace {

using ::testing::HasSubstr;

// The split result is dereferenced without a check, so a test's text must split without an error;
// the limit passed is 1048576.
kx_iptables::TIPTables Parse(std::string_view save) {
  return kx_iptables::ParseLines(*kx::SplitLines(save, 1 << 20));
}

// The nullptr becomes an empty callback, which takes the path where no message is formatted. The
// builder is gone after the call, so a test that needs Refused() has to call CleanAlt itself.
std::string Render(const kx_iptables::TIPTables& live) { return CleanAlt(live, nullptr).Generate(); }

TEST(Clean, RemovesProductChainsAndRules) {
  struct Case {
    const char* name;
    std::string rules;  // filter rules of the live set, after the chain lines below
    std::string kept;   // the rule lines that stay
  };
  // Every case declares the same twelve chains, five of which must go: KX-DENYLIST, LOCAL-1-FOO,
  // VSR-ACTIVE-RESPONSE and both scratch chains. A chain added here must also be added to
  // kept_chains if it stays.
  const std::string chains =
      "*filter\n:INPUT DROP [10:800]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      ":KX-DENYLIST - [0:0]\n:LOCAL-1-FOO - [0:0]\n:LOCAL-12-FOO - [0:0]\n:LOCAL-X-FOO - [0:0]\n"
      ":VSR-ACTIVE-RESPONSE - [0:0]\n:VSR-GEO-BLACKLIST - [0:0]\n:f2b - [0:0]\n"
      ":TEST-CREATE1 - [0:0]\n:TEST-CREATE2 - [0:0]\n";
  const Case cases[] = {
      {"product chain, its rules and the jump to it",
       "-A INPUT -j KX-DENYLIST\n-A KX-DENYLIST -s 1.2.3.4/32 -j DROP\n-A INPUT -j f2b\n",
       "-A INPUT -j f2b\n"},
      {"set match on a product set in a foreign chain",
       "-A f2b -m set --match-set KX-DENYLIST src -j DROP\n-A f2b -m set --match-set other src -j DROP\n",
       "-A f2b -m set --match-set other src -j DROP\n"},
      {"log prefix with an underscore stays",
       "-A f2b -j LOG --log-prefix \"KX_AR_BLOCK \"\n-A f2b -j LOG --log-prefix \"KX-AR \"\n",
       "-A f2b -j LOG --log-prefix \"KX_AR_BLOCK \"\n"},
      {"LOCAL chains: one digit goes, two digits or a letter stay",
       "-A LOCAL-1-FOO -j DROP\n-A LOCAL-12-FOO -j DROP\n-A LOCAL-X-FOO -j DROP\n-A INPUT -j LOCAL-1-FOO\n",
       "-A LOCAL-12-FOO -j DROP\n-A LOCAL-X-FOO -j DROP\n"},
      {"retired active-response chain",
       "-A VSR-ACTIVE-RESPONSE -j DROP\n-A OUTPUT -j VSR-ACTIVE-RESPONSE\n", ""},
      {"fixed INPUT rules go only from filter INPUT",
       "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A f2b -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
       "-A INPUT ! -i lo -m conntrack --ctstate INVALID -j DROP\n"
       "-A INPUT -i lo -p tcp -m tcp --dport 30000 -m conntrack --ctstate NEW -j ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 30001 -m conntrack --ctstate NEW -j ACCEPT\n"
       "-A OUTPUT ! -o lo -m conntrack --ctstate INVALID -j DROP\n",
       "-A OUTPUT ! -o lo -m conntrack --ctstate INVALID -j DROP\n"
       "-A f2b -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"},
      {"server addresses match whole",
       "-A INPUT -s 192.0.2.10/32 -j ACCEPT\n-A INPUT -d 203.0.113.31 -j ACCEPT\n"
       "-A INPUT -s 192.0.2.100/32 -j ACCEPT\n-A INPUT -s 10.192.0.2.10 -j ACCEPT\n"
       "-A INPUT -s 192.0.2.1/32 -j ACCEPT\n-A INPUT -s 192x0x2x10/32 -j ACCEPT\n"
       "-A f2b -s 192.0.2.10/32 -j ACCEPT\n",
       "-A INPUT -s 192.0.2.100/32 -j ACCEPT\n-A INPUT -s 10.192.0.2.10 -j ACCEPT\n"
       "-A INPUT -s 192.0.2.1/32 -j ACCEPT\n-A INPUT -s 192x0x2x10/32 -j ACCEPT\n"
       "-A f2b -s 192.0.2.10/32 -j ACCEPT\n"},
      {"geo chain stays empty with its jump",
       "-A VSR-GEO-BLACKLIST -s 5.5.5.5/32 -j DROP\n-A INPUT -j VSR-GEO-BLACKLIST\n",
       "-A INPUT -j VSR-GEO-BLACKLIST\n"},
      {"scratch chains of a capability probe killed halfway",
       "-A TEST-CREATE1 -m set --match-set TEST-IPSET src -j LOG\n"
       "-A TEST-CREATE1 -p tcp -m tcp --dport 12345 -j ACCEPT\n-A f2b -j RETURN\n",
       "-A f2b -j RETURN\n"},
      {"equal foreign rules come out once", "-A f2b -j RETURN\n-A f2b -j RETURN\n", "-A f2b -j RETURN\n"},
  };
  // Chains are kept by name alone, so these seven appear in every case, even when no rule is left
  // in them.
  const std::string kept_chains =
      "*filter\n:INPUT DROP [10:800]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      ":LOCAL-12-FOO - [0:0]\n:LOCAL-X-FOO - [0:0]\n:VSR-GEO-BLACKLIST - [0:0]\n:f2b - [0:0]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra line feed after the last COMMIT is part of what Generate writes.
    EXPECT_EQ(Render(Parse(chains + c.rules + "COMMIT\n")), kept_chains + c.kept + "COMMIT\n\n");
  }
}

// Table and chain must both fit before the fixed patterns are tried: this rule's text and chain
// name would match, but its table is nat.
TEST(Clean, SameRuleInAnotherTableStays) {
  const std::string save =
      "*nat\n:INPUT ACCEPT [0:0]\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\nCOMMIT\n";
  EXPECT_EQ(Render(Parse(save)), save + "\n");
}

TEST(Clean, ResultListsAndMessages) {
  // VSR-ACTIVE-RESPONSE-LOG is there because it is removed without a debug message, unlike KX-A;
  // the list of messages below depends on that difference.
  kx_iptables::TIPTables live = Parse(
      "*filter\n:INPUT ACCEPT [0:0]\n:KX-A - [0:0]\n:VSR-ACTIVE-RESPONSE-LOG - [0:0]\n"
      "-A INPUT -j KX-A\n-A KX-A -j DROP\n-A INPUT -s 192.0.2.11 -j ACCEPT\n-A INPUT -j X\nCOMMIT\n"
      "*nat\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n");
  std::vector<std::string> msgs;
  TCleanResult r = Clean(live, [&](int level, const std::string& t) {
    EXPECT_EQ(level, 2);
    msgs.push_back(t);
  });
  // The size checks are ASSERTs because the lines after them index into the lists. Both tables
  // stay, and the two chains left are INPUT of filter and OUTPUT of nat.
  ASSERT_EQ(r.Tables.size(), 2u);
  ASSERT_EQ(r.Chains.size(), 2u);
  EXPECT_EQ(r.Chains[1].TableName, "nat");
  ASSERT_EQ(r.Rules.size(), 1u);
  EXPECT_EQ(r.Rules[0].Idx, 3);  // the parsed position stays in Clean's result
  // The order of the tests in Verdict decides these reasons. "-j KX-A" also contains "KX-", but
  // the jump to a removed chain is tested first, and a rule inside KX-A is dropped for its chain
  // before its elements are looked at.
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "hzn_firewall.Clean:chain remove:KX-A",
                      "hzn_firewall.Clean:rule:[-j KX-A]",
                      "hzn_firewall.Clean:rule_remove:INPUT:rule jump to removed chain",
                      "hzn_firewall.Clean:rule:[-j DROP]",
                      "hzn_firewall.Clean:rule_remove:KX-A:belongs to removed chain",
                      "hzn_firewall.Clean:rule:[-s 192.0.2.11 -j ACCEPT]",
                      "hzn_firewall.Clean:rule_remove:INPUT:rule matched:192.0.2.11",
                      "hzn_firewall.Clean:rule:[-j X]",
                      "hzn_firewall.Clean:rule_add:INPUT:[-j X]",
                  }));
  // The live set is left as it was, and an empty callback is fine.
  EXPECT_EQ(live.Rules.size(), 4u);
  EXPECT_EQ(Clean(live, nullptr).Rules.size(), 1u);
}

TEST(CleanAlt, KeepsTablesPoliciesAndCounters) {
  EXPECT_EQ(Render({}), "\n");  // a live set that could not be read
  kx_iptables::TIPTables live = Parse(
      "*filter\n:INPUT DROP [10:800]\n:KX-X - [0:0]\n-A INPUT -j KX-X\nCOMMIT\n*raw\n:PREROUTING ACCEPT [1:2]\nCOMMIT\n");
  // A table without rules still comes out with its chain's policy and counters, since a restore
  // replaces both tables whole.
  EXPECT_EQ(Render(live), "*filter\n:INPUT DROP [10:800]\nCOMMIT\n*raw\n:PREROUTING ACCEPT [1:2]\nCOMMIT\n\n");

  // A foreign rule with a TAB in its comment is carried as it is; the first line of one whose
  // comment held a line feed cannot be, and the builder names it.
  live = Parse("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -m comment --comment \"a\tb\" -j ACCEPT\n"
               "-A INPUT -m comment --comment \"l\nf\" -j DROP\nCOMMIT\n");
  // The builder is held in a variable so that the rendered text and the refused lines come from
  // the same run.
  kx_iptables::TIPTablesOut carried = CleanAlt(live, nullptr);
  EXPECT_EQ(carried.Generate(),
            "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -m comment --comment \"a\tb\" -j ACCEPT\n"
            "COMMIT\n\n");
  // Start and StopClean give up when this list is not empty, so the DROP rule missing from the
  // text above must be reported here.
  EXPECT_EQ(carried.Refused(),
            std::vector<std::string>{"-t filter -A INPUT -m comment --comment \"l"});

  // The tables go into a builder that the firewall then adds to.
  live = Parse("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j f2b\nCOMMIT\n");
  kx_iptables::TIPTablesOut out = CleanAlt(live, nullptr);
  // Position 0 puts this rule ahead of the carried one. Its "KX-" does not matter here, as the
  // filtering ended when CleanAlt returned.
  out.RuleAdd("filter", "INPUT", kx_iptables::_line_to_rule("filter", "INPUT", 0, "-j KX-INPUT-GROUP-ONE"));
  // Equal to the live rule already carried over, so it must not appear a second time in the
  // output.
  out.RuleAdd("filter", "INPUT", kx_iptables::LineToRule("filter", "INPUT", "-j f2b"));
  EXPECT_EQ(out.Generate(), "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j KX-INPUT-GROUP-ONE\n-A INPUT -j f2b\nCOMMIT\n\n");
}

}  // namespace
}  // namespace hzn_firewall
