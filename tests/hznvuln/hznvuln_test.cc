// hznvuln as a process at its fixed paths: the agent listing comes from a stand-in agent_control,
// the agent databases are real SQLite files built here and read through the real sqlite3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;
using hzn_testing::ReadFile;
using hzn_testing::SourcePath;
using hzn_testing::WriteFile;
using testing::HasSubstr;
using testing::Not;

constexpr char kReports[] = "/var/hzn/data/reports/json_data/";
constexpr char kListing[] = "/var/ossec/bin/agent_control.out";

std::string Testdata(const std::string& rel) {
  return ReadFile(SourcePath("tests/hznvuln/testdata/" + rel));
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// The parts of a run that change from run to run: durations, the report's time and the day.
std::string Masked(std::string text) {
  text = std::regex_replace(text, std::regex(R"(    [0-9.]+(ns|µs|ms|s)\n)"), "    T\n");
  text = std::regex_replace(text, std::regex(R"(Time  : [0-9.hms]+(ns|µs|ms|s)\n)"), "Time  : T\n");
  text = std::regex_replace(text, std::regex(R"("date_time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")"),
                            R"("date_time":"D")");
  return std::regex_replace(text, std::regex(Today()), "YYYYMMDD");
}

std::string Agents(const std::vector<std::string>& ids) {
  std::string doc = R"({"error":0,"data":[)";
  for (size_t i = 0; i < ids.size(); ++i)
    doc += std::string(i ? "," : "") + R"({"id":")" + ids[i] + R"("})";
  return doc + "]}\n";
}

std::string Summary(int agents, int vuln, int sca) {
  return "\nAgents: " + std::to_string(agents) + "\nVuln  : " + std::to_string(vuln) +
         "\nSCA   : " + std::to_string(sca) + "\nTime  : T\n";
}

constexpr char kWarning[] =
    "Warning: Could not load CVE exclusions. Proceeding without exclusions.\n";

class HznvulnTest : public testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    for (const char* tree : {"/var/hzn", "/var/ossec"}) {
      for (const auto& entry : fs::directory_iterator(tree)) fs::remove_all(entry.path());
    }
    WriteFile("/var/ossec/bin/agent_control", ReadFile(SourcePath("tests/hznvuln/agent_control")),
              0755);
    fs::create_directories("/var/ossec/queue/db");
  }

  // An agent database: the tables, then the fixture's rows.
  static void Database(const std::string& id, const std::string& sql) {
    const auto r = hzn_testing::Run({"sqlite3", "/var/ossec/queue/db/" + id + ".db"},
                                    Testdata("schema.sql") + sql);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void Fixture(const std::string& id) { Database(id, Testdata("db/" + id + ".sql")); }

  static hzn_testing::RunResult Hznvuln(const std::map<std::string, std::string>& env = {}) {
    auto r =
        hzn_testing::Run({hzn_testing::ProgramPath("hznvuln")}, "", std::chrono::seconds(60), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r.out = Masked(r.out);
    return r;
  }

  static std::string Report(const std::string& name) { return Masked(ReadFile(kReports + name)); }
  static std::string Stat(const std::string& kind) {
    return Masked(ReadFile("/var/hzn/data/stat/" + kind + "/" + Today()));
  }
};

TEST_F(HznvulnTest, GoldenReportsOfTheFixtureAgents) {
  for (const char* id : {"000", "001", "002", "003", "005", "010"}) Fixture(id);
  WriteFile(kListing, Testdata("agent_control.out"));
  WriteFile("/var/hzn/etc/cve_exclusions.json", Testdata("cve_exclusions.json"));

  const auto r = Hznvuln();
  EXPECT_EQ(r.out, Testdata("golden/stdout.txt"));
  EXPECT_EQ(Report("vulnerability.json"), Testdata("golden/vulnerability.json"));
  EXPECT_EQ(Report("vulnerability_punchlist.json"),
            Testdata("golden/vulnerability_punchlist.json"));
  EXPECT_EQ(Report("sca.json"), Testdata("golden/sca.json"));
  EXPECT_EQ(Stat("vuln"), Testdata("golden/stat_vuln.json"));
  EXPECT_EQ(Stat("sca"), Testdata("golden/stat_sca.json"));

  for (const char* name : {"vulnerability.json", "vulnerability_punchlist.json", "sca.json"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((kReports + std::string(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists("/var/hzn/data/stat/lf"));
}

TEST_F(HznvulnTest, IgnoreLocalSetting) {
  struct Case {
    const char* value;
    bool ignored;
  };
  const Case cases[] = {
      {"all", true}, {"dash", true}, {"none", false}, {"ALL", false}, {"", false}};
  Fixture("000");
  WriteFile(kListing, Agents({"000"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteFile("/var/hzn/etc/config.json", Testdata("config.json"));
    WriteFile("/var/hzn/etc/config", std::string("HZN_IGNORE_LOCAL=\"") + c.value + "\"\n");
    const auto r = Hznvuln();
    if (c.ignored) {
      EXPECT_EQ(r.out, kWarning + std::string("000   ignored by config\n") + Summary(1, 0, 0));
      EXPECT_THAT(Stat("vuln"), HasSubstr(R"("ByHost":{})"));
      EXPECT_THAT(Stat("sca"), HasSubstr(R"("ByHost":{})"));
    } else {
      EXPECT_EQ(r.out, kWarning + std::string("000   vuln:      1  sca:      1    T\n") +
                           Summary(1, 1, 1));
    }
  }
}

// A settings file or schema that cannot be read whole: the run writes no report or statistics
// (the earlier ones stay), leaves the file as it is, names it and fails. A settings file that is
// not there at all holds no value of the admin's and leaves HZN_IGNORE_LOCAL empty, as before.
TEST_F(HznvulnTest, DamagedSettingsWriteNothing) {
  Fixture("000");
  WriteFile(kListing, Agents({"000"}));
  const std::string cfg = "/var/hzn/etc/config", json = "/var/hzn/etc/config.json";
  const std::string good = "# General\nHZN_IGNORE_LOCAL=\"all\"\n";
  struct Case {
    std::string name;
    std::string shell;  // makes the damage
    std::string said;
  };
  std::vector<Case> cases = {
      {"config cut mid-quote", "printf '# General\\nHZN_IGNORE_LOCAL=\"al' > " + cfg,
       "/var/hzn/etc/config line 2 is cut off (no line end) in the setting HZN_IGNORE_LOCAL"},
      {"config NUL bytes", "printf '# General\\n\\0\\0\\0\\n' > " + cfg,
       "/var/hzn/etc/config line 2 holds NUL bytes"},
      {"config empty", ": > " + cfg, "/var/hzn/etc/config is empty"},
      {"config.json cut", "head -c 60 " + json + " > /tmp/s && mv /tmp/s " + json,
       "/var/hzn/etc/config.json: "},
      {"config.json missing", "rm " + json, "open /var/hzn/etc/config.json"},
      {"config.json {}", "echo '{}' > " + json, "/var/hzn/etc/config.json lists no setting"},
  };
  for (const std::string& path : {cfg, json}) {
    for (const auto& n : hzn_testing::NotRegularAt(path))
      cases.push_back({n.name, n.shell, path + ": not a regular file"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator("/var/hzn")) fs::remove_all(entry.path());
    WriteFile(json, Testdata("config.json"));
    WriteFile(cfg, good);
    ASSERT_EQ(Hznvuln().out, kWarning + std::string("000   ignored by config\n") + Summary(1, 0, 0));
    ASSERT_EQ(hzn_testing::Sh(c.shell).status, 0) << c.shell;
    const std::string before = hzn_testing::Snapshot("/var/hzn");
    const auto r = hzn_testing::Run({hzn_testing::ProgramPath("hznvuln")}, "",
                                    std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.said));
    EXPECT_THAT(r.out, HasSubstr("hznvuln: settings not used, no report written\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Agents:")));
    EXPECT_EQ(hzn_testing::Snapshot("/var/hzn"), before);
  }
  // No settings file: agent 000 is reported, as without the setting.
  fs::remove(cfg);
  EXPECT_EQ(Hznvuln().out, kWarning + std::string("000   vuln:      1  sca:      1    T\n") +
                               Summary(1, 1, 1));
}

TEST_F(HznvulnTest, AgentListingFailures) {
  struct Case {
    const char* name;
    std::string listing;
    std::string rc;  // empty: the stand-in ends with 0
    bool stand_in = true;
  };
  const Case cases[] = {
      {"exit status 1", Agents({"001"}), "1"},
      {"exit status 137", Agents({"001"}), "137"},
      {"only garbage", "agent_control: no such agent\n{\"error\":0,\"data\":[{\"id\":1}]}\n", ""},
      {"empty output", "", ""},
      {"no agent_control", Agents({"001"}), "", false},
  };
  Fixture("001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kListing, c.listing);
    fs::remove("/var/ossec/bin/agent_control.rc");
    if (!c.rc.empty()) WriteFile("/var/ossec/bin/agent_control.rc", c.rc);
    if (!c.stand_in) fs::remove("/var/ossec/bin/agent_control");
    const auto r = Hznvuln();
    EXPECT_EQ(r.out, kWarning + Summary(0, 0, 0));
    EXPECT_EQ(Report("vulnerability.json"), R"({"date_time":"D","events":{}})");
    EXPECT_EQ(Report("vulnerability_punchlist.json"), R"({"CVEMap":{},"Data":{}})");
    EXPECT_EQ(Report("sca.json"), R"({"date_time":"","policy":{},"by_policy":{},"results":{}})");
  }
}

TEST_F(HznvulnTest, Exclusions) {
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    bool warning;
    std::vector<std::string> reported;  // of CVE-GLOBAL-1 and CVE-HOST-2, for agents 001, 002
  };
  const Case cases[] = {
      {"global and per host", Testdata("cve_exclusions.json"), false, {"CVE-HOST-2 001"}},
      {"not JSON",
       "{\"Global\":{\"CVE-GLOBAL-1\":{}",
       true,
       {"CVE-GLOBAL-1 001", "CVE-HOST-2 001", "CVE-HOST-2 002"}},
      {"wrong type",
       R"({"Global":{"CVE-GLOBAL-1":{}},"PerHost":["002"]})",
       true,
       {"CVE-GLOBAL-1 001", "CVE-HOST-2 001", "CVE-HOST-2 002"}},
      {"missing", "", true, {"CVE-GLOBAL-1 001", "CVE-HOST-2 001", "CVE-HOST-2 002"}},
      {"per host only",
       R"({"PerHost":{"001":{"CVE-HOST-2":{}, "CVE-GLOBAL-1":{}}}})",
       false,
       {"CVE-HOST-2 002"}},
  };
  Fixture("001");
  Fixture("002");
  WriteFile(kListing, Agents({"001", "002"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("/var/hzn/etc/cve_exclusions.json");
    if (!c.file.empty()) WriteFile("/var/hzn/etc/cve_exclusions.json", c.file);
    const auto r = Hznvuln();
    EXPECT_EQ(r.out.starts_with(kWarning), c.warning) << r.out;
    const std::string punch = Report("vulnerability_punchlist.json");
    std::vector<std::string> reported;
    for (const std::string cve : {"CVE-GLOBAL-1", "CVE-HOST-2"}) {
      for (const std::string agent : {"001", "002"}) {
        const std::regex has("\"" + cve + "\":\\{(\"[0-9]+\":\\{\\},)*\"" + agent + "\":");
        if (std::regex_search(punch, has)) reported.push_back(cve + " " + agent);
      }
    }
    EXPECT_EQ(reported, c.reported) << punch;
  }
}

TEST_F(HznvulnTest, DatabaseFailuresAreErrorsOfTheirAgent) {
  Fixture("001");
  WriteFile(kListing, Agents({"001"}));
  WriteFile("/var/hzn/etc/cve_exclusions.json", "{}");
  const std::string failed =
      "001   vuln: error   vuln:      0  sca: error-policies\n" + Summary(1, 0, 0);
  {
    SCOPED_TRACE("sqlite3 not on the search path");
    EXPECT_EQ(Hznvuln({{"PATH", "/nonexistent"}}).out, failed);
  }
  {
    SCOPED_TRACE("locked database");
    // A writer holds the exclusive lock for the whole run; sqlite3 must not read that as
    // "no vulnerabilities".
    const auto holder = hzn_testing::Sh(
        "( echo 'BEGIN EXCLUSIVE;'; exec sleep 30 ) "
        "</dev/null 2>/dev/null | "
        "sqlite3 /var/ossec/queue/db/001.db >/dev/null 2>&1 & "
        "echo $!");
    ASSERT_EQ(holder.status, 0);
    bool locked = false;
    for (int i = 0; i < 100 && !locked; ++i) {
      locked =
          hzn_testing::Run({"sqlite3", "/var/ossec/queue/db/001.db", "SELECT 1 FROM sca_check;"})
              .status != 0;
      if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(locked);
    EXPECT_EQ(Hznvuln().out, failed);
    EXPECT_THAT(Stat("sca"), HasSubstr(R"("ByHost":{})"));
    hzn_testing::Run({"kill", holder.out.substr(0, holder.out.find('\n'))});
  }
  {
    SCOPED_TRACE("not a database");
    WriteFile("/var/ossec/queue/db/001.db", "this is not a database\n");
    EXPECT_EQ(Hznvuln().out, failed);
  }
  {
    SCOPED_TRACE("no check table");
    fs::remove("/var/ossec/queue/db/001.db");
    Database("001", "DROP TABLE sca_check;");
    EXPECT_EQ(Hznvuln().out, "001   vuln:      0  sca: error-checks\n" + Summary(1, 0, 0));
    EXPECT_THAT(Stat("sca"), HasSubstr(R"("ByHost":{})"));
  }
}

TEST_F(HznvulnTest, OversizedRowKeepsTheRowsAfterIt) {
  const std::string row =
      "INSERT INTO vuln_cves VALUES ('p','1','a','CVE-%','t','High',1,7.5,'r','PACKAGE','VALID',"
      "'ref','less than 2','TITLE','p','u');\n";
  auto make = [&](const std::string& cve, const std::string& title) {
    return std::regex_replace(std::regex_replace(row, std::regex("%"), cve), std::regex("TITLE"),
                              title);
  };
  Database("001", make("1", "first") + make("2", std::string(300000, 'x')) + make("3", "third"));
  WriteFile(kListing, Agents({"001"}));
  const auto r = Hznvuln();
  EXPECT_THAT(r.out, HasSubstr("001   vuln:      3  sca:      0    T\n"));
  const std::string report = ReadFile(std::string(kReports) + "vulnerability.json");
  EXPECT_THAT(report, HasSubstr(R"("third":{"title":"third")"));
  EXPECT_THAT(report, HasSubstr(std::string(300000, 'x')));
}

TEST_F(HznvulnTest, StatisticsOfTheDay) {
  Fixture("001");
  WriteFile(kListing, Agents({"001"}));
  const std::string today = Today();
  // A stored path never redirects a write; the SCA counts of other agents carry over, the
  // vulnerability totals start afresh, and the login-failure file is only rewritten in place.
  WriteFile("/var/hzn/data/stat/sca/" + today,
            R"({"Path":"/var/hzn/elsewhere","Total":4,"ByHost":{"001":9,"099":5}})", 0600);
  WriteFile("/var/hzn/data/stat/vuln/" + today,
            R"({"Path":"/var/hzn/elsewhere","Total":{"Critical":7,"Total":7},)"
            R"("ByHost":{"099":{"Critical":7,"Total":7}}})",
            0600);
  const std::string lf = "{\"Path\":\"/var/hzn/data/stat/lf/" + today +
                         R"(","Total":{"Key":"","Total":1,"Local":0,"Remote":1,"NonInteractive":0,)"
                         R"("Sub":null},"ByIP":{},"ByUser":{},"ByAgent":{}})";
  WriteFile("/var/hzn/data/stat/lf/" + today, lf, 0600);

  const auto r = Hznvuln();
  EXPECT_THAT(r.out, HasSubstr("001   vuln:     17  sca:      6    T\n"));
  EXPECT_EQ(Stat("sca"),
            R"({"Path":"/var/hzn/data/stat/sca/YYYYMMDD","Total":4,"ByHost":{"001":2,"099":5}})");
  const std::string vuln = Stat("vuln");
  EXPECT_THAT(vuln, HasSubstr(R"("Total":{"Critical":3,"High":5,"Medium":4,"Low":5,"Total":17})"));
  EXPECT_THAT(vuln, Not(HasSubstr(R"("099")")));
  EXPECT_THAT(vuln, HasSubstr(R"({"Path":"/var/hzn/data/stat/vuln/YYYYMMDD")"));
  EXPECT_EQ(ReadFile("/var/hzn/data/stat/lf/" + today), lf);
  EXPECT_FALSE(fs::exists("/var/hzn/elsewhere"));
}

}  // namespace
