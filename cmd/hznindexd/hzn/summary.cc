#include "cmd/hznindexd/hzn/summary.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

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
kx::Result<std::optional<std::string>> read_summary(const std::string& path, size_t max) {
  // A link put at the path is never followed: its target would be read in, then replaced.
  kx::Result<std::string> text = kx_file::FileReadNoFollow(path, max);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (!kx_file::FileExists(path)) return std::optional<std::string>();
  return text.error();
}

// The widest an int64 or a time value is written ("-9223372036854775808"; a time with nine
// fractional digits and an offset, quoted).
constexpr size_t kNumberMax = 20;
constexpr size_t kTimeMax = 40;

size_t encoded(const std::string& key) { return kx::json::Marshal(key).size(); }

// What a key costs in its object: the key, its colon, its value and a comma.
size_t agent_cost(const std::string& agent) { return encoded(agent) + 1 + kNumberMax + 1; }
// {"Count":<n>,"ByAgent":{<agents>}}
size_t user_cost(const std::string& user, const FIMEntry& e) {
  size_t n = encoded(user) + 1 + sizeof(R"({"Count":,"ByAgent":{}})") - 1 + kNumberMax + 1;
  for (const auto& [agent, count] : e.ByAgent) n += agent_cost(agent);
  return n;
}
size_t path_cost(const std::string& path) { return encoded(path) + 1 + 2 + 1; }

size_t measure_fim(const FIMFile& f) {
  size_t n = sizeof(R"({"added":{},"deleted":{},"modified":{}})") - 1;
  for (const FIMTable* t : {&f.Added, &f.Deleted, &f.Modified}) {
    for (const auto& [path, users] : *t) {
      n += path_cost(path);
      for (const auto& [user, e] : users) n += user_cost(user, e);
    }
  }
  return n;
}

size_t measure_agents(const AgentTable& t) {
  size_t n = 2;
  for (const auto& [agent, time] : t) n += encoded(agent) + 1 + kTimeMax + 1;
  return n;
}

// Adds one alert's or one gathered entry's counts for a file and user; a file or user new to the
// table joins only when it has room. False when nothing was added.
bool add_fim(FIMTable& to, const std::string& path, const std::string& user, const FIMEntry& counts,
             SummaryFile<FIMFile>& room) {
  auto p = to.find(path);
  auto u = p == to.end() ? decltype(p->second.find(user)){} : p->second.find(user);
  if (p == to.end() || u == p->second.end()) {
    if (!room.Room((p == to.end() ? path_cost(path) : 0) + user_cost(user, counts))) return false;
    if (p == to.end()) p = to.try_emplace(path).first;
    u = p->second.try_emplace(user).first;
  } else {
    for (const auto& [agent, n] : counts.ByAgent)
      if (!u->second.ByAgent.contains(agent) && !room.Room(agent_cost(agent))) return false;
  }
  u->second.Count += counts.Count;
  for (const auto& [agent, n] : counts.ByAgent) u->second.ByAgent[agent] += n;
  return true;
}

// Counts gathered while the file could not be read are added to its own.
void merge_fim(const FIMFile& gathered, FIMFile& stored, SummaryFile<FIMFile>& room) {
  for (FIMTable FIMFile::*t : {&FIMFile::Added, &FIMFile::Deleted, &FIMFile::Modified})
    for (const auto& [path, users] : gathered.*t)
      for (const auto& [user, counts] : users) (void)add_fim(stored.*t, path, user, counts, room);
}

// Alerts handled while the file could not be read are newer than what it holds.
void merge_agents(const AgentTable& gathered, AgentTable& stored, SummaryFile<AgentTable>& room) {
  for (const auto& [agent, t] : gathered)
    if (stored.contains(agent) || room.Room(encoded(agent) + 1 + kTimeMax + 1)) stored[agent] = t;
}

