#include "hzn/hzn_vuln/vuln.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "hzn/hzn_aggregator/aggregator.h"
#include "hzn/hzn_aggregator/hzn_aggregator_typedef/typedef.h"
#include "hzn/hzn_components/c_ossec/sca_report.h"
#include "hzn/hzn_config/config.h"
#include "hzn/hzn_typedef/vuln_report.h"
#include "kx/go.h"
#include "kx_exec/2/exec.h"
#include "kx_file/file.h"

namespace hzn_vuln {
namespace {

using Clock = std::chrono::steady_clock;

// The exclusions file is a list of CVE ids kept by hand; far below this.
constexpr size_t kMaxExclusions = size_t{64} << 20;
// What one program may hand back. An agent's rows as JSON run to tens of MB; a program that
// writes past this is no listing or database of ours, and is ended rather than held in memory.
constexpr size_t kMaxProgramOutput = size_t{256} << 20;

constexpr char kNothingWritten[] =
    "Error: no report or statistics written; the earlier ones are kept\n";

// Every line of a text.
template <class F>
void each_line(std::string_view data, F&& f) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    f(data.substr(0, nl));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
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

// Every program of the run goes through here. The pipeline runner starts it in a process group of
// its own and, past the limit, kills the whole group, so that a hung program ends together with
// what it started; it spawns without copying this process, whose heap grows with every report
// row. Returns why the run failed, "" on success: the runner's error (a program that is missing
// or does not start reports exit code 0, so the error counts too) after what the program said on
// standard error, on one line.
std::string run(const std::vector<std::string>& cmd, std::chrono::nanoseconds limit, int cancel_fd,
                std::string& output) {
  kx_exec2::CmdResult r = kx_exec2::ExecStack({cmd}, {.Limit = limit, .CancelFd = cancel_fd, .MaxOutput = kMaxProgramOutput});
  output = std::move(r.Stdout);
  if (r.ExitCode == 0 && r.Err.ok()) return "";
  std::string said = kx::TrimSpace(r.Stderr);
  std::replace(said.begin(), said.end(), '\n', ' ');
  const std::string why = r.Err.ok() ? "exit status " + std::to_string(r.ExitCode) : r.Err.text();
  return said.empty() ? why : said + " (" + why + ")";
}

// One statement on an agent database with its rows whole; returns why the database could not be
// read, or "".
template <class T>
std::string query(const std::string& db, const char* statement, int cancel_fd,
                  std::vector<T>& rows) {
  std::string output;
  std::string problem = run(SqliteCommand(db, statement), kSqliteLimit, cancel_fd, output);
  if (!problem.empty()) return problem;
  if (kx::Error e = ParseRows(output, rows)) return "output of sqlite3: " + e.text();
  return "";
}

// SIGTERM, SIGINT and SIGHUP are held back from the start and watched through a descriptor: one
// that arrives ends the program that runs, with its process group (a timeout around hznvuln then
// reaches a hung child too), and the run, which writes nothing. Made before any other task starts,
// so that every task holds them back.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int sig : kSignals) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Readable once a stop signal is pending; -1 when none could be made (then signals act as
  // before: they end the process).
  int Fd() const { return fd_; }
  // The stop signal that arrived, 0 while none did. The descriptor is never read, so the signal
  // stays pending.
  int Received() const {
    sigset_t pending;
    if (fd_ < 0 || sigpending(&pending) != 0) return 0;
    for (int sig : kSignals) {
      if (sigismember(&pending, sig)) return sig;
    }
    return 0;
  }

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  sigset_t set_;
  int fd_ = -1;
};

// The state of one run: the settings it consults, the exclusions, the three reports and the
// running totals.
class Run {
 public:
  int Main();

 private:
  // The run lock's descriptor, after waiting for another run; -1 with the exit status in
  // `status` when this run does not go on.
  int take_run_lock(int& status);
  void load_exclusions();
  void path_checks();
  std::string set_allowed_agents();
  bool agent(const std::string& id);
  std::string read_agent(const std::string& id, const std::string& db, int64_t& vulns,
                         int64_t& sca);
  void handle_event(std::unique_ptr<c_ossec::TAlert> alert);
  // Once a stop signal has arrived: says so and gives the exit status; 0 before.
  int stop_status();
  std::vector<std::string> output_problems(const std::string& date_key) const;
  int write_outputs(const std::string& date_key);

