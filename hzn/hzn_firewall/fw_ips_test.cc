// The intrusion-prevention row: signatures with and without logging, the custom domains and what
// the domain-rule script may hand back, the capability errors.
#include "hzn/hzn_firewall/fw_ips.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hzn/hzn_firewall/fw_testing.h"

namespace hzn_firewall {
namespace {

using namespace testing_rows;

// Each reader holds its own copy of the lines, numbered from 1 as in a file; the default TListRead
// it returns counts as a usable list.
TIPSList ListOf(std::vector<std::string> lines) {
  return [lines](std::vector<TListLine>& out) {
    out.clear();
    for (size_t i = 0; i < lines.size(); ++i) out.push_back({i + 1, lines[i]});
    return TListRead();
  };
}

// The script as the tests want it: output or a failure by domain; every call noted.
struct Script {
  std::vector<std::string> calls;
  // A domain not named here gets a result that is no failure but has no output, which _u32_test
  // then refuses.
  kx_exec::TCmdResult operator()(const fwTIPSDomain& d) {
    calls.push_back(d.Domain + "|" + d.QueryType);
    kx_exec::TCmdResult r;
    if (d.Domain == "good.example") r.Out_b = "\"0x28=0x04676f6f&&0x2c=0x64076578\"\n";
    // Differs from good.example only in the line break that _u32_test trims, so both domains yield
    // the same rules.
    if (d.Domain == "same.example") r.Out_b = "\"0x28=0x04676f6f&&0x2c=0x64076578\"";
    if (d.Domain == "bare.example") r.Out_b = "0x2c=0x0:0xff,0x100";
    if (d.Domain == "fails.example") r.ExitCode = 2, r.Err_b = "no such type\n";
    if (d.Domain == "missing.example") r.Err_s = "exec: not found";
    // The output opens with a quote but does not end with one, so it is taken as bare text, and
    // the added option makes it fail.
    if (d.Domain == "junk.example") r.Out_b = "\"0x28=1\" -j ACCEPT";
    if (d.Domain == "empty.example") r.Out_b = "";
    return r;
  }
};

// Runs _fw_ips on a skeleton rule set with a given list and a scripted answer per domain. Rules
// add up in out_ during a test, so one that counts them over several runs needs the overload that
// takes its own skeleton.
class IPSRow : public RowTest {
 protected:
  kx::Result<std::string> Run(const TIPSList& list) { return Run(out_, list); }
  kx::Result<std::string> Run(kx_iptables::TIPTablesOut& out, const TIPSList& list) {
    // The lambda reaches script_ through this; handed over directly, it would be copied into the
    // std::function and its noted calls would be lost to the tests.
    return _fw_ips(out, list, [this](const fwTIPSDomain& d) { return script_(d); });
  }

