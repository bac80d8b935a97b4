/*
 * Drives hznindexd as a child process on its real paths, plays the part of the alert writer, and
 * reads back what the daemon leaves on disk. A case clears the trees, opens a day, starts the
 * daemon, appends alerts, and then polls the day files or the log until they show the result,
 * since the daemon works on its own time. The start calls differ in the environment and command
 * line handed to Spawn. Daemon and Peer both own one child through pid_, where -1 means none, and
 * the calls that reap the child reset it.
 */
#include "tests/hznindexd/support.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/hzn/schedule.h"
#include "cmd/hznindexd/native/writer.h"
#include "kx_index/index.h"
#include "tests/support/testing.h"


namespace hznindexd_e2e {

namespace fs = std::filesystem;

constexpr char kAlerts[] = "/var/ossec/logs/alerts/alerts.json";
constexpr char kFakeTimeLib[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::string AlertLine(int64_t epoch, int n, const std::string& rule, const std::string& src) {
  return fmt::format(
      R"({{"timestamp":"2024-05-01T00:00:00.000+0000","rule":{{"level":{},"description":"sshd: authentication failed.","id":"{}","firedtimes":{},"groups":["syslog","sshd"]}},"agent":{{"id":"{:03}","name":"web{}","ip":"10.0.0.{}"}},"manager":{{"name":"hub"}},"id":"{}.{}","full_log":"Failed password for invalid user admin from {} port {} ssh2","srcip":"{}","location":"/var/log/auth.log","n":{}}})",
      5 + n % 8, rule, n % 40 + 1, n % 20, n % 20, n % 250 + 1, epoch, n, src, 40000 + n % 20000, src, n);
}

void FreshTrees() {
  for (const char* dir : {"/var/hzn/data", "/var/hzn/log", "/var/hzn/tmp", "/var/hzn/bin", "/var/ossec/logs"})
    fs::remove_all(dir);
  fs::create_directories("/var/hzn/log");
  fs::create_directories("/var/hzn/bin");
  // copy_file without options throws when the target exists, so the old tree has to be gone first.
  fs::copy_file(hzn_testing::SourcePath("tests/hznindexd/hzn_indexgen"), hznindexd_hzn::kIndexGen);
}

void Ossec::OpenDay(const std::string& name) {
  const std::string day = hznindexd_hzn::DayFile(name);
  fs::create_directories(fs::path(day).parent_path());
  // Append mode creates a missing day file but keeps the lines of one that is already there.
  std::ofstream(day, std::ios::app).close();
  fs::remove(kAlerts);
  // Both names now lead to one file, so Append and AppendTo of this day write to the same place.
  // The old link had to go first, as a hard link cannot replace a name. After the next OpenDay,
  // AppendTo can still add late lines to the earlier day.
  fs::create_hard_link(day, kAlerts);
}

void Ossec::Append(const std::string& data) {
  std::ofstream(kAlerts, std::ios::app | std::ios::binary) << data;
}

void Ossec::AppendTo(const std::string& name, const std::string& data) {
  std::ofstream(hznindexd_hzn::DayFile(name), std::ios::app | std::ios::binary) << data;
}

Daemon::~Daemon() {
  // A failed ASSERT leaves the test body early; the kill here keeps its daemon from running on
  // into the next case.
  if (pid_ > 0) Stop(SIGKILL);
}


namespace {

// The environment of a daemon under libfaketime.
std::map<std::string, std::string> faked_clock() {
  std::map<std::string, std::string> vars = hzn_testing::Environment();
  // Values are moved in whole: g++ 12 at -O3 takes a copy from a literal into a map's string for
  // an overlapping copy (-Wrestrict), a false alarm.
  vars["TZ"] = std::string("UTC");
  vars["LD_PRELOAD"] = std::string(kFakeTimeLib);
  // Only the wall clock moves; the daemon's waits keep real time.
  vars["FAKETIME_DONT_FAKE_MONOTONIC"] = std::string("1");
  // The preloaded library comes before the sanitizer runtime in a sanitized build.
  std::string& asan = vars["ASAN_OPTIONS"];
  asan = asan.empty() ? std::string("verify_asan_link_order=0") : asan + ":verify_asan_link_order=0";
  return vars;
}

}  // namespace

void Daemon::Start(const std::string& fake_time, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  if (fake_time.empty()) {
    vars = hzn_testing::Environment();
    vars["TZ"] = "UTC";
  } else {
    vars = faked_clock();
    // With the "@" libfaketime starts the clock at this time and lets it run on; without it the
    // clock would stand still.
    vars["FAKETIME"] = "@" + fake_time;
  }
  // The caller's variables go in last and replace whole values: one that passes ASAN_OPTIONS drops
  // the options set above it.
  for (const auto& [k, v] : env) vars[k] = v;
  pid_ = hzn_testing::Spawn({hzn_testing::ProgramPath("hznindexd")}, vars);
}

void Daemon::StartSteppable(const std::string& clock_file, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = faked_clock();
  vars["FAKETIME_TIMESTAMP_FILE"] = clock_file;
  vars["FAKETIME_NO_CACHE"] = std::string("1");  // each read of the clock looks at the file
  for (const auto& [k, v] : env) vars[k] = v;
  pid_ = hzn_testing::Spawn({hzn_testing::ProgramPath("hznindexd")}, vars);
}

void Daemon::StartInHostZone(const std::string& clock_file, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = faked_clock();
  vars.erase("TZ");
  vars["FAKETIME_TIMESTAMP_FILE"] = clock_file;
  vars["FAKETIME_NO_CACHE"] = std::string("1");
  for (const auto& [k, v] : env) vars[k] = v;
  pid_ = hzn_testing::Spawn({hzn_testing::ProgramPath("hznindexd")}, vars);
}

void Daemon::StartTraced(const std::string& fake_time, const std::string& trace_file, const std::string& calls,
                         const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars = faked_clock();
  vars["FAKETIME"] = "@" + fake_time;
  // The leak check of a sanitized build cannot run under ptrace.
  vars["ASAN_OPTIONS"] += ":detect_leaks=0";
  for (const auto& [k, v] : env) vars[k] = v;
  // Only the named calls stop the daemon for strace.
  pid_ = hzn_testing::Spawn({"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-y", "-e", "trace=" + calls, "-o",
                             trace_file, hzn_testing::ProgramPath("hznindexd")},
                            vars);
  // From here target() looks for strace's child instead of signalling strace itself.
  traced_ = true;
}

pid_t Daemon::target() const {
  if (!traced_) return pid_;
  // strace's one child; strace ends with the daemon's status once it has ended.
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid_, pid_));
  pid_t child = -1;
  in >> child;
  // With no child listed, pid_ itself is the target.
  return child > 0 ? child : pid_;
}

