#include "bin/hzn_indexdiag_core/diag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "hzn/hzn_aggregator/aggregator.h"
#include "hzn/hzn_index/hzn_index_common/scanner.h"
#include "hzn/hzn_se/hzn_se_lib/parser.h"
#include "kx/go.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_geo/geo.h"
#include "kx_index/entry.h"
#include "kx_index/index.h"

namespace hzn_indexdiag_core {
namespace {

using Clock = std::chrono::steady_clock;

int64_t nanos_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Every message reaches the terminal at once, so a long pass shows where it is.
void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The statistics directories are not made by the aggregator, whose files would otherwise be
// dropped without notice on a fresh host.
constexpr const char* kStatDirs[] = {"/var/hzn/data/stat/lf", "/var/hzn/data/stat/vuln",
                                     "/var/hzn/data/stat/sca"};

kx::Error remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return kx::Err(kx::PathErrorText("remove", path, errno));
  }
  return {};
}

// A path as one word of a shell line.
std::string shell_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Copies the shipped sample and cuts the local one from the alert log; false when the local
// sample cannot be cut (the message is printed).
bool gen_local_diag() {
  if (kx_file::FileExists(kShippedSample)) {
    (void)kx_exec::Exec("/usr/bin/cp", {"-f", kShippedSample, kShippedCopy});
  }
  for (const char* stale : {kLocalSample, kLocalSampleGz}) {
    if (kx_file::FileExists(stale)) (void)remove_file(stale);
  }
  const kx_exec::TCmdResult tail = kx_exec::ExecRaw(
      fmt::format("tail -n{} {} > {}", kSampleLines, shell_quote(kAlertLog), shell_quote(kLocalSample)));
  // A shell that never ran also reports exit code 0; its error text tells.
  if (tail.Failed()) {
    out(fmt::format("error: {}\n", tail.Err_s));
    return false;
  }
  (void)kx_exec::Exec("gzip", {kLocalSample});
  return true;
}

// One pass over one data file: its index, its statistics and its timings.
class TPass {
 public:
  explicit TPass(kx_index::TIndex& index) : index_(index) {}

  void Line(std::string_view line) {
    const uint64_t n = lines_++;
    const uint64_t b = bytes_;
    bytes_ += line.size() + 1;
    const auto start = Clock::now();
    handle(line, n, b, start);
    total_.Add(nanos_since(start));
  }

  void Report(int64_t elapsed_ns) const {
    out(fmt::format("{:10d} in {}  {:6d} / {:6d}\n", lines_, kx::DurationString(elapsed_ns),
                    duplicates_, distinct_));
    out("    Average Durations:\n");
    out(fmt::format("\tJSON parse : {}\n", kx::DurationString(MeanDurations(parse_))));
    out(fmt::format("\tConversions: {}\n", kx::DurationString(MeanDurations(convert_))));
    out(fmt::format("\tGeo lookup : {}\n", kx::DurationString(MeanDurations(geo_))));
    out(fmt::format("\tQueue      : {}\n", kx::DurationString(MeanDurations(queue_))));
    out(fmt::format("\tAggregation: {}\n", kx::DurationString(MeanDurations(aggregate_))));
    out(fmt::format("\tLine Total : {}\n\n", kx::DurationString(MeanDurations(total_))));
  }

 private:
  // Each step is timed from the end of the one before, so a line reads the clock once per step.
  void handle(std::string_view line, uint64_t n, uint64_t b, Clock::time_point t) {
    if (!alert_) alert_ = std::make_unique<c_ossec::TAlert>();
    c_ossec::TAlert& a = *alert_;
    const bool ok = hzn_se_lib::ParseJSON(line, false, false, a);
    t = lap(parse_, t);
    if (!ok) return;

    const std::string& rule_id = a.Is_waf ? a.Waf.Rule_id : a.Rule.Id;
    if (rule_id == "23503" || rule_id == "23504" || rule_id == "23505" || rule_id == "23506") {
      std::string key = a.Agent.Id + a.Data.Vulnerability.State + a.Data.Vulnerability.Title;
      if (!seen_vulnerabilities_.insert(std::move(key)).second) {
        ++duplicates_;
        return;
      }
      ++distinct_;
    }

    // A remote agent's own events name the loopback; the agent's address says more.
    if (!hzn_se_lib::IsLocalAgent(a.Agent.Id) && (a.Src_ip == "127.0.0.1" || a.Src_ip == "0") &&
        hzn_se_lib::IsValidAddress(a.Agent.Ip)) {
      a.Src_ip = a.Agent.Ip;
    }

    t = Clock::now();
    auto geo = kx_geo::GeoIPLookup(a.Src_ip);
    t = lap(geo_, t);

    kx_index::TStandardEntry e;
    e.Id = a.Id;
    e.AgentId = a.Agent.Id;
    e.Level = a.Rule.Level;
    e.RuleId = rule_id;
    e.IP = a.Src_ip;
    e.ReporterIP = a.ReporterIp;
    e.Geo = geo.ok() ? std::string_view(*geo) : std::string_view("");
    e.Offset = n;
    const std::string entry = kx_index::EntryEncode(e);
    t = lap(convert_, t);

    index_.EntryBufferQueue(n, b, entry);
    t = lap(queue_, t);

    (void)hzn_aggregator::Send(std::move(alert_));
    lap(aggregate_, t);
  }

