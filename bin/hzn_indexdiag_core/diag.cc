#include "bin/hzn_indexdiag_core/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "hzn/hzn_aggregator/aggregator.h"
#include "hzn/hzn_index/hzn_index_common/scanner.h"
#include "hzn/hzn_se/hzn_se_lib/parser.h"
#include "kx/go.h"
#include "kx/scanner.h"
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

// Samples are read in parts of this size, and no sample may hold more than kSampleMax bytes.
constexpr size_t kCopyChunk = 1 << 20;
constexpr off_t kSampleMax = off_t{2} << 30;

// The statistics directories are not made by the aggregator, whose files would otherwise be
// dropped without notice on a fresh host.
constexpr const char* kStatDirs[] = {"/var/hzn/data/stat/lf", "/var/hzn/data/stat/vuln",
                                     "/var/hzn/data/stat/sca"};

using kx_file::TFd;

kx::Error errno_error(std::string_view op, const std::string& path, int err) {
  return kx::Err(kx::PathErrorText(op, path, err));
}

// Bytes of `len` at `offset`; a file that ends before them shrank while it was read.
kx::Error read_at(int fd, char* buf, size_t len, off_t offset, const std::string& path) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error("read", path, errno);
    if (n == 0) return kx::Err("read " + path + ": the file shrank while it was read");
    done += static_cast<size_t>(n);
  }
  return {};
}

kx::Error write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new sample is written beside the one it may replace, under a hidden name; the lock of the
// diagnostics directory makes the name this run's own, so one left by a killed run is removed.
kx::Result<int> create_staged(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error("remove", path, errno);
  // O_EXCL | O_NOFOLLOW: never write through anything found at the name.
  return kx_file::FileOpen(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

// Flushes and closes a staged file: a sample that replaces a good one must be on the disk first.
kx::Error finish_staged(TFd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return errno_error("sync", path, errno);
  if (fd.close() != 0) return errno_error("close", path, errno);
  return {};
}

// Whether two regular files hold the same bytes; a missing or unreadable `b` differs.
bool same_content(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  kx::Result<int> fa = kx_file::FileOpenRegular(a, &sa);
  if (!fa.ok()) return false;
  TFd da(*fa);
  kx::Result<int> fb = kx_file::FileOpenRegular(b, &sb);
  if (!fb.ok()) return false;
  TFd db(*fb);
  if (sa.st_size != sb.st_size) return false;
  std::string ba(kCopyChunk, '\0'), bb(kCopyChunk, '\0');
  for (off_t at = 0; at < sa.st_size;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(kCopyChunk, sa.st_size - at));
    if (read_at(da.get(), ba.data(), n, at, a) || read_at(db.get(), bb.data(), n, at, b)) return false;
    if (std::memcmp(ba.data(), bb.data(), n) != 0) return false;
    at += static_cast<off_t>(n);
  }
  return true;
}

// A new sample on its way: written beside the sample it replaces, which stays until the new one
// is indexed. Its file goes when the record does, unless it took the sample's place.
struct TStaged {
  std::string Path;    // the staged file; empty when the sample stays as it is
  std::string Origin;  // the file its bytes came from, to name in messages
  std::string Error;   // why no new sample could be had; the earlier one then stays

  TStaged() = default;
  TStaged(const TStaged&) = delete;
  TStaged& operator=(const TStaged&) = delete;
  ~TStaged() {
    if (!Path.empty()) ::unlink(Path.c_str());
  }
  // Keeps the sample as it is when the new one holds the same bytes, so that its index stays
  // valid; a run on an unchanged source then says "ok" again.
  void KeepIfSame(const std::string& sample) {
    if (!Path.empty() && same_content(Path, sample)) {
      ::unlink(Path.c_str());
      Path.clear();
    }
  }
};

std::string staged_path(const std::string& sample) {
  const size_t slash = sample.find_last_of('/');
  return sample.substr(0, slash + 1) + "." + sample.substr(slash + 1) + ".tmp";
}

// Writes a new sample beside `sample` from `origin`, read from the position that `start_of`
// gives (from the file's status) to its end as it was when opened, each part through `encode`.
// Only a regular file is read, without waiting on a FIFO; every error names the file and the
// reason. A new sample that holds the same bytes as the sample leaves the sample as it is.
using TStart = std::function<kx::Result<off_t>(int fd, const struct stat& st)>;
using TEncode = std::function<kx::Error(int out, std::string_view part, bool last)>;
void stage(TStaged& staged, const char* origin, const std::string& sample, const TStart& start_of,
           const TEncode& encode) {
  struct stat st;
  kx::Result<int> from = kx_file::FileOpenRegular(origin, &st);
  if (!from.ok()) {
    staged.Error = from.error().text();
    return;
  }
  TFd in(*from);
  kx::Result<off_t> start = start_of(in.get(), st);
  if (!start.ok()) {
    staged.Error = start.error().text();
    return;
  }
  const std::string path = staged_path(sample);
  kx::Result<int> to = create_staged(path);
  if (!to.ok()) {
    staged.Error = to.error().text();
    return;
  }
  staged.Path = path;
  TFd out(*to);
  std::string buf(kCopyChunk, '\0');
  for (off_t at = *start;;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(kCopyChunk, st.st_size - at));
    kx::Error err = read_at(in.get(), buf.data(), n, at, origin);
    at += static_cast<off_t>(n);
    if (!err) err = encode(out.get(), std::string_view(buf.data(), n), at >= st.st_size);
    if (!err && at >= st.st_size) err = finish_staged(out, path);
    if (err) {
      staged.Error = err.text();
      return;
    }
    if (at >= st.st_size) break;
  }
  staged.KeepIfSame(sample);
}

