/*
 * Checks alert decoding and encoding against stored alert lines and small inline JSON texts. Two
 * kinds of failure are told apart: a member of the wrong type gives an error but leaves the other
 * members filled, while a line that is not a whole JSON object gives an error and an empty record.
 * Other tests decode over a used record to show that nothing carries over. Where whole records are
 * compared, their encoded text is compared, so members that are not written need a check of their
 * own.
 */
#include "hzn/hzn_components/c_ossec/alert.h"

#include <gtest/gtest.h>

#include "kx/scanner.h"
#include "tests/support/testing.h"

namespace c_ossec {
namespace {

// Returns the lines in file order, which the tests index directly: in alerts.json 0 is the file
// integrity alert, 1 the authentication failure and 2 the web attack.
std::vector<std::string> fixture_lines(const std::string& name) {
  auto lines = kx::SplitLines(
      hzn_testing::ReadFile(hzn_testing::SourcePath("hzn/hzn_components/c_ossec/testdata/" + name)),
      kx::kFileLineMax);
  EXPECT_TRUE(lines.ok());
  return *lines;
}

TEST(TAlert, RealAlertLines) {
  struct Want {
    const char* name;
    std::string rule_id;
    int64_t level;
    std::string description;
    // Only the number of groups is compared, not their names.
    size_t groups;
    std::string agent_id, agent_ip;
    // Empty text means the decoded member must be empty, as for the file integrity alert, which
    // has no source address.
    std::string data_srcip, data_srcuser;
    std::string location;
  };
  const Want wants[] = {
      {"file integrity", "550", 7, "Integrity checksum changed.", 4, "000", "", "", "",
       "syscheck"},
      {"authentication failure", "5716", 5, "sshd: authentication failed.", 3, "003",
       "10.20.0.14", "203.0.113.45", "admin", "/var/log/auth.log"},
      {"web attack", "31103", 6, "SQL injection attempt.", 4, "001", "192.0.2.10",
       "198.51.100.23", "", "/var/log/nginx/access.log"},
  };
  const auto lines = fixture_lines("alerts.json");
  // Stops the test here on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(lines.size(), std::size(wants));
  for (size_t i = 0; i < lines.size(); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.name);
    TAlert a;
    kx::Error err = AlertDecode(lines[i], a);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(a.Rule.Id, w.rule_id);
    EXPECT_EQ(a.Rule.Level, w.level);
    EXPECT_EQ(a.Rule.Description, w.description);
    EXPECT_EQ(a.Rule.Groups.size(), w.groups);
    EXPECT_EQ(a.Agent.Id, w.agent_id);
    EXPECT_EQ(a.Agent.Ip, w.agent_ip);
    EXPECT_EQ(a.Data.Src_ip, w.data_srcip);
    EXPECT_EQ(a.Data.SrcUser, w.data_srcuser);
    EXPECT_EQ(a.Location, w.location);
    EXPECT_FALSE(a.Full_log.empty());
    // This flag is not read from JSON, so a decoded alert must have it false.
    EXPECT_FALSE(a.IsReallyLocal);

    // Writing back and reading again changes nothing.
    const std::string out = AlertEncode(a);
    TAlert again;
    ASSERT_TRUE(AlertDecode(out, again).ok());
    // Compares the two texts rather than the records, so a member lost or changed on rereading
    // shows up as long as it is written.
    EXPECT_EQ(AlertEncode(again), out);
  }
}

TEST(TAlert, NestedMembersOfEachKind) {
  const auto lines = fixture_lines("alerts.json");
  ASSERT_EQ(lines.size(), 3u);
  TAlert fim;
  ASSERT_TRUE(AlertDecode(lines[0], fim).ok());
  EXPECT_EQ(fim.Syscheck.Path, "/etc/passwd");
  EXPECT_EQ(fim.Syscheck.Mode, "whodata");
  // The inode is decoded as a number, while the process ids further down are kept as text.
  EXPECT_EQ(fim.Syscheck.Inode_after, 1837302);
  EXPECT_EQ(fim.Syscheck.MD5After, "9a0364b9e99bb480dd25e1f0284c8555");
  EXPECT_EQ(fim.Syscheck.Audit.Process.Name, "/usr/sbin/useradd");
  EXPECT_EQ(fim.Syscheck.Audit.Process.PPID, "28290");
  EXPECT_EQ(fim.Syscheck.Audit.LoginUser.Name, "deploy");
  EXPECT_EQ(fim.Rule.FiredTimes, 3);
  EXPECT_EQ(fim.Rule.GDPR, std::vector<std::string>{"II_5.1.f"});
  EXPECT_EQ(fim.Manager.Name, "web01.example.net");
  // The C++ literal holds a real line feed, so this also proves that the JSON escape was decoded.
  EXPECT_NE(fim.Full_log.find("\nOld md5sum was:"), std::string::npos);

  TAlert web;
  ASSERT_TRUE(AlertDecode(lines[2], web).ok());
  EXPECT_TRUE(web.Is_waf);
  EXPECT_FALSE(web.Is_hids);
  EXPECT_TRUE(web.HznWeb.RuleBlocked);
  EXPECT_TRUE(web.HznWeb.IPDisallowed);
  EXPECT_EQ(web.Waf.Rule_id, "942100");
  EXPECT_EQ(web.Waf.Dest_host, "shop.example.com");
  EXPECT_EQ(web.Data.Id, "403");
  EXPECT_EQ(web.Srcgeoip, "NL");
  // The quote before GET is a plain character here, so its escape in the line must have been
  // resolved.
  EXPECT_NE(web.Full_log.find("\"GET /products.php?id=1%27"), std::string::npos);
}

TEST(TAlert, OlderLayoutReportsTheTypeAndKeepsTheRest) {
  const auto lines = fixture_lines("alert_classic.json");
  ASSERT_EQ(lines.size(), 1u);
  TAlert a;
  kx::Error err = AlertDecode(lines[0], a);
  // The timestamp is a number in this layout. The error names the member by its path, and the
  // member itself stays empty.
  EXPECT_EQ(err.text(),
            "json: cannot unmarshal number into Go struct field TAlert.timestamp of type string");
  EXPECT_EQ(a.Timestamp, "");
  // This is the top-level srcip, not the one inside data that the newer alerts fill.
  EXPECT_EQ(a.Src_ip, "198.51.100.77");
  EXPECT_EQ(a.Rule.Level, 10);
  EXPECT_EQ(a.Rule.Id, "");  // "sidid" names no member
  EXPECT_EQ(a.Agent.Name, "mail01");
  // The Latin-1 byte of the user name reads as U+FFFD; the line is not lost.
  EXPECT_NE(a.Full_log.find("invalid user ren\xEF\xBF\xBD from"), std::string::npos);
}

TEST(TAlert, DecodingRules) {
  struct Case {
    const char* name;
    std::string line;
    // Empty means that decoding must succeed.
    std::string err;
    // The values from here on are expected even when an error is returned.
    int64_t level;
    std::string rule_id;
    std::string full_log;
  };
  // In the last two cases the bad member comes before a good one, so they show that decoding goes
  // on after a type error. The number 9223372036854775808 is one above the int64 maximum, and
  // level stays 0. Keys match in any case, so "id" and "ID" are the same member and the later one
  // wins. Each invalid byte becomes its own U+FFFD, two for \xff\xfe. The literals are split
  // before "b" because it would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {"integer level", R"({"rule":{"level":10,"id":"5710"}})", "", 10, "5710", ""},
      {"level as text", R"({"rule":{"id":"5710","level":"10"}})",
       "json: cannot unmarshal string into Go struct field TAlert.rule.level of type int64", 0,
       "5710", ""},
      {"keys in another case", R"({"RULE":{"Level":3,"ID":"1002"},"Full_Log":"x"})", "", 3,
       "1002", "x"},
      {"repeated key, last wins", R"({"rule":{"id":"2","ID":"1"}})", "", 0, "1", ""},
      {"unknown keys", R"({"rule":{"level":1,"sidid":5,"x":{"y":[1,2]}},"decoder":{"name":"d"}})",
       "", 1, "", ""},
      {"invalid UTF-8 in full_log", "{\"full_log\":\"a\xff\xfe" "b\",\"rule\":{\"level\":2}}", "",
       2, "", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"lone surrogate escape", R"({"full_log":"a\ud800b"})", "", 0, "", "a\xEF\xBF\xBD" "b"},
      {"null members", R"({"rule":null,"full_log":null})", "", 0, "", ""},
      {"groups not a list", R"({"rule":{"groups":"a,b","level":4}})",
       "json: cannot unmarshal string into Go struct field TAlert.rule.groups of type []string",
       4, "", ""},
      {"level too large", R"({"rule":{"level":9223372036854775808,"id":"1"}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field TAlert.rule.level "
       "of type int64",
       0, "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAlert a;
    EXPECT_EQ(AlertDecode(c.line, a).text(), c.err);
    EXPECT_EQ(a.Rule.Level, c.level);
    EXPECT_EQ(a.Rule.Id, c.rule_id);
    EXPECT_EQ(a.Full_log, c.full_log);
  }
}

TEST(TAlert, BrokenLinesGiveAnErrorAndAnEmptyRecord) {
  const auto lines = fixture_lines("alerts.json");
  // The authentication failure has a location, a rule id and a source address, so each emptiness
  // check below would notice a leftover.
  const std::string& whole = lines[1];
  // The last two entries are valid JSON but not objects, and they must fail like the damaged ones.
  const std::vector<std::string> broken = {
      whole.substr(0, whole.size() / 2),  // cut while OSSEC was still writing it
      whole.substr(0, whole.size() - 1),
      "",
      "\x1f\x8b\x08\x00 binary",
      "[1,2,3]",
      "\"just a text\"",
  };
  for (const auto& line : broken) {
    SCOPED_TRACE(line.substr(0, 40));
    TAlert a;
    // Fills the record first; on a new one the checks for empty members would pass even if a
    // failed decode cleared nothing.
    ASSERT_TRUE(AlertDecode(whole, a).ok());
    kx::Error err = AlertDecode(line, a);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(a.Location, "");
    EXPECT_EQ(a.Rule.Id, "");
    EXPECT_EQ(a.Data.Src_ip, "");
  }
}

TEST(TAlert, ReusedRecordKeepsNothingOfTheLineBefore) {
  const auto lines = fixture_lines("alerts.json");
  TAlert a;
  ASSERT_TRUE(AlertDecode(lines[2], a).ok());  // web attack: waf, web, data
  a.IsReallyLocal = true;
  // Neither value comes from the first line, so the second decode has to reset them as well.
  a.ReporterIp = "192.0.2.10";
  ASSERT_TRUE(AlertDecode(lines[0], a).ok());  // file integrity: none of those
  TAlert fresh;
  ASSERT_TRUE(AlertDecode(lines[0], fresh).ok());
  EXPECT_EQ(AlertEncode(a), AlertEncode(fresh));
  // Needs its own check, because the flag is not written and the comparison of encoded texts can't
  // see it.
  EXPECT_FALSE(a.IsReallyLocal);
  EXPECT_FALSE(a.Is_waf);
  // Both alerts have four groups, so a list that was appended to instead of replaced would hold
  // eight.
  EXPECT_EQ(a.Rule.Groups.size(), 4u);
  EXPECT_EQ(a.Waf.Rule_id, "");
}

TEST(TAlert, WrittenForm) {
  TAlert a;
  a.Rule.Level = 3;
  a.Rule.Id = "1002";
  a.IsReallyLocal = true;
  a.ReporterIp = "192.0.2.10";
  a.UIDisplayType = "agent";
  // Pins member order and what is left out. Some empty members are written, such as the agent's
  // name, others are dropped, such as the rule's description, and empty nested objects stay as {}.
  // IsReallyLocal is true here yet does not appear.
  EXPECT_EQ(
      AlertEncode(a),
      R"({"is_waf":false,"is_hids":false,"timestamp":"","id":"",)"
      R"("web":{"rule_blocked":false,"alert_blocked":false,"ip_disallowed":false},)"
      R"("rule":{"level":3,"id":"1002"},"agent":{"id":"","name":"","ip":""},"manager":{},)"
      R"("file":{},"syscheck":{"audit":{"user":{},"process":{},"group":{},"login_user":{},)"
      R"("effective_user":{}}},"location":"","full_log":"","srcip":"","srcgeoip":"","waf":{},)"
      R"("data":{"malware":{},"oscap":{"scan":{"benchmark":{},"profile":{}},"check":{"oval":{}}},)"
      R"("vulnerability":{"cvss":{"cvss2":{"vector":{}},"cvss3":{}},"package":{}},)"
      R"("sca":{"check":{}},"win":{"system":{},"eventdata":{}}},)"
      R"("reporter_ip":"192.0.2.10","ui_display_type":"agent"})");

  // A key that looks like the parsers' own flag is not read either.
  TAlert b;
  // Tries both spellings, since keys are otherwise matched without regard to case.
  ASSERT_TRUE(AlertDecode(R"({"IsReallyLocal":true,"isreallylocal":true})", b).ok());
  EXPECT_FALSE(b.IsReallyLocal);

  // Empty in the first output and therefore missing there; once set, it must appear between
  // srcgeoip and waf.
  a.User = "root";
  a.Data.Sca.Check.File = {"/etc/ssh/sshd_config"};
  a.Full_log = "<script>&";
  const std::string out = AlertEncode(a);
  EXPECT_NE(out.find(R"("srcgeoip":"","user":"root","waf")"), std::string::npos);
  EXPECT_NE(out.find(R"("sca":{"check":{"file":["/etc/ssh/sshd_config"]}})"), std::string::npos);
  EXPECT_NE(out.find(R"("full_log":"\u003cscript\u003e\u0026")"), std::string::npos);
}

}  // namespace
}  // namespace c_ossec
