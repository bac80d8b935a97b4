// hzn_recaptchad: the CAPTCHA unblock daemon on port 29999. Refuses to start without the
// product's daemon hznd (status 200) and beside another instance of itself (201), writes its pid
// file (202 when it cannot), serves until SIGHUP, SIGINT, SIGTERM or SIGQUIT and then prints "0"
// and ends with status 0; from the settings on, one of these signals ends its start the same
// way, whatever the start is doing. Ends with status 1 when it cannot serve, a settings file or
// schema that cannot be read whole among the causes, or a certificate, key or session key it
// cannot use (it says which, and leaves the file as it is). Takes no arguments.
#include <errno.h>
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
#include "kx/shortfall.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_log/log.h"
#include "kx_startup/startup.h"

namespace {

using hznrecaptchad::Say;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string countLine(const std::string& program) {
  return "ps auxwww | grep " + shellQuote(program) + " | grep -v grep | wc -l";
}

// The program file a process runs, as the kernel names it: links and relative paths resolved,
// whatever name the process was started by. A program file replaced since the process started
// (an update) keeps its path. Empty with the reason when the process is gone or cannot be read;
// `err` then receives the errno (ENOENT: no such process, or one that runs no program file).
kx::Result<std::string> programOf(const std::string& pid, int* err = nullptr) {
  const std::string link = "/proc/" + pid + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    const int e = n < 0 ? errno : ENAMETOOLONG;
    if (err != nullptr) *err = e;
    return {std::string(), kx::Err(kx::PathErrorText("readlink", link, e))};
  }
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string ownProgram() { return programOf("self").value(); }

// The daemon's pid file, held open with an exclusive lock for the daemon's whole life: the lock
// tells a second instance that this one runs, however either was started, and goes with the
// process however it ends. The file keeps its one content, the pid in digits.
struct TPidFile {
  int fd = -1;
  bool another = false;  // another instance runs; the file must not be touched
};

// Opens the pid file and takes its lock. Another instance runs when the lock is held, or when
// the pid the file holds is a live process of this same program (an instance that holds no lock,
// as one started before the lock was taken); a process that cannot be looked at counts as one.
// The pid file lies in a directory other software writes to: never followed through a link,
// never anything but a regular file.
kx::Result<TPidFile> openPid(const std::string& path) {
  kx::Result<int> fd = kx_log::OpenRegular(path, O_RDWR | O_CREAT, 0644);
  if (!fd.ok()) return fd.error();
  TPidFile pid{*fd, false};
  kx::Result<bool> taken = kx_file::FileLock(pid.fd, path, std::chrono::milliseconds{0});
  if (!taken.ok()) {
    ::close(pid.fd);
    return taken.error();
  }
  if (!*taken) {
    pid.another = true;
    return pid;
  }
  char buf[32];
  const ssize_t n = ::pread(pid.fd, buf, sizeof buf, 0);
  const std::string held = n > 0 ? kx::TrimSpace(std::string(buf, static_cast<size_t>(n))) : "";
  std::optional<int64_t> other = kx::ParseInt(held);
  if (other && *other > 0 && *other != ::getpid()) {
    int err = 0;
    kx::Result<std::string> program = programOf(std::to_string(*other), &err);
    if (program.ok() ? *program == ownProgram() : err != ENOENT) {
      pid.another = true;
    }
  }
  return pid;
}

// Writes the pid over the file's content through the locked descriptor, which stays open.
kx::Error writePid(const TPidFile& pid, const std::string& path) {
  const std::string text = std::to_string(::getpid());
  if (::ftruncate(pid.fd, 0) != 0) return kx::Err(kx::PathErrorText("truncate", path, errno));
  const ssize_t n = ::pwrite(pid.fd, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    return kx::Err(kx::PathErrorText("write", path, n < 0 ? errno : EIO));
  }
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
  kx::InstallShortfallEnd("hzn_recaptchad");
  kx_startup::Init();
  for (const std::string& line : kx_startup::MendFolders()) Say(line + "\n");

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
  // The count above only informs: a process started by another name than this one's (a relative
  // path, a link) does not show in it, and a count that failed says nothing. The pid file's lock
  // decides.
  kx::Result<TPidFile> pid = openPid(hznrecaptchad::kPidPath);
  if (pid.ok() && pid->another) {
    Say("06: another instance of hznrecaptchad is already running");
    return 201;
  }
  if (pid.ok() && own_pid) Say("06: removing orphaned pid\n");
  kx::Error pid_err = pid.ok() ? writePid(*pid, hznrecaptchad::kPidPath) : pid.error();
  if (pid_err) {
    Say("07: Could not create pid: " + pid_err.text() + "\n");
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
    hznrecaptchad::SayLine(err.text());
    daemon->RecapServer.FlushLogs();
    std::_Exit(1);
  }
  starting.unlock();
  // Serving goes on in the server's tasks until the signal task ends the process.
  for (;;) ::pause();
}
