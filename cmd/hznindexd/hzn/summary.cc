#include "cmd/hznindexd/hzn/summary.h"

#include <optional>

#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/native/writer.h"
#include "kx_file/file.h"

namespace hznindexd_hzn {
namespace {

using hznindexd_common::Entry;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;

// A summary file's text, empty when there is none yet; nothing when it exists but cannot be read:
// its writer then must not write it from tables that lack what it holds.
std::optional<std::string> read_summary(const std::string& path) {
  kx::Result<std::string> text = kx_file::FileReadBytes(path);
  if (text.ok()) return std::move(*text);
  if (!kx_file::FileExists(path)) return std::string();
  return std::nullopt;
}

void add_counts(const FIMTable& from, FIMTable& to) {
  for (const auto& [file, users] : from) {
    for (const auto& [user, counts] : users) {
      FIMEntry& sum = to[file][user];
      sum.Count += counts.Count;
      for (const auto& [agent, n] : counts.ByAgent) sum.ByAgent[agent] += n;
    }
  }
}

}  // namespace

kx::Time AlertTime(const std::string& id, const Clock& clock) {
  const std::optional<int64_t> sec = kx::ParseInt(std::string_view(id).substr(0, id.find('.')));
  if (!sec || *sec < kFirstSecond || *sec > kLastSecond) return clock.Now();
  const kx::Time t = kx::Unix(*sec, 0);
  // The local offset can still carry the first or last day over the edge.
  const int year = kx::Civil(t).year;
  return year >= 1 && year <= 9999 ? t : clock.Now();
}

AgentLastWriter::AgentLastWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock)
    : le_(std::move(le)), clock_(clock) {}

kx::Error AgentLastWriter::Start(std::shared_ptr<const hznindexd_common::Context>) {
  le_->Print("hzn.AgentLastWriter.Start");
  std::lock_guard lock(mu_);
  agent_last_.clear();
  loaded_ = false;
  load();
  return {};
}

void AgentLastWriter::load() {
  std::optional<std::string> text = read_summary(kAgentLastPath);
  if (!text) return;
  // What decodes is kept; the rest of a broken file is dropped without a word.
  std::map<std::string, kx::Time> stored;
  (void)kx::json::Unmarshal(*text, stored);
  // Alerts handled while the file could not be read are newer than what it holds.
  for (const auto& [agent, t] : agent_last_) stored[agent] = t;
  agent_last_ = std::move(stored);
  loaded_ = true;
}

bool AgentLastWriter::Handle(Entry& entry) {
  std::lock_guard lock(mu_);
  const std::string& agent = entry.Event.Agent.Id;
  // The final marker carries neither id: it records the manager's agent at the current time.
  agent_last_[agent.empty() ? "000" : agent] = AlertTime(entry.Event.Id, clock_);
  changed_ = true;
  if (entry.IsFinal) save();
  return true;
}

void AgentLastWriter::save() {
  if (!loaded_) load();
  if (!loaded_ || !changed_) return;
  if (kx_file::FileWriteBytes(kAgentLastPath, kx::json::Marshal(agent_last_), 0644).ok())
    changed_ = false;
}

FIMWriter::FIMWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock)
    : le_(std::move(le)), clock_(clock) {}

std::string FIMWriter::Path() const {
  return std::string(hznindexd_native::kIndexDir) + DayName(kx::Civil(clock_.Now())) + ".fim.json";
}

kx::Error FIMWriter::Start(std::shared_ptr<const hznindexd_common::Context>) {
  le_->Print("hzn.FIMWriter.Start");
  std::lock_guard lock(mu_);
  load(Path());
  return {};
}

void FIMWriter::load(const std::string& path) {
  path_last_ = path;
  files_ = FIMFile{};
  loaded_ = false;
  changed_ = false;
  load();
}

void FIMWriter::load() {
  std::optional<std::string> text = read_summary(path_last_);
  if (!text) return;
  FIMFile stored;
  (void)kx::json::Unmarshal(*text, stored);
  // Counts gathered while the file could not be read are added to its own.
  const bool counted = !files_.Added.empty() || !files_.Deleted.empty() || !files_.Modified.empty();
  add_counts(files_.Added, stored.Added);
  add_counts(files_.Deleted, stored.Deleted);
  add_counts(files_.Modified, stored.Modified);
  files_ = std::move(stored);
  loaded_ = true;
  // A day without its file yet gets one at the first save.
  changed_ = counted || text->empty();
}

bool FIMWriter::Handle(Entry& entry) {
  std::lock_guard lock(mu_);
  const c_ossec::TAlert& a = entry.Event;
  FIMTable* table = nullptr;
  if (a.Agent.Id == "000") {
    const std::string& rule = a.Rule.Id;
    if (rule == "550" || rule == "551" || rule == "552") table = &files_.Modified;
    else if (rule == "553") table = &files_.Deleted;
    else if (rule == "554") table = &files_.Added;
  }
  if (table != nullptr) {
    const std::string& user =
        a.Syscheck.Audit.User.Name.empty() ? a.Syscheck.UnameAfter : a.Syscheck.Audit.User.Name;
    FIMEntry& counts = (*table)[a.Syscheck.Path][user];
    ++counts.Count;
    counts.AgentAdd(a.Agent.Id);
    changed_ = true;
  }
  if (entry.IsFinal) save();
  return true;
}

void FIMWriter::save() {
  const std::string path = Path();
  if (path != path_last_) {
    // The day has changed: what was counted since the last save belongs to the old day's file.
    // The clock may also have been set back to a day that has its counts already.
    if (changed_ && loaded_) write(path_last_);
    load(path);
  } else if (!loaded_) {
    load();
  }
  if (changed_ && loaded_) write(path);
}

void FIMWriter::write(const std::string& path) {
  // Failures are logged and the tables kept: the next final marker tries again.
  if (kx::Error err = kx_file::FileWriteBytes(path, kx::json::Marshal(files_), 0644)) {
    le_->Print("hzn.FIMWriter.save:error:" + err.text());
    return;
  }
  changed_ = false;
}

}  // namespace hznindexd_hzn
