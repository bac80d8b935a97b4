#pragma once
// hznvuln: builds the vulnerability, punch-list and SCA reports of the OSSEC agents. It lists the
// agents with agent_control, reads each agent's database with the sqlite3 program, drops excluded
// CVEs, turns each vulnerability row into an alert record with a severity rule id and hands the
// records to the day's statistics and to the reports, then writes the statistics and the report
// files under /var/hzn/data/reports/json_data/ and prints a summary.
//
// Outside text never steers a command: the SQL statements are constants, each reaches sqlite3 as
// an argument of its own, and an agent id names a database only when it is all decimal digits.
// Main runs once per process on one task; the helpers below keep no state.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_components/c_ossec/alert.h"
#include "kx/json.h"

namespace hzn_vuln {

inline constexpr char kExclusionsPath[] = "/var/hzn/etc/cve_exclusions.json";
inline constexpr char kAgentControl[] = "/var/ossec/bin/agent_control";
inline constexpr char kDatabaseDir[] = "/var/ossec/queue/db/";
inline constexpr char kReportVulnerability[] = "/var/hzn/data/reports/json_data/vulnerability.json";
inline constexpr char kReportPunchlist[] =
    "/var/hzn/data/reports/json_data/vulnerability_punchlist.json";
inline constexpr char kReportSCA[] = "/var/hzn/data/reports/json_data/sca.json";

// The statements sqlite3 runs on each agent's database. A NULL status is not OBSOLETE, so such
// rows are kept.
inline constexpr char kQueryVulnerabilities[] =
    "SELECT * FROM vuln_cves WHERE status IS NOT 'OBSOLETE';";
inline constexpr char kQueryPolicies[] = "SELECT id, name FROM sca_policy;";
inline constexpr char kQueryChecks[] =
    "SELECT policy_id, title, description, rationale, remediation, \"references\", result "
    "FROM sca_check;";
// The failed checks of the agent: one line, the number of checks whose result is one of the
// spellings that the SCA report counts as a failure, so that the day's statistics and sca.json
// agree on what failed.
inline constexpr char kQueryFailed[] =
    "SELECT COUNT(*) FROM sca_check WHERE result IN ('fail', 'Fail', 'failed', 'Failed');";

using TCVESet = std::map<std::string, kx::json::Empty>;

// /var/hzn/etc/cve_exclusions.json
struct CVEExclusions {
  TCVESet Global;                          // left out for every agent
  std::map<std::string, TCVESet> PerHost;  // agent id -> left out for that agent
  std::map<std::string, TCVESet> Groups;   // read, not used

  bool Excluded(const std::string& agent_id, const std::string& cve) const;
};
KX_JSON(CVEExclusions, KX_FIELD(Global, "Global"), KX_FIELD(PerHost, "PerHost"),
        KX_FIELD(Groups, "Groups"))

// One document of `agent_control -l -j`.
struct tAgentsAgent {
  std::string Id;
  std::string Name;
  std::string Ip;
  std::string Status;
};
KX_JSON(tAgentsAgent, KX_FIELD(Id, "id"), KX_FIELD(Name, "name"), KX_FIELD(Ip, "ip"),
        KX_FIELD(Status, "status"))

struct tAgents {
  int64_t Error = 0;
  std::vector<tAgentsAgent> Data;
};
KX_JSON(tAgents, KX_FIELD(Error, "error"), KX_FIELD(Data, "data"))

// The agent ids of the listing's output, one JSON document a line, sorted by bytes and each once;
// lines that do not decode are skipped.
std::vector<std::string> ParseAgents(std::string_view output);

// True for a non-empty id of decimal digits only: the only ids that may name a database.
bool AgentIdUsable(std::string_view id);
// /var/ossec/queue/db/<id>.db
std::string DatabasePath(const std::string& agent_id);

// The severity text of a CVSS 3 score text ("" or any non-number counts as 0); a score between
// the bands, above 10 or NaN keeps the database's text.
std::string Severity(std::string_view cvss3, const std::string& db_severity);
// "23503" to "23506" for "Low", "Medium", "High", "Critical" exactly; "" for any other text.
std::string_view RuleId(std::string_view severity);

// Fills `out` from one output row of the vulnerability query (16 fields separated by "|").
// False when the row is skipped (another field count, an excluded CVE, an unknown severity); `out`
// is then left as it was.
bool VulnAlert(std::string_view row, const std::string& agent_id, const CVEExclusions& exclusions,
               c_ossec::TAlert& out);

// The sum of the output's lines read as decimal integers; other lines add nothing.
int64_t SumCounts(std::string_view output);

// The settings file or its schema exists but cannot be read whole: nothing is written.
inline constexpr int kExitSettings = 2;

// The whole program; prints to standard output and returns 0, or kExitSettings.
int Main();

}  // namespace hzn_vuln
