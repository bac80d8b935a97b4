#pragma once
// Two writers that keep small JSON summaries for the product's console, both serving every reader
// (empty name) behind the live index writer:
//  - AgentLastWriter: each OSSEC agent's latest alert time, in /var/hzn/data/agentlast.json;
//  - FIMWriter: the day's local file-integrity alerts counted per file, user and kind of change,
//    in /var/hzn/data/index/<YYYYMMDD>.fim.json.
// Both write their file whole on the final marker of a reader pass, through a temporary file and a
// rename (a crash mid-write never leaves an empty summary), and only when their table changed
// since the last write. A file is written only from tables that hold what it held: one that exists
// but cannot be read stays as it is until it reads again, and what was gathered meanwhile is then
// added to its content; a change of day, forwards or back, reads the new day's file first. A day's
// counts that have not reached its file when the day changes wait until it can be read and
// written.
// Entries of several readers arrive concurrently; each writer serialises Handle, its save
// included, with its own lock.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/hznindexd/common/interfaces.h"
#include "cmd/hznindexd/common/log.h"
#include "cmd/hznindexd/hzn/schedule.h"
#include "kx/go.h"
#include "kx/json.h"

namespace hznindexd_hzn {

inline constexpr char kAgentLastPath[] = "/var/hzn/data/agentlast.json";
// A summary larger than this is no summary of ours: it is refused rather than read into memory.
// The tables are held to it as well (see SizeBound), so that every file written reads back.
inline constexpr size_t kSummaryMax = 64 << 20;

// The time an alert id ("<seconds>.<sequence>") names, in local time; the current time when the id
// names none or a time outside the years 1 to 9999, which no summary could be written with.
kx::Time AlertTime(const std::string& id, const Clock& clock);

// What both summary writers share: they serve every reader, hold no position, and have nothing
// to release or flush outside the final marker.
class SummaryWriter : public hznindexd_common::Writer {
 public:
  void Close() override {}
  std::string Name() const override { return ""; }
  std::vector<uint64_t> Offsets() override { return {}; }
  void Stop(bool) override {}
};

// An upper bound of the encoded size of a summary's table, kept as keys join it. Each key is
// charged its encoded text and the widest numbers and times its value can take, so counts that
// rise never carry the file past the bound; a key joins only while the bound has room for it.
class SizeBound {
 public:
  explicit SizeBound(size_t max) : max_(max) {}
  size_t Max() const { return max_; }
  size_t Used() const { return used_; }
  void Set(size_t used) { used_ = used; }
  // Charges `n` bytes; false, charging nothing, when they do not fit.
  bool Take(size_t n) {
    if (n > max_ || used_ > max_ - n) return false;
    used_ += n;
    return true;
  }

 private:
  size_t max_;
  size_t used_ = 0;
};

// A summary file and its table. The table is written only once it holds what the file held: the
// file was read, or there was none. Until then what is gathered waits in the table, and each Save
// tries again to read the file and adds the waiting part to its content with `merge`.
//
// The table is held within `max` bytes of encoded text, the bound its file is read with: a file
// it writes is one it reads back after a restart. Keys that would carry it past are left out (said
// once), while the counts of those it holds go on.
template <class T>
class SummaryFile {
 public:
  // Adds what was gathered to what the file holds; a key new to `stored` joins only when `room`
  // grants its size.
  using Merge = void (*)(const T& gathered, T& stored, SummaryFile& room);
  // The bound of a table's encoded size that its keys charge.
  using Measure = size_t (*)(const T& table);
  // A file that cannot be read is said in `le` (when given), once per cause.
  SummaryFile(std::string path, Merge merge, Measure measure,
              std::shared_ptr<hznindexd_common::Log> le = nullptr, size_t max = kSummaryMax)
      : path_(std::move(path)), merge_(merge), measure_(measure), le_(std::move(le)), bound_(max) {
    bound_.Set(measure_(table_));
  }

  const std::string& Path() const { return path_; }
  // The table, to be changed: the change is written at the next Save.
  T& Change() {
    changed_ = true;
    return table_;
  }
  // The table as it is, for a change that is then made known with Change.
  T& Table() { return table_; }
  // Whether a key of `n` bytes may join the table (charging them); the first refusal is said.
  bool Room(size_t n);
  // Reads the file unless the table holds it already; a file that cannot be read leaves things
  // as they are.
  void Load();
  // Writes the table when it changed since the last write and holds the file's content; a file
  // that cannot be read is no error, its writing waits.
  kx::Error Save();
  // Whether the table holds something that has not reached the file.
  bool Pending() const { return changed_; }

