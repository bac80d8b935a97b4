#include "cmd/hznindexd/hzn/schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>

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

// The files of a day's rebuild: the live index, the rebuilt one as the generator leaves it, the
// live one moved aside during the swap, and the line copy.
struct DayFiles {
  std::string idx, tmp, old, copy;
};

DayFiles day_files(const std::string& name) {
  const std::string base = std::string(hznindexd_native::kIndexDir) + name;
  return {base + ".idx", base + ".idx.tmp", base + ".idx.1", base + ".json"};
}

// Flushes a file, or with `dir` a directory and so the names in it, to the disk.
kx::Error sync_path(const std::string& path, bool dir) {
  kx::Result<int> fd = dir ? kx_file::DirOpen(path) : kx_file::FileOpen(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd.ok()) return fd.error();
  kx_file::TFd closing(*fd);
  if (::fsync(closing.get()) != 0) return kx::Err(kx::PathErrorText("sync", path, errno));
  return {};
}

kx::Error sync_index_dir() { return sync_path(hznindexd_native::kIndexDir, true); }

kx::Error remove_path(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return kx::Err(kx::PathErrorText("remove", path, errno));
}

kx::Error rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return kx::Err(fmt::format("rename {} {}: {}", from, to, kx::ErrnoText(errno)));
}

// The last steps of a swap, once the rebuilt index stands at .idx: its name reaches the disk
// before the line copy goes, and the copy's removal before the live index's. Until then .idx.1
// marks the swap as unfinished, so that a crash never leaves the rebuilt index beside a line copy
// with nothing to tell it from a live one.
kx::Error drop_replaced(const DayFiles& f) {
  if (kx::Error err = sync_index_dir()) return err;
  if (kx::Error err = remove_path(f.copy)) return err;
  if (kx::Error err = sync_index_dir()) return err;
  return remove_path(f.old);
}

// Puts the rebuilt index at .idx.tmp in the live one's place. The rebuilt index is on the disk
// before the live one is moved aside to .idx.1; a crash anywhere leaves what FinishSwaps takes
// forward or back. `swapped` tells whether the rebuilt index stands at .idx when an error comes.
kx::Error swap_in(const DayFiles& f, bool& swapped) {
  swapped = false;
  if (kx::Error err = sync_path(f.tmp, false)) return err;
  const bool had_live = kx_file::FileExists(f.idx);
  if (had_live) {
    if (kx::Error err = rename_path(f.idx, f.old)) return err;
  }
  if (kx::Error err = rename_path(f.tmp, f.idx)) {
    if (had_live) (void)rename_path(f.old, f.idx);
    return err;
  }
  swapped = true;
  return drop_replaced(f);
}

bool day_name(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void finish_swap(hznindexd_common::Log& le, const std::string& name) {
  const DayFiles f = day_files(name);
  if (kx_file::FileExists(f.old)) {
    std::string back;  // why the live index takes its place back
    if (!kx_file::FileExists(f.idx)) {
      // Cut between the two moves: the live index is aside and the rebuilt one not yet in place.
      back = kx_file::FileExists(f.tmp) ? rebuild_problem(f.tmp, f.old) : "no index at " + f.tmp;
      if (back.empty()) {
        if (kx::Error err = sync_path(f.tmp, false)) back = err.text();
        else if (kx::Error err = rename_path(f.tmp, f.idx)) back = err.text();
      }
    } else if (kx::Result<uint64_t> rebuilt = index_entries(f.idx, true); !rebuilt.ok()) {
      // The rebuilt index in place, but not as it was written: a disk that lost flushed data.
      back = rebuilt.error().text();
    }
    if (!back.empty()) {
      if (kx::Error err = rename_path(f.old, f.idx)) {
        le.Print(fmt::format("rebuild:{}:half-done swap left as it is:{}; {}", name, back, err.text()));
        return;
      }
      (void)sync_index_dir();
      le.Print(fmt::format("rebuild:{}:half-done swap taken back, live index kept:{}", name, back));
    } else if (kx::Error err = drop_replaced(f)) {
      le.Print(fmt::format("rebuild:{}:half-done swap not finished:{}", name, err.text()));
    } else {
      le.Print(fmt::format("rebuild:{}:half-done swap finished: the rebuilt index is in place, the "
                           "line copy and the live index removed", name));
    }
  }
  if (kx_file::FileExists(f.tmp)) {
    // A rebuild cut before its swap; the day keeps its live index and line copy, and is rebuilt
    // when that falls due.
    if (kx::Error err = remove_path(f.tmp)) le.Print(fmt::format("rebuild:{}:{}", name, err.text()));
    else le.Print(fmt::format("rebuild:{}:unfinished rebuild {} removed", name, f.tmp));
  }
  if (kx_file::FileExists(f.idx) && !kx_file::FileExists(f.copy)) {
    if (kx::Result<uint64_t> entries = index_entries(f.idx, true); !entries.ok())
      le.Print(fmt::format("rebuild:{}:index unusable, and no line copy is left to rebuild it "
                           "from:{}", name, entries.error().text()));
  }
}

}  // namespace

void FinishSwaps(const std::shared_ptr<hznindexd_common::Log>& le) {
  std::set<std::string> days;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(hznindexd_native::kIndexDir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const size_t dot = file.find('.');
    if (dot == std::string::npos || !day_name(std::string_view(file).substr(0, dot))) continue;
    const std::string_view ending = std::string_view(file).substr(dot);
    if (ending == ".idx" || ending == ".idx.1" || ending == ".idx.tmp") days.insert(file.substr(0, dot));
  }
  for (const auto& name : days) finish_swap(*le, name);
}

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

  const DayFiles f = day_files(name);
  // A leftover of an earlier run must not pass for this run's result.
  (void)remove_path(f.tmp);
  kx_exec2::CmdResult r = kx_exec2::ExecStack(
      {{kIndexGen, "-f", "-i=" + DayFile(name) + ".gz", "-o=" + f.tmp}},
      {.Limit = kRebuildLimit, .CancelFd = ctx_->Fd()});
  // The generator's exit status is not looked at: only the index it leaves counts.
  const std::string problem = r.Killed ? r.Err.text() : rebuild_problem(f.tmp, f.idx);
  // The generator lies outside the daemon: its index goes live with the daemon's own mode.
  if (problem.empty()) {
    if (kx::Result<bool> narrowed = kx_file::FileNarrowMode(f.tmp, hznindexd_common::kDerivedMode); !narrowed.ok())
      le_->Print(fmt::format("rebuild:{}:mode:{}", name, narrowed.error().text()));
  }
  bool swapped = false;
  kx::Error err = problem.empty() ? swap_in(f, swapped) : kx::Err(problem);
  if (err && !swapped) {
    // The live index and the line copy stay: nothing is removed that could not be rebuilt.
    le_->Print(fmt::format("rebuild:{}:live index kept:{}", name, err.text()));
    (void)remove_path(f.tmp);
  } else if (err) {
    le_->Print(fmt::format("rebuild:{}:swap not finished, the next start finishes it:{}", name, err.text()));
  }
}

}  // namespace hznindexd_hzn