  std::string ignore_local_;
  CVEExclusions exclusions_;
  std::vector<std::string> agents_;
  std::vector<std::string> dir_problems_;  // of path_checks
  hzn_typedef::TVulnerabilityReportData vuln_report_;
  hzn_typedef::TVulnerabilityPunchlist punchlist_;
  c_ossec::TSCAReportData sca_report_;
  int64_t vuln_total_ = 0;
  int64_t sca_total_ = 0;
  StopSignals stop_;
};

int Run::Main() {
  int status = kExitOK;
  const kx_file::TFd run_lock(take_run_lock(status));
  if (status != kExitOK) return status;

  hzn_config::THZNConfig config;
  config.Required = {"HZN_IGNORE_LOCAL"};
  kx::Error err = config.Init(hzn_config::kConfigPath,
                              [](int, const std::string& text) { out("{}\n", text); });
  // No settings file holds no value of the admin's, and HZN_IGNORE_LOCAL stays empty. One that
  // cannot be read whole may hold agents the admin left out: the earlier reports stay.
  if (err && kx_file::FileExists(hzn_config::kConfigPath)) {
    out("{}\nhznvuln: settings not used, no report written\n", err.text());
    return kExitUnreadable;
  }
  ignore_local_ = config.Get("HZN_IGNORE_LOCAL");

  const std::string date_key = kx::FormatTime(kx::Now(), "20060102");
  const Clock::time_point start = Clock::now();
  load_exclusions();
  path_checks();
  std::string problem = set_allowed_agents();
  if (const int st = stop_status()) return st;
  if (!problem.empty()) {
    out("Error: agent list of {}: {}\n{}", kAgentControl, problem, kNothingWritten);
    return kExitNoAgents;
  }
  hzn_aggregator::InitClean(date_key);
  if (kx::Error e = hzn_aggregator::LoadError()) {
    out("Error: statistics of the day: {}\n", e.text());
    status = kExitUnreadable;
  }
  vuln_report_.Init();
  punchlist_.Init();
  sca_report_.Init();

  // The agents after a failed one are still read, so that one run names every database that
  // cannot be read.
  for (const std::string& id : agents_) {
    if (const int st = stop_status()) return st;
    if (!agent(id)) status = kExitUnreadable;
  }
  if (const int st = stop_status()) return st;
  if (status != kExitOK) {
    out("{}", kNothingWritten);
    return status;
  }
  status = write_outputs(date_key);
  if (status != kExitOK) return status;
  out("\nAgents: {}\nVuln  : {}\nSCA   : {}\nTime  : {}\n", agents_.size(), vuln_total_,
      sca_total_, since(start));
  return kExitOK;
}

int Run::stop_status() {
  const int sig = stop_.Received();
  if (sig == 0) return 0;
  out("\nError: stopped by signal {} ({})\n{}", sig, strsignal(sig), kNothingWritten);
  return kExitStopped + sig;
}

int Run::take_run_lock(int& status) {
  // Its directory is made as path_checks makes the others.
  (void)kx_file::MkdirAll("/var/hzn/data", 0600);
  kx::Result<int> fd = kx_file::FileOpen(kRunLockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.ok()) {
    out("Error: run lock not taken: {}\n{}", fd.error().text(), kNothingWritten);
    status = kExitBusy;
    return -1;
  }
  kx_file::TFd lock(*fd);
  const auto wait = std::chrono::duration_cast<std::chrono::seconds>(kRunLockWait).count();
  auto waiting = [&] {
    out("hznvuln: another run holds {}, waiting up to {} s for it to end\n", kRunLockPath, wait);
  };
  kx::Result<bool> taken =
      kx_file::FileLock(lock.get(), kRunLockPath, kRunLockWait, waiting, stop_.Fd());
  if (taken.ok() && *taken) return lock.release();
  if ((status = stop_status())) return -1;
  if (!taken.ok()) {
    out("Error: run lock not taken: {}\n{}", taken.error().text(), kNothingWritten);
  } else {
    out("Error: another run still holds {} after {} s\n{}", kRunLockPath, wait, kNothingWritten);
  }
  status = kExitBusy;
  return -1;
}

void Run::load_exclusions() {
  kx::Result<std::string> data =
      kx_file::FileReadRegular(kExclusionsPath, nullptr, kMaxExclusions);
  if (data.ok() && kx::json::Unmarshal(*data, exclusions_).ok()) return;
  exclusions_ = {};
  out("Warning: Could not load CVE exclusions. Proceeding without exclusions.\n");
}

void Run::path_checks() {
  // The login-failure directory is left alone: its file is only rewritten where it already lives.
  for (const char* dir : {"/var/hzn/data/stat", "/var/hzn/data/stat/vuln", "/var/hzn/data/stat/sca",
                          "/var/hzn/data/reports/json_data"}) {
    if (kx::Error e = kx_file::MkdirAll(dir, 0600)) dir_problems_.push_back(e.text());
  }
}

// Why the agent list could not be had, or "".
std::string Run::set_allowed_agents() {
  std::string output;
  if (std::string problem = run({kAgentControl, "-l", "-j"}, kAgentControlLimit, stop_.Fd(), output);
      !problem.empty()) {
    return problem;
  }
  kx::Result<std::vector<std::string>> ids = ParseAgents(output);
  if (!ids.ok()) return ids.error().text();
  agents_ = std::move(*ids);
  return "";
}

// Prints the agent's line; false when its database could not be read.
bool Run::agent(const std::string& id) {
  const Clock::time_point start = Clock::now();
  out("{:<5} ", id);
  if ((ignore_local_ == "dash" || ignore_local_ == "all") && id == "000") {
    out("ignored by config\n");
    return true;
  }
  const std::string db = DatabasePath(id);
  if (!AgentIdUsable(id) || !kx_file::FileExists(db)) {
    out("data not present\n");
    return true;
  }
  int64_t vulns = 0;
  int64_t sca = 0;
  if (std::string problem = read_agent(id, db, vulns, sca); !problem.empty()) {
    out("Error: {}: {}\n", db, problem);
    return false;
  }
  out("vuln: {:6}  sca: {:6}    {}\n", vulns, sca, since(start));
  vuln_total_ += vulns;
  sca_total_ += sca;
  return true;
}

// Reads the agent's database whole before any of it reaches the reports or the statistics;
// returns why it could not be read, or "".
std::string Run::read_agent(const std::string& id, const std::string& db, int64_t& vulns,
                            int64_t& sca) {
  // sqlite3 would wait on a FIFO for ever, and take a directory for an empty database.
  if (!kx_file::FileIsRegular(db)) return "not a regular file";
  std::vector<TVulnRow> vuln_rows;
  std::vector<TPolicyRow> policies;
  std::vector<c_ossec::TSCACheck> checks;
  std::string problem = query(db, kQueryVulnerabilities, stop_.Fd(), vuln_rows);
  if (problem.empty()) problem = query(db, kQueryPolicies, stop_.Fd(), policies);
  if (problem.empty()) problem = query(db, kQueryChecks, stop_.Fd(), checks);
  if (!problem.empty()) return problem;

  // A skipped row leaves the record untouched, so it serves the next row.
  auto alert = std::make_unique<c_ossec::TAlert>();
  for (const TVulnRow& row : vuln_rows) {
    if (!VulnAlert(row, id, exclusions_, *alert)) continue;
    handle_event(std::move(alert));
    alert = std::make_unique<c_ossec::TAlert>();
    ++vulns;
  }
  for (const TPolicyRow& p : policies) sca_report_.PolicyAdd(p.Id, p.Name);
  int64_t failed = 0;
  for (const c_ossec::TSCACheck& check : checks) {
    sca_report_.EventAdd(id, check);
    if (c_ossec::SCAResultFailed(check.Result)) ++failed;
  }
  sca = static_cast<int64_t>(checks.size());

  auto counts = std::make_unique<c_ossec::TAlert>();
  counts->Agent.Id = id;
  counts->Rule.Id = "19000";
  counts->Data.Sca.Failed = std::to_string(failed);
  handle_event(std::move(counts));
  return "";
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
  // The record goes to the aggregator last: once sent, it is no longer ours to touch. A send
  // refused (no pass running) is said by Finish.
  (void)hzn_aggregator::Send(std::move(alert));
}

// What keeps the outputs from being written; empty when nothing does. Checked before the first
// write, so that a run that cannot write them all leaves every earlier one as it was. The writes
// would go into a FIFO or device in place (and wait on a FIFO for ever).
std::vector<std::string> Run::output_problems(const std::string& date_key) const {
  std::vector<std::string> problems = dir_problems_;
  namespace at = hzn_aggregator_typedef;
  for (const std::string& path :
       std::vector<std::string>{kReportVulnerability, kReportPunchlist, kReportSCA,
        at::kDirVulnerability + date_key, at::kDirSCA + date_key,
        at::kDirLoginFailure + date_key}) {
    if (kx_file::FileExists(path) && !kx_file::FileIsRegular(path)) {
      problems.push_back(path + ": not a regular file");
    }
  }
  return problems;
}

int Run::write_outputs(const std::string& date_key) {
  if (std::vector<std::string> problems = output_problems(date_key); !problems.empty()) {
    for (const std::string& p : problems) out("Error: {}\n", p);
    out("{}", kNothingWritten);
    return kExitWriteFailed;
  }
  std::vector<kx::Error> errors{hzn_aggregator::Finish(),
                                vuln_report_.ToFileJSON(kReportVulnerability),
                                punchlist_.ToFileJSON(kReportPunchlist),
                                sca_report_.ToFile(kReportSCA)};
  int status = kExitOK;
  for (const kx::Error& e : errors) {
    if (e.ok()) continue;
    out("Error: {}\n", e.text());
    status = kExitWriteFailed;
  }
  return status;
}

}  // namespace

