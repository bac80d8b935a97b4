/*
 * Checks the parser through tables of named cases, with SCOPED_TRACE putting the case name in a
 * failure message. Decoding is tested on lines of a fixture file picked by position, so table and
 * file must change together. Where a test needs a particular audit name, address or rule, it fills
 * a TAlert, encodes it and parses the result back. Address rules and byte conversions are called
 * directly.
 */
#include "hzn/hzn_se/hzn_se_lib/parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "kx_common/common.h"
#include "tests/support/testing.h"

namespace hzn_se_lib {
namespace {

namespace fs = std::filesystem;

// A line counts only when a newline ends it, so an unterminated last line is dropped and the check
// for 16 lines would notice.
std::vector<std::string> FixtureLines() {
  std::string data = hzn_testing::ReadFile(
      hzn_testing::SourcePath("hzn/hzn_se/hzn_se_lib/testdata/alerts.json"));
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = data.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(data.substr(pos, nl - pos));
  }
  return lines;
}

// The bytes go through uint8_t because a plain char may be signed, and one above 0x7f would then
// print as a negative number. The two-digit format applies to each byte, so no leading zero is
// lost.
std::string Hex(std::string_view b) {
  return fmt::format("{:02x}", fmt::join(std::vector<uint8_t>(b.begin(), b.end()), ""));
}

TEST(ParseJSON, FixtureLines) {
  kx_common::Init();
  // `line` is the zero-based position in the fixture file. For a row that does not decode, the
  // values after `ok` are placeholders that the loop does not reach.
  struct Case {
    const char* name;
    size_t line;
    bool ok;
    std::string srcip, reporter, display;
    bool really_local;
    bool waf;
    std::string srcgeoip;
  };
  // name, line, decodes, srcip, reporter_ip, display type, really local, WAF, srcgeoip
  const Case cases[] = {
      {"remote agent relaying the loopback", 0, true, "127.0.0.1", "10.1.2.3", "agent", true, false, ""},
      {"agentless host", 1, true, "127.0.0.1", "192.0.2.7", "agentless", true, false, ""},
      {"hub access log with data.srcip", 2, true, "198.51.100.4", "", "hub", false, false, "NL"},
      {"windows event address wins", 3, true, "203.0.113.77", "", "hub", false, false, ""},
      {"windows event without address", 4, true, "127.0.0.1", "10.0.0.20", "agent", true, false, ""},
      {"modsecurity of a remote agent", 5, true, "198.51.100.23", "192.0.2.10", "agent", true, true, ""},
      {"syscheck on the hub", 6, true, "127.0.0.1", "", "hub", false, false, ""},
      {"unusable agent address keeps the display", 7, true, "0", "", "hub", true, false, ""},
      {"agent without address", 8, true, "127.0.0.1", "", "agent", true, false, ""},
      {"vulnerability", 9, true, "127.0.0.1", "10.20.0.14", "agent", true, false, ""},
      {"sca", 10, true, "127.0.0.1", "10.20.0.14", "agent", true, false, ""},
      {"public source of a remote agent", 11, true, "45.155.205.233", "", "hub", false, false, "RU"},
      {"invalid utf-8 in full_log", 12, true, "127.0.0.1", "", "hub", false, false, ""},
      {"type error", 13, false, "", "", "", false, false, ""},
      {"cut line", 14, false, "", "", "", false, false, ""},
      {"binary", 15, false, "", "", "", false, false, ""},
  };

  const auto lines = FixtureLines();
  ASSERT_EQ(lines.size(), 16u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c_ossec::TAlert a;
    ASSERT_EQ(ParseJSON(lines[c.line], false, false, a), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a.Src_ip, c.srcip);
    EXPECT_EQ(a.ReporterIp, c.reporter);
    EXPECT_EQ(a.UIDisplayType, c.display);
    EXPECT_EQ(a.IsReallyLocal, c.really_local);
    EXPECT_EQ(a.Is_waf, c.waf);
    EXPECT_EQ(a.Is_hids, !c.waf);
    EXPECT_EQ(a.Srcgeoip, c.srcgeoip);
    EXPECT_FALSE(a.HznWeb.IPDisallowed || a.HznWeb.AlertBlocked || a.HznWeb.RuleBlocked);
  }
}

TEST(ParseJSON, ModSecurityFields) {
  const auto lines = FixtureLines();
  c_ossec::TAlert a;
  // Position 5 is the ModSecurity row of the table above. The captures are kept as text, so status
  // and line number compare as strings.
  ASSERT_TRUE(ParseJSON(lines[5], false, false, a));
  EXPECT_EQ(a.Waf.Dest_host, "shop.example.com");
  EXPECT_EQ(a.Waf.Http_response, "403");
  EXPECT_EQ(a.Waf.Audit_log, "20240502-114003-ZjN0c8CoAAEAAB");
  EXPECT_EQ(a.Waf.Rules_file, "/etc/httpd/modsecurity.d/rules/10_sqli.conf");
  EXPECT_EQ(a.Waf.Rules_line, "118");
  EXPECT_EQ(a.Waf.Rule_id, "211760");
  EXPECT_EQ(a.Waf.Rule_description, "SQL Injection Attack Detected");

  // Lookalikes stay HIDS alerts.
  for (std::string log : {
           R"([modsecurity] [client 1.2.3.4] [domain a] [40] [x] [file "f"] [line "1"] [id "1"] [msg "m"] [severity "C"])",
           R"([modsecurity] [client 1.2.3.4] [domain a] [403] [x] [file "f"] [line "1"] [id "12345678"] [msg "m"] [severity "C"])",
           R"( [modsecurity] [client 1.2.3.4] [domain a] [403] [x] [file "f"] [line "1"] [id "1"] [msg "m"] [severity "C"])",
       }) {
    // The first log has a two-digit status where three are required, the second an eight-digit
    // rule id where seven is the limit. The third starts with a blank and already fails the prefix
    // test.
    SCOPED_TRACE(log);
    c_ossec::TAlert b;
    b.Full_log = log;
    Normalize(b);
    EXPECT_FALSE(b.Is_waf);
    EXPECT_TRUE(b.Is_hids);
    EXPECT_EQ(b.Waf.Rule_id, "");
  }
}

// A ModSecurity alert whose audit-log name is `name`.
std::string WafLine(const std::string& name) {
  // Going through AlertEncode lets a test put slashes and angle brackets in the name without
  // quoting JSON by hand.
  c_ossec::TAlert a;
  a.Id = "1714650003.124000";
  a.Rule.Id = "100301";
  a.Agent.Id = "000";
  a.Full_log = "[modsecurity] [client 198.51.100.23] [domain shop.example.com] [403] [" + name +
               R"(]  [file "/r.conf"] [line "9"] [id "211760"] [msg "SQLi"] [severity "CRITICAL"])";
  return c_ossec::AlertEncode(a);
}

TEST(ParseJSON, InlineAudit) {
  // mkdtemp replaces the XXXXXX in place, so from here on tmpl holds the name of the created
  // directory.
  std::string tmpl = (fs::temp_directory_path() / "hzn_audit.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl + "/audit";
  hzn_testing::WriteFile(dir + "/A1", "--a--\nPOST /cart.php\n</XMP><script>x()</script>\n");
  // This file really exists beside the audit directory, so following ../secret would show its
  // text. Without it, a refused name could not be told from a missing file.
  hzn_testing::WriteFile(tmpl + "/secret", "outside");
  const std::string head = "<br/><br/><xmp>";
  struct Case {
    const char* name;
    std::string audit_name;
    std::string dir;
    std::string inserted;
  };
  // Rows after the first expect the notice instead of a file. An empty name still matches the
  // expression, so the alert stays a WAF one and the notice has two blanks. The last name is
  // refused for its slash, and its echo must be broken up too.
  const Case cases[] = {
      {"read whole, closing tag broken up", "A1", dir,
       "--a--\nPOST /cart.php\n<\\/XMP><script>x()</script>\n"},
      {"missing file", "A2", dir, "Alert A2 is not available."},
      {"parent path", "../secret", dir, "Alert ../secret is not available."},
      {"dot dot", "..", dir, "Alert .. is not available."},
      {"dot", ".", dir, "Alert . is not available."},
      {"empty name", "", dir, "Alert  is not available."},
      {"no audit directory", "A1", "", "Alert A1 is not available."},
      {"name that closes the block", "</xmp><b>", dir, "Alert <\\/xmp><b> is not available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c_ossec::TAlert a;
    TParseContext ctx;
    ctx.AuditDir = c.dir;
    ASSERT_TRUE(ParseJSON(WafLine(c.audit_name), true, false, a, ctx));
    ASSERT_TRUE(a.Is_waf);
    const std::string_view log = a.Full_log;
    const size_t at = log.find(head);
    ASSERT_NE(at, std::string_view::npos) << log;
    // Comparing through to the end of the log also shows that nothing follows the closing tag.
    EXPECT_EQ(log.substr(at + head.size()), c.inserted + "</xmp>");
    // Off, the log stays as it was.
    c_ossec::TAlert off;
    ASSERT_TRUE(ParseJSON(WafLine(c.audit_name), false, false, off, ctx));
    EXPECT_EQ(off.Full_log.find(head), std::string::npos);
  }
  fs::remove_all(tmpl);
}

TEST(ParseJSON, MarkBlocklist) {
  kx_common::Init();
  TBlocklistFacts facts;
  facts.ShunDisallow = {"198.51.100.9"};
  facts.ShunDisallowCIDR = {"203.0.113.0/24", "2001:db8::/32", "::ffff:192.0.2.0/120"};
  facts.BlocklistAlertIDMap = {"1714650003.124000"};
  facts.ShunRules = {"5716", "211760"};
  TParseContext ctx;
  ctx.Firewall = &facts;

  // The alert id is the same in all rows and is listed in BlocklistAlertIDMap, so AlertBlocked is
  // expected whatever the other two flags say. Agent 000 keeps the alerts out of the remote-agent
  // branch.
  auto line = [](std::string srcip, std::string rule, std::string full_log = "") {
    c_ossec::TAlert a;
    a.Id = "1714650003.124000";
    a.Agent.Id = "000";
    a.Rule.Id = std::move(rule);
    a.Src_ip = std::move(srcip);
    a.Full_log = std::move(full_log);
    return c_ossec::AlertEncode(a);
  };
  const std::string waf_log =
      R"([modsecurity] [client x] [domain d] [403] [A] [file "f"] [line "1"] [id "211760"] [msg "m"] [severity "C"])";
  struct Case {
    const char* name;
    std::string line;
    bool disallowed, rule_blocked;
  };
  const Case cases[] = {
      {"shunning rule from a public address", line("45.155.205.233", "5716"), false, true},
      {"rule not shunning", line("45.155.205.233", "5712"), false, false},
      {"listed address", line("198.51.100.9", "5716"), true, false},
      {"inside an IPv4 network", line("203.0.113.200", "5716"), true, false},
      {"inside an IPv6 network", line("2001:db8:1::5", "5716"), true, false},
      {"IPv4 inside a mapped network", line("192.0.2.44", "5716"), true, false},
      {"loopback source", line("", "5716"), true, false},
      {"WAF alert uses its WAF rule id", line("45.155.205.233", "100301", waf_log), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c_ossec::TAlert a;
    ASSERT_TRUE(ParseJSON(c.line, false, true, a, ctx));
    EXPECT_EQ(a.HznWeb.IPDisallowed, c.disallowed);
    EXPECT_EQ(a.HznWeb.RuleBlocked, c.rule_blocked);
    EXPECT_TRUE(a.HznWeb.AlertBlocked);
  }

  // Without a firewall state nothing is marked.
  c_ossec::TAlert a;
  // The omitted context defaults to one whose Firewall is null.
  ASSERT_TRUE(ParseJSON(line("45.155.205.233", "5716"), false, true, a));
  EXPECT_FALSE(a.HznWeb.IPDisallowed || a.HznWeb.AlertBlocked || a.HznWeb.RuleBlocked);
}

TEST(BlocklistIsDisallowed, AddressesAndNetworks) {
  TBlocklistFacts facts;
  // Three entries are malformed: no slash, a prefix above 32, and a prefix that is no number. Such
  // an entry must contain no address.
  facts.ShunDisallowCIDR = {"10.0.0.0/8", "::/0", "bogus", "192.0.2.0/33", "1.2.3.4/x"};
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"", true},         {"0", true},          {"127.0.0.1", true},    {"10.200.1.1", true},
      {"::ffff:10.0.0.1", true}, {"2001:db8::1", true}, {"11.0.0.1", false},
      {"not an address", false}, {"192.0.2.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(BlocklistIsDisallowed(facts, c.ip), c.want);
  }
}

TEST(Conversions, Bytes) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // 70000 exceeds 65535 and 4294967296 is one past the 32-bit maximum, so both clamp to all ones.
  // 31101 is 121 * 256 + 125, hence 79 7d. A trailing letter or blank voids the whole number
  // instead of ending it.
  const Case cases[] = {
      {"agent 001 width 4", ToBytes_agent_id("001", 4), "00000001"},
      {"agent 001 width 2", ToBytes_agent_id("001", 2), "0001"},
      {"agent 001 width 3", ToBytes_agent_id("001", 3), ""},
      {"agent 70000 width 2", ToBytes_agent_id("70000", 2), "ffff"},
      {"agent 000", ToBytes_agent_id("000", 4), "00000000"},
      {"agent 12x", ToBytes_agent_id("12x", 4), "00000000"},
      {"agent empty", ToBytes_agent_id("", 4), "00000000"},
      {"agent too large", ToBytes_agent_id("4294967296", 4), "ffffffff"},
      {"agent negative", ToBytes_agent_id("-1", 4), "00000000"},
      {"rule 31101", ToBytes_rule_id("31101"), "0000797d"},
      {"rule with blank", ToBytes_rule_id("5716 "), "00000000"},
      {"ip 10.0.0.1", ToBytes_ip("10.0.0.1"), "0a000001"},
      {"ip 192.168.0.1", ToBytes_ip("192.168.0.1"), "c0a80001"},
      {"ip mapped", ToBytes_ip("::ffff:192.0.2.7"), "c0000207"},
      {"ip ::1", ToBytes_ip("::1"), "00000000"},
      {"ip text", ToBytes_ip("hub01"), "00000000"},
      {"uint64", ToBytes_uint64(0x0102030405060708ULL), "0102030405060708"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.got), c.want);
  }
  EXPECT_EQ(ToLong_ip("10.0.0.1"), 0x0a000001u);
  EXPECT_EQ(ToLong_ip("::1"), 0u);
}

}  // namespace
}  // namespace hzn_se_lib
