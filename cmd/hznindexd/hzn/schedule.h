#pragma once
// The daemon's day: the pair of reader and live index writer that serves one day, and the
// one-second schedule that opens the new day's pair at 00:00:10 and, at 03:00:00, retires the
// previous day's pair and has that day's index rebuilt by the sibling generator hzn_indexgen.
// The rebuilt index takes the live one's place, and the day's line copy goes, only when it is
// whole and holds no fewer entries than the live index; otherwise both stay and the log says why.
// The swap goes step by step, each on the disk before the next: the rebuilt index, then the live
// one moved aside to <day>.idx.1 and the rebuilt one renamed into its place with their folder,
// then the line copy removed, then the live index; a start finishes one that a crash cut short.
//
// Each step runs on the first tick at or after its time that has not run it yet for the day, so a
// late or skipped tick loses no day; a clock set back runs nothing twice. The schedule runs on
// one task; the rebuild blocks it, and ticks that fall due meanwhile are not made up.
//
// A day is closed once its reader has read its file to the end; it is rebuilt once. A rebuilt
// day has its index and no line copy any more (the copy goes only with a successful swap), and
// that is what a restart goes by: a clock set back into a closed day, or back across 03:00:00,
// neither serves nor rebuilds it again. Alerts that reach a closed day's file all the same (OSSEC
// writes by the clock too) are counted and said: they are not indexed.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "cmd/hznindexd/common/context.h"
#include "cmd/hznindexd/common/log.h"
#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/hzn/indexer.h"
#include "kx/go.h"

namespace hznindexd_hzn {

inline constexpr char kIndexGen[] = "/var/hzn/bin/hzn_indexgen";
// A rebuild still running after this long is ended and the day keeps its live index.
inline constexpr auto kRebuildLimit = std::chrono::hours(1);
inline constexpr auto kPollInterval = std::chrono::seconds(1);
inline constexpr int kOpenAt = 10;             // 00:00:10
inline constexpr int kRebuildAt = 3 * 3600;    // 03:00:00

// Where the schedule reads the local wall clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual kx::Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  kx::Time Now() const override { return kx::Now(); }
};

// Takes every day's swap that a crash cut short forward, or back, whatever the day, and says each
// at level 0: a rebuilt index that is whole and on the disk takes the live one's place, else the
// live index comes back beside its line copy. Leftovers of a rebuild cut before its swap go. A day
// whose index cannot be used and whose line copy is gone is said. Runs at start, before any day's
// writer opens its files.
void FinishSwaps(const std::shared_ptr<hznindexd_common::Log>& le);

// Whether the day's index was rebuilt and took the live one's place: it is there, and the day's
// line copy is gone.
bool Rebuilt(const std::string& name);

// Makes a day's reader (following the day's alert file) and live index writer, both named
// after the day, and adds them to the indexer.
void AddDay(Indexer& ix, const std::shared_ptr<hznindexd_common::Log>& le, const std::string& name);

class Schedule {
 public:
  // The day of `clock`'s time counts as opened; its 03:00:00 step counts as done when that time
  // is already past, unless the previous day's line copy is still there: the first Step then
  // rebuilds that day.
  Schedule(Indexer& ix, std::shared_ptr<hznindexd_common::Log> le,
           std::shared_ptr<const hznindexd_common::Context> ctx, const Clock& clock);

  // Reads the clock once and runs the steps that have fallen due.
  void Step();
  // Steps once a second until the stop context is done; then says what closed days still had
  // to be said of.
  void Run();

 private:
  // A closed day's alert file, watched for lines written after the close.
  struct Closed {
    uint64_t dev = 0, ino = 0;  // the file, told apart from one put at its path later
    uint64_t seen = 0;     // where the next line to count starts
    uint64_t alerts = 0;   // lines written after the close
    uint64_t said = 0;     // alerts when last said
    int since_said = 0;    // ticks since then
  };
  static constexpr size_t kClosedWatched = 3;
  static constexpr int kClosedSayEvery = 60;  // ticks

  void open_day(const std::string& name);
  void retire_and_rebuild(const std::string& name);
  bool closed(const std::string& name) const { return name <= PreviousDay(rebuilt_); }
  // Starts watching a closed day's file from its present end.
  void watch(const std::string& name);
  // Counts the lines added to the watched files and says them, at most once a minute per day.
  void count_closed(bool last);
  void say_closed(const std::string& name, Closed& c);

  Indexer& ix_;
  const std::shared_ptr<hznindexd_common::Log> le_;
  const std::shared_ptr<const hznindexd_common::Context> ctx_;
  const Clock& clock_;
  std::string opened_;   // the newest day opened
  std::string rebuilt_;  // the newest day whose 03:00:00 step ran
  std::string ticked_;   // the clock's day at the last tick
  std::map<std::string, Closed> closed_;  // the newest closed days watched
};

}  // namespace hznindexd_hzn
