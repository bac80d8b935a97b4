#include "hzn/hzn_vuln/vuln.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hzn_vuln {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(SeverityTest, ScoreBands) {
  struct Case {
    const char* score;
    const char* want;  // the database's own text is "DB"
  };
  const Case cases[] = {
      {"0", "Low"},        {"-1", "Low"},        {"3.9", "Low"},    {"3.95", "DB"},
      {"4.0", "Medium"},   {"4", "Medium"},      {"6.9", "Medium"}, {"6.95", "DB"},
      {"7.0", "High"},     {"+7.0", "High"},     {"8.9", "High"},   {"8.95", "DB"},
      {"9.0", "Critical"}, {"10.0", "Critical"}, {"10.01", "DB"},   {"1e1", "Critical"},
      {"", "Low"},         {"high", "Low"},      {"7.0 ", "Low"},   {" 7.0", "Low"},
      {"7,5", "Low"},      {"+-7", "Low"},       {"++7", "Low"},    {"1e400", "Low"},
      {"NaN", "DB"},       {"nan", "DB"},        {"Inf", "DB"},     {"-Inf", "Low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    EXPECT_EQ(Severity(c.score, "DB"), c.want);
  }
}

TEST(SeverityTest, RuleIdsOfExactTexts) {
  EXPECT_EQ(RuleId("Low"), "23503");
  EXPECT_EQ(RuleId("Medium"), "23504");
  EXPECT_EQ(RuleId("High"), "23505");
  EXPECT_EQ(RuleId("Critical"), "23506");
  for (const char* other : {"", "low", "HIGH", "Moderate", "Critical "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(RuleId(other), "");
  }
}

// A vulnerability row with the given CVE, severity text and CVSS 3 score.
std::string row(const std::string& cve, const std::string& severity, const std::string& score,
                const std::string& title = "title") {
  return "openssl|1.1.1|amd64|" + cve + "|2024|" + severity + "|5.0|" + score +
         "|x|y|VALID|https://ref|less than 1.1.2|" + title + "|p|u";
}

TEST(VulnAlertTest, RowBecomesAnAlert) {
  c_ossec::TAlert a;
  ASSERT_TRUE(VulnAlert("  " + row("CVE-1", "Low", "9.8", "Ünï \"t\"") + "\r", "001", {}, a));
  EXPECT_EQ(a.Rule.Id, "23506");
  EXPECT_EQ(a.Agent.Id, "001");
  const auto& v = a.Data.Vulnerability;
  EXPECT_EQ(v.Title, "Ünï \"t\"");
  EXPECT_EQ(v.Severity, "Critical");
  EXPECT_EQ(v.State, "VALID");
  EXPECT_EQ(v.Cve, "CVE-1");
  EXPECT_EQ(v.Package.Name, "openssl");
  EXPECT_EQ(v.Package.Version, "1.1.1");
  EXPECT_EQ(v.Package.Condition, "less than 1.1.2");
  EXPECT_EQ(v.Reference, "https://ref");
  EXPECT_EQ(v.Cvss.Cvss2.BaseScore, "5.0");
  EXPECT_EQ(v.Cvss.Cvss3.BaseScore, "9.8");
}

TEST(VulnAlertTest, SkippedRows) {
  CVEExclusions ex;
  ex.Global["CVE-G"];
  ex.PerHost["002"]["CVE-H"];
  struct Case {
    const char* name;
    std::string row;
    std::string agent;
    std::string rule;  // "" when skipped
  };
  const Case cases[] = {
      {"pipe in the title", row("CVE-1", "High", "7.5", "a|b"), "001", ""},
      {"too few fields", "a|b|c", "001", ""},
      {"empty line", "", "001", ""},
      {"global exclusion", row("CVE-G", "High", "7.5"), "001", ""},
      {"per-host exclusion", row("CVE-H", "High", "7.5"), "002", ""},
      {"per-host exclusion of another agent", row("CVE-H", "High", "7.5"), "001", "23505"},
      {"between bands keeps Medium", row("CVE-1", "Medium", "6.95"), "001", "23504"},
      {"between bands with another word", row("CVE-1", "Moderate", "6.95"), "001", ""},
      {"between bands in lower case", row("CVE-1", "medium", "6.95"), "001", ""},
      {"no score is Low", row("CVE-1", "Critical", ""), "001", "23503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c_ossec::TAlert a;
    EXPECT_EQ(VulnAlert(c.row, c.agent, ex, a), !c.rule.empty());
    EXPECT_EQ(a.Rule.Id, c.rule);
  }
}

TEST(ParseAgentsTest, DocumentsPerLine) {
  const std::string out =
      "garbage\n"
      R"({"error":0,"data":[{"id":"010","name":"b","ip":"any","status":"Active"},{"id":"000"}]})"
      "\n\n  "
      R"({"error":0,"data":[{"id":"002"},{"id":"010"},{"id":"../x"}]})"
      "  \r\n"
      R"({"error":0,"data":[{"id":7}]})"
      "\n"
      R"({"error":0,"data":[{"id":"001"})";
  EXPECT_THAT(ParseAgents(out), ElementsAre("../x", "000", "002", "010"));
  EXPECT_THAT(ParseAgents(""), IsEmpty());
}

TEST(AgentIdTest, OnlyDigitsNameADatabase) {
  EXPECT_TRUE(AgentIdUsable("000"));
  EXPECT_TRUE(AgentIdUsable("1234"));
  for (const char* bad : {"", "00a", "0/1", "../1", " 1", "1 ", "-1", "١"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AgentIdUsable(bad));
  }
  EXPECT_EQ(DatabasePath("001"), "/var/ossec/queue/db/001.db");
}

TEST(SumCountsTest, IntegerLinesOnly) {
  EXPECT_EQ(SumCounts("3\n 4 \r\nx\n+2\n-1\n1.5\n\n"), 8);
  EXPECT_EQ(SumCounts(""), 0);
  EXPECT_EQ(SumCounts("12"), 12);
}

}  // namespace
}  // namespace hzn_vuln