  kx_iptables::TIPTablesOut out_ = Skeleton();
  Script script_;
};

TEST_F(IPSRow, LoggingOffGivesTheDropRulesOnly) {
  // Only the exact word "yes" switches logging on; upper case, an empty value or a trailing blank
  // does not.
  for (const char* value : {"no", "YES", "", "yes "}) {
    SCOPED_TRACE(value);
    Settings({{"FW_IPS_LOG", value}});
    kx_iptables::TIPTablesOut out = Skeleton();
    log_.lines.clear();
    // The argument names what is missing. Log support is required only with logging, so its lack
    // must neither fail the row nor be logged here.
    Capabilities({"FW_LOG_SUPPORT"});
    kx::Result<std::string> text = Run(out, ListOf({"good.example,A"}));
    ASSERT_TRUE(text.ok()) << text.error().text();
    ExpectGolden("00-ips.fw", *text);
    ExpectGolden("00-ips.fw.rules", Joined(Rules(out)));
    // The eight are two shell-function rules, one heartbeat, three DNS, one NTP and one TKEY.
    EXPECT_EQ(Rules(out).size(), 9u);  // the jump and eight DROP rules
    EXPECT_TRUE(script_.calls.empty());
    EXPECT_TRUE(log_.lines.empty());
  }
}

TEST_F(IPSRow, LoggingOnWithCustomDomains) {
  Settings({{"FW_IPS_LOG", "yes"}});
  kx::Result<std::string> text = Run(ListOf({
      "  good.example,A  ",
      "fails.example,TXT",
      "three,parts,here",
      "no comma",
      "missing.example,A",
      "-x.example,A",
      "junk.example,A",
      "empty.example,A",
      "same.example, ANY",
      "bare.example,MX",
  }));
  ASSERT_TRUE(text.ok()) << text.error().text();
  ExpectGolden("00-ips-log.fw", *text);
  ExpectGolden("00-ips-log.fw.rules", Joined(Rules(out_)));
  // A blank after the comma stays in the query type.
  EXPECT_EQ(script_.calls, (std::vector<std::string>{
                               "good.example|A", "fails.example|TXT", "missing.example|A",
                               "junk.example|A", "empty.example|A", "same.example| ANY",
                               "bare.example|MX"}));
  const std::string list = kIPSDomainsPath;
  // The list is parsed whole before the first script runs, so its skipped lines come first and the
  // rest follow in list order. No line tells of kept rules, as keep_domain_rules finds no earlier
  // chain here.
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "hzn_firewall.fw_ips:error:" + list +
                                " line 3: skipped, \"three,parts,here\" is not <domain>,<query type>",
                            "hzn_firewall.fw_ips:error:" + list +
                                " line 4: skipped, \"no comma\" is not <domain>,<query type>",
                            "hzn_firewall.fw_ips:error:fails.example:no such type",
                            "hzn_firewall.fw_ips:error:missing.example:exec: not found",
                            "hzn_firewall.fw_ips:error:-x.example:invalid domain",
                            "hzn_firewall.fw_ips:error:junk.example:invalid u32 test",
                            "hzn_firewall.fw_ips:error:empty.example:invalid u32 test",
                        }));
  // 17 of their own, two per good domain; the repeated test once in the chain.
  EXPECT_EQ(Rules(out_).size(), 1u + 17u + 4u);
}

TEST_F(IPSRow, CapabilitiesAndTheDomainList) {
  Settings({{"FW_IPS_LOG", "yes"}});
  for (const char* missing : {"FW_LOG_SUPPORT", "FW_U32_SUPPORT"}) {
    SCOPED_TRACE(missing);
    Capabilities({missing});
    bool read = false;
    kx::Result<std::string> text = Run([&read](std::vector<TListLine>&) {
      read = true;
      return TListRead();
    });
    EXPECT_EQ(text.error().text(), std::string("Requirement not met: ") + missing);
    // Requirements are tested before the list is read or the chain is added, so a refusal leaves
    // not even the jump behind.
    EXPECT_TRUE(Rules(out_).empty());
    EXPECT_FALSE(read);
  }

  // Logging off on a kernel without u32: the chain stays empty rather than fail the whole set.
  Settings({{"FW_IPS_LOG", "no"}});
  Capabilities({"FW_U32_SUPPORT"});
  kx::Result<std::string> text = Run([](std::vector<TListLine>&) {
    return TListRead{.Missing = true, .Unusable = kx::Err("open: no such file")};
  });
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "*filter\n:KX-IPS - [0:0]\n-I KX-INPUT-GROUP-ONE -j KX-IPS\nCOMMIT\n");
  EXPECT_EQ(Rules(out_), std::vector<std::string>{"-A KX-INPUT-GROUP-ONE -j KX-IPS"});
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "hzn_firewall.fw_ips:error:Requirement not met: FW_U32_SUPPORT",
                            "hzn_firewall.fw_ips:error:open: no such file"}));

  log_.lines.clear();
  Capabilities();
  // Neither list leaves a domain. The second logs its skipped line first, so only the last message
  // is compared. Logging is still off here: the list is checked even when its domains go unused.
  for (const auto& lines : {std::vector<std::string>{}, std::vector<std::string>{"a,b,c"}}) {
    ASSERT_TRUE(Run(ListOf(lines)).ok());
    EXPECT_EQ(log_.lines.back(), "hzn_firewall.fw_ips:error:no valid domains provided");
  }
}

