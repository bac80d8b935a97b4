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
// added to its content; a change of day, forwards or back, reads the new day's file first.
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

class AgentLastWriter final : public SummaryWriter {
 public:
  AgentLastWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock);

  bool Handle(hznindexd_common::Entry& entry) override;
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx) override;

 private:
  void load();
  void save();

  const std::shared_ptr<hznindexd_common::Log> le_;
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, kx::Time> agent_last_;
  // The table holds what the file held: it was read, or there was none. Until then nothing is
  // written, and each save reads it again.
  bool loaded_ = false;
  bool changed_ = false;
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
  // Makes the tables those of a day's file.
  void load(const std::string& path);
  // Reads the file of path_last_ into the tables, keeping what they counted meanwhile.
  void load();
  void save();
  void write(const std::string& path);

  const std::shared_ptr<hznindexd_common::Log> le_;
  const Clock& clock_;
  std::mutex mu_;
  FIMFile files_;
  std::string path_last_;
  // As for AgentLastWriter, for the file of path_last_.
  bool loaded_ = false;
  bool changed_ = false;
};

}  // namespace hznindexd_hzn
