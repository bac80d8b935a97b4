/*
 * Checks the report builder's pure helpers on literal text, so no test needs an agent, a database
 * or a run of sqlite3. The cases follow the data: agent listings become ids, ids become database
 * paths, JSON output becomes rows, and a row becomes an alert whose severity picks its rule id.
 * Tables of cases name the failing entry through SCOPED_TRACE. The tests share only the row
 * builder and can run in any order.
 */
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
  // The bands leave gaps: 3.95 is above 3.9 and below 4.0, so the database's text stays. Text that
  // is not wholly a number, such as "7.0 " with its trailing space, counts as 0 and gives "Low",
  // and so does the overflowing "1e400", while "Inf" is read as a number above 10 and keeps "DB".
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
  // Case and trailing spaces count, so a near match gets no rule id.
  for (const char* other : {"", "low", "HIGH", "Moderate", "Critical "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(RuleId(other), "");
  }
}

// A vulnerability row with the given CVE, severity text and CVSS 3 score.
TVulnRow row(const std::string& cve, const std::string& severity, const std::string& score,
             const std::string& title = "title") {
  TVulnRow r;
  r.Name = "openssl";
  r.Version = "1.1.1";
  r.Cve = cve;
  r.Severity = severity;
  r.Cvss2 = "5.0";
  r.Cvss3 = score;
  r.Status = "VALID";
  r.Reference = "https://ref";
  r.Condition = "less than 1.1.2";
  r.Title = title;
  return r;
}

TEST(VulnAlertTest, RowBecomesAnAlert) {
  c_ossec::TAlert a;
  // The score overrides the database's text: 9.8 turns "Low" into "Critical" and so picks rule
  // 23506. The title carries quotes, a pipe, a line end and a trailing space to show that it
  // arrives unchanged.
  ASSERT_TRUE(VulnAlert(row("CVE-1", "Low", "9.8", "Ünï \"t\" a|b\nc "), "001", {}, a));
  EXPECT_EQ(a.Rule.Id, "23506");
  EXPECT_EQ(a.Agent.Id, "001");
  const auto& v = a.Data.Vulnerability;
  EXPECT_EQ(v.Title, "Ünï \"t\" a|b\nc ");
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
  // Indexing the map inserts the key with an empty value; the key alone marks the CVE as excluded.
  ex.Global["CVE-G"];
  ex.PerHost["002"]["CVE-H"];
  struct Case {
    const char* name;
    TVulnRow row;
    std::string agent;
    std::string rule;  // "" when skipped
  };
  // At 6.95 no band applies, so the database's word decides: "Medium" maps to 23504, but
  // "Moderate" and "medium" have no rule and the row is skipped. An empty score counts as 0, which
  // makes even a "Critical" row "Low", rule 23503.
  const Case cases[] = {
      {"pipe in the title", row("CVE-1", "High", "7.5", "a|b"), "001", "23505"},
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
    // The alert is new for each case, so an empty id here also shows that a skipped row left it
    // untouched.
    EXPECT_EQ(a.Rule.Id, c.rule);
  }
}

// sqlite3's JSON mode: one object per row, by column name; no output at all for no row.
TEST(ParseRowsTest, ColumnsByNameAndWholeTexts) {
  // Starts with a leftover row, since empty output must clear the vector and not just succeed.
  std::vector<TPolicyRow> rows{{"stale", "stale"}};
  ASSERT_TRUE(ParseRows("", rows).ok());
  EXPECT_THAT(rows, IsEmpty());
  ASSERT_TRUE(ParseRows(
      "[{\"extra\":1,\"name\":\"a|b\\nc\",\"id\":\"p\"},\n{\"id\":null,\"name\":\"\"}]\n", rows)
                  .ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Id, "p");
  EXPECT_EQ(rows[0].Name, "a|b\nc");
  EXPECT_EQ(rows[1].Id, "");
  // In turn: an unclosed array, plain column text, an object outside an array, and a number where
  // text is required.
  for (const char* bad : {"[{\"id\":\"p\"}", "p|a\n", "{\"id\":\"p\"}", "[{\"id\":7}]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRows(bad, rows).ok());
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
  auto ids = ParseAgents(out);
  ASSERT_TRUE(ids.ok()) << ids.error().text();
  // "010" appears twice but is kept once, and "../x" sorts first because "." precedes "0" in byte
  // order. Parsing does not filter ids; AgentIdUsable rejects that one.
  EXPECT_THAT(*ids, ElementsAre("../x", "000", "002", "010"));
  // A listing that decodes with no agents is a known, empty list, unlike output without a listing.
  auto none = ParseAgents(R"({"error":0,"data":[]})");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

// Output that holds no listing, or a listing that reports an error, leaves the agents unknown.
TEST(ParseAgentsTest, NoListingIsAnError) {
  // In the last case a valid first line does not outweigh the error 2 reported by the second.
  for (const char* out : {"", "\n", "agent_control: garbage\n", R"({"error":0,"data":[{"id":7}]})",
                          R"({"id":"001"})", R"({"error":0})", R"({"error":0,"data":null})",
                          R"({"error":0,"data":[{"id":"001"})",
                          R"({"error":1,"message":"cannot read"})",
                          "{\"error\":0,\"data\":[{\"id\":\"001\"}]}\n{\"error\":2,\"data\":[]}"}) {
    SCOPED_TRACE(out);
    EXPECT_FALSE(ParseAgents(out).ok());
  }
}

TEST(AgentIdTest, OnlyDigitsNameADatabase) {
  EXPECT_TRUE(AgentIdUsable("000"));
  EXPECT_TRUE(AgentIdUsable("1234"));
  // The last entry is a non-ASCII digit, which must not pass as decimal.
  for (const char* bad : {"", "00a", "0/1", "../1", " 1", "1 ", "-1", "١"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AgentIdUsable(bad));
  }
  EXPECT_EQ(DatabasePath("001"), "/var/ossec/queue/db/001.db");
}

}  // namespace
}  // namespace hzn_vuln
