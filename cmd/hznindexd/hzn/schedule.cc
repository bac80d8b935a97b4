#include "cmd/hznindexd/hzn/schedule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/native/reader.h"
#include "cmd/hznindexd/native/writer.h"
#include "kx/go.h"
#include "kx_exec/2/exec.h"
#include "kx_file/file.h"
#include "kx_index/index.h"

namespace hznindexd_hzn {
namespace {

int time_of_day(const kx::CivilTime& c) { return c.hour * 3600 + c.minute * 60 + c.second; }

// The whole entries of the index at `path`: a readable header and entries of its layout's
// length; with `whole`, a part of an entry at its end makes the index incomplete.
kx::Result<uint64_t> index_entries(const std::string& path, bool whole) {
  if (!kx_file::FileExists(path)) return kx::Err("no index at " + path);
  kx_index::TIndex index;
  index.FilePath = path;
  if (kx::Error err = index.HeaderRead()) return kx::Err("unreadable index " + path + ": " + err.text());
  const int64_t length = kx_index::CalcEntryLength(index.Header.Fields);
  struct stat st;
  if (length <= 0 || ::stat(path.c_str(), &st) != 0 ||
      (whole && (st.st_size - static_cast<off_t>(kx_index::kHeaderSize)) % length != 0))
    return kx::Err("incomplete index " + path);
  return static_cast<uint64_t>(st.st_size - static_cast<off_t>(kx_index::kHeaderSize)) /
         static_cast<uint64_t>(length);
}

// Empty when the rebuilt index at `tmp` may take the place of the live one at `live`: it is whole
// and holds no fewer entries. A generator stopped early (a full disk, say) can leave a header and
// whole entries, or the header alone; the live index keeps the day then.
std::string rebuild_problem(const std::string& tmp, const std::string& live) {
  kx::Result<uint64_t> rebuilt = index_entries(tmp, true);
  if (!rebuilt.ok()) return rebuilt.error().text();
  // A live index that is missing or unreadable has nothing worth keeping over a whole one; one
  // that a crash left with part of an entry at its end still counts its whole entries.
  kx::Result<uint64_t> kept = index_entries(live, false);
  if (kept.ok() && *kept > *rebuilt)
    return fmt::format("rebuilt index {} holds {} entries, fewer than the {} of the live index",
                       tmp, *rebuilt, *kept);
  return "";
}

}  // namespace

bool Rebuilt(const std::string& name) {
  const std::string base = std::string(hznindexd_native::kIndexDir) + name;
  return kx_file::FileExists(base + ".idx") && !kx_file::FileExists(base + ".json");
}

void AddDay(Indexer& ix, const std::shared_ptr<hznindexd_common::Log>& le, const std::string& name) {
  ix.WriterAdd(std::make_shared<hznindexd_native::Writer>(name, le));
  ix.ReaderAdd(std::make_shared<hznindexd_native::Reader>(name, le, DayFile(name), kPollInterval));
}

Schedule::Schedule(Indexer& ix, std::shared_ptr<hznindexd_common::Log> le,
                   std::shared_ptr<const hznindexd_common::Context> ctx, const Clock& clock)
    : ix_(ix), le_(std::move(le)), ctx_(std::move(ctx)), clock_(clock) {
  const kx::CivilTime now = kx::Civil(clock_.Now());
  opened_ = DayName(now);
  rebuilt_ = time_of_day(now) >= kRebuildAt ? opened_ : PreviousDay(opened_);
  // A daemon that was down at 03:00:00 (a crash at 02:59, say) still owes yesterday its rebuild:
  // the line copy is removed only after a successful swap, so its presence says the step is due.
  const std::string yesterday = PreviousDay(opened_);
  if (rebuilt_ == opened_ &&
      kx_file::FileExists(std::string(hznindexd_native::kIndexDir) + yesterday + ".json")) {
    rebuilt_ = yesterday;
  }
  // A clock set back since the rebuild: before 03:00:00 of the day after the rebuilt one, or into
  // the rebuilt day itself.
  if (Rebuilt(opened_)) rebuilt_ = NextDay(opened_);
  else if (rebuilt_ < opened_ && Rebuilt(yesterday)) rebuilt_ = opened_;
  ticked_ = opened_;
  if (closed(opened_)) {
    le_->Print(fmt::format("closed day:{}: rebuilt already; alerts written to it now are not indexed",
                           opened_));
    watch(opened_);
  }
}

void Schedule::Step() {
  if (ctx_->Done()) return;
  const kx::CivilTime now = kx::Civil(clock_.Now());
  const std::string today = DayName(now);
  const int tod = time_of_day(now);
  if (tod >= kOpenAt && today > opened_) {
    opened_ = today;
    // A daemon started just after midnight already serves the day.
    if (!ix_.Has(today) && !closed(today)) open_day(today);
  }
  if (tod >= kRebuildAt && today > rebuilt_) {
    rebuilt_ = today;
    // Yesterday, and any older day still served after a clock step.
    std::set<std::string> days{PreviousDay(today)};
    for (const auto& name : ix_.ReaderNames())
      if (name < today) days.insert(name);
    for (const auto& name : days) retire_and_rebuild(name);
  }
  // A clock set back into a day closed in this run.
  if (closed(today) && today != ticked_) {
    le_->Print(fmt::format("closed day:{}: the clock is back in it; alerts written to it now are not "
                           "indexed", today));
    if (!closed_.contains(today)) watch(today);
  }
  ticked_ = today;
  count_closed(false);
}

void Schedule::watch(const std::string& name) {
  Closed c;
  struct stat st;
  if (::stat(DayFile(name).c_str(), &st) == 0) {
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.seen = static_cast<uint64_t>(st.st_size);
  }
  closed_[name] = c;
  while (closed_.size() > kClosedWatched) {
    say_closed(closed_.begin()->first, closed_.begin()->second);
    closed_.erase(closed_.begin());
  }
}

void Schedule::count_closed(bool last) {
  for (auto& [name, c] : closed_) {
    const std::string path = DayFile(name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const auto size = static_cast<uint64_t>(st.st_size);
      if (st.st_dev != c.dev || st.st_ino != c.ino) {
        // A file made anew at the path (OSSEC has rotated the old one away): all of it came later.
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        c.seen = 0;
      }
      if (size < c.seen) c.seen = size;
      if (size > c.seen) {
        // Only complete lines count; the file is opened without waiting and read in bounded
        // pieces, only what was added.
        kx::Result<int> fd = kx_file::FileOpenRegular(path);
        if (fd.ok()) {
          std::string buf(1 << 16, '\0');
          uint64_t at = c.seen;
          while (at < size) {
            const ssize_t n = ::pread(*fd, buf.data(), std::min<uint64_t>(buf.size(), size - at),
                                      static_cast<off_t>(at));
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
              if (buf[static_cast<size_t>(i)] != '\n') continue;
              ++c.alerts;
              c.seen = at + static_cast<uint64_t>(i) + 1;
            }
            at += static_cast<uint64_t>(n);
          }
          ::close(*fd);
        }
      }
    }
    ++c.since_said;
    if (c.alerts > c.said && (last || c.said == 0 || c.since_said >= kClosedSayEvery)) say_closed(name, c);
  }
}

