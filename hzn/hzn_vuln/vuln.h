#pragma once
// hznvuln: builds the vulnerability, punch-list and SCA reports of the OSSEC agents. It lists the
// agents with agent_control, reads each agent's database with the sqlite3 program, drops excluded
// CVEs, turns each vulnerability row into an alert record with a severity rule id and hands the
// records to the day's statistics and to the reports, then writes the statistics and the report
// files under /var/hzn/data/reports/json_data/ and prints a summary.
//
// One run at a time (kRunLockPath). A run writes all of its outputs or none: when the agent list cannot be had, an agent database or
// the day's statistics cannot be read, or an output path is not a regular file, no report and no
// statistics are written, so the earlier ones stay whole; an "Error:" line says why. Every
// program runs under a time limit that ends its whole process group.
//
// sqlite3 hands rows over in its JSON mode, each column by name, so that texts holding "|" or
// line ends arrive whole and an added column changes nothing. Outside text never steers a
// command: the SQL statements and sqlite3's options are constants, each reaches sqlite3 as an
// argument of its own, and an agent id names a database only when it is all decimal digits.
// Main runs once per process on one task; the helpers below keep no state.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_components/c_ossec/alert.h"
#include "kx/error.h"
#include "kx/json.h"

namespace hzn_vuln {

inline constexpr char kExclusionsPath[] = "/var/hzn/etc/cve_exclusions.json";
inline constexpr char kAgentControl[] = "/var/ossec/bin/agent_control";
inline constexpr char kDatabaseDir[] = "/var/ossec/queue/db/";
inline constexpr char kReportVulnerability[] = "/var/hzn/data/reports/json_data/vulnerability.json";
inline constexpr char kReportPunchlist[] =
    "/var/hzn/data/reports/json_data/vulnerability_punchlist.json";
inline constexpr char kReportSCA[] = "/var/hzn/data/reports/json_data/sca.json";

// The exit statuses of Main.
inline constexpr int kExitOK = 0;            // every report and statistics file written
inline constexpr int kExitNoAgents = 1;      // the agent list could not be had; nothing written
inline constexpr int kExitUnreadable = 2;    // an agent database, the day's statistics or the
                                             // settings could not be read; nothing written
inline constexpr int kExitWriteFailed = 3;   // an output could not be written
inline constexpr int kExitStopped = 128;     // plus the signal: SIGTERM, SIGINT or SIGHUP stopped
                                             // the run before its writes; nothing written
inline constexpr int kExitBusy = 4;          // another run held the run lock for the whole wait,
                                             // or the lock could not be taken; nothing written

// Two runs never interleave: the day's statistics are read, added to and written back, and a run
// beside another would lose that run's counts. A run holds this lock for its whole life; a second
// run waits for it at most kRunLockWait, saying so once, and a stop signal ends the wait. The file
// is made once (0600) and never removed.
inline constexpr char kRunLockPath[] = "/var/hzn/data/hznvuln.lock";
// A run takes agent_control's listing (at most kAgentControlLimit) and a few seconds at most per
// agent database: a run of a few hundred agents ends well within this.
inline constexpr std::chrono::minutes kRunLockWait{10};

// agent_control lists the agents in well under a second; a listing still going after this is hung.
inline constexpr std::chrono::seconds kAgentControlLimit{30};
// One statement on one agent database: the wait on a writer's lock and the read of a large
// database together stay far below it.
inline constexpr std::chrono::seconds kSqliteLimit{120};
// How long sqlite3 waits for a writer of the database to let go of its lock. The agent's writer
// holds it for one short transaction at a time.
inline constexpr char kSqliteBusyTimeout[] = ".timeout 10000";

// The statements sqlite3 runs on each agent's database. Every column is read by name and as text,
// as the database stores it: a number comes as sqlite3 prints it (7.0, not 7). A NULL status is
// not OBSOLETE, so such rows are kept.
inline constexpr char kQueryVulnerabilities[] =
    "SELECT CAST(name AS TEXT) AS name, CAST(version AS TEXT) AS version, "
    "CAST(cve AS TEXT) AS cve, CAST(severity AS TEXT) AS severity, "
    "CAST(cvss2_score AS TEXT) AS cvss2_score, CAST(cvss3_score AS TEXT) AS cvss3_score, "
    "CAST(status AS TEXT) AS status, "
    "CAST(external_references AS TEXT) AS external_references, "
    "CAST(condition AS TEXT) AS condition, CAST(title AS TEXT) AS title "
    "FROM vuln_cves WHERE status IS NOT 'OBSOLETE';";
inline constexpr char kQueryPolicies[] =
    "SELECT CAST(id AS TEXT) AS id, CAST(name AS TEXT) AS name FROM sca_policy;";
// The keys of c_ossec::TSCACheck.
inline constexpr char kQueryChecks[] =
    "SELECT CAST(policy_id AS TEXT) AS policy_id, CAST(title AS TEXT) AS title, "
    "CAST(description AS TEXT) AS description, CAST(rationale AS TEXT) AS rationale, "
    "CAST(remediation AS TEXT) AS remediation, "
    "CAST(\"references\" AS TEXT) AS \"references\", CAST(result AS TEXT) AS result "
    "FROM sca_check;";

// One row of kQueryVulnerabilities; a NULL column reads as "".
struct TVulnRow {
  std::string Name;  // the package
  std::string Version;
  std::string Cve;
  std::string Severity;
  std::string Cvss2;
  std::string Cvss3;
  std::string Status;
  std::string Reference;
  std::string Condition;
  std::string Title;
};
KX_JSON(TVulnRow, KX_FIELD(Name, "name"), KX_FIELD(Version, "version"), KX_FIELD(Cve, "cve"),
        KX_FIELD(Severity, "severity"), KX_FIELD(Cvss2, "cvss2_score"),
        KX_FIELD(Cvss3, "cvss3_score"), KX_FIELD(Status, "status"),
        KX_FIELD(Reference, "external_references"), KX_FIELD(Condition, "condition"),
        KX_FIELD(Title, "title"))

// One row of kQueryPolicies.
struct TPolicyRow {
  std::string Id;
  std::string Name;
};
KX_JSON(TPolicyRow, KX_FIELD(Id, "id"), KX_FIELD(Name, "name"))

// The rows of sqlite3's JSON output: an array of one object per row, or nothing at all when the
// statement gave no row. Output of any other form, or a row that does not decode, is an error.
template <class T>
kx::Error ParseRows(std::string_view output, std::vector<T>& rows);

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
  std::optional<std::vector<tAgentsAgent>> Data;  // absent: the document is no listing
};
KX_JSON(tAgents, KX_FIELD(Error, "error"), KX_FIELD(Data, "data"))

