/*
 * Checks how alerts become counters, table rows and JSON text, without touching any file. Two
 * builders make alerts holding just the fields that the Add methods read, and each test feeds them
 * to fresh records. Where the layout matters, the whole marshalled text is compared, which pins
 * member names, their order and the sorted keys at once. Path stays empty in those texts because
 * neither Init nor InitClean is called.
 */
#include "hzn/hzn_aggregator/hzn_aggregator_typedef/typedef.h"

#include <gtest/gtest.h>

namespace hzn_aggregator_typedef {
namespace {

// Sets what the tests share; a test adds user names or a failed count itself, since those decide
// which branch Add takes.
c_ossec::TAlert Alert(const std::string& rule, const std::string& agent,
                      const std::string& srcip = "") {
  c_ossec::TAlert a;
  a.Rule.Id = rule;
  a.Agent.Id = agent;
  a.Src_ip = srcip;
  return a;
}

// An empty cvss3 or cvss2 stands for a missing score and drives the fallback in
// TVulnerability::Add.
c_ossec::TAlert Vuln(const std::string& rule, const std::string& agent, const std::string& cve,
                     const std::string& cvss3, const std::string& cvss2,
                     const std::string& condition, const std::string& severity) {
  c_ossec::TAlert a = Alert(rule, agent);
  auto& v = a.Data.Vulnerability;
  v.Cve = cve;
  v.Cvss.Cvss3.BaseScore = cvss3;
  v.Cvss.Cvss2.BaseScore = cvss2;
  v.Package.Condition = condition;
  v.Severity = severity;
  return a;
}

// Covers ids from each list, their neighbours just outside (59221 and 59333), and near misses such
// as a leading zero or a trailing space, which a numeric comparison might let through.
TEST(LoginFailureKind, WholeTextsOnly) {
  struct Case {
    const char* id;
    const char* kind;
  };
  const Case cases[] = {{"5503", "r"},  {"5710", "r"},  {"5716", "r"},  {"50230", "r"},
                        {"50231", "r"}, {"59222", "r"}, {"59229", "r"}, {"59326", "l"},
                        {"59327", "n"}, {"59332", "n"}, {"59333", ""},  {"59221", ""},
                        {"05503", ""},  {"5503 ", ""},  {"", ""},       {"19000", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(LoginFailureKind(c.id), c.kind);
  }
}

TEST(TLoginFailure, CountsByAddressUserAndAgent) {
  TLoginFailure lf;
  c_ossec::TAlert a = Alert("5716", "001", "203.0.113.5");
  a.Data.DstUser = "root";
  lf.Add(a);
  // The same alert twice must add up in one row: with the local failure below, Total is 3, made of
  // 2 remote and 1 local.
  lf.Add(a);
  c_ossec::TAlert local = Alert("59326", "000", "127.0.0.1");
  local.Data.SrcUser = "bob";
  lf.Add(local);
  c_ossec::TAlert nobody = Alert("5716", "001", "203.0.113.9");  // no user: counted nowhere
  lf.Add(nobody);
  EXPECT_EQ(kx::json::Marshal(lf),
            R"({"Path":"","Total":{"Key":"","Total":3,"Local":1,"Remote":2,"NonInteractive":0,)"
            R"("Sub":null},"ByIP":{"127.0.0.1":{"Key":"","Total":1,"Local":1,"Remote":0,)"
            R"("NonInteractive":0,"Sub":null},"203.0.113.5":{"Key":"","Total":2,"Local":0,)"
            R"("Remote":2,"NonInteractive":0,"Sub":null}},"ByUser":{"bob":{"Key":"","Total":1,)"
            R"("Local":1,"Remote":0,"NonInteractive":0,"Sub":null},"root":{"Key":"","Total":2,)"
            R"("Local":0,"Remote":2,"NonInteractive":0,"Sub":null}},"ByAgent":{"000":{"bob":)"
            R"({"Key":"","Total":1,"Local":1,"Remote":0,"NonInteractive":0,"Sub":null}},"001":)"
            R"({"root":{"Key":"","Total":2,"Local":0,"Remote":2,"NonInteractive":0,)"
            R"("Sub":null}}}})");
}

// Each case blanks one more of the preferred names, so the next in line has to win.
TEST(TLoginFailure, UserIsTheFirstNonEmptyName) {
  struct Case {
    const char* name;
    const char *target, *dst, *user, *src;
    const char* want;
  };
  const Case cases[] = {
      {"windows target first", "svc", "d", "u", "s", "svc"},
      {"then dstuser", "", "d", "u", "s", "d"},
      {"then user", "", "", "u", "s", "u"},
      {"then srcuser", "", "", "", "s", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLoginFailure lf;
    c_ossec::TAlert a = Alert("59330", "003", "192.0.2.44");
    a.Data.Win.EventData.TargetUserName = c.target;
    a.Data.DstUser = c.dst;
    a.User = c.user;
    a.Data.SrcUser = c.src;
    lf.Add(a);
    // Exactly one row shows that the lower-ranked names were not counted beside the chosen one.
    ASSERT_EQ(lf.ByUser.size(), 1u);
    EXPECT_EQ(lf.ByUser.begin()->first, c.want);
    EXPECT_EQ(lf.ByAgent["003"][c.want].NonInteractive, 1);
  }
}

// Rule 1002 is of no login-failure kind: the rows appear, yet their counters stay at 0.
TEST(TLoginFailure, OtherRuleMakesEntriesWithoutCounting) {
  TLoginFailure lf;
  c_ossec::TAlert a = Alert("1002", "004", "198.51.100.1");
  a.User = "eve";
  lf.Add(a);
  EXPECT_EQ(lf.Total.Total, 0);
  ASSERT_EQ(lf.ByIP.count("198.51.100.1"), 1u);
  EXPECT_EQ(lf.ByIP["198.51.100.1"].Total, 0);
  EXPECT_EQ(lf.ByAgent["004"].count("eve"), 1u);
}

// Four alerts on two agents: both CVEs of the first share its score 7.5, yet the alert counts
// once, so Total is 4 and agent 002 has 3.
TEST(TVulnerability, TwoCVEsInOneAlert) {
  TVulnerability v;
  v.Add(Vuln("23505", "001", "CVE-1,CVE-2", "7.5", "6.8", "Package less than 1.2", "High"));
  // Same CVE later with another score: the first score stays.
  v.Add(Vuln("23503", "002", "CVE-1", "", "", "Package less than 1.2", "Low"));
  // No score at all gives "0.0"; the CVSS 2 score stands in for a missing CVSS 3 one.
  v.Add(Vuln("23504", "002", "CVE-3", "", "", "Package less than 2.0", "Medium"));
  // The empty condition is a key like any other, so "" shows up in ByPatch, PatchtoCVE and
  // CVEtoPatch.
  v.Add(Vuln("23506", "002", "CVE-4", "", "9.3", "", "Critical"));
  // "Package less than 1.2" keeps severity High from its first alert, although the later one says
  // Low; only its host set grows.
  EXPECT_EQ(
      kx::json::Marshal(v),
      R"({"Path":"","Total":{"Critical":1,"High":1,"Medium":1,"Low":1,"Total":4},)"
      R"("ByHost":{"001":{"Critical":0,"High":1,"Medium":0,"Low":0,"Total":1},)"
      R"("002":{"Critical":1,"High":0,"Medium":1,"Low":1,"Total":3}},)"
      R"("ByCVE":{"CVE-1":{"CVSS":"7.5","Hosts":{"001":{},"002":{}}},)"
      R"("CVE-2":{"CVSS":"7.5","Hosts":{"001":{}}},"CVE-3":{"CVSS":"0.0","Hosts":{"002":{}}},)"
      R"("CVE-4":{"CVSS":"9.3","Hosts":{"002":{}}}},)"
      R"("ByPatch":{"":{"Severity":"Critical","Hosts":{"002":{}}},)"
      R"("Package less than 1.2":{"Severity":"High","Hosts":{"001":{},"002":{}}},)"
      R"("Package less than 2.0":{"Severity":"Medium","Hosts":{"002":{}}}},)"
      R"("PatchtoCVE":{"":{"CVE-4":{}},"Package less than 1.2":{"CVE-1":{},"CVE-2":{}},)"
      R"("Package less than 2.0":{"CVE-3":{}}},)"
      R"("CVEtoPatch":{"CVE-1":{"Package less than 1.2":{}},)"
      R"("CVE-2":{"Package less than 1.2":{}},"CVE-3":{"Package less than 2.0":{}},)"
      R"("CVE-4":{"":{}}}})");
}

TEST(TVulnerability, PiecesAreNotTrimmedAndEmptyCVEMakesOnlyThePatch) {
  TVulnerability v;
  // Splitting at the commas gives three pieces: "CVE-1", " CVE-2" with its space, and an empty
  // one.
  v.Add(Vuln("23504", "001", "CVE-1, CVE-2,", "", "", "p", "Medium"));
  EXPECT_EQ(v.ByCVE.count("CVE-1"), 1u);
  EXPECT_EQ(v.ByCVE.count(" CVE-2"), 1u);
  EXPECT_EQ(v.ByCVE.count(""), 1u);  // the piece after the last comma
  TVulnerability w;
  // Neither the rule id nor the CVE matches anything here, which leaves the totals, the host row
  // and the patch row.
  w.Add(Vuln("23599", "009", "", "", "", "q", "Unknown"));
  EXPECT_TRUE(w.ByCVE.empty());
  ASSERT_EQ(w.PatchtoCVE.count("q"), 1u);
  EXPECT_TRUE(w.PatchtoCVE["q"].empty());
  EXPECT_EQ(w.Total.Total, 1);  // counted, in no severity
  EXPECT_EQ(w.ByHost["009"].Total, 1);
  EXPECT_EQ(w.ByPatch["q"].Severity, "Unknown");
}

TEST(TSCA, LatestFailedCountWins) {
  struct Step {
    const char* agent;
    const char* failed;
    int64_t want;
  };
  // The steps run in order on one record. For agent 003, "+4" gives 4 and "-2" gives -2; then
  // "1e3" has text left over and the twenty-digit number overflows int64_t, so both leave -2.
  const Step steps[] = {
      {"001", "7", 7},  {"001", "3", 3},   {"001", "x", 3},    {"002", "", 0},
      {"003", "+4", 4}, {"003", "-2", -2}, {"003", "1e3", -2}, {"003", "99999999999999999999", -2},
  };
  TSCA sca;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.agent) + " " + s.failed);
    c_ossec::TAlert a = Alert("19004", s.agent);
    a.Data.Sca.Failed = s.failed;
    sca.Add(a);
    // The row exists already at this point, even for the empty text of agent 002, because Add
    // creates it before parsing.
    EXPECT_EQ(sca.ByHost[s.agent], s.want);
  }
  EXPECT_EQ(kx::json::Marshal(sca), R"({"Path":"","Total":0,"ByHost":{"001":3,"002":0,"003":-2}})");
}

}  // namespace
}  // namespace hzn_aggregator_typedef