void SetClock(const std::string& clock_file, const std::string& utc) {
  struct tm tm {};
  // On a malformed time the assertion returns from this function only: the clock file stays as it
  // was and the caller goes on.
  ASSERT_NE(::strptime(utc.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << utc;
  const int64_t offset = static_cast<int64_t>(::timegm(&tm)) - static_cast<int64_t>(::time(nullptr));
  // The sign is written for positive offsets too, as it marks the value as relative: 20:00:00
  // asked for at a real 19:00:00 the same day gives "+3600".
  hzn_testing::WriteFile(clock_file, fmt::format("{:+d}\n", offset));
}

void SetHostZone(const std::string& zone) {
  const std::string next = "/etc/localtime.hzn-test";
  fs::remove(next);
  fs::create_symlink("/usr/share/zoneinfo/" + zone, next);
  // rename swaps the link in one step, so a running daemon never finds /etc/localtime absent.
  fs::rename(next, "/etc/localtime");
}

std::string HostZone() {
  const std::string target = fs::read_symlink("/etc/localtime").string();
  const std::string dir = "/usr/share/zoneinfo/";
  return target.rfind(dir, 0) == 0 ? target.substr(dir.size()) : target;
}

int Daemon::Stop(int sig) {
  // Without this guard kill would get -1, which signals every process the caller may reach.
  if (pid_ <= 0) return -1;
  ::kill(target(), sig);
  // A daemon that the signal does not end is killed after a while: the case fails rather than
  // hangs.
  const int status = hzn_testing::WaitChild(pid_, std::chrono::seconds(15));
  pid_ = -1;
  // A daemon that had to be killed is reported as 137, the same as one ended by SIGKILL.
  if (status < 0) return 128 + SIGKILL;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Daemon::StopWithin(std::chrono::milliseconds limit, std::chrono::milliseconds& took, int sig) {
  if (pid_ <= 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  ::kill(target(), sig);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - start > limit) {
      // Stop also reaps the child and resets pid_, so `took` includes the time of the kill.
      Stop(SIGKILL);
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Daemon::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const int status = hzn_testing::WaitChild(pid_, limit);
  pid_ = -1;
  if (status < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Daemon::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // The check reaps a daemon that has ended and its status is lost; a later Stop or Wait then
  // returns -1.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

DayIndex ReadDayIndex(const std::string& name) {
  DayIndex out;
  const std::string path = std::string(hznindexd_native::kIndexDir) + name + ".idx";
  kx_index::TIndex index;
  index.FilePath = path;
  if (!index.HeaderRead().ok()) return out;
  out.header_line = index.Header.OffsetLine;
  out.header_byte = index.Header.OffsetByte;
  const std::string data = hzn_testing::ReadFile(path);
  out.size = data.size();
  // Entries of 32 bytes follow a 1024-byte header, and a partial one at the end is left out: 1100
  // bytes hold entries at 1024 and 1056 only.
  for (size_t at = 1024; at + 32 <= data.size(); at += 32) {
    uint64_t v = 0;
    // The last 8 bytes are a big-endian number: ending in 01 02 they give 258. The cast keeps
    // bytes from 0x80 up from being sign-extended.
    for (size_t b = 24; b < 32; ++b) v = (v << 8) | static_cast<unsigned char>(data[at + b]);
    out.offsets.push_back(v);
  }
  return out;
}

size_t DayEntries(const std::string& name) {
  std::error_code ec;
  const auto size = fs::file_size(std::string(hznindexd_native::kIndexDir) + name + ".idx", ec);
  // The size check keeps the unsigned subtraction from wrapping on a short file. Six alerts make
  // 1216 bytes: (1216 - 1024) / 32 = 6.
  return ec || size < 1024 ? 0 : (size - 1024) / 32;
}

std::string DayCopy(const std::string& name) {
  return hzn_testing::ReadFile(std::string(hznindexd_native::kIndexDir) + name + ".json");
}

std::string DaemonLog() { return hzn_testing::ReadFile("/var/hzn/log/hznindexd.log"); }

::testing::AssertionResult LogSays(const std::string& part, std::chrono::milliseconds limit) {
  // Each poll searches the whole log, so a line from an earlier start in the same log matches too.
  if (WaitFor([&] { return DaemonLog().find(part) != std::string::npos; }, limit))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "log does not say \"" << part << "\":\n" << DaemonLog();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock, so it runs at least once even with a limit of zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool BindIndexDir(const std::string& disk_dir) {
  if (disk_dir.empty()) return true;
  // Everything in `disk_dir` is deleted. Call this after FreshTrees, which cannot remove the index
  // directory while it is a mount point.
  std::filesystem::remove_all(disk_dir);
  std::filesystem::create_directories(disk_dir);
  std::filesystem::create_directories("/var/hzn/data/index");
  if (::mount(disk_dir.c_str(), "/var/hzn/data/index", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("mount");
    return false;
  }
  return true;
}

Peer::~Peer() { Stop(); }

bool Peer::Start(const std::vector<std::string>& flags) {
  Stop();
  static int seq = 0;
  // The process id and counter give each start its own record, so Frames never mixes two runs.
  record_ = "/tmp/socket_peer." + std::to_string(::getpid()) + "." + std::to_string(++seq);
  std::vector<std::string> argv = {hzn_testing::ProgramPath("socket_peer"), "--record", record_};
  argv.insert(argv.end(), flags.begin(), flags.end());
  const std::string socket = "/var/hzn/data/hznindexd.sock";
  std::error_code ec;
  // `ec` is set when there is no socket file yet; then any socket that appears counts as the new
  // one.
  const auto before = fs::last_write_time(socket, ec);
  pid_ = hzn_testing::Spawn(argv, hzn_testing::Environment(), record_ + ".out");
  // Listening once a socket file newer than any left behind is in place.
  return WaitFor(
      [&] {
        std::error_code e2;
        const auto now = fs::last_write_time(socket, e2);
        return !e2 && fs::is_socket(socket, e2) && (ec || now != before);
      },
      std::chrono::seconds(10));
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  hzn_testing::WaitChild(pid_, std::chrono::seconds(15));
  // record_ is kept, so Frames and Count still work after the stop.
  pid_ = -1;
}

std::vector<std::pair<std::string, std::string>> Peer::Frames() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    // Only the first tab splits, so a payload may hold tabs itself; a line without one is skipped.
    if (tab != std::string::npos) out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

uint64_t Peer::Count() const {
  std::ifstream in(record_);
  uint64_t n = 0;
  in >> n;
  return n;
}

}  // namespace hznindexd_e2e