bool CVEExclusions::Excluded(const std::string& agent_id, const std::string& cve) const {
  if (Global.contains(cve)) return true;
  auto host = PerHost.find(agent_id);
  return host != PerHost.end() && host->second.contains(cve);
}

kx::Result<std::vector<std::string>> ParseAgents(std::string_view output) {
  std::vector<std::string> ids;
  bool listed = false;
  int64_t refused = 0;
  each_line(output, [&](std::string_view line) {
    tAgents doc;
    if (!kx::json::Unmarshal(kx::TrimSpace(line), doc).ok()) return;
    if (doc.Error != 0) refused = doc.Error;
    if (!doc.Data) return;
    listed = true;
    for (tAgentsAgent& a : *doc.Data) ids.push_back(std::move(a.Id));
  });
  if (refused != 0) return kx::Err("the listing reports error " + std::to_string(refused));
  if (!listed) return kx::Err("no agent listing in its output");
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> SqliteCommand(const std::string& db, const char* statement) {
  return {"sqlite3", "-batch", "-init", "/dev/null", "-json", "-cmd", kSqliteBusyTimeout, db,
          statement};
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

bool VulnAlert(const TVulnRow& row, const std::string& agent_id, const CVEExclusions& exclusions,
               c_ossec::TAlert& out) {
  if (exclusions.Excluded(agent_id, row.Cve)) return false;
  std::string severity = Severity(row.Cvss3, row.Severity);
  const std::string_view rule = RuleId(severity);
  if (rule.empty()) return false;

  out.Rule.Id = rule;
  out.Agent.Id = agent_id;
  auto& v = out.Data.Vulnerability;
  v.Title = row.Title;
  v.Severity = std::move(severity);
  v.State = row.Status;
  v.Cve = row.Cve;
  v.Package.Name = row.Name;
  v.Package.Version = row.Version;
  v.Package.Condition = row.Condition;
  v.Reference = row.Reference;
  v.Cvss.Cvss2.BaseScore = row.Cvss2;
  v.Cvss.Cvss3.BaseScore = row.Cvss3;
  return true;
}

int Main() {
  Run run;
  return run.Main();
}

}  // namespace hzn_vuln
