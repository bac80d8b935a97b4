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

// A summary file and its table. The table is written only once it holds what the file held: the
// file was read, or there was none. Until then what is gathered waits in the table, and each Save
// tries again to read the file and adds the waiting part to its content with `merge`.
template <class T>
class SummaryFile {
 public:
  using Merge = void (*)(const T& gathered, T& stored);
  // A file that cannot be read is said in `le` (when given), once per cause.
  SummaryFile(std::string path, Merge merge, std::shared_ptr<hznindexd_common::Log> le = nullptr)
      : path_(std::move(path)), merge_(merge), le_(std::move(le)) {}

  const std::string& Path() const { return path_; }
  // The table, to be changed: the change is written at the next Save.
  T& Change() {
    changed_ = true;
    return table_;
  }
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
  std::shared_ptr<hznindexd_common::Log> le_;
  std::string failed_;  // why the file last could not be read
  T table_{};
  bool loaded_ = false;
  bool changed_ = false;
};

using AgentTable = std::map<std::string, kx::Time>;

class AgentLastWriter final : public SummaryWriter {
 public:
  AgentLastWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock);

  bool Handle(hznindexd_common::Entry& entry) override;
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx) override;

 private:
  const std::shared_ptr<hznindexd_common::Log> le_;
  const Clock& clock_;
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

class FIMWriter final : public SummaryWriter {
 public:
  FIMWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock);

  bool Handle(hznindexd_common::Entry& entry) override;
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx) override;

  // The summary file of the clock's current local date.
  std::string Path() const;

 private:
  // The tables of a day's file: those still waiting for it, or fresh ones read from it.
  SummaryFile<FIMFile> day(const std::string& path);
  void save();
  void write(SummaryFile<FIMFile>& file);

  const std::shared_ptr<hznindexd_common::Log> le_;
  const Clock& clock_;
  std::mutex mu_;
  // The day of the last save or load.
  SummaryFile<FIMFile> files_;
  // Earlier days whose counts have not reached their file yet, oldest first.
  std::vector<SummaryFile<FIMFile>> waiting_;
};

}  // namespace hznindexd_hzn
