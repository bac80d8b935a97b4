/*
 * Checks what the entry builder makes of single alert lines, from the raw JSON text to the decoded
 * and normalised event. The tests cover the choice of source and reporter address, the country
 * fallback, the recognition of ModSecurity text, lines that do not decode and the final marker. An
 * entry's Data is only a view, so a line whose Data is compared must outlive its entry.
 */
#include "cmd/hznindexd/common/entry.h"

#include <gtest/gtest.h>

#include "kx_common/common.h"

namespace hznindexd_common {
namespace {

class EntryTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one.
  static void SetUpTestSuite() { kx_common::Init(); }
};

// Each case gives one line and the four values expected from it; a new address rule needs only a
// new row.
TEST_F(EntryTest, AddressChoices) {
  struct Case {
    const char* name;
    std::string line;
    std::string srcip, reporter, display;
    bool local;
  };
  const Case cases[] = {
      {"remote agent, local source: the agent reports",
       R"({"agent":{"id":"005","ip":"10.1.2.3"},"srcip":"127.0.0.1"})", "127.0.0.1", "10.1.2.3",
       "agent", true},
      {"remote agent with an unusable address keeps hub",
       R"({"agent":{"id":"005","ip":"any"},"srcip":"0"})", "0", "", "hub", true},
      {"remote agent without address, no source",
       R"({"agent":{"id":"012"},"data":{"srcip":"198.51.100.4"}})", "198.51.100.4", "", "agent",
       true},
      {"remote agent with a public source stays hub",
       R"({"agent":{"id":"005","ip":"10.1.2.3"},"srcip":"203.0.113.7"})", "203.0.113.7", "",
       "hub", false},
      {"local agent, address as location: agentless",
       R"({"agent":{"id":"000"},"location":"192.0.2.7"})", "127.0.0.1", "192.0.2.7", "agentless",
       true},
      {"local agent, path as location: source from data",
       R"({"agent":{"id":"000"},"location":"/var/log/auth.log","data":{"srcip":"198.51.100.4"}})",
       "198.51.100.4", "", "hub", false},
      {"agent id 0 counts as local",
       R"({"agent":{"id":"0"},"srcip":"127.0.0.1"})", "127.0.0.1", "", "hub", false},
      {"windows event address wins over srcip",
       R"({"agent":{"id":"000"},"srcip":"198.51.100.1","data":{"win":{"eventdata":{"ipAddress":"203.0.113.9"}}}})",
       "203.0.113.9", "", "hub", false},
      {"windows event address, remote agent, local source",
       R"({"agent":{"id":"007","ip":"10.0.0.5"},"srcip":"127.0.0.1","data":{"win":{"eventdata":{"ipAddress":"203.0.113.9"}}}})",
       "203.0.113.9", "", "hub", false},
      {"windows zero address is no address",
       R"({"agent":{"id":"000"},"srcip":"198.51.100.1","data":{"win":{"eventdata":{"ipAddress":"0.0.0.0"}}}})",
       "198.51.100.1", "", "hub", false},
      {"no agent id counts as remote", "", "127.0.0.1", "", "agent", true},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all rows share the same checks.
    SCOPED_TRACE(c.name);
    Entry e = NewEntry("20240501", "20240501", c.line, 3, 700);
    EXPECT_EQ(e.Event.Src_ip, c.srcip);
    EXPECT_EQ(e.Event.ReporterIp, c.reporter);
    EXPECT_EQ(e.Event.UIDisplayType, c.display);
    EXPECT_EQ(e.Event.IsReallyLocal, c.local);
    EXPECT_FALSE(e.Event.HznWeb.IPDisallowed || e.Event.HznWeb.AlertBlocked ||
                 e.Event.HznWeb.RuleBlocked);
  }
}

// The country inside data counts only when the line has a source address, and a top-level country
// wins over it: DE, not NL, in the last check.
TEST_F(EntryTest, CountryFallsBackToDataOnlyForARealSource) {
  Entry e = NewEntry("a", "a", R"({"srcip":"203.0.113.7","data":{"srcgeoip":"NL"}})", 0, 0);
  EXPECT_EQ(e.Event.Srcgeoip, "NL");
  e = NewEntry("a", "a", R"({"data":{"srcgeoip":"NL"}})", 0, 0);
  EXPECT_EQ(e.Event.Srcgeoip, "");
  e = NewEntry("a", "a", R"({"srcip":"203.0.113.7","srcgeoip":"DE","data":{"srcgeoip":"NL"}})", 0, 0);
  EXPECT_EQ(e.Event.Srcgeoip, "DE");
}

TEST_F(EntryTest, ModSecurityAlertBecomesAWafAlert) {
  // The \" sequences are JSON escapes that the raw string leaves alone; decoding turns them into
  // plain quotes, and the values expected below come without quotes.
  const std::string line =
      R"({"rule":{"id":"31100","level":6},"full_log":"[modsecurity] [client 203.0.113.5] [domain shop.example.com] [403] [20240501-120000-abc]  [file \"/etc/modsec/REQUEST-942.conf\"] [line \"45\"] [id \"942100\"] [rev \"1\"] [msg \"SQL Injection Attack\"] [severity \"CRITICAL\"] [tag \"x\"]"})";
  Entry e = NewEntry("a", "a", line, 0, 0);
  // Stops the test here if the line did not decode, as the field checks would then only add noise.
  ASSERT_TRUE(e.EventOk);
  EXPECT_TRUE(e.Event.Is_waf);
  EXPECT_FALSE(e.Event.Is_hids);
  EXPECT_EQ(e.Event.Waf.Dest_host, "shop.example.com");
  EXPECT_EQ(e.Event.Waf.Http_response, "403");
  EXPECT_EQ(e.Event.Waf.Audit_log, "20240501-120000-abc");
  EXPECT_EQ(e.Event.Waf.Rules_file, "/etc/modsec/REQUEST-942.conf");
  EXPECT_EQ(e.Event.Waf.Rules_line, "45");
  EXPECT_EQ(e.Event.Waf.Rule_id, "942100");
  EXPECT_EQ(e.Event.Waf.Rule_description, "SQL Injection Attack");

