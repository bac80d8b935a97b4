#pragma once
// A registry of named jobs, each with a body and a timing text, and the grammar of timing texts.
// Jobs are registered and kept; nothing here starts a runner or calls a body, so a registered job
// never runs. JobCreate may be called from several tasks; the registry's lock guards the list.
#include <cstdint>
#include <functional>
#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/go.h"
#include "kx/json.h"

namespace kx_scheduler2 {

using LogCallback = std::function<void(int level, const std::string& text)>;
using PingCallback = std::function<void(const std::string& text)>;
using Body = std::function<void()>;
using ArgsBody = std::function<void(const std::any&)>;

struct TJob {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  bool IsActive = false;
  bool IsQueued = false;
  bool IsRunning = false;
  std::string Id;
  std::string Name;
  bool runOnStart = false;
  bool doLog = false;
  LogCallback callbacklog;
  PingCallback callbackping;
  Body callback;
  ArgsBody callbackArgs;
  std::any args;
  std::string timing;  // as registered; not checked against the grammar
  bool AlwaysRecalc = false;
  int64_t TimingInterval = 0;  // nanoseconds
  kx::Time TimeNext;
  kx::Time TimeLast;
};
KX_JSON(TJob, KX_FIELD(Id, "id"), KX_FIELD(Name, "name"),
        KX_FIELD(TimingInterval, "timing_interval"), KX_FIELD(TimeNext, "time_next"),
        KX_FIELD(TimeLast, "time_last"))

struct JobQueue {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::vector<Body> queue;
};

class TScheduler {
 public:
  // Registers a job unless one with the same identifier is registered already.
  void JobCreate(const std::string& id, const std::string& name, Body callback,
                 ArgsBody callbackArgs, std::any args, bool runOnStart, bool doLog,
                 const std::string& timing);
  // A copy of the registered jobs, in order.
  std::vector<TJob> JobsCopy() const;

  bool IsInit = false;
  bool IsRunning = false;
  LogCallback callbacklog;
  PingCallback callbackping;
  std::vector<TJob> Jobs;
  JobQueue Queue;

 private:
  mutable std::mutex mu_;
};
KX_JSON(TScheduler, KX_FIELD(Jobs, "jobs"))

// The seven forms of a timing text, tried in this order; the first that matches wins.
enum class TimingForm {
  kMinuteOfHour = 1,  // "5th minute of every hour"
  kInterval,          // "every 10 seconds|minutes|hours"
  kDaysAt,            // "every 1 day|week|month at 00:00"
  kWeekdayAt,         // "every monday at 12:30"
  kDayOfMonthAt,      // "every 1st of the month at 03:00"
  kDayOfNamedMonthAt, // "every 2nd of march at 04:00"
  kClockMark,         // "on the minute|hour|halfhour|quarterhour"
};

struct TTiming {
  TimingForm Form;
  std::vector<std::string> Groups;  // the pattern's groups, as written in the text
};

// The form of a timing text and its groups, letter case ignored; none when no form matches.
std::optional<TTiming> TimingParse(std::string_view text);

}  // namespace kx_scheduler2