// The agent ids of the listing's output, one JSON document a line, sorted by bytes and each once;
// lines that do not decode are skipped. An error when no line decodes, or a document reports an
// error of agent_control: the list is then not known.
kx::Result<std::vector<std::string>> ParseAgents(std::string_view output);

// The command that runs one statement on an agent database: sqlite3 in its JSON mode, reading no
// start-up file of the host (-init /dev/null), whose dot-commands could change the output, and
// waiting at most kSqliteBusyTimeout for a writer's lock. The path and the statement are
// arguments of their own; the path is always DatabasePath's, so it never reads as an option.
std::vector<std::string> SqliteCommand(const std::string& db, const char* statement);

// True for a non-empty id of decimal digits only: the only ids that may name a database.
bool AgentIdUsable(std::string_view id);
// /var/ossec/queue/db/<id>.db
std::string DatabasePath(const std::string& agent_id);

// The severity text of a CVSS 3 score text ("" or any non-number counts as 0); a score between
// the bands, above 10 or NaN keeps the database's text.
std::string Severity(std::string_view cvss3, const std::string& db_severity);
// "23503" to "23506" for "Low", "Medium", "High", "Critical" exactly; "" for any other text.
std::string_view RuleId(std::string_view severity);

// Fills `out` from one row of the vulnerability query. False when the row is skipped (an excluded
// CVE, an unknown severity); `out` is then left as it was.
bool VulnAlert(const TVulnRow& row, const std::string& agent_id, const CVEExclusions& exclusions,
               c_ossec::TAlert& out);

// The whole program; prints to standard output and returns one of the exit statuses above.
int Main();

template <class T>
kx::Error ParseRows(std::string_view output, std::vector<T>& rows) {
  rows.clear();
  if (output.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  return kx::json::Unmarshal(output, rows);
}

}  // namespace hzn_vuln
