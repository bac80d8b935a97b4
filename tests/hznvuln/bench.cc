// hznvuln against its floor: 100 agents of 2,000 vulnerability rows each. The floor is the same
// three statements per agent run by sqlite3 on the same databases in the same run; the ratio is
// hznvuln's wall time over the floor's (goal: at most 1.5). Builds its databases under the fixed
// /var/ossec, so it runs only inside the sandbox:
//   tests/sandbox/run.sh <build>/tests/hznvuln/hznvuln_bench <build>/bin/hznvuln [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hzn/hzn_vuln/vuln.h"
#include "kx_exec/2/exec.h"
#include "tests/support/testing.h"

namespace {

constexpr int kAgents = 100;
constexpr int kRows = 2000;
constexpr int kChecks = 200;

using Clock = std::chrono::steady_clock;

std::string agent_id(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

// Rows on every score band, some OBSOLETE, packages and titles shared across agents.
std::string fixture(int agent) {
  const std::string a = std::to_string(agent);
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kRows) +
         ") INSERT INTO vuln_cves SELECT 'pkg' || (i % 300), '1.' || ((i + " + a +
         ") % 7), 'amd64', 'CVE-2024-' || i, '2024-01-01', 'Medium', 5.0, (i % 101) / 10.0, "
         "'r', 'PACKAGE', CASE WHEN i % 50 = 0 THEN 'OBSOLETE' ELSE 'VALID' END, "
         "'https://nvd.example/CVE-2024-' || i, 'less than 2.' || (i % 300), "
         "'CVE-2024-' || i || ' affects pkg' || (i % 300), '2024-01-01', '2024-01-02' FROM n;\n"
         "INSERT INTO sca_policy VALUES ('cis', 'CIS Benchmark', 'cis.yml', 'd', 'r');\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(kChecks) +
         ") INSERT INTO sca_check SELECT i, 1, 'cis', 'Ensure check ' || i, 'description ' || i, "
         "'rationale', 'remediation', 'https://a,https://b', "
         "CASE (i + " +
         a +
         ") % 3 WHEN 0 THEN 'failed' WHEN 1 THEN 'passed' ELSE 'not applicable' "
         "END, '' FROM n;\n";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double floor_run() {
  const Clock::time_point start = Clock::now();
  for (int i = 1; i <= kAgents; ++i) {
    const std::string db = hzn_vuln::DatabasePath(agent_id(i));
    for (const char* sql :
         {hzn_vuln::kQueryVulnerabilities, hzn_vuln::kQueryPolicies, hzn_vuln::kQueryChecks}) {
      // Started the way hznvuln starts it, so that the ratio shows hznvuln's own work.
      const kx_exec2::CmdResult r = kx_exec2::ExecStack({hzn_vuln::SqliteCommand(db, sql)});
      if (r.ExitCode != 0 || !r.Err.ok()) {
        std::fprintf(stderr, "sqlite3 failed on %s\n", db.c_str());
        std::exit(1);
      }
    }
  }
  return seconds(Clock::now() - start);
}

double hznvuln_run(const std::string& program) {
  const Clock::time_point start = Clock::now();
  const auto r = hzn_testing::Run({program}, "", std::chrono::minutes(10));
  const double took = seconds(Clock::now() - start);
  if (r.status != 0 || r.out.find("Vuln  : " + std::to_string(kAgents * (kRows - kRows / 50))) ==
                           std::string::npos) {
    std::fprintf(stderr, "hznvuln failed (%d):\n%s%s\n", r.status, r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !hzn_testing::InSandbox()) {
    std::fprintf(stderr, "usage: tests/sandbox/run.sh %s <hznvuln> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::filesystem::create_directories(hzn_vuln::kDatabaseDir);
  const std::string schema =
      hzn_testing::ReadFile(hzn_testing::SourcePath("tests/hznvuln/testdata/schema.sql"));
  std::string listing = R"({"error":0,"data":[)";
  for (int i = 1; i <= kAgents; ++i) {
    const std::string id = agent_id(i);
    const auto r = hzn_testing::Run({"sqlite3", hzn_vuln::DatabasePath(id)}, schema + fixture(i));
    if (r.status != 0) {
      std::fprintf(stderr, "building %s: %s\n", id.c_str(), r.err.c_str());
      return 1;
    }
    listing += std::string(i > 1 ? "," : "") + R"({"id":")" + id + R"(","name":"host)" + id + "\"}";
  }
  hzn_testing::WriteFile(
      hzn_vuln::kAgentControl,
      hzn_testing::ReadFile(hzn_testing::SourcePath("tests/hznvuln/agent_control")), 0755);
  hzn_testing::WriteFile("/var/ossec/bin/agent_control.out", listing + "]}\n");

  // Interleaved, so that both sides see the same page cache and machine load.
  std::vector<double> floors, runs, ratios;
  for (int i = 0; i < rounds; ++i) {
    floors.push_back(floor_run());
    runs.push_back(hznvuln_run(program));
    ratios.push_back(runs.back() / floors.back());
    std::printf("round %d: floor %.3fs  hznvuln %.3fs  ratio %.2f\n", i + 1, floors.back(),
                runs.back(), ratios.back());
  }
  std::printf("%d agents x %d rows: median floor %.3fs  median hznvuln %.3fs  median ratio %.2f\n",
              kAgents, kRows, median(floors), median(runs), median(ratios));
  return 0;
}
