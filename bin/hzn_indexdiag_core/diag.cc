#include "bin/hzn_indexdiag_core/diag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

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

int64_t nanos_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

int64_t nanos_since(Clock::time_point start) { return nanos_between(start, Clock::now()); }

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

// What the pass's task needs of one line, made by the task that decoded it: the records stay
// with the tasks that decode and count them, and the pass's task reads only these few bytes.
struct TLineFacts {
  bool Decoded = false;
  bool Vulnerability = false;  // a vulnerability alert, to be counted once per VulnKey
  bool Counted = false;        // the aggregator counts it somewhere; it drops the others
  std::string VulnKey;
  std::string SrcIP;  // after the address adjustment, for the country lookup
  char Entry[kx_index::kStandardEntryLength];  // without its country and its offset
  int64_t ParseNanos = 0;
  int64_t ConvertNanos = 0;
};

// A run of lines on its way through a pass: decoded by a decoder task, then indexed and counted
// in line order on the pass's own task.
struct TRun {
  hzn_index_common::TLineBatch Lines;
  // The records of the lines the aggregator counts; null elsewhere.
  std::vector<std::unique_ptr<c_ossec::TAlert>> Alerts;
  // Records handed back by the aggregator, for the decoding task to take instead of new ones.
  std::vector<std::unique_ptr<c_ossec::TAlert>> Spare;
  std::vector<TLineFacts> Facts;
  bool Done = false;  // guarded by the decoders' lock
};

// Everything of a line that does not depend on the lines before it: the decoding, the address
// adjustment and the entry fields from the record.
void decode_line(std::string_view line, c_ossec::TAlert& a, TLineFacts& f, Clock::time_point& t) {
  f.Decoded = hzn_se_lib::ParseJSON(line, false, false, a);
  auto now = Clock::now();
  f.ParseNanos = nanos_between(t, now);
  t = now;
  f.ConvertNanos = 0;
  if (!f.Decoded) return;

  const std::string& rule_id = a.Is_waf ? a.Waf.Rule_id : a.Rule.Id;
  f.Vulnerability = hzn_aggregator::IsVulnerabilityRule(rule_id);
  f.Counted = hzn_aggregator::Counts(a.Rule.Id);
  if (f.Vulnerability) {
    f.VulnKey = a.Agent.Id;
    f.VulnKey += a.Data.Vulnerability.State;
    f.VulnKey += a.Data.Vulnerability.Title;
  }
  // A remote agent's own events name the loopback; the agent's address says more.
  if (!hzn_se_lib::IsLocalAgent(a.Agent.Id) && (a.Src_ip == "127.0.0.1" || a.Src_ip == "0") &&
      hzn_se_lib::IsValidAddress(a.Agent.Ip)) {
    a.Src_ip = a.Agent.Ip;
  }
  f.SrcIP = a.Src_ip;

  kx_index::TStandardEntry e;
  e.Id = a.Id;
  e.AgentId = a.Agent.Id;
  e.Level = a.Rule.Level;
  e.RuleId = rule_id;
  e.IP = a.Src_ip;
  e.ReporterIP = a.ReporterIp;
  kx_index::EntryEncodeTo(f.Entry, e);
  now = Clock::now();
  f.ConvertNanos = nanos_between(t, now);
  t = now;
}

// Each task decodes into a record of its own, which stays in its cache from line to line; only a
// line that the aggregator will count leaves its record in the run, and the task goes on with a
// spare record.
void decode_run(TRun& run, std::unique_ptr<c_ossec::TAlert>& scratch) {
  const size_t n = run.Lines.Lines.size();
  run.Alerts.resize(n);
  run.Facts.resize(n);
  auto t = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (!scratch) {
      if (run.Spare.empty()) {
        scratch = std::make_unique<c_ossec::TAlert>();
      } else {
        scratch = std::move(run.Spare.back());
        run.Spare.pop_back();
      }
    }
    TLineFacts& f = run.Facts[i];
    decode_line(run.Lines.Lines[i], *scratch, f, t);
    if (f.Decoded && f.Counted) run.Alerts[i] = std::move(scratch);
  }
}

// Decoding is most of a line's work and needs nothing from the lines before, so a few tasks share
// it; everything that depends on line order stays on the pass's task. Without tasks of its own
// (a host that refuses threads) each run is decoded where it is submitted.
class TDecoders {
 public:
  explicit TDecoders(unsigned tasks) {
    try {
      for (unsigned i = 0; i < tasks; ++i) tasks_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // the tasks started so far share the work
    }
  }
  ~TDecoders() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : tasks_) t.join();
  }
  TDecoders(const TDecoders&) = delete;
  TDecoders& operator=(const TDecoders&) = delete;

  void Submit(TRun& run) {
    if (tasks_.empty()) {
      decode_run(run, scratch_);
      run.Done = true;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      run.Done = false;
      queue_.push_back(&run);
    }
    work_.notify_one();
  }

  void Wait(TRun& run) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return run.Done; });
  }

 private:
  void work() {
    std::unique_ptr<c_ossec::TAlert> scratch;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      TRun* run = queue_.front();
      queue_.pop_front();
      lock.unlock();
      decode_run(*run, scratch);
      lock.lock();
      run->Done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<TRun*> queue_;
  bool stop_ = false;
  std::vector<std::thread> tasks_;
  std::unique_ptr<c_ossec::TAlert> scratch_;  // for decoding without tasks
};