// Copies the shipped sample beside its copy, up to kSampleMax bytes.
void stage_shipped(TStaged& staged) {
  staged.Origin = kShippedSample;
  kx::Result<bool> there = kx_file::FileExistsChecked(kShippedSample);
  if (!there.ok()) {
    staged.Error = there.error().text();
    return;
  }
  if (!*there) return;  // nothing shipped: a copy made earlier stays as it is
  const std::string copy = kShippedCopy;
  stage(
      staged, kShippedSample, copy,
      [](int, const struct stat& st) -> kx::Result<off_t> {
        if (st.st_size > kSampleMax) {
          return kx::Err(fmt::format("read {}: larger than {} bytes", kShippedSample, kSampleMax));
        }
        return off_t{0};
      },
      [&copy](int out, std::string_view part, bool) {
        return write_all(out, part, staged_path(copy));
      });
}

// Where the last `lines` lines of a file of `size` bytes begin, as tail counts them (a last line
// without its line end is one of them), looking back no further than kSampleMax bytes.
kx::Result<off_t> tail_start(int fd, off_t size, int lines, const std::string& path) {
  std::string buf(kCopyChunk, '\0');
  off_t at = size;
  int found = 0;
  bool last = true;  // the file's last byte: its line end closes the last line, no earlier one
  while (at > 0) {
    const size_t n = static_cast<size_t>(std::min<off_t>(kCopyChunk, at));
    at -= static_cast<off_t>(n);
    if (kx::Error err = read_at(fd, buf.data(), n, at, path)) return err;
    for (size_t i = n; i-- > 0;) {
      if (last) {
        last = false;
        if (buf[i] == '\n') continue;
      }
      if (buf[i] == '\n' && ++found == lines) return at + static_cast<off_t>(i) + 1;
    }
    if (size - at > kSampleMax) {
      return kx::Err(fmt::format("read {}: its last {} lines hold more than {} bytes", path, lines,
                                 kSampleMax));
    }
  }
  return off_t{0};
}

