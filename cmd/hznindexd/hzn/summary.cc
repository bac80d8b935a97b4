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

// A summary file's text, nothing when there is none yet; an error when it exists but cannot be
// read: its writer then must not write it from tables that lack what it holds.
kx::Result<std::optional<std::string>> read_summary(const std::string& path) {
  kx::Result<std::string> text = kx_file::FileReadRegular(path, nullptr, kSummaryMax);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (!kx_file::FileExists(path)) return std::optional<std::string>();
  return text.error();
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

// Counts gathered while the file could not be read are added to its own.
void merge_fim(const FIMFile& gathered, FIMFile& stored) {
  add_counts(gathered.Added, stored.Added);
  add_counts(gathered.Deleted, stored.Deleted);
  add_counts(gathered.Modified, stored.Modified);
}

// Alerts handled while the file could not be read are newer than what it holds.
void merge_agents(const AgentTable& gathered, AgentTable& stored) {
  for (const auto& [agent, t] : gathered) stored[agent] = t;
}

}  // namespace

template <class T>
void SummaryFile<T>::Load() {
  if (loaded_) return;
  kx::Result<std::optional<std::string>> text = read_summary(path_);
  if (!text.ok()) {
    // Said once per cause, not at every pass; the writing waits until the file reads again.
    if (le_ && text.error().text() != failed_) le_->Print("hzn.summary.load:error:" + text.error().text());
    failed_ = text.error().text();
    return;
  }
  failed_.clear();
  // What decodes is kept; the rest of a broken file is dropped, and that is said. A file that is
  // not there yet (a first start) is no damage: it is made at the first save.
  T stored{};
  if (!text->has_value()) {
    changed_ = true;
  } else if (kx::Error err = kx::json::Unmarshal(**text, stored); err && le_) {
    le_->Print("hzn.summary.load:error:" + path_ + ": " + err.text());
  }
  merge_(table_, stored);
  table_ = std::move(stored);
  loaded_ = true;
  if (text->has_value() && (*text)->empty()) changed_ = true;
}

template <class T>
kx::Error SummaryFile<T>::Save() {
  Load();
  if (!loaded_ || !changed_) return {};
  if (kx::Error err = kx_file::FileWriteBytes(path_, kx::json::Marshal(table_), 0644)) return err;
  changed_ = false;
  return {};
}

template class SummaryFile<AgentTable>;
template class SummaryFile<FIMFile>;

kx::Time AlertTime(const std::string& id, const Clock& clock) {
  const std::optional<int64_t> sec = kx::ParseInt(std::string_view(id).substr(0, id.find('.')));
  if (!sec || *sec < kFirstSecond || *sec > kLastSecond) return clock.Now();
  const kx::Time t = kx::Unix(*sec, 0);
  // The local offset can still carry the first or last day over the edge.
  const int year = kx::Civil(t).year;
  return year >= 1 && year <= 9999 ? t : clock.Now();
}

AgentLastWriter::AgentLastWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock)
    : le_(std::move(le)), clock_(clock), agent_last_(kAgentLastPath, merge_agents, le_) {}

kx::Error AgentLastWriter::Start(std::shared_ptr<const hznindexd_common::Context>) {
  le_->Print("hzn.AgentLastWriter.Start");
  std::lock_guard lock(mu_);
  agent_last_ = SummaryFile<AgentTable>(kAgentLastPath, merge_agents, le_);
  agent_last_.Load();
  return {};
}

bool AgentLastWriter::Handle(Entry& entry) {
  std::lock_guard lock(mu_);
  const std::string& agent = entry.Event.Agent.Id;
  // The final marker carries neither id: it records the manager's agent at the current time.
  agent_last_.Change()[agent.empty() ? "000" : agent] = AlertTime(entry.Event.Id, clock_);
  // Save failures are not logged: the next final marker tries again.
  if (entry.IsFinal) (void)agent_last_.Save();
  return true;
}

FIMWriter::FIMWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock)
    : le_(std::move(le)), clock_(clock), files_("", merge_fim, le_) {}

std::string FIMWriter::Path() const {
  return std::string(hznindexd_native::kIndexDir) + DayName(kx::Civil(clock_.Now())) + ".fim.json";
}

kx::Error FIMWriter::Start(std::shared_ptr<const hznindexd_common::Context>) {
  le_->Print("hzn.FIMWriter.Start");
  std::lock_guard lock(mu_);
  waiting_.clear();
  files_ = day(Path());
  return {};
}

SummaryFile<FIMFile> FIMWriter::day(const std::string& path) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->Path() != path) continue;
    SummaryFile<FIMFile> found = std::move(*it);
    waiting_.erase(it);
    return found;
  }
  SummaryFile<FIMFile> fresh(path, merge_fim, le_);
  fresh.Load();
  return fresh;
}

bool FIMWriter::Handle(Entry& entry) {
  std::lock_guard lock(mu_);
  const c_ossec::TAlert& a = entry.Event;
  FIMTable FIMFile::*table = nullptr;
  if (a.Agent.Id == "000") {
    const std::string& rule = a.Rule.Id;
    if (rule == "550" || rule == "551" || rule == "552") table = &FIMFile::Modified;
    else if (rule == "553") table = &FIMFile::Deleted;
    else if (rule == "554") table = &FIMFile::Added;
  }
  if (table != nullptr) {
    const std::string& user =
        a.Syscheck.Audit.User.Name.empty() ? a.Syscheck.UnameAfter : a.Syscheck.Audit.User.Name;
    FIMEntry& counts = (files_.Change().*table)[a.Syscheck.Path][user];
    ++counts.Count;
    counts.AgentAdd(a.Agent.Id);
  }
  if (entry.IsFinal) save();
  return true;
}

void FIMWriter::save() {
  const std::string path = Path();
  if (path != files_.Path()) {
    // The day has changed: what was counted since the last save belongs to the old day's file,
    // and waits for it while it cannot be read or written. The clock may also have been set back
    // to a day that has its counts already, or whose counts still wait.
    SummaryFile<FIMFile> next = day(path);
    if (files_.Pending()) waiting_.push_back(std::move(files_));
    files_ = std::move(next);
  }
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    write(*it);
    it = it->Pending() ? it + 1 : waiting_.erase(it);
  }
  write(files_);
}

void FIMWriter::write(SummaryFile<FIMFile>& file) {
  // Failures are logged and the tables kept: the next final marker tries again.
  if (kx::Error err = file.Save()) le_->Print("hzn.FIMWriter.save:error:" + err.text());
}

}  // namespace hznindexd_hzn