void Schedule::say_closed(const std::string& name, Closed& c) {
  if (c.alerts == c.said) return;
  le_->Print(fmt::format("closed day:{}:{} alerts written to it after its close, not indexed", name,
                         c.alerts));
  c.said = c.alerts;
  c.since_said = 0;
}

void Schedule::Run() {
  using Steady = std::chrono::steady_clock;
  auto next = Steady::now() + std::chrono::seconds(1);
  while (!ctx_->WaitFor(next - Steady::now())) {
    Step();
    next += std::chrono::seconds(1);
    const auto now = Steady::now();
    if (next <= now) next = now + std::chrono::seconds(1);
  }
  count_closed(true);
}

void Schedule::open_day(const std::string& name) {
  le_->Print("opening:" + name);
  AddDay(ix_, le_, name);
  ix_.StartByName(name, ctx_);
}

void Schedule::retire_and_rebuild(const std::string& name) {
  le_->Print("stop and close:" + name);
  ix_.StopByName(name);
  ix_.CloseByName(name);
  ix_.ReaderRemove(name);
  ix_.WriterRemove(name);
  // The reader has read the file to its end: what comes after is written to a closed day.
  watch(name);
  if (Rebuilt(name)) {
    le_->Print(fmt::format("rebuild:{}:rebuilt already", name));
    return;
  }

  const std::string base = std::string(hznindexd_native::kIndexDir) + name;
  const std::string idx = base + ".idx";
  const std::string tmp = idx + ".tmp";
  const std::string old = idx + ".1";
  // A leftover of an earlier run must not pass for this run's result.
  ::unlink(tmp.c_str());
  kx_exec2::CmdResult r = kx_exec2::ExecStack(
      {{kIndexGen, "-f", "-i=" + DayFile(name) + ".gz", "-o=" + tmp}},
      {.Limit = kRebuildLimit, .CancelFd = ctx_->Fd()});
  // The generator's exit status is not looked at: only the index it leaves counts.
  const std::string problem = r.Killed ? r.Err.text() : rebuild_problem(tmp, idx);
  if (!problem.empty()) {
    // The live index and the line copy stay: nothing is removed that could not be rebuilt.
    le_->Print(fmt::format("rebuild:{}:live index kept:{}", name, problem));
    ::unlink(tmp.c_str());
    return;
  }
  // The generator lies outside the daemon: its index goes live with the daemon's own mode.
  if (kx::Result<bool> narrowed = kx_file::FileNarrowMode(tmp, hznindexd_common::kDerivedMode); !narrowed.ok())
    le_->Print(fmt::format("rebuild:{}:mode:{}", name, narrowed.error().text()));
  const bool had_live = ::rename(idx.c_str(), old.c_str()) == 0;
  if (::rename(tmp.c_str(), idx.c_str()) != 0) {
    le_->Print(fmt::format("rebuild:{}:live index kept:{}", name, kx::PathErrorText("rename", tmp, errno)));
    if (had_live) ::rename(old.c_str(), idx.c_str());
    return;
  }
  ::unlink(old.c_str());
  ::unlink((base + ".json").c_str());
}

}  // namespace hznindexd_hzn
