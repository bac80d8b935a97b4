#pragma once
// The native writer keeps, for one day, a plain copy of the day's alert lines
// (/var/hzn/data/index/<YYYYMMDD>.json) and a binary index over that copy (<YYYYMMDD>.idx), one
// 32-byte entry per copied line, unless the ignore list /var/hzn/data/event_ignore.json drops
// the alert. It flushes the index on the final marker of each reader pass.
//
// Lines are gathered and written to the copy in batches (at each final marker, and whenever
// kCopyFlushAt bytes wait); an entry is queued to the index only once its line is in the copy, so
// a failed copy write queues nothing (and takes back any part of the batch written). The batch is
// kept and tried again, in front of the lines gathered since; while kCopyBacklogMax bytes wait,
// further lines are refused. A batch of kCopyFlushAt bytes is written by a flushing task of the
// writer while the reader's task goes on gathering, up to a second batch before it waits for the
// first; the final marker and Stop wait for it and write the rest themselves.
//
// Handle accepts a line before it is stored, so it tells the writers behind it when the line will
// count as stored (Entry::StoredAfter) and how far storing has come (Entry::StoredLines): a line
// is stored once the index header on disk covers it, since a restart reads again everything
// behind that header. The final marker carries the count after its flush.
//
// What a restart relies on: the index header's positions are those of the newest entry on disk:
// its line number in the copy and the position in the alert file behind that line, from which
// the reader of the same name resumes, and the copy's last line, by which the reader tells whether
// the alert file at its path is the one those positions belong to. At Start the index and the copy
// are cut back to the last state they agree on; entries missing or damaged in place (entry i must
// carry line i) are rebuilt from the copy, reading it within a bound: a stretch without a line end
// within kLineMax is skipped and said, and its entry carries only its line position; an
// unreadable index starts the day afresh from the beginning of the alert file. A copy shorter than
// its index (a disk that lost flushed data) cuts the index back to the lines the copy holds; the
// header keeps its alert-file position, behind the copy's last line, and the reader looks for that
// line in front of it.
//
// Flush order: the copy is flushed (fdatasync) before every index header that counts its lines,
// and the index is flushed at the end of each reader pass and after each batch of the flushing
// task whose header moved; only a flushed header makes its lines stored.
//
// Handle runs on the task of the reader of the same name (one reader per name); the counters and
// the gathered lines belong to it, a batch handed over (with the copy's size) to the flushing
// task until that is done with it. The writer's lock guards the ignore list, which a task of its
// own reloads every 5 seconds; the index carries its own lock, so a flush from another task is
// serialised with the reader's queueing.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/hznindexd/common/interfaces.h"
#include "cmd/hznindexd/common/log.h"
#include "kx/json.h"
#include "kx_index/entry.h"
#include "kx_index/index.h"

namespace hznindexd_native {

inline constexpr char kIndexDir[] = "/var/hzn/data/index/";
inline constexpr char kIgnorePath[] = "/var/hzn/data/event_ignore.json";
// An ignore list larger than this is refused (and said) rather than read into memory.
inline constexpr size_t kIgnoreMax = 64 << 20;
inline constexpr int64_t kIndexBatch = 10000;
inline constexpr size_t kCopyFlushAt = 1 << 20;
inline constexpr size_t kCopyBacklogMax = 64 << 20;

// Rule id (the WAF rule id of a WAF alert) to the source addresses whose alerts are dropped;
// the address "all" stands for every source.
using IgnoreTable = std::map<std::string, std::map<std::string, kx::json::Empty>>;

class Writer final : public hznindexd_common::Writer {
 public:
  Writer(std::string name, std::shared_ptr<hznindexd_common::Log> le, IgnoreTable ignores = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() override;

  void Close() override;
  bool Handle(hznindexd_common::Entry& entry) override;
  // Looks the country up and builds the index entry, all but its line position.
  void Prepare(hznindexd_common::Entry& entry) override;
  std::string Name() const override { return name_; }
  // The next line number of the copy and the alert-file position where reading resumes; empty
  // when the index could not be opened.
  std::vector<uint64_t> Offsets() override;
  // The line copied last, as read: the reader tells by it whether the alert file at its path is
  // the one the positions belong to.
  std::string LastLine() override;
  // How many lines of the copy follow its newest line equal to `line`; called before the reader's
  // first pass.
  std::optional<uint64_t> IndexedAfter(std::string_view line) override;
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx) override;
  void Stop(bool stopping) override;
  // The index's failure callback; the level is not written.
  void Log(int level, const std::string& text);