  // Two near misses that must stay HIDS alerts: a line that claims is_waf itself without
  // ModSecurity text, and one that starts like ModSecurity but lacks the remaining fields. The
  // flag has to come from the recognised text, not from the JSON member.
  for (const char* other : {R"({"full_log":"sshd[1]: Failed password","is_waf":true})",
                            R"({"full_log":"[modsecurity] [client 1.2.3.4] broken"})"}) {
    SCOPED_TRACE(other);
    e = NewEntry("a", "a", other, 0, 0);
    EXPECT_FALSE(e.Event.Is_waf);
    EXPECT_TRUE(e.Event.Is_hids);
  }
}

TEST_F(EntryTest, UndecodableLinesAreFlaggedButStillNormalised) {
  // Four ways to fail: a level given as a string, JSON cut off in the middle, bytes that are no
  // JSON, and an empty line. All must yield the same default address and display type.
  for (const std::string& line : {std::string(R"({"rule":{"id":"5710","level":"10"}})"),
                                 std::string(R"({"rule":{"id":"5710")"), std::string("\x01\xff garbage"),
                                 std::string()}) {
    SCOPED_TRACE(line);
    Entry e = NewEntry("src", "dst", line, 4, 900);
    EXPECT_FALSE(e.EventOk);
    EXPECT_EQ(e.Event.UIDisplayType, "agent");
    EXPECT_EQ(e.Event.Src_ip, "127.0.0.1");
    EXPECT_EQ(e.Source, "src");
    EXPECT_EQ(e.Target, "dst");
    // The raw text and both offsets survive a failed decode, so the entry still tells which line
    // it came from.
    EXPECT_EQ(e.Data, line);
    EXPECT_EQ(e.OffsetLine, 4u);
    EXPECT_EQ(e.OffsetByte, 900u);
    EXPECT_FALSE(e.IsFinal);
  }
  // A type error still fills the other members.
  EXPECT_EQ(NewEntry("a", "a", R"({"rule":{"id":"5710","level":"10"}})", 0, 0).Event.Rule.Id, "5710");
}

// The marker has EventOk set although no line was decoded, so a check of that flag alone does not
// tell it from an alert; IsFinal does.
TEST_F(EntryTest, FinalMarker) {
  Entry e = FinalEntry("20240501");
  EXPECT_TRUE(e.IsFinal);
  EXPECT_TRUE(e.EventOk);
  EXPECT_EQ(e.Source, "20240501");
  EXPECT_EQ(e.Target, "20240501");
  EXPECT_TRUE(e.Data.empty());
  EXPECT_EQ(e.OffsetLine, 0u);
}

}  // namespace
}  // namespace hznindexd_common