// A list that is there but cannot be used keeps the custom domain rules of the rule set in force,
// and only those: the fixed signatures are built afresh.
TEST_F(IPSRow, UnusableListKeepsTheLastGoodDomainRules) {
  Settings({{"FW_IPS_LOG", "yes"}});
  auto unusable = [](std::vector<TListLine>&) {
    // Missing stays false, which tells a file that is there but unreadable from an absent one.
    return TListRead{.Unusable = kx::Err("/x cannot be read (open /x: not a regular file)")};
  };
  const std::string test = "\"0x28=0x4676f6f&&0x2c=0x64076578\"";
  // Spelled as iptables lists rules: /32 on the address, hex without leading zeros, and below
  // 10/min and level 6 where the builder writes 10/minute and info.
  const std::string head = "-A KX-IPS ! -s 127.0.0.1/32 ! -i lo -p udp -m udp --dport 53 -m u32 --u32 ";
  const std::string log_rule = head + test +
                               " -m limit --limit 10/min --limit-burst 2 -j LOG --log-prefix "
                               "\"DROP_KX: DNS_CUSTOM \" --log-level 6 --log-ip-options";
  // The first rule belongs to a fixed signature. No LOG rule with the DNS_CUSTOM prefix has its
  // test, so keep_domain_rules must leave it behind; the other two share a test and are kept.
  State.IPTables = kx_iptables::ParseLines(
      {"*filter", ":KX-IPS - [0:0]", head + "\"0x28=0xff00\" -j DROP", log_rule,
       head + test + " -j DROP", "COMMIT"});
  ASSERT_TRUE(Run(unusable).ok());
  // Clears the shared state so that the second run below finds no chain in force.
  State.IPTables = {};
  const std::vector<std::string> rules = Rules(out_);
  EXPECT_EQ(std::count(rules.begin(), rules.end(), log_rule), 1);
  EXPECT_EQ(std::count(rules.begin(), rules.end(), head + test + " -j DROP"), 1);
  EXPECT_EQ(std::count(rules.begin(), rules.end(), head + "\"0x28=0xff00\" -j DROP"), 0);
  EXPECT_EQ(rules.size(), 1u + 17u + 2u);
  EXPECT_TRUE(script_.calls.empty());
  EXPECT_EQ(log_.lines, std::vector<std::string>{
                            "hzn_firewall.fw_ips:error:/x cannot be read (open /x: not a regular "
                            "file), KX-IPS keeps its last good domain rules from the rule set in "
                            "force"});

  // With no last good chain no domain rule stands, and that is said.
  log_.lines.clear();
  kx_iptables::TIPTablesOut out = Skeleton();
  ASSERT_TRUE(Run(out, unusable).ok());
  EXPECT_EQ(Rules(out).size(), 1u + 17u);
  EXPECT_EQ(log_.lines, std::vector<std::string>{
                            "hzn_firewall.fw_ips:error:/x cannot be read (open /x: not a regular "
                            "file), no last good rules: no domain rule"});
}

