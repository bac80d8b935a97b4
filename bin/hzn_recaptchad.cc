// hzn_recaptchad: the CAPTCHA unblock daemon on port 29999. Refuses to start without the
// product's daemon hznd (status 200) and beside another instance of itself (201), writes its pid
// file (202 when it cannot), serves until SIGHUP, SIGINT, SIGTERM or SIGQUIT and then prints "0"
// and ends with status 0; from the settings on, one of these signals ends its start the same
// way, whatever the start is doing. Ends with status 1 when it cannot serve, a settings file or
// schema that cannot be read whole among the causes, or a certificate, key or session key it
// cannot use (it says which, and leaves the file as it is). Takes no arguments.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hzn/hzn_config/config.h"
#include "hzn/hzn_state/hznd.h"
#include "hznrecaptchad/recaptchad.h"
#include "kx/go.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_log/log.h"
#include "kx_startup/startup.h"

namespace {

using hznrecaptchad::Say;

std::string ownProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string countLine(const std::string& program) {
  return "ps auxwww | grep " + shellQuote(program) + " | grep -v grep | wc -l";
}

// The pid file lies in a directory other software writes to: never followed through a link,
// never anything but a regular file.
kx::Error writePid(const std::string& path) {
  kx::Result<int> fd = kx_log::OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd.ok()) return fd.error();
  const std::string pid = std::to_string(::getpid());
  ssize_t n = ::write(*fd, pid.data(), pid.size());
  const int err = errno;
  ::close(*fd);
  if (n != static_cast<ssize_t>(pid.size())) return kx::Err(kx::PathErrorText("write", path, err));
  return {};
}

// Handlers, the log task and the session clean-up all share one processor.
void oneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int cpu = ::sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
    for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
    }
  }
  if (cpu >= CPU_SETSIZE) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)::sched_setaffinity(0, sizeof one, &one);
}

// How long a stop signal lets a start under way finish. Every step of the start reads bounded
// files and runs bounded programs and takes well under this on a sound host; a start still busy
// after it hangs on something and is not waited for.
constexpr auto kStartSettle = std::chrono::seconds(2);

}  // namespace

int main() {
  kx_startup::Init();

  const bool hznd = hzn_state::HzndPresent();
  Say(std::string("01: pid_exists_hznd: ") + kx::FormatBool(hznd) + "\n");

  kx_exec::TCmdResult running = kx_exec::ExecRaw(countLine(hzn_state::kHzndProgram));
  std::optional<int64_t> hznd_count = kx::ParseInt(kx::TrimSpace(running.Out));
  // A count that could not be taken is said as such, never as "not running".
  if (running.Failed())
    Say("02: hznd running count not known: " + running.Err_s + "\n");
  else
    Say(hznd_count && *hznd_count > 0 ? "02: hznd running\n" : "02: hznd not running\n");

  const bool own_pid = kx_file::FileExists(hznrecaptchad::kPidPath);
  Say(std::string("03: pid_exists_hznrecaptchad: ") + kx::FormatBool(own_pid) + "\n");

  kx_exec::TCmdResult own = kx_exec::ExecRaw(countLine(ownProgram()));
  std::string count;
  if (own.Failed()) {
    // A shell that did not start has no exit status of its own: its reason stands beside it.
    Say("04: running_count_hznrecaptcha: ec: " + std::to_string(own.ExitCode) +
        (own.ExitCode == 0 ? " (" + own.Err_s + ")" : "") + "\n");
  } else {
    count = kx::TrimSpace(own.Out);
    Say("04: running_count_hznrecaptcha: " + count + "\n");
  }

  if (!hznd) {
    Say("05: hznd not detected, exiting\n");
    return 200;
  }
  if (own_pid) {
    // The count includes this process: two or more means another instance serves already.
    std::optional<int64_t> n = kx::ParseInt(count);
    if (n && *n >= 2) {
      Say("06: another instance of hznrecaptchad is already running");
      return 201;
    }
    if (count == "1") {
      Say("06: removing orphaned pid\n");
      ::unlink(hznrecaptchad::kPidPath);
    }
  }
  if (kx::Error err = writePid(hznrecaptchad::kPidPath)) {
    Say("07: Could not create pid: " + err.text() + "\n");
    return 202;
  }

  oneProcessor();

  // Lives until the process ends: nothing is torn down on the way out.
  auto* daemon = new hznrecaptchad::TRecaptchad();
  // A settings file that cannot be read whole leaves the settings empty: with no certificate name
  // the server does not start, so no route answers from defaults in place of the admin's values.
  daemon->Config.Required = {"HZNWEB_CERTIFICATE", "FW_AR_RECAPTCHA_LIMIT"};
  if (kx::Error err = daemon->Config.InitQuick(
          hzn_config::kConfigPath, [](int, const std::string& text) { Say(text + "\n"); })) {
    Say("config init:error:" + err.text());
    Say("Failed to init config: " + err.text());
  }

  // Blocked before any task starts, so every task inherits the mask and only the signal task
  // takes the four signals.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The start holds this until the server serves or the start has failed. The signal task ends
  // the daemon whatever stage the start is at: it lets a start that is under way finish for a
  // moment, so that a certificate pair being written is written whole, but never waits on one
  // that hangs.
  static std::timed_mutex starting;
  starting.lock();
  std::thread([daemon, stop] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    const bool settled = starting.try_lock_for(kStartSettle);
    Say("0");
    // Open connections end with the process; nothing is closed or removed, but the log lines of
    // the requests served so far reach their files.
    if (settled) daemon->RecapServer.FlushLogs();
    std::_Exit(0);
  }).detach();

  daemon->ServerInit();
  // A daemon that cannot serve (no certificate pair that loads, the port taken) says why and
  // ends, rather than waiting for a signal that would only hide the failure.
  if (kx::Error err = daemon->RecapServer.Start()) {
    Say(err.text() + "\n");
    daemon->RecapServer.FlushLogs();
    std::_Exit(1);
  }
  starting.unlock();
  // Serving goes on in the server's tasks until the signal task ends the process.
  for (;;) ::pause();
}