 private:
  struct FileFacts {
    int64_t mtime_sec, mtime_nsec;
    off_t size;
    ino_t ino;
    bool operator==(const FileFacts&) const = default;
  };

  kx::Error make_index();
  // Flushes the copy's data to disk; called before every index header is written.
  kx::Error sync_copy();
  // Flushes the index once its header moved: the lines it counts are then stored.
  void sync_index();
  // Flushes the index folder, so that the day's files are found after a power cut.
  void sync_dir();
  // Opens the day's index; an unreadable one starts the day afresh.
  kx::Error init_index();
  kx::Error start_afresh(const std::string& why);
  kx::Error reconcile();
  struct CopyEnd {
    uint64_t lines = 0, byte = 0;
  };
  // The first `line` lines of the copy, or as many as it holds, and where the last of them ends.
  kx::Result<CopyEnd> copy_lines(uint64_t line) const;
  kx::Result<uint64_t> copy_position_of_line(uint64_t line) const;
  // Cuts the index file to its header and `entries` entries.
  kx::Error truncate_index(uint64_t entries);
  // Cuts the index back to its first `lines` entries, its header with it, and flushes it.
  kx::Error cut_index(uint64_t lines);
  // The text of the copy's line that ends (with its line end) at `end`.
  kx::Result<std::string> copy_line_before(uint64_t end) const;
  // How many of the first `count` entries of the index are sound: entry i carries line i.
  uint64_t sound_entries(uint64_t count) const;
  // Writes entries [from, to) anew from their lines in the copy and cuts the index behind them.
  kx::Error rebuild_entries(uint64_t from, uint64_t to);
  struct Pending {
    uint64_t line, next;
    std::array<char, kx_index::kStandardEntryLength> entry;
  };
  // Waits for the flushing task's batch, then writes it (when its write failed) and the lines
  // gathered since to the copy and queues their entries; false when the write failed (the
  // lines wait for the next try).
  bool flush_copy();
  // Moves the gathered lines behind those of out_batch_; the flushing task must be idle.
  void take_gathered();
  // Gives the gathered lines to the flushing task; when it is still writing a batch, waits for it
  // with `wait`, else leaves the lines gathered.
  void hand_over(bool wait);
  // Writes a batch to the copy, then queues its entries and empties it; false when the write
  // failed (the batch stays).
  bool write_batch(std::string& batch, std::vector<Pending>& pending);
  void flushing();
  void stop_flushing();
  // Lines the index header on disk covers; any task.
  uint64_t stored_lines() const;
  // Reads the ignore list when it changed since the last look; a broken file keeps the list.
  void load_ignores();
  void stop_reload();
  bool ignored(const c_ossec::TAlert& alert);
  // The index entry of an alert, its country looked up.
  void encode(char* out, const c_ossec::TAlert& alert, uint64_t offset);

  const std::string name_;
  const std::shared_ptr<hznindexd_common::Log> le_;
  const std::string idx_path_;
  const std::string json_path_;

  std::unique_ptr<kx_index::TIndex> index_;
  int copy_fd_ = -1;
  uint64_t offset_line_ = 0;  // the copy's next line number
  uint64_t resume_byte_ = 0;  // the alert-file position behind the newest indexed line
  uint64_t copy_size_ = 0;    // what the copy holds on disk
  std::string last_line_;     // the copy's last line at Start

  std::string copy_batch_;        // lines accepted, not yet in the copy
  std::string copy_failure_;      // why the last copy write failed, said once
  const char* not_open_said_ = nullptr;  // on the reader's task
  std::vector<Pending> pending_;  // their entries

  std::thread flusher_;
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool flush_busy_ = false;  // out_batch_ is with the flushing task
  bool flush_quit_ = false;
  // The batch the flushing task writes; after a failed write (by it or by flush_copy) it waits
  // here for the next try.
  std::string out_batch_;
  std::vector<Pending> out_pending_;
  std::atomic<size_t> out_bytes_{0};  // out_batch_'s size, for the backlog

  std::mutex mu_;
  IgnoreTable ip_ignores_;
  std::atomic<bool> ip_ignores_empty_{true};  // lets the common case skip the lock
  std::optional<FileFacts> ip_ignores_stat_;

  std::mutex geo_mu_;
  std::string geo_failed_;  // why the country database last failed, said once

  std::thread reload_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
};

}  // namespace hznindexd_native
