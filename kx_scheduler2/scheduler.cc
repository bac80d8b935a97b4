/*
 * Keeps a list of jobs and takes timing texts apart. TimingParse tries the patterns in order and
 * returns the form and groups of the first match; JobCreate stores a timing text without calling
 * it. JobCreate and JobsCopy reach Jobs under mu_.
 */
#include "kx_scheduler2/scheduler.h"

#include <re2/re2.h>

#include <array>

namespace kx_scheduler2 {
namespace {

struct Pattern {
  TimingForm form;
  const RE2* re;
};

// Compiled once, at first use, and shared by every task afterwards.
const std::array<Pattern, 7>& patterns() {
  // The RE2 objects are never deleted, so they stay usable while the process is shutting down.
  static const std::array<Pattern, 7> all = {{
      {TimingForm::kMinuteOfHour, new RE2(R"((?i)(\d{1,2})(st|nd|rd|th) minute of every hour)")},
      {TimingForm::kInterval, new RE2(R"((?i)every (\d+) (seconds?|minutes?|hours?))")},
      {TimingForm::kDaysAt,
       new RE2(R"((?i)every (\d+) (days?|weeks?|months?) at (\d{1,2}):(\d\d))")},
      {TimingForm::kWeekdayAt,
       new RE2(R"((?i)every (monday|tuesday|wednesday|thursday|friday|saturday|sunday) at (\d{1,2}):(\d\d))")},
      {TimingForm::kDayOfMonthAt,
       new RE2(R"((?i)every (\d{1,2})(st|nd|rd|th) of the month at (\d{1,2}):(\d\d))")},
      {TimingForm::kDayOfNamedMonthAt,
       new RE2(R"((?i)every (\d{1,2})(st|nd|rd|th) of (january|february|march|april|may|june|july|august|september|october|november|december) at (\d{1,2}):(\d\d))")},
      {TimingForm::kClockMark, new RE2(R"((?i)on the (minute|hour|halfhour|quarterhour))")},
  }};
  return all;
}

}  // namespace

std::optional<TTiming> TimingParse(std::string_view text) {
  const re2::StringPiece in(text.data(), text.size());
  for (const Pattern& p : patterns()) {
    const int n = p.re->NumberOfCapturingGroups();
    // Slot 0 takes the whole match, so n groups need n + 1 slots: "every 10 seconds" fills slot 1
    // with "10" and slot 2 with "seconds".
    std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
    if (!p.re->Match(in, 0, in.size(), RE2::UNANCHORED, sub.data(), n + 1)) continue;
    TTiming t{p.form, {}};
    for (int i = 1; i <= n; ++i) t.Groups.emplace_back(sub[static_cast<size_t>(i)].as_string());
    return t;
  }
  return std::nullopt;
}

void TScheduler::JobCreate(const std::string& id, const std::string& name, Body callback,
                           ArgsBody callbackArgs, std::any args, bool runOnStart, bool doLog,
                           const std::string& timing) {
  std::lock_guard lock(mu_);
  // The first registration of an identifier wins, and the empty identifier is compared like any
  // other.
  for (const auto& job : Jobs) {
    if (job.Id == id) return;
  }
  TJob job;
  job.Id = id;
  job.Name = name;
  job.callback = std::move(callback);
  job.callbackArgs = std::move(callbackArgs);
  job.args = std::move(args);
  job.runOnStart = runOnStart;
  job.doLog = doLog;
  job.timing = timing;
  // Copied now: callbacks set on the scheduler later do not reach this job.
  job.callbacklog = callbacklog;
  job.callbackping = callbackping;
  Jobs.push_back(std::move(job));
}

std::vector<TJob> TScheduler::JobsCopy() const {
  std::lock_guard lock(mu_);
  // The copies still share each job's lock, which is a shared pointer.
  return Jobs;
}

}  // namespace kx_scheduler2
