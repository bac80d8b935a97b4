/*
 * Checks how alerts build up in the report and the punch list, and the exact JSON that comes out.
 * Alerts are made by one helper, added to a fresh record, and the result is compared as text, so
 * key names, key order and escaping are all covered. Tests that write files do so in a temporary
 * directory that the fixture makes and removes for each test.
 */
#include "hzn/hzn_typedef/vuln_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/testing.h"

namespace hzn_typedef {
namespace {

// All the parameters are strings, so a swapped pair still compiles; note that cve comes before
// state.
c_ossec::TAlert vuln(std::string agent, std::string title, std::string severity, std::string cve,
                     std::string state, std::string package, std::string version) {
  c_ossec::TAlert a;
  a.Agent.Id = std::move(agent);
  auto& v = a.Data.Vulnerability;
  v.Title = std::move(title);
  v.Severity = std::move(severity);
  v.Cve = std::move(cve);
  v.State = std::move(state);
  v.Package.Name = std::move(package);
  v.Package.Version = std::move(version);
  return a;
}

class VulnReportTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/vuln_report_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(VulnReportTest, EmptyReportsKeepTheirTables) {
  TVulnerabilityReportData report;
  report.Init();
  TVulnerabilityPunchlist punch;
  punch.Init();
  // Empty tables must appear as {} and not be dropped or written as null.
  EXPECT_EQ(kx::json::Marshal(report), R"({"date_time":"","events":{}})");
  EXPECT_EQ(kx::json::Marshal(punch), R"({"CVEMap":{},"Data":{}})");
}

TEST_F(VulnReportTest, OneEventPerTitleWithTheFirstRecordsTexts) {
  TVulnerabilityReportData report;
  report.Init();
  report.EventAddFull(vuln("002", "CVE-1 on openssl", "High", "CVE-1", "Fixed", "openssl", "1.0"));
  // Same title with another severity, CVE, state and package: only the agent is taken over. It
  // sorts ahead of "002" although it was added later.
  report.EventAddFull(vuln("001", "CVE-1 on openssl", "Low", "CVE-9", "Unfixed", "libssl", "2"));
  report.EventAddFull(vuln("001", "Ünïcode \"quoted\" <title>", "Critical", "CVE-2", "", "p", ""));
  EXPECT_EQ(
      kx::json::Marshal(report.Events),
      R"({"CVE-1 on openssl":{"title":"CVE-1 on openssl","severity":"High",)"
      R"("state":"Fixed","cve":"CVE-1","package":"openssl","hosts":{"001":{},"002":{}}},)"
      R"("Ünïcode \"quoted\" \u003ctitle\u003e":{"title":"Ünïcode \"quoted\" \u003ctitle\u003e",)"
      R"("severity":"Critical","state":"","cve":"CVE-2","package":"p","hosts":{"001":{}}}})");
}

TEST_F(VulnReportTest, ReportStampsTheTimeOfItsFirstWrite) {
  TVulnerabilityReportData report;
  report.Init();
  const std::string path = dir_ + "/vulnerability.json";
  ASSERT_TRUE(report.ToFileJSON(path).ok());
  // The layout takes 10 characters for the date, a space and 8 for the time, 19 in all.
  ASSERT_EQ(report.DateTime.size(), 19u);
  EXPECT_EQ(report.DateTime[4], '-');
  EXPECT_EQ(report.DateTime[10], ' ');
  EXPECT_EQ(report.DateTime[13], ':');
  const std::string first = report.DateTime;
  EXPECT_EQ(hzn_testing::ReadFile(path), R"({"date_time":")" + first + R"(","events":{}})");

  // A time already set stands for an earlier write, and the second write must keep it.
  report.DateTime = "2001-02-03 04:05:06";
  ASSERT_TRUE(report.ToFileJSON(path).ok());
  EXPECT_EQ(hzn_testing::ReadFile(path), R"({"date_time":"2001-02-03 04:05:06","events":{}})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VulnReportTest, PunchListKeepsTheFirstStatePerSeverity) {
  TVulnerabilityPunchlist punch;
  punch.Init();
  punch.Add(vuln("001", "t", "High", "CVE-1", "Fixed", "openssl", "1.0"));
  // The state stays "Fixed" while agent 002 joins 001. Version 1.1 then gets a branch of its own,
  // and Medium keeps its own first state, "Unfixed", for the same CVE.
  punch.Add(vuln("002", "t", "High", "CVE-1", "Unfixed", "openssl", "1.0"));
  punch.Add(vuln("003", "t", "High", "CVE-1", "Unfixed", "openssl", "1.1"));
  punch.Add(vuln("001", "t", "Medium", "CVE-1", "Unfixed", "openssl", "1.0"));
  const std::string path = dir_ + "/vulnerability_punchlist.json";
  ASSERT_TRUE(punch.ToFileJSON(path).ok());
  EXPECT_EQ(hzn_testing::ReadFile(path),
            R"({"CVEMap":{"High":{"CVE-1":"Fixed"},"Medium":{"CVE-1":"Unfixed"}},)"
            R"("Data":{"High":{"openssl":{"1.0":{"CVE-1":{"001":{},"002":{}}},)"
            R"("1.1":{"CVE-1":{"003":{}}}}},"Medium":{"openssl":{"1.0":{"CVE-1":{"001":{}}}}}}})");
}

// The write does not create the directory; both records must hand the failure back to the caller.
TEST_F(VulnReportTest, WriteIntoAMissingDirectoryIsReported) {
  TVulnerabilityPunchlist punch;
  punch.Init();
  EXPECT_FALSE(punch.ToFileJSON(dir_ + "/missing/p.json").ok());
  TVulnerabilityReportData report;
  report.Init();
  EXPECT_FALSE(report.ToFileJSON(dir_ + "/missing/v.json").ok());
}

}  // namespace
}  // namespace hzn_typedef