// Cuts the local sample: the last kSampleLines lines of the alert log as it is when opened,
// compressed beside the sample.
void stage_local(TStaged& staged) {
  staged.Origin = kLocalSampleGz;  // what is read is the sample; the cut names the log itself
  // The gzip header without a name or time: the same lines always give the same bytes, so an
  // unchanged log keeps its sample and index.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    staged.Error = "gzip: cannot start the compressor";
    return;
  }
  struct TEnd {
    z_stream& z;
    ~TEnd() { deflateEnd(&z); }
  } end{z};
  const std::string path = staged_path(kLocalSampleGz);
  std::string outbuf(kCopyChunk, '\0');
  stage(
      staged, kAlertLog, kLocalSampleGz,
      [](int fd, const struct stat& st) { return tail_start(fd, st.st_size, kSampleLines, kAlertLog); },
      [&](int out, std::string_view part, bool last) -> kx::Error {
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        int rc;
        do {
          z.next_out = reinterpret_cast<Bytef*>(outbuf.data());
          z.avail_out = static_cast<uInt>(outbuf.size());
          rc = deflate(&z, flush);
          const size_t made = outbuf.size() - z.avail_out;
          if (kx::Error err = write_all(out, std::string_view(outbuf.data(), made), path)) return err;
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
        return {};
      });
  if (!staged.Error.empty()) return;
  // The uncompressed sample of earlier runs is no longer made; one they left behind goes.
  ::unlink(kLocalSample);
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
// it; everything that depends on line order stays on the pass's task. A task that cannot start
// ends the program (kx/shortfall.h), as any other task would.
class TDecoders {
 public:
  explicit TDecoders(unsigned tasks) {
    for (unsigned i = 0; i < tasks; ++i) tasks_.emplace_back([this] { work(); });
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
};

// The pass's task, the reader's and the aggregator's listener keep a core each.
unsigned decoder_tasks() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 3 ? cores - 3 : 1u, 1u, 4u);
}

// One pass over one data file: its index, its statistics and its timings. Without an index the
// pass only counts the sample in the statistics.
class TPass {
 public:
  explicit TPass(kx_index::TIndex* index) : index_(index) {}