// A domain whose script fails keeps the rules in force: they carry no domain name, so every custom
// domain rule in force that the start did not build again stays. Those it built again stand once,
// though the kernel lists their tests without leading zeros; with every script answering, the
// rules of a domain no longer listed go.
TEST_F(IPSRow, FailedScriptKeepsTheDomainRulesInForce) {
  Settings({{"FW_IPS_LOG", "yes"}});
  const std::string head = "-A KX-IPS ! -s 127.0.0.1/32 ! -i lo -p udp -m udp --dport 53 -m u32 --u32 ";
  auto live = [&](const std::string& test) {
    return std::vector<std::string>{
        head + test +
            " -m limit --limit 10/min --limit-burst 2 -j LOG --log-prefix \"DROP_KX: DNS_CUSTOM \" "
            "--log-level 6 --log-ip-options",
        head + test + " -j DROP"};
  };
  const std::string good = "\"0x28=0x4676f6f&&0x2c=0x64076578\"";
  // No domain listed below yields this test, so its rules can only come from the set in force.
  const std::string old = "\"0x28=0x4666169&&0x2c=0x6c076578\"";
  std::vector<std::string> lines = {"*filter", ":KX-IPS - [0:0]"};
  for (const auto& test : {good, old})
    for (const auto& rule : live(test)) lines.push_back(rule);
  lines.push_back("COMMIT");

  // old_rules is how many rules of the old test must remain; said is whether the log must end with
  // the message about kept rules.
  struct Case {
    std::string name;
    std::vector<std::string> list;
    size_t old_rules;
    bool said;
  } cases[] = {
      {"script fails", {"good.example,A", "fails.example,A"}, 2, true},
      {"script gives no test", {"good.example,A", "junk.example,A"}, 2, true},
      {"every script answers", {"good.example,A"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State.IPTables = kx_iptables::ParseLines(lines);
    kx_iptables::TIPTablesOut out = Skeleton();
    log_.lines.clear();
    ASSERT_TRUE(Run(out, ListOf(c.list)).ok());
    State.IPTables = {};
    const std::vector<std::string> rules = Rules(out);
    size_t old_rules = 0, good_rules = 0;
    for (const std::string& rule : rules) {
      old_rules += rule.find(old) != std::string::npos;
      // Both spellings count: the builder writes 0x04676f6f, while a kept rule reads 0x4676f6f. If
      // u32_key did not reduce them to one form, the failing cases would give four rules instead
      // of two.
      good_rules += rule.find("0x04676f6f") != std::string::npos ||
                    rule.find("0x4676f6f") != std::string::npos;
    }
    EXPECT_EQ(old_rules, c.old_rules) << Joined(rules);
    EXPECT_EQ(good_rules, 2u) << Joined(rules);
    EXPECT_EQ(rules.size(), 1u + 17u + 2u + c.old_rules);
    const bool said = !log_.lines.empty() &&
                      log_.lines.back().find("KX-IPS keeps the custom domain rules from the rule "
                                             "set in force that this start did not build") !=
                          std::string::npos;
    EXPECT_EQ(said, c.said) << Joined(log_.lines);
  }
}

TEST(IPSScriptOutput, OnlyOneWellFormedU32Test) {
  struct Case {
    const char* out;
    const char* test;  // nullptr: refused
  };
  // The last group goes past number and size limits: 0x100000000 needs 33 bits, the && case joins
  // 12 tests, the comma case lists 11 values, and 09 reads as octal with an invalid digit.
  const Case cases[] = {
      {"0x28=0x0000ff00", "0x28=0x0000ff00"},
      {"\"0x28=0x0000ff00\"\n", "\"0x28=0x0000ff00\""},
      {"\"0x28=0x03697363 && 0x2c=0x036f7267\"  \t\n", "\"0x28=0x03697363 && 0x2c=0x036f7267\""},
      {"0>>22&0x3C@8&0xFF=42", "0>>22&0x3C@8&0xFF=42"},
      {"6&0xFF=1,6:17", "6&0xFF=1,6:17"},
      {"", nullptr},
      {"\"\"", nullptr},
      {"0x28=1 0x2c=2", nullptr},
      {"0x28=1\n0x2c=2", nullptr},
      {"0x28=1 -j ACCEPT", nullptr},
      {"\"0x28=1\" -j ACCEPT \"0x2c=2\"", nullptr},
      {"\"0x28=1", nullptr},
      {"0x28=", nullptr},
      {"=1", nullptr},
      {"0x28=1&&", nullptr},
      {"0x28=0xZZ", nullptr},
      {"Traceback (most recent call last):", nullptr},
      // Well formed, but beyond what iptables takes: the whole rule set would be refused.
      {"\"0 x28=1\"", nullptr},
      {"0x28=0x100000000", nullptr},
      {"\"0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&0x28=1&&"
       "0x28=1&&0x28=1\"",
       nullptr},
      {"0x28=1,2,3,4,5,6,7,8,9,10,11", nullptr},
      {"0&1&2&3&4&5&6&7&8&9&10=1", nullptr},
      {"0x28=09", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::optional<std::string> test = _u32_test(c.out);
    if (c.test) {
      ASSERT_TRUE(test.has_value());
      // An accepted test keeps its quotes and the blanks inside them; only trailing white space is
      // gone.
      EXPECT_EQ(*test, c.test);
    } else {
      // gtest evaluates the message only on failure, when test holds a value, so the dereference
      // is valid.
      EXPECT_FALSE(test.has_value()) << *test;
    }
  }
}

}  // namespace
}  // namespace hzn_firewall
