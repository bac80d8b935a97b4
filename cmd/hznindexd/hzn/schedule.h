#pragma once
// The daemon's day: the pair of reader and live index writer that serves one day, and the
// one-second schedule that opens the new day's pair at 00:00:10 and, at 03:00:00, retires the
// previous day's pair and has that day's index rebuilt by the sibling generator hzn_indexgen.
// The rebuilt index takes the live one's place, and the day's line copy goes, only when it is
// whole and holds no fewer entries than the live index; otherwise both stay and the log says why.
//
// Each step runs on the first tick at or after its time that has not run it yet for the day, so a
// late or skipped tick loses no day; a clock set back runs nothing twice. The schedule runs on
// one task; the rebuild blocks it, and ticks that fall due meanwhile are not made up.
#include <chrono>
#include <memory>
#include <string>

#include "cmd/hznindexd/common/context.h"
#include "cmd/hznindexd/common/log.h"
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
  // Steps once a second until the stop context is done.
  void Run();

 private:
  void open_day(const std::string& name);
  void retire_and_rebuild(const std::string& name);

  Indexer& ix_;
  const std::shared_ptr<hznindexd_common::Log> le_;
  const std::shared_ptr<const hznindexd_common::Context> ctx_;
  const Clock& clock_;
  std::string opened_;   // the newest day opened
  std::string rebuilt_;  // the newest day whose 03:00:00 step ran
};

}  // namespace hznindexd_hzn