 private:
  std::string path_;
  Merge merge_;
  Measure measure_;
  std::shared_ptr<hznindexd_common::Log> le_;
  std::string failed_;  // why the file last could not be read
  T table_{};
  SizeBound bound_;
  bool full_said_ = false;
  bool loaded_ = false;
  bool changed_ = false;
};

using AgentTable = std::map<std::string, kx::Time>;

class AgentLastWriter final : public SummaryWriter {
 public:
  // `max` bounds the file and the table (kSummaryMax but in tests).
  AgentLastWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock,
                  size_t max = kSummaryMax);

  bool Handle(hznindexd_common::Entry& entry) override;
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx) override;

 private:
  const std::shared_ptr<hznindexd_common::Log> le_;
  const Clock& clock_;
  const size_t max_;
  std::mutex mu_;
  SummaryFile<AgentTable> agent_last_;
};

struct FIMEntry {
  int64_t Count = 0;
  std::map<std::string, int64_t> ByAgent;
  void AgentAdd(const std::string& agent) { ++ByAgent[agent]; }
};
KX_JSON(FIMEntry, KX_FIELD(Count, "Count"), KX_FIELD(ByAgent, "ByAgent", kx::json::kEmptyList))

// File path -> user name -> counts.
using FIMTable = std::map<std::string, std::map<std::string, FIMEntry>>;

// The summary file's form.
struct FIMFile {
  FIMTable Added;
  FIMTable Deleted;
  FIMTable Modified;
};
KX_JSON(FIMFile, KX_FIELD(Added, "added", kx::json::kEmptyList),
        KX_FIELD(Deleted, "deleted", kx::json::kEmptyList),
        KX_FIELD(Modified, "modified", kx::json::kEmptyList))

// Each alert is counted in the summary of its own day: the day of the reader it came from (the
// reader of a day's alert file carries the day's name), or, for an entry of no day, the clock's
// when it is handled. The final marker of a pass writes every day whose counts changed. An alert
// is counted only once its line is stored for good (Entry::StoredAfter against the count of
// stored lines its day's live index writer passes along), since a restart reads again what was
// not stored: until then its count waits, at most kHeldMax of them within kHeldBytesMax (beyond,
// the oldest are counted at once, and that is said once).
class FIMWriter final : public SummaryWriter {
 public:
  // `max` bounds each day's file and table (kSummaryMax but in tests).
  FIMWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock, size_t max = kSummaryMax);

  bool Handle(hznindexd_common::Entry& entry) override;
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx) override;

  // The summary file of the clock's current local date.
  std::string Path() const;

 private:
  // The tables of a day's file: those held already (still waiting for it, or read), or fresh
  // ones read from it.
  SummaryFile<FIMFile>& day(const std::string& name);
  // One alert to count, in the day `day`, once its reader's writer stored `after` lines.
  struct Counted {
    uint64_t after;
    std::string day;
    FIMTable FIMFile::*table;
    std::string path, user, agent;
    size_t Bytes() const;  // what holding it costs
  };
  void count(const Counted& c);
  void hold(const std::string& target, Counted c);
  void take_front(std::map<std::string, std::deque<Counted>>::iterator it);
  // Counts the alerts of `target` whose lines are stored now that `stored` lines are.
  void release(const std::string& target, uint64_t stored);
  void save();
  void write(SummaryFile<FIMFile>& file);

  const std::shared_ptr<hznindexd_common::Log> le_;
  const Clock& clock_;
  const size_t max_;
  std::mutex mu_;
  // By day name: the days counted in lately, and older ones whose counts have not reached their
  // file yet. Written days beyond the newest kDaysHeld are let go.
  std::map<std::string, SummaryFile<FIMFile>> days_;
  static constexpr size_t kDaysHeld = 2;
  // By reader name, in the order handed over: alerts whose lines are not stored yet.
  std::map<std::string, std::deque<Counted>> held_;
  size_t held_count_ = 0, held_bytes_ = 0;
  bool held_full_said_ = false;
  static constexpr size_t kHeldMax = 100000;
  static constexpr size_t kHeldBytesMax = 64 << 20;
};

}  // namespace hznindexd_hzn
