#pragma once
// What the end-to-end tests and the benchmark of hznindexd share: the daemon as a process (under a
// shifted wall clock when asked), OSSEC's side of the alert files, and readers of the day files.
// Everything here works on the fixed trees, so it is used inside the sandbox only.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hznindexd_e2e {

// One alert line as OSSEC writes it (no line end); `n` makes it unique.
std::string AlertLine(int64_t epoch, int n, const std::string& rule = "5710",
                      const std::string& src = "198.51.100.1");

// Clears the daemon's and OSSEC's trees and puts the generator stand-in in place.
void FreshTrees();

// OSSEC's side: the day file of a day and the alerts.json link that OSSEC appends through.
class Ossec {
 public:
  // Starts a day as OSSEC does at rotation: the day's file, and alerts.json linked to it.
  void OpenDay(const std::string& name);
  // Appends through alerts.json.
  void Append(const std::string& data);
  // Appends to a day's own file.
  void AppendTo(const std::string& name, const std::string& data);
};

class Daemon {
 public:
  ~Daemon();
  // Starts the daemon; `fake_time` ("2024-05-01 23:59:56", UTC) starts its wall clock there.
  void Start(const std::string& fake_time = "", const std::map<std::string, std::string>& env = {});
  // Starts the daemon with its wall clock read from `clock_file`, which holds a time as
  // "@2024-05-01 12:00:00" (UTC); writing another time there steps the running daemon's clock.
  void StartSteppable(const std::string& clock_file, const std::map<std::string, std::string>& env = {});
  // Starts the daemon as a host runs it, TZ unset: its local time is that of /etc/localtime
  // (SetHostZone), its wall clock read from `clock_file` (SetClock).
  void StartInHostZone(const std::string& clock_file, const std::map<std::string, std::string>& env = {});
  // Starts the daemon as Start does, under strace, which writes the system calls named in `calls`
  // ("fsync,rename") with the paths of their descriptors to `trace_file`. Stop and the other
  // calls below reach the daemon itself.
  void StartTraced(const std::string& fake_time, const std::string& trace_file, const std::string& calls,
                   const std::map<std::string, std::string>& env = {});
  // Sends the signal and waits (SIGKILL after 15 s): the exit status, or 128 + the signal that
  // ended it.
  int Stop(int sig = 15);
  // Sends `sig` and waits at most `limit`; past it the daemon is killed and -1 comes back.
  // `took` receives the time until it ended.
  int StopWithin(std::chrono::milliseconds limit, std::chrono::milliseconds& took, int sig = 15);
  // Waits at most `limit` for the daemon to end by itself: its exit status, or 128 + the signal
  // that ended it; past the limit it is killed and -1 comes back.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  // Where a signal for the daemon goes: the daemon, also when it runs under strace.
  pid_t target() const;

  pid_t pid_ = -1;
  bool traced_ = false;
};

// Sets the wall clock of a daemon started with StartInHostZone to `utc` ("2026-03-10 20:00:00",
// UTC) from now on. It is written as an offset from the real clock: libfaketime reads an absolute
// time in the zone it finds, which would read the zone again and step the clock with each change.
void SetClock(const std::string& clock_file, const std::string& utc);
// Replaces /etc/localtime by a link to the zone ("America/Los_Angeles"), as `timedatectl
// set-timezone` does: a new link renamed over the old one.
void SetHostZone(const std::string& zone);
// The zone that /etc/localtime names ("Etc/UTC"), to put back after a test.
std::string HostZone();

struct DayIndex {
  uint64_t header_line = 0, header_byte = 0;
  std::vector<uint64_t> offsets;  // the offset field of each entry
  size_t size = 0;                // of the file
};
DayIndex ReadDayIndex(const std::string& name);
size_t DayEntries(const std::string& name);
std::string DayCopy(const std::string& name);
std::string DaemonLog();

// The stand-in for the product daemon on /var/hzn/data/hznindexd.sock (tests/socket_peer).
class Peer {
 public:
  ~Peer();
  // Starts it with extra flags (--hang, --stall, --accept-one, --uid N, --count) and waits until
  // it listens.
  bool Start(const std::vector<std::string>& flags = {});
  // SIGTERM: it ends at once, reading nothing more.
  void Stop();
  // The frames it recorded since its start: (origin, payload).
  std::vector<std::pair<std::string, std::string>> Frames() const;
  // With --count: the number of frames it read.
  uint64_t Count() const;

 private:
  pid_t pid_ = -1;
  std::string record_;
};

// Polls the condition every 50 ms until it holds or the time is up.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// Waits up to `limit` for the daemon's log to hold `part`; a failure shows the whole log.
::testing::AssertionResult LogSays(const std::string& part, std::chrono::milliseconds limit);
// For the long benchmarks: an empty `disk_dir` (made afresh) bound over the index directory, so
// that gigabytes of day files go to a real disk instead of the sandbox's memory. An empty
// `disk_dir` binds nothing. False, with the reason printed, when the bind fails.
bool BindIndexDir(const std::string& disk_dir);

}  // namespace hznindexd_e2e