  // Hands records the aggregator gave back to a run before it is decoded, so that records are
  // reused rather than made. What a run does not use stays with it for its next turn.
  void Refill(TRun& run) {
    while (run.Spare.size() < run.Lines.Lines.size() && !spare_.empty()) {
      run.Spare.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }

  // The decoded run, line by line in order; an over-long line counts among the lines read and
  // takes only its own place.
  void Handle(TRun& run) {
    size_t next_long = 0;
    auto pass_long = [&](size_t before) {
      const auto& skipped = run.Lines.Long;
      for (; next_long < skipped.size() && skipped[next_long].Before == before; ++next_long) {
        if (long_.size() < kLongShown) long_.push_back({lines_, skipped[next_long].Bytes});
        ++long_count_;
        ++lines_;
        bytes_ += skipped[next_long].Bytes;
      }
    };
    for (size_t i = 0; i < run.Lines.Lines.size(); ++i) {
      pass_long(i);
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
    pass_long(run.Lines.Lines.size());
  }

  uint64_t Lines() const { return lines_; }
  // Why the country database could not be used for an entry of this pass; empty when it could
  // (an address it holds no country for, or no database at its path, gives an empty country).
  const std::string& GeoUnusable() const { return geo_unusable_; }

  // Names each over-long line passed over (the first few, then how many more).
  void ReportLong(const std::string& path) const {
    for (const TLong& l : long_) {
      out(fmt::format("{}: line {}: skipped, {} bytes are more than a line may hold ({})\n", path,
                      l.Line + 1, l.Bytes, kx::kFileLineMax));
    }
    if (long_count_ > long_.size()) {
      out(fmt::format("{}: {} more lines skipped as too long\n", path, long_count_ - long_.size()));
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
  static constexpr size_t kLongShown = 10;

  struct TLong {
    uint64_t Line;  // counted from 0
    uint64_t Bytes;
  };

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
    if (index_ == nullptr) {
      if (f.Counted) queue_send(slot);
      return;
    }

    kx_geo::TGeoFailure failure;
    auto geo = kx_geo::GeoIPLookup(f.SrcIP, &failure);
    t = lap(geo_, t);
    if (failure == kx_geo::TGeoFailure::kUnusable && geo_unusable_.empty()) {
      geo_unusable_ = geo.error().text();
    }

    // The country, cut or padded to its 3 bytes, and the line position complete the entry.
    char* entry = f.Entry;
    kx_index::EntryPutGeo(entry, geo.ok() ? std::string_view(*geo) : std::string_view());
    kx_index::PutUint64(entry + kx_index::kStandardOffsetAt, n);
    const auto now = Clock::now();
    convert_.Add(f.ConvertNanos + nanos_between(t, now));
    t = now;

    index_->EntryBufferQueue(n, b, std::string_view(entry, sizeof f.Entry));
    t = lap(queue_, t);

    if (f.Counted) queue_send(slot);
    lap(aggregate_, t);
  }

  void queue_send(std::unique_ptr<c_ossec::TAlert>& slot) {
    to_send_.push_back(std::move(slot));
    if (to_send_.size() >= kSendRun) send();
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

  kx_index::TIndex* index_;
  std::vector<std::unique_ptr<c_ossec::TAlert>> to_send_;
  std::vector<std::unique_ptr<c_ossec::TAlert>> spare_;
  std::unordered_set<std::string> seen_vulnerabilities_;
  uint64_t lines_ = 0;
  uint64_t bytes_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t distinct_ = 0;
  std::vector<TLong> long_;
  uint64_t long_count_ = 0;
  std::string geo_unusable_;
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

int64_t mod_time_nanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// What a data file needs in this run.
enum class TWork {
  kNoSample,  // a new sample could not be had; the earlier one and its index stay
  kAbsent,    // no sample
  kCurrent,   // its index is a complete index of the sample as it is now
  kIndex,     // to be indexed
};

struct TDataFile {
  std::string Path;        // the data file
  std::string Base;        // without ".gz"
  std::string IndexPath;
  std::string Source;      // the file read: the staged sample, or the data file as it is
  std::string Named;       // the file whose bytes are read, to name in messages
  bool Gz = false;
  bool Fresh = false;      // a new sample is staged
  TWork Work = TWork::kAbsent;
  std::string Note;        // what the check found, said after the file's names
};

// Which work a data file needs. An index at its path counts as done only when it is a complete
// index of the sample as it is now.
TDataFile plan_data_file(const std::string& data_path, const TStaged& staged, bool force) {
  TDataFile f;
  f.Path = data_path;
  f.Gz = data_path.ends_with(".gz");
  f.Base = f.Gz ? data_path.substr(0, data_path.size() - 3) : data_path;
  f.IndexPath = f.Base + ".idx";
  if (!staged.Error.empty()) {
    f.Work = TWork::kNoSample;
    f.Note = fmt::format("no new sample: {}\n", staged.Error);
    return f;
  }
  f.Fresh = !staged.Path.empty();
  if (!f.Fresh && !kx_file::FileExists(f.Base) && !kx_file::FileExists(f.Base + ".gz")) {
    f.Work = TWork::kAbsent;
    f.Note = "source data file not present\n";
    return f;
  }
  f.Source = f.Fresh ? staged.Path : f.Gz ? f.Base + ".gz" : f.Base;
  f.Named = f.Fresh ? staged.Origin : f.Source;
  f.Work = TWork::kIndex;
  if (!f.Fresh && !force) {
    struct stat st;
    if (::stat(f.Source.c_str(), &st) == 0) {
      kx::Error err =
          kx_index::IndexCheckComplete(f.IndexPath, f.Base, kx_index::StandardFields(), st);
      if (!err) {
        f.Work = TWork::kCurrent;
        f.Note = "ok\n";
        return f;
      }
      struct stat idx;
      if (::lstat(f.IndexPath.c_str(), &idx) == 0) f.Note = fmt::format("{}; indexing anew\n", err.text());
    }
  }
  return f;
}

// Reads the whole sample through `pass`; false, said, when the reading broke off (a cut or
// damaged file, a read error): what was read is then a part only. The scanner is handed back
// for the file's status.
bool read_sample(const TDataFile& f, TPass& pass,
                 std::unique_ptr<hzn_index_common::TDataScanner>& scanner) {
  auto made = f.Gz ? hzn_index_common::GZScannerGen(f.Source) : hzn_index_common::ScannerGen(f.Source);
  if (!made.ok()) {
    std::string why = made.error().text();
    if (why.find(f.Source) == std::string::npos) why = f.Named + ": " + why;
    out(fmt::format("failed to initialize scanner: {}\n", why));
    return false;
  }
  scanner = std::move(*made);
  run_pass(*scanner, pass);
  if (kx::Error read_err = scanner->Err()) {
    out(fmt::format("failed to read {}: {}\n", f.Named, read_err.text()));
    return false;
  }
  // Read as gzip -d reads it: the whole members count, what follows them is said.
  if (uint64_t trailing = scanner->Trailing())
    out(fmt::format("{}: {} byte(s) after its last whole gzip member ignored\n", f.Named, trailing));
  return true;
}

// Does the work `plan_data_file` found, or says why it could not; false when it could not be
// done. With `counting`, the sample is counted in the statistics pass that runs, also where its
// index stays. A new index takes the place of the old one only once it is whole, and a new sample
// the place of the old one only once it has been read whole: a failure leaves the earlier sample
// and index as they were. An index whose entries lack the countries that the database at its path
// would give, had it been usable, is not whole; `geo_said` is why the database could not be used
// as said already in this run, so that each reason is said once.
bool index_data_file(const TDataFile& f, TStaged& staged, bool counting, std::string& geo_said) {
  out(fmt::format("{} -> {} : {}", f.Base, f.IndexPath, f.Note));
  switch (f.Work) {
    case TWork::kNoSample:
      return false;
    case TWork::kAbsent:
      return true;
    case TWork::kCurrent: {
      if (!counting) return true;
      TPass pass(nullptr);
      std::unique_ptr<hzn_index_common::TDataScanner> scanner;
      return read_sample(f, pass, scanner);
    }
    case TWork::kIndex:
      break;
  }

  // Something other than an index in the way would only show once the work is done.
  struct stat in_way;
  if (::lstat(f.IndexPath.c_str(), &in_way) == 0 && !S_ISREG(in_way.st_mode) &&
      !S_ISLNK(in_way.st_mode)) {
    out(fmt::format("failed to initialize index: {}: not a regular file\n", f.IndexPath));
    return false;
  }

  kx_index::TIndex index;
  // Each message of the index writer on a line of its own.
  auto log = [](int, const std::string& text) { out(text.ends_with('\n') ? text : text + "\n"); };
  kx::Error err = index.InitWhole(f.IndexPath, f.Base, log, kIndexBatch, kx_index::StandardFields());
  if (err) {
    out(fmt::format("failed to initialize index: {}\n", err.text()));
    return false;
  }
  const auto start = Clock::now();
  TPass pass(&index);
  std::unique_ptr<hzn_index_common::TDataScanner> scanner;
  if (!read_sample(f, pass, scanner)) return false;
  if (const std::string& why = pass.GeoUnusable(); !why.empty()) {
    out(fmt::format("failed to index {}: the country database cannot be used{}\n", f.Named,
                    why == geo_said ? "" : ": " + why));
    geo_said = why;
    return false;
  }
  const struct stat& st = scanner->Stat();
  kx_index::TIndexComplete covers;
  covers.DataSize = static_cast<uint64_t>(st.st_size);
  covers.DataModTime = mod_time_nanos(st);
  covers.Lines = pass.Lines();
  scanner->Close();
  if (f.Fresh) {
    if (::rename(staged.Path.c_str(), f.Path.c_str()) != 0) {
      out(fmt::format("failed to replace {}: rename {} {}: {}\n", f.Path, staged.Path, f.Path,
                      kx::ErrnoText(errno)));
      return false;
    }
    staged.Path.clear();
  }
  if (kx::Error cerr = index.Complete(covers)) {
    // Its message is out. An earlier index would now claim a sample that is gone.
    struct stat idx;
    if (f.Fresh && ::lstat(f.IndexPath.c_str(), &idx) == 0 && S_ISREG(idx.st_mode)) {
      ::unlink(f.IndexPath.c_str());
    }
    return false;
  }
  pass.Report(nanos_since(start));
  pass.ReportLong(f.Path);
  return true;
}

// The statistics of the date key count each sample present once: they are built afresh from the
// samples whenever one is indexed anew. Until they have been written whole, this mark says that
// they do not match the samples, so that a run killed or failed in between does not leave them
// taken for done.
constexpr char kStatsPending[] = "/var/hzn/data/diag/.stat.pending";

// Whether the statistics of the date key must be built afresh even where every index stays: a
// file is missing, cannot be read whole (said), or an earlier run did not finish them.
bool stats_stale() {
  bool stale = kx_file::FileExists(kStatsPending);
  hzn_aggregator::Init(kDateKey);  // only to read the files; this pass never writes
  if (kx::Error err = hzn_aggregator::LoadError()) {
    out(fmt::format("statistics of {} cannot be read: {}; counting anew\n", kDateKey, err.text()));
    stale = true;
  }
  namespace at = hzn_aggregator_typedef;
  for (const char* dir : {at::kDirVulnerability, at::kDirSCA, at::kDirLoginFailure}) {
    // The login failures are written only where their directory exists.
    if (dir == at::kDirLoginFailure && !kx_file::FileExists(dir)) continue;
    if (!kx_file::FileExists(dir + std::string(kDateKey))) stale = true;
  }
  return stale;
}

kx::Error mark_stats_pending() {
  kx::Result<int> opened = kx_file::FileOpen(kStatsPending, O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
  if (!opened.ok()) return opened.error();
  TFd closing(*opened);
  if (::fsync(closing.get()) != 0) return errno_error("sync", kStatsPending, errno);
  return {};
}

// One run at a time works in the diagnostics directory: its staged samples and indexes have
// fixed names. The lock goes with the process.
kx::Error lock_diag_dir() {
  kx::Result<int> opened = kx_file::DirOpen(kDiagDir);
  if (!opened.ok()) return opened.error();
  TFd dir(*opened);
  kx::Result<bool> taken = kx_file::FileLock(dir.get(), kDiagDir, std::chrono::milliseconds{0});
  if (!taken.ok()) return taken.error();
  if (!*taken) return kx::Err(fmt::format("another run is working in {}", kDiagDir));
  (void)dir.release();
  return {};
}

// The samples and their indexes are alerts: root's alone. Those an earlier version made wider
// are narrowed at each run.
void narrow_samples() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(kDiagDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (kx::Result<bool> narrowed = kx_file::FileNarrowMode(it->path().string(), 0600); !narrowed.ok())
      out(fmt::format("error: {}\n", narrowed.error().text()));
  }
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
  // A country database replaced during the run by one that cannot be used is said; the entries
  // go on with the last good one.
  kx_geo::SetNoticeFunc([](const std::string& text) { out(text + "\n"); });
  if (!kx_file::FileExists(kDiagDir)) {
    if (kx::Error err = kx_file::MkdirAll(kDiagDir, 0600)) {
      out(fmt::format("error:{}\n", err.text()));
      return kExitCannotStart;
    }
  }
  if (kx::Error err = lock_diag_dir()) {
    out(fmt::format("error: {}\n", err.text()));
    return kExitCannotStart;
  }
  narrow_samples();
  TStaged shipped, local;
  stage_shipped(shipped);
  stage_local(local);
  if (!local.Error.empty()) {
    out(fmt::format("error: {}\n", local.Error));
    return kExitCannotStart;
  }
  if (!kx_file::FileExists(kIndexDir)) (void)kx_file::MkdirAll(kIndexDir, 0600);
  for (const char* dir : kStatDirs) {
    if (!kx_file::FileExists(dir)) (void)kx_file::MkdirAll(dir, 0600);
  }

  TStaged* staged[] = {&shipped, &local};
  const std::vector<std::string> paths = paths_data_get();
  std::vector<TDataFile> files;
  for (size_t i = 0; i < paths.size(); ++i) files.push_back(plan_data_file(paths[i], *staged[i], force));
  bool counting = std::any_of(files.begin(), files.end(),
                              [](const TDataFile& f) { return f.Work == TWork::kIndex; });
  counting = stats_stale() || counting;
  bool all = true;
  std::string geo_said;
  if (counting) {
    if (kx::Error err = mark_stats_pending()) {
      out(fmt::format("error: statistics of {} not counted: {}\n", kDateKey, err.text()));
      counting = false;
      all = false;
    } else {
      hzn_aggregator::InitEmpty(kDateKey);
    }
  }

  out("Generating indexes\n\n");
  for (size_t i = 0; i < files.size(); ++i) {
    all = index_data_file(files[i], *staged[i], counting, geo_said) && all;
  }
  // Statistics of a run that could not read every sample would miss one; the earlier ones stay.
  if (counting && all) {
    if (kx::Error err = hzn_aggregator::Finish()) {
      out(fmt::format("failed to write the statistics of {}: {}\n", kDateKey, err.text()));
      all = false;
    } else if (::unlink(kStatsPending) != 0) {
      out(fmt::format("failed to write the statistics of {}: {}\n", kDateKey,
                      kx::PathErrorText("remove", kStatsPending, errno)));
      all = false;
    }
  }
  std::fflush(stdout);
  return all ? kExitDone : kExitNotIndexed;
}

}  // namespace hzn_indexdiag_core
