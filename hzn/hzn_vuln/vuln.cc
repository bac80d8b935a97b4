#include "hzn/hzn_vuln/vuln.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>

#include "hzn/hzn_aggregator/aggregator.h"
#include "hzn/hzn_components/c_ossec/sca_report.h"
#include "hzn/hzn_config/config.h"
#include "hzn/hzn_typedef/vuln_report.h"
#include "kx/go.h"
#include "kx_exec/2/exec.h"
#include "kx_file/file.h"

namespace hzn_vuln {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kVulnFields = 16;

// Every line of a program's whole output. The output is not cut into lines through a line
// buffer: one oversized row must not hide the rows behind it.
template <class F>
void each_line(std::string_view data, F&& f) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    f(data.substr(0, nl));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
}

// Splits at "|" into `fields`; the count, or fields.size() + 1 when there are more.
template <size_t N>
size_t split_fields(std::string_view s, std::array<std::string_view, N>& fields) {
  size_t n = 0;
  for (;;) {
    if (n == N) return N + 1;
    const size_t at = s.find('|');
    fields[n++] = s.substr(0, at);
    if (at == std::string_view::npos) return n;
    s.remove_prefix(at + 1);
  }
}

// A decimal number with an optional sign, read as the database tools print them ("NaN" and "Inf"
// are numbers too); false for anything else, a number out of range included.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Standard output, flushed after every message so that a slow agent shows where the run is.
template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  const std::string text = fmt::format(f, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string since(Clock::time_point start) {
  return kx::DurationString(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The outcome of one statement. A sqlite3 that is missing or does not start reports exit code 0
// with no output, so the error counts too: such a run must not read as an agent without rows.
// sqlite3 is started through the pipeline runner: it spawns without copying this process, whose
// heap grows with every report row, where a fork would make each later write fault its page in.
struct TQuery {
  bool failed = false;
  std::string out;
};

TQuery sqlite(const std::string& db, const char* statement) {
  kx_exec2::CmdResult r = kx_exec2::ExecStack({{"sqlite3", db, statement}});
  return {r.ExitCode != 0 || !r.Err.ok(), std::move(r.Stdout)};
}

// The state of one run: the settings it consults, the exclusions, the three reports and the
// running totals.
class Run {
 public:
  // False when the settings cannot be used: the run then writes nothing.
  bool Main();

 private:
  void load_exclusions();
  void path_checks();
  void set_allowed_agents();
  void agent(const std::string& id);
  void handle_event(std::unique_ptr<c_ossec::TAlert> alert);

  std::string ignore_local_;
  CVEExclusions exclusions_;
  std::vector<std::string> agents_;
  hzn_typedef::TVulnerabilityReportData vuln_report_;
  hzn_typedef::TVulnerabilityPunchlist punchlist_;
  c_ossec::TSCAReportData sca_report_;
  int64_t vuln_total_ = 0;
  int64_t sca_total_ = 0;
};

bool Run::Main() {
  hzn_config::THZNConfig config;
  config.Required = {"HZN_IGNORE_LOCAL"};
  kx::Error err = config.Init(hzn_config::kConfigPath,
                              [](int, const std::string& text) { out("{}\n", text); });
  // No settings file holds no value of the admin's, and HZN_IGNORE_LOCAL stays empty. One that
  // cannot be read whole may hold agents the admin left out: the earlier reports stay.
  if (err && kx_file::FileExists(hzn_config::kConfigPath)) {
    out("{}\nhznvuln: settings not used, no report written\n", err.text());
    return false;
  }
  ignore_local_ = config.Get("HZN_IGNORE_LOCAL");

  const std::string date_key = kx::FormatTime(kx::Now(), "20060102");
  const Clock::time_point start = Clock::now();
  load_exclusions();
  path_checks();
  set_allowed_agents();
  hzn_aggregator::InitClean(date_key);
  vuln_report_.Init();
  punchlist_.Init();
  sca_report_.Init();

  for (const std::string& id : agents_) agent(id);

  hzn_aggregator::Stop();
  (void)vuln_report_.ToFileJSON(kReportVulnerability);
  (void)punchlist_.ToFileJSON(kReportPunchlist);
  (void)sca_report_.ToFile(kReportSCA);
  out("\nAgents: {}\nVuln  : {}\nSCA   : {}\nTime  : {}\n", agents_.size(), vuln_total_, sca_total_,
      since(start));
  return true;
}

void Run::load_exclusions() {
  kx::Result<std::string> data = kx_file::FileReadBytes(kExclusionsPath);
  if (data.ok() && kx::json::Unmarshal(*data, exclusions_).ok()) return;
  exclusions_ = {};
  out("Warning: Could not load CVE exclusions. Proceeding without exclusions.\n");
}

void Run::path_checks() {
  // The login-failure directory is left alone: its file is only rewritten where it already lives.
  for (const char* dir : {"/var/hzn/data/stat", "/var/hzn/data/stat/vuln", "/var/hzn/data/stat/sca",
                          "/var/hzn/data/reports/json_data"}) {
    (void)kx_file::MkdirAll(dir, 0600);
  }
}

void Run::set_allowed_agents() {
  const kx_exec2::CmdResult r = kx_exec2::ExecStack({{kAgentControl, "-l", "-j"}});
  if (r.ExitCode != 0) return;
  agents_ = ParseAgents(r.Stdout);
}

void Run::agent(const std::string& id) {
  const Clock::time_point start = Clock::now();
  out("{:<5} ", id);
  if ((ignore_local_ == "dash" || ignore_local_ == "all") && id == "000") {
    out("ignored by config\n");
    return;
  }
  const std::string db = DatabasePath(id);
  if (!AgentIdUsable(id) || !kx_file::FileExists(db)) {
    out("data not present\n");
    return;
  }

  int64_t vulns = 0;
  const TQuery v = sqlite(db, kQueryVulnerabilities);
  if (v.failed) {
    out("vuln: error   ");
  } else {
    // A skipped row leaves the record untouched, so it serves the next row.
    auto alert = std::make_unique<c_ossec::TAlert>();
    each_line(v.out, [&](std::string_view row) {
      if (!VulnAlert(row, id, exclusions_, *alert)) return;
      handle_event(std::move(alert));
      alert = std::make_unique<c_ossec::TAlert>();
      ++vulns;
    });
  }
  out("vuln: {:6}  ", vulns);
  vuln_total_ += vulns;

  const TQuery policies = sqlite(db, kQueryPolicies);
  if (policies.failed) {
    out("sca: error-policies\n");
    return;
  }
  each_line(policies.out, [&](std::string_view line) {
    const std::string row = kx::TrimSpace(line);
    std::array<std::string_view, 2> f;
    if (split_fields(row, f) == 2) sca_report_.PolicyAdd(std::string(f[0]), std::string(f[1]));
  });

  const TQuery checks = sqlite(db, kQueryChecks);
  if (checks.failed) {
    out("sca: error-checks\n");
    return;
  }
  int64_t sca = 0;
  each_line(checks.out, [&](std::string_view line) {
    sca_report_.EventAdd(id, kx::TrimSpace(line));
    ++sca;
  });

  const TQuery failed = sqlite(db, kQueryFailed);
  if (failed.failed) {
    out("sca: error-aggregation\n");
    return;
  }
  auto alert = std::make_unique<c_ossec::TAlert>();
  alert->Agent.Id = id;
  alert->Rule.Id = "19000";
  alert->Data.Sca.Failed = std::to_string(SumCounts(failed.out));
  handle_event(std::move(alert));

  out("sca: {:6}", sca);
  sca_total_ += sca;
  out("    {}\n", since(start));
}

void Run::handle_event(std::unique_ptr<c_ossec::TAlert> alert) {
  int64_t rule = 0;
  if (!parse_number(alert->Rule.Id, rule) || std::to_string(rule) != alert->Rule.Id) return;
  if (rule >= 23503 && rule <= 23506) {
    vuln_report_.EventAddFull(*alert);
    punchlist_.Add(*alert);
  } else if (rule < 19000 || rule > 19015) {
    return;
  }
  // The record goes to the aggregator last: once sent, it is no longer ours to touch.
  (void)hzn_aggregator::Send(std::move(alert));
}

}  // namespace

bool CVEExclusions::Excluded(const std::string& agent_id, const std::string& cve) const {
  if (Global.contains(cve)) return true;
  auto host = PerHost.find(agent_id);
  return host != PerHost.end() && host->second.contains(cve);
}

std::vector<std::string> ParseAgents(std::string_view output) {
  std::vector<std::string> ids;
  each_line(output, [&](std::string_view line) {
    tAgents doc;
    if (!kx::json::Unmarshal(kx::TrimSpace(line), doc).ok()) return;
    for (tAgentsAgent& a : doc.Data) ids.push_back(std::move(a.Id));
  });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool AgentIdUsable(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string DatabasePath(const std::string& agent_id) { return kDatabaseDir + agent_id + ".db"; }

std::string Severity(std::string_view cvss3, const std::string& db_severity) {
  double s = 0;
  if (!parse_number(cvss3, s)) s = 0;
  if (s <= 3.9) return "Low";
  if (s >= 4.0 && s <= 6.9) return "Medium";
  if (s >= 7.0 && s <= 8.9) return "High";
  if (s >= 9.0 && s <= 10.0) return "Critical";
  return db_severity;
}

std::string_view RuleId(std::string_view severity) {
  if (severity == "Low") return "23503";
  if (severity == "Medium") return "23504";
  if (severity == "High") return "23505";
  if (severity == "Critical") return "23506";
  return "";
}

bool VulnAlert(std::string_view row, const std::string& agent_id, const CVEExclusions& exclusions,
               c_ossec::TAlert& out) {
  const std::string line = kx::TrimSpace(row);
  std::array<std::string_view, kVulnFields> f;
  if (split_fields(line, f) != kVulnFields) return false;
  const std::string cve(f[3]);
  if (exclusions.Excluded(agent_id, cve)) return false;
  std::string severity = Severity(f[7], std::string(f[5]));
  const std::string_view rule = RuleId(severity);
  if (rule.empty()) return false;

  out.Rule.Id = rule;
  out.Agent.Id = agent_id;
  auto& v = out.Data.Vulnerability;
  v.Title = f[13];
  v.Severity = std::move(severity);
  v.State = f[10];
  v.Cve = cve;
  v.Package.Name = f[0];
  v.Package.Version = f[1];
  v.Package.Condition = f[12];
  v.Reference = f[11];
  v.Cvss.Cvss2.BaseScore = f[6];
  v.Cvss.Cvss3.BaseScore = f[7];
  return true;
}

int64_t SumCounts(std::string_view output) {
  int64_t sum = 0;
  each_line(output, [&](std::string_view line) {
    int64_t n = 0;
    if (parse_number(kx::TrimSpace(line), n)) sum += n;
  });
  return sum;
}

int Main() {
  Run run;
  return run.Main() ? 0 : kExitSettings;
}

}  // namespace hzn_vuln