// The reader of a day's alert file carries the day's name.
bool day_name(const std::string& s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

template <class T>
bool SummaryFile<T>::Room(size_t n) {
  if (bound_.Take(n)) return true;
  if (!full_said_ && le_)
    le_->Print(fmt::format("hzn.summary.full:{}: at its bound of {} bytes; new entries are left out, "
                           "the counts of those it holds go on", path_, bound_.Max()));
  full_said_ = true;
  return false;
}

template <class T>
void SummaryFile<T>::Load() {
  if (loaded_) return;
  kx::Result<std::optional<std::string>> text = read_summary(path_, bound_.Max());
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
  // What was gathered meanwhile joins the file's content within the bound that content leaves.
  bound_.Set(measure_(stored));
  merge_(table_, stored, *this);
  table_ = std::move(stored);
  loaded_ = true;
  if (text->has_value() && (*text)->empty()) changed_ = true;
}

template <class T>
kx::Error SummaryFile<T>::Save() {
  Load();
  if (!loaded_ || !changed_) return {};
  const std::string text = kx::json::Marshal(table_);
  // Not reached while the table keeps its bound; a file it could not read back is never written.
  if (text.size() > bound_.Max())
    return kx::Err(fmt::format("{}: {} bytes, more than the {} it is read with: not written", path_,
                               text.size(), bound_.Max()));
  // A new file replaces whatever entry stands at the path, and is root's alone.
  if (kx::Error err = kx_file::FileWriteNew(path_, text, hznindexd_common::kDerivedMode)) return err;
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

AgentLastWriter::AgentLastWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock,
                                 size_t max)
    : le_(std::move(le)), clock_(clock), max_(max),
      agent_last_(kAgentLastPath, merge_agents, measure_agents, le_, max_) {}

kx::Error AgentLastWriter::Start(std::shared_ptr<const hznindexd_common::Context>) {
  le_->Print("hzn.AgentLastWriter.Start");
  std::lock_guard lock(mu_);
  agent_last_ = SummaryFile<AgentTable>(kAgentLastPath, merge_agents, measure_agents, le_, max_);
  agent_last_.Load();
  return {};
}

bool AgentLastWriter::Handle(Entry& entry) {
  std::lock_guard lock(mu_);
  const std::string& id = entry.Event.Agent.Id;
  // The final marker carries neither id: it records the manager's agent at the current time.
  const std::string& agent = id.empty() ? std::string("000") : id;
  if (agent_last_.Change().contains(agent) ||
      agent_last_.Room(encoded(agent) + 1 + kTimeMax + 1))
    agent_last_.Change()[agent] = AlertTime(entry.Event.Id, clock_);
  // Save failures are not logged: the next final marker tries again.
  if (entry.IsFinal) (void)agent_last_.Save();
  return true;
}

FIMWriter::FIMWriter(std::shared_ptr<hznindexd_common::Log> le, const Clock& clock, size_t max)
    : le_(std::move(le)), clock_(clock), max_(max) {}

std::string FIMWriter::Path() const {
  return std::string(hznindexd_native::kIndexDir) + DayName(kx::Civil(clock_.Now())) + ".fim.json";
}

kx::Error FIMWriter::Start(std::shared_ptr<const hznindexd_common::Context>) {
  le_->Print("hzn.FIMWriter.Start");
  std::lock_guard lock(mu_);
  days_.clear();
  held_.clear();  // their lines are read again
  held_count_ = held_bytes_ = 0;
  held_full_said_ = false;
  (void)day(DayName(kx::Civil(clock_.Now())));
  return {};
}

SummaryFile<FIMFile>& FIMWriter::day(const std::string& name) {
  auto it = days_.find(name);
  if (it == days_.end()) {
    it = days_.try_emplace(name, std::string(hznindexd_native::kIndexDir) + name + ".fim.json",
                           merge_fim, measure_fim, le_, max_).first;
    it->second.Load();
  }
  return it->second;
}

bool FIMWriter::Handle(Entry& entry) {
  std::lock_guard lock(mu_);
  release(entry.Target, entry.StoredLines);
  const c_ossec::TAlert& a = entry.Event;
  FIMTable FIMFile::*table = nullptr;
  if (a.Agent.Id == "000") {
    const std::string& rule = a.Rule.Id;
    if (rule == "550" || rule == "551" || rule == "552") table = &FIMFile::Modified;
    else if (rule == "553") table = &FIMFile::Deleted;
    else if (rule == "554") table = &FIMFile::Added;
  }
  if (table != nullptr || entry.IsFinal) {
    // The day the alert belongs to, not the clock's at the next save: after a step of the clock
    // a pass may still bring alerts of the day before, or already of the next.
    const std::string name = day_name(entry.Target) ? entry.Target : DayName(kx::Civil(clock_.Now()));
    (void)day(name);
    if (table != nullptr) {
      Counted c{entry.StoredAfter, name, table, a.Syscheck.Path,
                a.Syscheck.Audit.User.Name.empty() ? a.Syscheck.UnameAfter : a.Syscheck.Audit.User.Name,
                a.Agent.Id};
      // A line read again after a power cut must not be counted again: its count waits until the
      // line is stored for good.
      if (entry.StoredAfter > entry.StoredLines) hold(entry.Target, std::move(c));
      else count(c);
    }
  }
  if (entry.IsFinal) save();
  return true;
}

void FIMWriter::count(const Counted& c) {
  SummaryFile<FIMFile>& file = day(c.day);
  FIMEntry one;
  one.Count = 1;
  one.AgentAdd(c.agent);
  if (add_fim(file.Table().*c.table, c.path, c.user, one, file)) (void)file.Change();
}

size_t FIMWriter::Counted::Bytes() const { return sizeof(Counted) + day.size() + path.size() + user.size() + agent.size(); }

void FIMWriter::hold(const std::string& target, Counted c) {
  held_bytes_ += c.Bytes();
  held_[target].push_back(std::move(c));
  ++held_count_;
  // Alerts whose lines stay unstored (a disk full for long, a day of lines the index ignores)
  // are bounded: the oldest are then counted before their lines are stored.
  while (held_count_ > kHeldMax || (held_bytes_ > kHeldBytesMax && held_count_ > 1)) {
    if (!held_full_said_)
      le_->Print("hzn.FIMWriter.Handle:error:too many file-integrity alerts wait for their lines to "
                 "be stored, the oldest are counted at once");
    held_full_said_ = true;
    auto oldest = held_.begin();
    count(oldest->second.front());
    take_front(oldest);
  }
}

void FIMWriter::take_front(std::map<std::string, std::deque<Counted>>::iterator it) {
  held_bytes_ -= it->second.front().Bytes();
  it->second.pop_front();
  --held_count_;
  if (it->second.empty()) held_.erase(it);
}

void FIMWriter::release(const std::string& target, uint64_t stored) {
  auto it = held_.find(target);
  if (it == held_.end()) return;
  // A day's lines are stored in the order they were handed over.
  while (it != held_.end() && it->second.front().after <= stored) {
    count(it->second.front());
    const bool last = it->second.size() == 1;
    take_front(it);
    if (last) return;
  }
}

void FIMWriter::save() {
  for (auto& [name, file] : days_) write(file);
  // Days whose counts are all in their file are let go, but for the newest: those that readers
  // still count in. A day that cannot be written yet keeps its counts until it can.
  size_t held = 0;
  for (auto it = days_.rbegin(); it != days_.rend();) {
    if (it->second.Pending() || held++ < kDaysHeld) {
      ++it;
      continue;
    }
    it = std::make_reverse_iterator(days_.erase(std::next(it).base()));
  }
}

void FIMWriter::write(SummaryFile<FIMFile>& file) {
  // Failures are logged and the tables kept: the next final marker tries again.
  if (kx::Error err = file.Save()) le_->Print("hzn.FIMWriter.save:error:" + err.text());
}

}  // namespace hznindexd_hzn