// The pass's task, the reader's and the aggregator's listener keep a core each.
unsigned decoder_tasks() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 3 ? cores - 3 : 1u, 1u, 4u);
}

// One pass over one data file: its index, its statistics and its timings.
class TPass {
 public:
  explicit TPass(kx_index::TIndex& index) : index_(index) {}

  // Hands records the aggregator gave back to a run before it is decoded, so that records are
  // reused rather than made. What a run does not use stays with it for its next turn.
  void Refill(TRun& run) {
    while (run.Spare.size() < run.Lines.Lines.size() && !spare_.empty()) {
      run.Spare.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }

  // The decoded run, line by line in order.
  void Handle(TRun& run) {
    for (size_t i = 0; i < run.Lines.Lines.size(); ++i) {
      const uint64_t n = lines_++;
      const uint64_t b = bytes_;
      bytes_ += run.Lines.Lines[i].size() + 1;
      TLineFacts& f = run.Facts[i];
      parse_.Add(f.ParseNanos);
      const auto start = Clock::now();
      if (f.Decoded) handle(run.Alerts[i], f, n, b, start);
      total_.Add(f.ParseNanos + f.ConvertNanos + nanos_since(start));
      // A record kept back (a repeated vulnerability alert) is decoded into again.
      if (run.Alerts[i]) spare_.push_back(std::move(run.Alerts[i]));
    }
  }

  // Hands the records still held to the aggregator; called before it stops.
  void Flush() {
    const auto start = Clock::now();
    send();
    const int64_t ns = nanos_since(start);
    aggregate_.SumNanos += ns;
    total_.SumNanos += ns;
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
  // The aggregator takes records in runs of this many; one wait and one wake per run.
  static constexpr size_t kSendRun = 512;

  // Each step is timed from the end of the one before, so a line reads the clock once per step.
  void handle(std::unique_ptr<c_ossec::TAlert>& slot, TLineFacts& f, uint64_t n, uint64_t b,
              Clock::time_point t) {
    if (f.Vulnerability) {
      if (!seen_vulnerabilities_.insert(std::move(f.VulnKey)).second) {
        ++duplicates_;
        return;
      }
      ++distinct_;
    }

    auto geo = kx_geo::GeoIPLookup(f.SrcIP);
    t = lap(geo_, t);

    // The country, cut or padded to its 3 bytes, and the line position complete the entry.
    char* entry = f.Entry;
    kx_index::EntryPutGeo(entry, geo.ok() ? std::string_view(*geo) : std::string_view());
    kx_index::PutUint64(entry + kx_index::kStandardOffsetAt, n);
    const auto now = Clock::now();
    convert_.Add(f.ConvertNanos + nanos_between(t, now));
    t = now;

    index_.EntryBufferQueue(n, b, std::string_view(entry, sizeof f.Entry));
    t = lap(queue_, t);

    if (f.Counted) {
      to_send_.push_back(std::move(slot));
      if (to_send_.size() >= kSendRun) send();
    }
    lap(aggregate_, t);
  }

  // The records come back once the aggregator is done with them, to be decoded into again.
  void send() {
    (void)hzn_aggregator::SendBatch(to_send_, spare_);
  }

  static Clock::time_point lap(TDurations& d, Clock::time_point since) {
    const auto now = Clock::now();
    d.Add(nanos_between(since, now));
    return now;
  }

  kx_index::TIndex& index_;
  std::vector<std::unique_ptr<c_ossec::TAlert>> to_send_;
  std::vector<std::unique_ptr<c_ossec::TAlert>> spare_;
  std::unordered_set<std::string> seen_vulnerabilities_;
  uint64_t lines_ = 0;
  uint64_t bytes_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t distinct_ = 0;
  TDurations parse_, convert_, geo_, queue_, aggregate_, total_;
};

// Reads the data file in runs, keeps a few runs decoding ahead and handles each decoded run in
// line order.
void run_pass(hzn_index_common::TDataScanner& scanner, TPass& pass) {
  const unsigned tasks = decoder_tasks();
  const size_t ahead = tasks + 2;
  TDecoders decoders(tasks);
  std::deque<std::unique_ptr<TRun>> in_flight;
  std::vector<std::unique_ptr<TRun>> idle;
  bool more = true;
  for (;;) {
    while (more && in_flight.size() < ahead) {
      std::unique_ptr<TRun> run;
      if (idle.empty()) {
        run = std::make_unique<TRun>();
      } else {
        run = std::move(idle.back());
        idle.pop_back();
      }
      if (!scanner.ScanBatch(run->Lines)) {
        more = false;
        break;
      }
      pass.Refill(*run);
      decoders.Submit(*run);
      in_flight.push_back(std::move(run));
    }
    if (in_flight.empty()) break;
    std::unique_ptr<TRun> run = std::move(in_flight.front());
    in_flight.pop_front();
    decoders.Wait(*run);
    pass.Handle(*run);
    idle.push_back(std::move(run));
  }
  pass.Flush();
}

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
  run_pass(**scanner, pass);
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