  static Clock::time_point lap(TDurations& d, Clock::time_point since) {
    const auto now = Clock::now();
    d.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count());
    return now;
  }

  kx_index::TIndex& index_;
  std::unique_ptr<c_ossec::TAlert> alert_;  // reused until a line is handed on
  std::unordered_set<std::string> seen_vulnerabilities_;
  uint64_t lines_ = 0;
  uint64_t bytes_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t distinct_ = 0;
  TDurations parse_, convert_, geo_, queue_, aggregate_, total_;
};

// False, with the message printed, when the index stays: a later run would take it for present.
bool drop_index(const std::string& path) {
  kx::Error err = remove_file(path);
  if (err) out(fmt::format("failed to remove index: {}\n", err.text()));
  return !err;
}

void index_data_file(const std::string& data_path, bool force) {
  const bool gz = data_path.ends_with(".gz");
  const std::string base = gz ? data_path.substr(0, data_path.size() - 3) : data_path;
  const std::string index_path = base + ".idx";
  out(fmt::format("{} -> {} : ", base, index_path));
  if (!kx_file::FileExists(base) && !kx_file::FileExists(base + ".gz")) {
    out("source data file not present\n");
    return;
  }
  if (force && !drop_index(index_path)) return;
  if (kx_file::FileExists(index_path)) {
    out("ok\n");
    return;
  }

  hzn_aggregator::Init(kDateKey);
  kx_index::TIndex index;
  kx::Error err = index.Init(
      index_path, base, "string", [](int, const std::string& text) { out(text); }, kIndexBatch,
      true, false, kx_index::StandardFields());
  if (err) {
    out(fmt::format("failed to initialize index: {}\n", err.text()));
    // What a failed set-up leaves behind must not pass for an index later.
    if (kx_file::FileExists(index_path)) (void)drop_index(index_path);
    return;
  }
  auto scanner = gz ? hzn_index_common::GZScannerGen(base + ".gz")
                    : hzn_index_common::ScannerGen(base);
  if (!scanner.ok()) {
    out(fmt::format("failed to initialize scanner: {}\n", scanner.error().text()));
    (void)drop_index(index_path);
    return;
  }

  const auto start = Clock::now();
  TPass pass(index);
  while ((*scanner)->Scan()) pass.Line((*scanner)->Text());
  (void)index.EntryBufferWrite(true);  // its failures reach the log callback
  hzn_aggregator::Stop();
  (*scanner)->Close();
  pass.Report(nanos_since(start));
}

}  // namespace

std::vector<std::string> paths_data_get() { return {kShippedCopy, kLocalSampleGz}; }

bool ForceMode(const std::vector<hzn_common::TArg>& args) {
  for (const auto& a : args) {
    if (a.Flag == "force" || a.Flag == "f") return true;
  }
  return false;
}

int64_t MeanDurations(const TDurations& d) { return d.Count == 0 ? 0 : d.SumNanos / d.Count; }

int Main(int argc, const char* const* argv) {
  const bool force = ForceMode(hzn_common::CLIParse(argc, argv));
  if (!kx_file::FileExists(kDiagDir)) {
    if (kx::Error err = kx_file::MkdirAll(kDiagDir, 0600)) {
      out(fmt::format("error:{}\n", err.text()));
      return 1;
    }
  }
  if (!gen_local_diag()) return 1;
  if (!kx_file::FileExists(kIndexDir)) (void)kx_file::MkdirAll(kIndexDir, 0600);
  for (const char* dir : kStatDirs) {
    if (!kx_file::FileExists(dir)) (void)kx_file::MkdirAll(dir, 0600);
  }

  out("Generating indexes\n\n");
  for (const std::string& path : paths_data_get()) index_data_file(path, force);
  std::fflush(stdout);
  return 0;
}

}  // namespace hzn_indexdiag_core
