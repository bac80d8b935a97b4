/*
 * Checks the report through its JSON and its maps. The tests feed hand-made rows to EventAdd, then
 * look at which agent set the result text chose, which texts survived, and how the index moves.
 * The last one writes a real file in a temporary directory and compares it with the marshalled
 * report.
 */
#include "hzn/hzn_components/c_ossec/sca_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/testing.h"

namespace c_ossec {
namespace {

TSCACheck check(const std::string& policy, const std::string& title, const std::string& desc,
                const std::string& rationale, const std::string& remediation,
                const std::string& refs, const std::string& result) {
  // The values are matched to the fields of TSCACheck by position; all are strings, so a changed
  // field order would still compile.
  return {policy, title, desc, rationale, remediation, refs, result};
}

TEST(SCAReportTest, EmptyReportKeepsItsTables) {
  TSCAReportData r;
  r.Init();
  EXPECT_EQ(kx::json::Marshal(r), R"({"date_time":"","policy":{},"by_policy":{},"results":{}})");
}

TEST(SCAReportTest, ResultTextChoosesTheAgentSet) {
  struct Case {
    const char* result;
    const char* set;
  };
  const Case cases[] = {
      {"pass", "hosts_pass"},
      {"Pass", "hosts_pass"},
      {"passed", "hosts_pass"},
      {"Passed", "hosts_pass"},
      {"fail", "hosts_fail"},
      {"Fail", "hosts_fail"},
      {"failed", "hosts_fail"},
      {"Failed", "hosts_fail"},
      {"FAILED", "hosts_invalid"},
      {"PASS", "hosts_invalid"},
      {"not applicable", "hosts_invalid"},
      {"", "hosts_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Each case needs its own report: EventAdd takes no agent out of a set, so a shared one would
    // still hold earlier results.
    TSCAReportData r;
    r.Init();
    r.EventAdd("001", check("p", "t", "d", "ra", "re", "x", c.result));
    const std::string json = kx::json::Marshal(r.Results.at("t"));
    // The search covers the key and its whole object, so the agent must be the only member of that
    // set.
    EXPECT_NE(json.find(std::string("\"") + c.set + R"(":{"001":{}})"), std::string::npos) << json;
  }
}

TEST(SCAReportTest, TextsWithSeparatorsStayWhole) {
  TSCAReportData r;
  r.Init();
  // Only the comma in the references may split; "|" and line ends must pass through every field.
  r.EventAdd("001", check("p|q", "title with | bar\nand a line", "one\ntwo\n", "ra", "a | b",
                          "x|y,z", "failed"));
  ASSERT_EQ(r.Results.size(), 1u);
  const TSCAReportDataResult& e = r.Results.begin()->second;
  EXPECT_EQ(e.Title, "title with | bar\nand a line");
  EXPECT_EQ(e.PolicyId, "p|q");
  EXPECT_EQ(e.Description, "one\ntwo\n");
  EXPECT_EQ(e.Remediation, "a | b");
  EXPECT_EQ(e.References, (std::vector<std::string>{"x|y", "z"}));
  EXPECT_EQ(e.HostsFail.count("001"), 1u);
  EXPECT_EQ(r.ByPolicy.count("p|q"), 1u);
}

TEST(SCAReportTest, EntriesKeepTheFirstRowAndCountIdx) {
  TSCAReportData r;
  r.Init();
  r.PolicyAdd("cis", "old name");
  r.PolicyAdd("cis", "CIS Benchmark");
  r.EventAdd("001", check("cis", "A", "desc a", "why", "fix", "https://a,b , c", "passed"));
  r.EventAdd("001", check("cis", "B", "desc b", "why", "fix", "", "failed"));
  r.EventAdd("002", check("other", "C", "desc c", "why", "fix", "x", "invalid"));
  ASSERT_EQ(r.Results.size(), 3u);
  // Indexing would insert a missing title and change the JSON below; the size check above comes
  // first for that reason.
  EXPECT_EQ(r.Results["A"].Idx, 0);
  EXPECT_EQ(r.Results["B"].Idx, 1);
  EXPECT_EQ(r.Results["C"].Idx, 2);
  // A later row of the first title keeps its texts, adds the agent and moves its idx.
  r.EventAdd("002", check("other", "A", "changed", "changed", "changed", "changed", "Failed"));
  // A was updated last with three results held, so its idx goes from 0 to 3 - 1 = 2, the same as
  // C's. Its policy_id stays "cis" though the later row said "other". B's empty references give
  // [""], not an empty list.
  EXPECT_EQ(kx::json::Marshal(r),
            R"({"date_time":"","policy":{"cis":"CIS Benchmark"},)"
            R"("by_policy":{"cis":{"policy_id":"cis","hosts":{"001":{}}},)"
            R"("other":{"policy_id":"other","hosts":{"002":{}}}},"results":{)"
            R"("A":{"policy_id":"cis","title":"A","description":"desc a","rationale":"why",)"
            R"("remediation":"fix","references":["https://a","b "," c"],"hosts_pass":{"001":{}},)"
            R"("hosts_fail":{"002":{}},"hosts_invalid":{},"idx":2},)"
            R"("B":{"policy_id":"cis","title":"B","description":"desc b","rationale":"why",)"
            R"("remediation":"fix","references":[""],"hosts_pass":{},"hosts_fail":{"001":{}},)"
            R"("hosts_invalid":{},"idx":1},)"
            R"("C":{"policy_id":"other","title":"C","description":"desc c","rationale":"why",)"
            R"("remediation":"fix","references":["x"],"hosts_pass":{},"hosts_fail":{},)"
            R"("hosts_invalid":{"002":{}},"idx":2}}})");
}

TEST(SCAReportTest, ToFileWritesTheWholeFileWithMode0600) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/sca_report_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/sca.json";
  // The old content is longer than the report, so leftovers of it after the write would break the
  // comparison below.
  hzn_testing::WriteFile(path, std::string(5000, 'x'), 0600);
  TSCAReportData r;
  r.Init();
  r.EventAdd("001", check("p", "t", "d", "r", "m", "x", "pass"));
  ASSERT_TRUE(r.ToFile(path).ok());
  EXPECT_EQ(hzn_testing::ReadFile(path), kx::json::Marshal(r));
  EXPECT_EQ(r.DateTime, "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The parent directory does not exist, so ToFile must hand the write's error back.
  EXPECT_FALSE(r.ToFile(std::string(tmpl) + "/missing/sca.json").ok());
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace c_ossec
