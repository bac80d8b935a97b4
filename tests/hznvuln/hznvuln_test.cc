// hznvuln as a process at its fixed paths: the agent listing comes from a stand-in agent_control,
// the agent databases are real SQLite files built here and read through the real sqlite3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string_view>
#include <thread>

#include "hzn/hzn_components/c_ossec/sca_report.h"
#include "hzn/hzn_typedef/vuln_report.h"
#include "kx/json.h"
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
constexpr char kAgentControl[] = "/var/ossec/bin/agent_control";
constexpr char kOutcome[] = "/var/ossec/bin/agent_control.rc";
constexpr char kDb[] = "/var/ossec/queue/db/001.db";
constexpr char kNothingWritten[] =
    "Error: no report or statistics written; the earlier ones are kept\n";

// Waits with a generous deadline until `done` holds; false when it never did.
bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether a process has ended (gone, or a zombie that no one has reaped yet).
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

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
    WriteFile(kAgentControl, ReadFile(SourcePath("tests/hznvuln/agent_control")), 0755);
    fs::create_directories("/var/ossec/queue/db");
  }

  // An agent database: the tables, then the fixture's rows.
  static void Database(const std::string& id, const std::string& sql) {
    const auto r = hzn_testing::Run({"sqlite3", "/var/ossec/queue/db/" + id + ".db"},
                                    Testdata("schema.sql") + sql);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void Fixture(const std::string& id) { Database(id, Testdata("db/" + id + ".sql")); }

  // Runs hznvuln, behind `wrapper` (a program with its arguments, the last of which is followed
  // by hznvuln's path) when one is given.
  static hzn_testing::RunResult Hznvuln(int status = 0,
                                         const std::map<std::string, std::string>& env = {},
                                         std::vector<std::string> wrapper = {}) {
    wrapper.push_back(hzn_testing::ProgramPath("hznvuln"));
    auto r = hzn_testing::Run(wrapper, "", std::chrono::seconds(120), env);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    r.out = Masked(r.out);
    return r;
  }

  // Holds the database's exclusive lock from a sqlite3 of its own (the returned pid) until the
  // file `release` exists, then commits; it lets go after 60 seconds in any case. The holder
  // waits for the lock, as a probe below may hold a shared one at that moment.
  static pid_t LockDatabase(const std::string& db, const std::string& release = "/nonexistent") {
    const auto holder = hzn_testing::Sh(
        "( echo '.timeout 30000'; echo 'BEGIN EXCLUSIVE;'; i=0; while [ ! -e " + release +
        " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo 'COMMIT;' ) "
        "</dev/null 2>/dev/null | sqlite3 " + db + " >/dev/null 2>&1 & echo $!");
    EXPECT_EQ(holder.status, 0);
    EXPECT_TRUE(Eventually([&] {
      return hzn_testing::Run({"sqlite3", db, "SELECT 1 FROM sqlite_master;"}).status != 0;
    })) << "the lock was never taken";
    return std::stoi(holder.out);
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
  EXPECT_THAT(r.out, HasSubstr("001   vuln:     18  sca:      6    T\n"));
  EXPECT_EQ(Stat("sca"),
            R"({"Path":"/var/hzn/data/stat/sca/YYYYMMDD","Total":4,"ByHost":{"001":2,"099":5}})");
  const std::string vuln = Stat("vuln");
  EXPECT_THAT(vuln, HasSubstr(R"("Total":{"Critical":3,"High":6,"Medium":4,"Low":5,"Total":18})"));
  EXPECT_THAT(vuln, Not(HasSubstr(R"("099")")));
  EXPECT_THAT(vuln, HasSubstr(R"({"Path":"/var/hzn/data/stat/vuln/YYYYMMDD")"));
  EXPECT_EQ(ReadFile("/var/hzn/data/stat/lf/" + today), lf);
  EXPECT_FALSE(fs::exists("/var/hzn/elsewhere"));
}

// The outputs of a run as they lie: each report and statistics file of the day (its bytes, or what
// stands at its path), and the names in the report folder, so that a stray file shows too.
std::map<std::string, std::string> Outputs() {
  std::map<std::string, std::string> outputs;
  const std::string day = Today();
  for (const std::string& path :
       {std::string(kReports) + "vulnerability.json", std::string(kReports) + "vulnerability_punchlist.json",
        std::string(kReports) + "sca.json", "/var/hzn/data/stat/vuln/" + day,
        "/var/hzn/data/stat/sca/" + day, "/var/hzn/data/stat/lf/" + day}) {
    const fs::file_status st = fs::symlink_status(path);
    outputs[path] = fs::is_regular_file(st) ? ReadFile(path)
                    : fs::exists(st)        ? "type " + std::to_string(static_cast<int>(st.type()))
                                            : "absent";
  }
  if (fs::is_directory(kReports)) {
    for (const auto& e : fs::directory_iterator(kReports)) outputs["name " + e.path().string()];
  }
  return outputs;
}

std::map<std::string, std::string> Masked(std::map<std::string, std::string> outputs) {
  for (auto& [path, data] : outputs) data = Masked(data);
  return outputs;
}

// Puts back outputs taken by Outputs() that were all regular files or absent.
void PutOutputs(const std::map<std::string, std::string>& outputs) {
  const fs::path folder = fs::path(kReports).parent_path();
  if (!fs::is_directory(folder)) fs::remove(folder);
  fs::create_directories(folder);
  for (const auto& [path, data] : outputs) {
    if (path.starts_with("name ")) continue;
    fs::remove_all(path);
    if (data != "absent") WriteFile(path, data, 0600);
  }
}

// Every input of hznvuln against the kinds of damage a host produces. Each cell damages one input
// of a good setup that has already given good outputs, runs hznvuln, and checks that the earlier
// outputs are intact, that a message names the damaged file or program, and that the exit status
// says which failure it was. The settings file is read elsewhere and has a table of its own. One
// test per input, so that they run side by side.
class HznvulnDamagedInputs : public HznvulnTest {
 protected:
  // The cells of one input of the table, those of its damages that `take` takes.
  void KeepTheEarlierOutputs(const std::string& input,
                             const std::function<bool(std::string_view)>& take =
                                 [](std::string_view) { return true; }) {
    const std::string day = Today();
    const std::string stat_vuln = "/var/hzn/data/stat/vuln/" + day;
    const std::string stat_sca = "/var/hzn/data/stat/sca/" + day;
    const std::string stat_lf = "/var/hzn/data/stat/lf/" + day;
    // As the output names them once the day is masked.
    const std::string said_vuln = "/var/hzn/data/stat/vuln/YYYYMMDD";
    const std::string said_sca = "/var/hzn/data/stat/sca/YYYYMMDD";
    const std::string said_lf = "/var/hzn/data/stat/lf/YYYYMMDD";
    const std::string vuln_report = std::string(kReports) + "vulnerability.json";
    auto fifo = [](const std::string& path) {
      fs::remove_all(path);
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    };
    auto directory = [](const std::string& path) {
      fs::remove_all(path);
      fs::create_directories(path + "/x");
    };
    auto outcome = [](const std::string& rc) { WriteFile(kOutcome, rc); };
    auto listing = [](const std::string& text) { WriteFile(kListing, text); };
    auto sql = [](const std::string& statement) {
      ASSERT_EQ(hzn_testing::Run({"sqlite3", kDb, statement}).status, 0) << statement;
    };
    auto bytes_over = [](const std::string& path, size_t at, const std::string& data) {
      std::string file = ReadFile(path);
      ASSERT_LE(at + data.size(), file.size());
      file.replace(at, data.size(), data);
      WriteFile(path, file, 0600);
    };
    pid_t holder = 0;
    pid_t hung = 0;

    struct Case {
      const char* input;
      const char* damage;
      std::function<void()> make;
      int status;
      std::vector<std::string> said;  // texts the output holds, the damaged file's name among them
      std::map<std::string, std::string> env = {};
      std::vector<std::string> wrapper = {};
      bool said_nothing_written = true;  // known before the first write
      std::vector<std::string> said_one_of = {};  // the output holds one of these
    };
    const std::string listing_error = "Error: agent list of /var/ossec/bin/agent_control: ";
    const std::string db_error = "Error: /var/ossec/queue/db/001.db: ";
    const Case cases[] = {
        {"agent_control", "listing cut off", [&] { listing(R"({"error":0,"data":[{"id":"001"},{"id":"0)"); },
         1, {listing_error + "no agent listing in its output\n" + kNothingWritten}},
        {"agent_control", "NUL bytes", [&] { listing(std::string(240, '\0')); }, 1,
         {listing_error + "no agent listing"}},
        {"agent_control", "garbage", [&] { listing("agent_control: garbage\n{\"id\":1}\n"); }, 1,
         {listing_error + "no agent listing"}},
        {"agent_control", "empty output", [&] { listing(""); }, 1, {listing_error + "no agent listing"}},
        {"agent_control", "listing reports an error",
         [&] { listing(R"({"error":1,"message":"Unable to read the agents"})"); }, 1,
         {listing_error + "the listing reports error 1"}},
        {"agent_control", "exits 1", [&] { outcome("1"); }, 1, {listing_error, "exit status 1"}},
        {"agent_control", "killed", [&] { outcome("kill"); }, 1, {listing_error, "signal"}},
        // Whichever bound of the run comes first ends it: on a loaded machine reading 256 MiB can
        // take longer than the 30 s limit.
        {"agent_control", "writes without end", [&] { outcome("flood"); }, 1, {}, {}, {}, true,
         {listing_error + "kx_exec2.ExecStack:output:over 268435456 bytes",
          listing_error + "kx_exec2.ExecStack:timeout:30s (/var/ossec/bin/agent_control)"}},
        {"agent_control", "missing", [&] { fs::remove(kAgentControl); }, 1,
         {listing_error, "/var/ossec/bin/agent_control"}},
        {"agent_control", "a directory", [&] { directory(kAgentControl); }, 1, {listing_error}},
        {"agent_control", "a FIFO", [&] { fifo(kAgentControl); }, 1, {listing_error}},
        {"agent_control", "hangs", [&] { outcome("hang"); }, 1,
         {listing_error + "kx_exec2.ExecStack:timeout:30s"}},

        {"agent database", "cut mid-page", [&] { fs::resize_file(kDb, fs::file_size(kDb) / 2 + 100); },
         2, {db_error + "Error: in prepare, database disk image is malformed"}},
        {"agent database", "NUL bytes over its header",
         [&] { bytes_over(kDb, 0, std::string(240, '\0')); }, 2,
         {db_error + "Error: in prepare, file is not a database"}},
        {"agent database", "not SQLite", [&] { WriteFile(kDb, "this is not a database\n"); }, 2,
         {db_error + "Error: in prepare, file is not a database"}},
        {"agent database", "empty", [&] { WriteFile(kDb, ""); }, 2,
         {db_error + "Error: in prepare, no such table: vuln_cves"}},
        {"agent database", "a FIFO", [&] { fifo(kDb); }, 2, {db_error + "not a regular file\n"}},
        {"agent database", "a directory", [&] { directory(kDb); }, 2,
         {db_error + "not a regular file\n"}},
        {"agent database", "locked past the wait", [&] { holder = LockDatabase(kDb); }, 2,
         {db_error + "Error: in prepare, database is locked"}},
        {"agent database", "lost its check table", [&] { sql("DROP TABLE sca_check;"); }, 2,
         {db_error + "Error: in prepare, no such table: sca_check"}},
        {"agent database", "lost its vulnerability table", [&] { sql("DROP TABLE vuln_cves;"); }, 2,
         {db_error + "Error: in prepare, no such table: vuln_cves"}},
        {"agent database", "lost a column",
         [&] { sql("ALTER TABLE vuln_cves RENAME COLUMN title TO headline;"); }, 2,
         {db_error + "Error: in prepare, no such column: title"}},
        {"agent database", "sqlite3 missing", [] {}, 2, {db_error, "sqlite3"},
         {{"PATH", "/nonexistent"}}},

        {"statistics", "SCA file cut off", [&] { WriteFile(stat_sca, R"({"Path":"","ByHost":{"0)"); },
         2, {"Error: statistics of the day: " + said_sca + ": unexpected end of JSON input\n"}},
        {"statistics", "SCA file of NUL bytes", [&] { WriteFile(stat_sca, std::string(240, '\0')); },
         2, {"Error: statistics of the day: " + said_sca + ": invalid character"}},
        {"statistics", "SCA file empty", [&] { WriteFile(stat_sca, ""); }, 2,
         {"Error: statistics of the day: " + said_sca + ": "}},
        {"statistics", "login-failure file a FIFO", [&] { fifo(stat_lf); }, 2,
         {"Error: statistics of the day: open " + said_lf + ": not a regular file"}},
        {"statistics", "vulnerability file a FIFO", [&] { fifo(stat_vuln); }, 3,
         {"Error: " + said_vuln + ": not a regular file\n" + kNothingWritten}},
        {"statistics", "vulnerability file a directory", [&] { directory(stat_vuln); }, 3,
         {"Error: " + said_vuln + ": not a regular file"}},

        {"report folder", "report a FIFO", [&] { fifo(vuln_report); }, 3,
         {"Error: " + vuln_report + ": not a regular file\n" + kNothingWritten}},
        {"report folder", "report a directory",
         [&] { directory(std::string(kReports) + "sca.json"); }, 3,
         {"Error: /var/hzn/data/reports/json_data/sca.json: not a regular file"}},
        {"report folder", "folder a file",
         [&] {
           fs::remove_all(kReports);
           WriteFile("/var/hzn/data/reports/json_data", "");
         },
         3, {"Error: mkdir /var/hzn/data/reports/json_data: "}},
        // No file may grow past 0 bytes (a full disk): every write fails where it is made.
        {"report folder", "writes fail", [] {}, 3,
         {"Error: write " + vuln_report + ": file too large\n",
          "Error: write /var/hzn/data/reports/json_data/sca.json: file too large\n",
          "Error: write " + said_vuln + ": file too large"},
         {},
         {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\""},
         false},
    };

    Fixture("001");
    WriteFile("/var/hzn/etc/cve_exclusions.json", "{}");
    const std::string good_db = ReadFile(kDb);
    const std::string good_control = ReadFile(kAgentControl);
    auto restore = [&] {
      if (holder > 0) kill(holder, SIGKILL);
      holder = 0;
      fs::remove_all(kDb);
      WriteFile(kDb, good_db, 0644);
      fs::remove_all(kAgentControl);
      WriteFile(kAgentControl, good_control, 0755);
      fs::remove(kOutcome);
      listing(Agents({"001"}));
    };
    restore();
    WriteFile(stat_lf, R"({"Path":"","Total":{"Total":1}})", 0600);
    Hznvuln();
    const auto good = Outputs();
    ASSERT_THAT(good.at(vuln_report), HasSubstr("CVE-2020-0001 affects libc"));
    ASSERT_THAT(good.at(stat_sca), HasSubstr(R"("001":2)"));

    int cells = 0;
    for (const Case& c : cases) {
      if (c.input != input || !take(c.damage)) continue;
      ++cells;
      SCOPED_TRACE(std::string(c.input) + ": " + c.damage);
      c.make();
      const auto before = Outputs();
      const auto r = Hznvuln(c.status, c.env, c.wrapper);
      for (const std::string& said : c.said) EXPECT_THAT(r.out, HasSubstr(said));
      if (!c.said_one_of.empty()) {
        EXPECT_TRUE(std::any_of(c.said_one_of.begin(), c.said_one_of.end(), [&](const auto& said) {
          return r.out.find(said) != std::string::npos;
        })) << r.out;
      }
      if (c.said_nothing_written) {
        EXPECT_THAT(r.out, HasSubstr(kNothingWritten));
      }
      EXPECT_THAT(r.out, Not(HasSubstr("Agents:")));
      EXPECT_EQ(Outputs(), before);
      if (fs::exists("/var/ossec/bin/agent_control.pid")) {
        hung = std::stoi(ReadFile("/var/ossec/bin/agent_control.pid"));
        fs::remove("/var/ossec/bin/agent_control.pid");
        // The limit ends the listing's whole process group, not only agent_control itself.
        EXPECT_TRUE(Eventually([&] { return Ended(hung); })) << "the hung child lives on";
      }
      PutOutputs(good);
      restore();
      ASSERT_EQ(Outputs(), good);
    }
    ASSERT_GT(cells, 0) << input;
    // A good run after all that gives the good outputs again.
    Hznvuln();
    EXPECT_EQ(Masked(Outputs()), Masked(good));
  }
};

// An agent_control that floods or hangs runs into a bound of its run, which takes the longest:
// those two have a test of their own.
bool Unbounded(std::string_view damage) {
  return damage == "writes without end" || damage == "hangs";
}

TEST_F(HznvulnDamagedInputs, AgentControl) {
  KeepTheEarlierOutputs("agent_control", [](std::string_view d) { return !Unbounded(d); });
}
TEST_F(HznvulnDamagedInputs, AgentControlWithoutEnd) {
  KeepTheEarlierOutputs("agent_control", Unbounded);
}
TEST_F(HznvulnDamagedInputs, AgentDatabase) { KeepTheEarlierOutputs("agent database"); }
TEST_F(HznvulnDamagedInputs, Statistics) { KeepTheEarlierOutputs("statistics"); }
TEST_F(HznvulnDamagedInputs, ReportFolder) { KeepTheEarlierOutputs("report folder"); }

// Texts that hold the separators of sqlite3's list output arrive whole, and columns count by
// their names: in another order, with one more, the rows are read the same.
TEST_F(HznvulnTest, TextsArriveWhole) {
  Database("001", R"(
INSERT INTO vuln_cves VALUES ('p1','1','a','CVE-1','t','High',1,7.5,'r','PACKAGE','VALID','https://r/1','less than 2','plain title','p','u');
INSERT INTO vuln_cves VALUES ('p2','1','a','CVE-2','t','High',1,7.5,'r','PACKAGE','VALID','https://r/2|x','less than 2','pipe | in the title','p','u');
INSERT INTO vuln_cves VALUES ('p3','1','a','CVE-3','t','High',1,7.5,'r','PACKAGE','VALID','https://r/3','less than 2','line' || char(10) || 'break','p','u');
INSERT INTO vuln_cves VALUES ('p4','1','a','CVE-4','t','High',1,7.5,'r','PACKAGE','VALID','https://r/4','less than 2','both |' || char(13) || char(10) || '| end','p','u');
INSERT INTO vuln_cves VALUES ('p5','1','a','CVE-5','t','High',1,7.5,'r','PACKAGE','VALID','https://r/5','less than 2','  spaces kept  ','p','u');
INSERT INTO vuln_cves VALUES ('p|6','1','a','CVE-6','t','High',1,7.5,'r','PACKAGE','VALID','https://r/6','less | than 2','Ünï "q" \ ''s''','p','u');
INSERT INTO sca_policy VALUES ('cis|x','Policy | name','f.yml','d','r');
INSERT INTO sca_check VALUES (1,1,'cis|x','Ensure A','a','why','fix','x','passed','');
INSERT INTO sca_check VALUES (2,1,'cis|x','Ensure /tmp is a separate partition','line one' || char(10) || 'line two' || char(10) || 'line three','why' || char(10),'fix | it','a|b,c','failed','');
INSERT INTO sca_check VALUES (3,1,'cis|x','Ensure C','c','why','fix','x','failed','');
INSERT INTO sca_check VALUES (4,1,'cis|x','Ensure D','d','why','fix','x','not applicable','');
INSERT INTO sca_check VALUES (5,1,'cis|x','Ensure E','e','why','fix','x','passed','');
)");
  // Agent 002's tables have their columns in another order and one more.
  const auto made = hzn_testing::Run(
      {"sqlite3", "/var/ossec/queue/db/002.db"},
      "CREATE TABLE vuln_cves (title TEXT, added TEXT, cvss3_score REAL, cve TEXT, name TEXT, "
      "version TEXT, severity TEXT, cvss2_score REAL, status TEXT, external_references TEXT, "
      "condition TEXT, architecture TEXT, detection_time TEXT, reference TEXT, type TEXT, "
      "published TEXT, updated TEXT);\n"
      "CREATE TABLE sca_policy (added TEXT, name TEXT, id TEXT, file TEXT, description TEXT, "
      "\"references\" TEXT);\n"
      "CREATE TABLE sca_check (result TEXT, id INTEGER, scan_id INTEGER, policy_id TEXT, "
      "title TEXT, description TEXT, rationale TEXT, remediation TEXT, \"references\" TEXT, "
      "reason TEXT, added INTEGER);\n"
      "INSERT INTO vuln_cves (title, added, cvss3_score, cve, name, version, severity, "
      "cvss2_score, status, external_references, condition) VALUES ('reordered', 'x', 9.1, "
      "'CVE-7', 'zlib', '1.2', 'Low', 4.0, 'VALID', 'https://r/7', 'less than 1.3');\n"
      "INSERT INTO sca_policy (added, name, id) VALUES ('x', 'Other policy', 'other');\n"
      "INSERT INTO sca_check (result, policy_id, title, description, rationale, remediation, "
      "\"references\", added) VALUES ('failed', 'other', 'Ensure F', 'f', 'why', 'fix', 'y', 1);\n");
  ASSERT_EQ(made.status, 0) << made.err;
  WriteFile(kListing, Agents({"001", "002"}));

  const auto r = Hznvuln();
  EXPECT_THAT(r.out, HasSubstr("001   vuln:      6  sca:      5    T\n"));
  EXPECT_THAT(r.out, HasSubstr("002   vuln:      1  sca:      1    T\n"));

  hzn_typedef::TVulnerabilityReportData report;
  ASSERT_TRUE(
      kx::json::Unmarshal(ReadFile(std::string(kReports) + "vulnerability.json"), report).ok());
  std::vector<std::string> titles;
  for (const auto& [title, event] : report.Events) titles.push_back(title);
  EXPECT_THAT(titles, testing::UnorderedElementsAre(
                          "plain title", "pipe | in the title", "line\nbreak", "both |\r\n| end",
                          "  spaces kept  ", "Ünï \"q\" \\ 's'", "reordered"));
  const auto& sixth = report.Events["Ünï \"q\" \\ 's'"];
  EXPECT_EQ(sixth.Package, "p|6");
  EXPECT_EQ(sixth.Cve, "CVE-6");
  const auto& reordered = report.Events["reordered"];
  EXPECT_EQ(reordered.Cve, "CVE-7");
  EXPECT_EQ(reordered.Package, "zlib");
  EXPECT_EQ(reordered.Severity, "Critical");
  EXPECT_EQ(reordered.State, "VALID");
  EXPECT_THAT(ReadFile(std::string(kReports) + "vulnerability_punchlist.json"),
              HasSubstr(R"("p|6":{"1":{"CVE-6":{"001":{}}}})"));

  c_ossec::TSCAReportData sca;
  ASSERT_TRUE(kx::json::Unmarshal(ReadFile(std::string(kReports) + "sca.json"), sca).ok());
  EXPECT_EQ(sca.Policy, (std::map<std::string, std::string>{{"cis|x", "Policy | name"},
                                                             {"other", "Other policy"}}));
  EXPECT_EQ(sca.Results.size(), 6u);
  const auto& tmp = sca.Results["Ensure /tmp is a separate partition"];
  EXPECT_EQ(tmp.PolicyId, "cis|x");
  EXPECT_EQ(tmp.Description, "line one\nline two\nline three");
  EXPECT_EQ(tmp.Rationale, "why\n");
  EXPECT_EQ(tmp.Remediation, "fix | it");
  EXPECT_EQ(tmp.References, (std::vector<std::string>{"a|b", "c"}));
  EXPECT_EQ(tmp.HostsFail.count("001"), 1u);
  const auto& other = sca.Results["Ensure F"];
  EXPECT_EQ(other.PolicyId, "other");
  EXPECT_EQ(other.Description, "f");
  EXPECT_EQ(other.HostsFail.count("002"), 1u);
  EXPECT_EQ(Stat("sca"), R"({"Path":"/var/hzn/data/stat/sca/YYYYMMDD","Total":0,)"
                         R"("ByHost":{"001":2,"002":1}})");
}

constexpr char kRunLock[] = "/var/hzn/data/hznvuln.lock";
constexpr char kWaiting[] =
    "hznvuln: another run holds /var/hzn/data/hznvuln.lock, waiting up to 600 s for it to end\n";

// Holds the run lock as another run would, until closed. Close-on-exec, so that no program the
// test starts holds it on.
int HoldRunLock() {
  fs::create_directories("/var/hzn/data");
  const int fd = ::open(kRunLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  return fd;
}

// Two runs at once, the first held at agent_control: the second waits for the first, saying so,
// and then adds its agent to the day's statistics that the first wrote, instead of both starting
// from the same statistics and the last one's write dropping the other's counts.
TEST_F(HznvulnTest, SecondRunWaitsForTheFirst) {
  Fixture("001");
  Fixture("002");
  WriteFile(kListing, Agents({"001"}));
  WriteFile(kOutcome, "gate");
  const std::string first_log = hzn_testing::TempPath("first") + ".out";
  const std::string second_log = hzn_testing::TempPath("second") + ".out";
  const pid_t first = hzn_testing::Spawn({hzn_testing::ProgramPath("hznvuln")},
                                         hzn_testing::Environment(), first_log);
  ASSERT_TRUE(Eventually([] { return fs::exists("/var/ossec/bin/agent_control.gated"); }));
  // The first has its listing; the second lists another agent and is not held.
  WriteFile(kListing, Agents({"002"}));
  fs::remove(kOutcome);
  const pid_t second = hzn_testing::Spawn({hzn_testing::ProgramPath("hznvuln")},
                                          hzn_testing::Environment(), second_log);
  int second_status = 0;
  bool second_ended = false;
  ASSERT_TRUE(Eventually([&] {
    second_ended = waitpid(second, &second_status, WNOHANG) == second;
    return second_ended || ReadFile(second_log).find(kWaiting) != std::string::npos;
  }));
  EXPECT_FALSE(second_ended) << "the second run did not wait:\n" << ReadFile(second_log);
  EXPECT_EQ(ReadFile(second_log), kWaiting);
  WriteFile("/var/ossec/bin/agent_control.go", "");

  int first_status = hzn_testing::WaitChild(first, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0)
      << first_status << ReadFile(first_log);
  EXPECT_THAT(Masked(ReadFile(first_log)), HasSubstr("001   vuln:     18  sca:      6    T\n"));
  if (!second_ended) second_status = hzn_testing::WaitChild(second, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0)
      << second_status << ReadFile(second_log);
  EXPECT_THAT(Masked(ReadFile(second_log)), HasSubstr("002   vuln:"));
  EXPECT_THAT(Stat("sca"), HasSubstr(R"("ByHost":{"001":2,"002":2}})"));
  // The lock file stays, readable by root alone.
  struct stat st{};
  ASSERT_EQ(::stat(kRunLock, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A run held by another writes nothing while it waits, goes on once the other ends, and a stop
// signal ends its wait at once.
TEST_F(HznvulnTest, WaitForAnotherRun) {
  Fixture("001");
  WriteFile(kListing, Agents({"001"}));
  const std::string log = hzn_testing::TempPath("hznvuln") + ".out";
  // A run started while the lock is held, once it says that it waits.
  auto waiting_run = [&](pid_t& run) {
    run = hzn_testing::Spawn({hzn_testing::ProgramPath("hznvuln")}, hzn_testing::Environment(),
                             log);
    ASSERT_TRUE(Eventually([&] { return ReadFile(log).find(kWaiting) != std::string::npos; }))
        << ReadFile(log);
  };
  {
    SCOPED_TRACE("the other run ends");
    const int held = HoldRunLock();
    pid_t run = -1;
    ASSERT_NO_FATAL_FAILURE(waiting_run(run));
    EXPECT_FALSE(fs::exists(kReports));
    EXPECT_FALSE(fs::exists("/var/hzn/data/stat"));
    ::close(held);
    const int status = hzn_testing::WaitChild(run, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(log);
    const std::string said = Masked(ReadFile(log));
    EXPECT_TRUE(said.starts_with(kWaiting)) << said;
    EXPECT_THAT(said, HasSubstr("001   vuln:     18  sca:      6    T\n" + Summary(1, 18, 6)));
  }
  const auto good = Outputs();
  {
    SCOPED_TRACE("SIGTERM while waiting");
    const int held = HoldRunLock();
    pid_t run = -1;
    ASSERT_NO_FATAL_FAILURE(waiting_run(run));
    kill(run, SIGTERM);
    // Far below the wait's bound.
    const int status = hzn_testing::WaitChild(run, std::chrono::seconds(30));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_EQ(ReadFile(log), std::string(kWaiting) +
                                 "\nError: stopped by signal 15 (Terminated)\n" + kNothingWritten);
    EXPECT_EQ(Outputs(), good);
    ::close(held);
  }
}

// A writer's lock is waited out: the run reads the database once the writer lets go.
TEST_F(HznvulnTest, WaitsForAWriterToLetGo) {
  Fixture("001");
  WriteFile(kListing, Agents({"001"}));
  const std::string release = hzn_testing::TempPath("release");
  LockDatabase(kDb, release);
  const std::string log = hzn_testing::TempPath("hznvuln") + ".out";
  const pid_t run =
      hzn_testing::Spawn({hzn_testing::ProgramPath("hznvuln")}, hzn_testing::Environment(), log);
  // The writer lets go only once hznvuln's sqlite3 has come to the locked database.
  ASSERT_TRUE(Eventually([] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
      if (cmdline.find("-json") != std::string::npos &&
          cmdline.find(kDb) != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  WriteFile(release, "");
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return waitpid(run, &status, WNOHANG) == run; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(log);
  EXPECT_THAT(Masked(ReadFile(log)), HasSubstr("001   vuln:     18  sca:      6    T\n"));
}

// A run that is stopped or killed leaves the earlier outputs as they were. A stop signal ends the
// program that runs, with its process group, also while it hangs.
TEST_F(HznvulnTest, StoppedOrKilledRunKeepsTheEarlierOutputs) {
  Fixture("001");
  WriteFile(kListing, Agents({"001"}));
  Hznvuln();
  const auto good = Outputs();
  const std::string log = hzn_testing::TempPath("hznvuln") + ".out";
  auto ended = [](pid_t pid, int& status) {
    return Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  };
  {
    SCOPED_TRACE("SIGTERM while agent_control hangs");
    WriteFile(kOutcome, "hang");
    const pid_t run = hzn_testing::Spawn({hzn_testing::ProgramPath("hznvuln")},
                                         hzn_testing::Environment(), log);
    ASSERT_TRUE(Eventually([] { return fs::exists("/var/ossec/bin/agent_control.pid"); }));
    const pid_t hung = std::stoi(ReadFile("/var/ossec/bin/agent_control.pid"));
    kill(run, SIGTERM);
    int status = 0;
    ASSERT_TRUE(ended(run, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_THAT(ReadFile(log), HasSubstr("Error: stopped by signal 15 (Terminated)\n" +
                                         std::string(kNothingWritten)));
    EXPECT_TRUE(Eventually([&] { return Ended(hung); })) << "the hung child lives on";
    EXPECT_EQ(Outputs(), good);
    fs::remove(kOutcome);
    fs::remove("/var/ossec/bin/agent_control.pid");
  }
  {
    SCOPED_TRACE("SIGKILL while a database is locked");
    const pid_t holder = LockDatabase(kDb);
    const pid_t run = hzn_testing::Spawn({hzn_testing::ProgramPath("hznvuln")},
                                         hzn_testing::Environment(), log);
    ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("001   ") != std::string::npos; }));
    kill(run, SIGKILL);
    int status = 0;
    ASSERT_TRUE(ended(run, status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(Outputs(), good);
    kill(holder, SIGKILL);
  }
}

}  // namespace
