#include "kx_exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "kx/go.h"
#include "kx/scanner.h"

extern char** environ;

namespace kx_exec {
namespace {

// The shell choice, started once by Init (before any caller runs) and waited for on first use.
std::shared_future<std::string> g_shell;
std::once_flag g_init;

const std::string& shell() {
  static const std::string none;
  return g_shell.valid() ? g_shell.get() : none;
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above the standard three, so that the child's dup2 onto 0, 1 and 2 can never
// overwrite a descriptor that a later dup2 still needs (the parent may run with 0-2 closed).
bool lift_above_std(Fd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// strconv.Quote, as the lookup texts quote the program name.
std::string go_quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\a': q += "\\a"; continue;
      case '\b': q += "\\b"; continue;
      case '\f': q += "\\f"; continue;
      case '\n': q += "\\n"; continue;
      case '\r': q += "\\r"; continue;
      case '\t': q += "\\t"; continue;
      case '\v': q += "\\v"; continue;
      case '\\': q += "\\\\"; continue;
      case '"': q += "\\\""; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      q += static_cast<char>(c);
      continue;
    }
    // A well-formed multi-byte character stays as it is; C1 controls and stray bytes are escaped.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool whole = len > 0 && i + len <= s.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (whole && !(c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)) {
      q.append(s.substr(i, len));
      i += len - 1;
      continue;
    }
    if (whole) {  // U+0080..U+009F
      q += "\\u00";
      unsigned char lo = static_cast<unsigned char>(s[i + 1]);
      q += kHex[lo >> 4];
      q += kHex[lo & 0xf];
      ++i;
      continue;
    }
    q += "\\x";
    q += kHex[c >> 4];
    q += kHex[c & 0xf];
  }
  q += '"';
  return q;
}

// filepath.Clean: the shortest lexical form of a path.
std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The lookup's test of one candidate; empty when it may be run.
std::string find_executable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return kx::PathErrorText("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return kx::ErrnoText(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return "";
  int err = errno;
  // Some container runtimes refuse the call itself; the permission bits then decide.
  if (err != ENOSYS && err != EPERM) return kx::ErrnoText(err);
  if (st.st_mode & 0111) return "";
  return kx::ErrnoText(EACCES);
}

std::string lookup_error(const std::string& program, std::string_view why) {
  return "exec: " + go_quote(program) + ": " + std::string(why);
}

constexpr char kRelativeRefused[] = "cannot run executable found relative to current directory";

std::string failed_text(const std::string& program, const std::string& why) {
  return "Execution failed: " + program + " - " + why;
}

using Clock = std::chrono::steady_clock;

std::string output_over(size_t max) { return "output over " + std::to_string(max) + " bytes"; }
std::string timeout_text(std::chrono::nanoseconds limit) {
  return "timeout: " + kx::DurationString(limit.count());
}

// The defaults in force; changed only by the runners' tests.
std::atomic<int64_t> g_default_limit_ns{std::chrono::nanoseconds(kDefaultLimit).count()};
std::atomic<size_t> g_default_max_output{kDefaultMaxOutput};

// Milliseconds left until `deadline`, for poll; 0 once it has passed.
int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Drains both output pipes until the child closes them, while feeding its input (in_fd, -1:
// none) until all is written or the child stops reading. Doing all of it together matters: a
// child that fills the pipe we are not reading, or waits for input while we wait for its output,
// would otherwise block forever. The text is why the child has to be ended (a bound passed),
// empty when its output ended and its input was handed over.
std::string drain(Fd& in_fd, int out_fd, int err_fd, std::string& out, std::string& err,
                  const TExecOptions& o, size_t max, std::chrono::nanoseconds limit,
                  Clock::time_point deadline) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd.get(), POLLOUT, 0}};
  std::string* sinks[2] = {&out, &err};
  std::string_view input = o.Input;
  int open = 2;
  while (open > 0 || in_fd.get() >= 0) {
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) return timeout_text(limit);
    fds[2].fd = in_fd.get();
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      return "poll: " + kx::ErrnoText(errno);
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      switch (_read_output(fds[k].fd, *sinks[k], max)) {
        case TReadOutcome::kMore: break;
        case TReadOutcome::kEnd:
          fds[k].fd = -1;
          --open;
          break;
        case TReadOutcome::kOver: return output_over(max);
      }
    }
    // Closing the pipe once all is written gives the child the end of its input.
    if (fds[2].fd >= 0 && fds[2].revents != 0 && !_write_input(fds[2].fd, input)) in_fd.reset();
  }
  return "";
}

// Waits until the child has ended, without reaping it, at most until `deadline`. False when the
// deadline came first.
bool ended_by(pid_t pid, const Clock::time_point& deadline) {
  // A pidfd becomes readable when the child ends; without one (an old kernel) the wait polls.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() >= 0) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // the wait that follows reports what went wrong
    }
    if (info.si_pid != 0) return true;
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) return false;
    pollfd p = {pidfd.get(), POLLIN, 0};
    if (pidfd.get() >= 0) (void)::poll(&p, 1, timeout);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 10)));
  }
}

// Starts `path` with argv[0] = `program`; fills the buffers and the wait status. The error text is
// the start or wait error, empty when a wait status was obtained. `stopped` tells why the runner
// ended the child, empty when the child ended by itself.
std::string run(const std::string& path, const std::string& program,
                const std::vector<std::string>& args, const TExecOptions& o, std::string& out,
                std::string& err, int& status, std::string& stopped) {
  const std::chrono::nanoseconds limit = _limit_or_default(o.Limit);
  const size_t max = _max_output_or_default(o.MaxOutput);
  const Clock::time_point deadline = Clock::now() + limit;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe2: " + kx::ErrnoText(errno);
  Fd out_r(p[0]), out_w(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe2: " + kx::ErrnoText(errno);
  Fd err_r(p[0]), err_w(p[1]);
  if (!lift_above_std(out_w) || !lift_above_std(err_w)) return "fcntl: " + kx::ErrnoText(errno);
  Fd in_r, in_w;
  if (!o.Input.empty()) {
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe2: " + kx::ErrnoText(errno);
    in_r.reset(p[0]);
    in_w.reset(p[1]);
    // Non-blocking on our side only: a write never waits for more room than poll promised.
    if (!lift_above_std(in_r) || ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK) != 0)
      return "fcntl: " + kx::ErrnoText(errno);
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  TSpawnOptions options;
  options.Stdin = in_r.get();
  options.Stdout = out_w.get();
  options.Stderr = err_w.get();
  options.Group = 0;
  kx::Result<pid_t> pid = Spawn(path, argv, options);
  if (!pid.ok()) return pid.error().text();

  // Our copies of the child's ends must go, or the pipes never reach end of file and a child that
  // stops reading its input is never seen gone.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  stopped = drain(in_w, out_r.get(), err_r.get(), out, err, o, max, limit, deadline);
  in_w.reset();
  if (stopped.empty() && !ended_by(*pid, deadline)) stopped = timeout_text(limit);
  if (!stopped.empty()) {
    // Unreaped, the child keeps its group's id reserved, so the kill cannot hit a stranger.
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    // Whatever escaped the kill and still writes gets a broken pipe instead of our memory.
    out_r.reset();
    err_r.reset();
  }
  for (;;) {
    if (::waitpid(*pid, &status, 0) == *pid) return "";
    if (errno != EINTR) return "wait: " + kx::ErrnoText(errno);
  }
}

// The signals a child gets with their default disposition: all of them. sigfillset and sigaddset
// leave out the two real-time signals the C library keeps for itself, and its spawn would then
// hand them to the child ignored; their bits are set directly.
sigset_t every_signal() {
  sigset_t all;
  sigfillset(&all);
  constexpr size_t kWordBits = 8 * sizeof(unsigned long);
  static_assert(sizeof(all.__val) * 8 >= 64);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sigismember(&all, sig) == 1) continue;
    all.__val[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
  }
  return all;
}

}  // namespace

std::string _search_path(const char* path) {
  std::string kept;
  std::string_view dirs = path ? path : "";
  size_t pos = 0;
  while (!dirs.empty() && pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(pos, colon - pos);
    pos = colon + 1;
    if (!dir.starts_with('/')) continue;
    if (!kept.empty()) kept += ':';
    kept += dir;
  }
  // Neither an empty nor a missing PATH would do here: shells and the C library read an empty
  // one as the current folder, and bash searches there when it is missing. /dev/null is no
  // folder, so nothing is ever found under it.
  return kept.empty() ? kNoSearchPath : kept;
}

kx::Result<std::string> _look_path(const std::string& program) {
  // A hit through a relative entry, or a relative path, depends on where the caller happens to
  // stand: whoever can write there chooses what runs. Such entries are passed over, and such a
  // path is never run.
  if (program.find('/') != std::string::npos) {
    if (!program.starts_with('/')) return kx::Err(lookup_error(program, kRelativeRefused));
    std::string why = find_executable(program);
    if (!why.empty()) return kx::Err(lookup_error(program, why));
    return program;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  bool relative_hit = false;
  size_t pos = 0;
  while (!dirs.empty() && pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string dir(dirs.substr(pos, colon - pos));
    pos = colon + 1;
    if (dir.empty()) dir.push_back('.');  // an empty entry means the current directory
    dir += '/';
    dir += program;
    std::string candidate = clean_path(dir);
    if (!find_executable(candidate).empty()) continue;
    // Only looked at to say why the program is not run.
    if (candidate.front() != '/') {
      relative_hit = true;
      continue;
    }
    return candidate;
  }
  if (relative_hit) return kx::Err(lookup_error(program, kRelativeRefused));
  return kx::Err(lookup_error(program, "executable file not found in $PATH"));
}

std::vector<std::string> _bytes_to_string_slice(std::string_view data) {
  // A too-long line ends the list without an error: callers see the lines before it.
  return kx::SplitLines(data, kx::kCommandLineMax).value();
}

TReadOutcome _read_output(int fd, std::string& sink, size_t max) {
  char buf[65536];
  size_t want = sizeof buf;
  // One byte past the bound is enough to know the child wrote more.
  if (max > 0) want = std::min(want, max - std::min(max, sink.size()) + 1);
  ssize_t n = ::read(fd, buf, want);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? TReadOutcome::kMore : TReadOutcome::kEnd;
  if (n == 0) return TReadOutcome::kEnd;
  size_t got = static_cast<size_t>(n);
  if (max > 0 && sink.size() + got > max) {
    sink.append(buf, max - std::min(max, sink.size()));
    return TReadOutcome::kOver;
  }
  sink.append(buf, got);
  return TReadOutcome::kMore;
}

bool _write_input(int fd, std::string_view& rest) {
  // SIGPIPE from a write is sent to the writing task: blocked here, it stays pending and is then
  // taken back, unless one was pending already (which is then left for its owner).
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const size_t chunk = std::min<size_t>(rest.size(), 65536);
  ssize_t n = ::write(fd, rest.data(), chunk);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n < 0) return err == EINTR || err == EAGAIN;
  rest.remove_prefix(static_cast<size_t>(n));
  return !rest.empty();
}

TCmdResult Exec(const std::string& program, const std::vector<std::string>& args,
                const TExecOptions& options) {
  TCmdResult r;
  r.Cmd = program;
  r.Params = args;
  kx::Result<std::string> path = _look_path(program);
  if (!path.ok()) {
    r.Err_s = failed_text(program, path.error().text());
    return r;
  }
  int status = 0;
  std::string stopped;
  std::string why = run(*path, program, args, options, r.Out_b, r.Err_b, status, stopped);
  if (!why.empty()) {
    r.Err_s = failed_text(program, why);
    return r;
  }
  if (!stopped.empty()) {
    // Also when the child had ended by itself: its output was cut short or came too late.
    r.ExitCode = -1;
    r.Err_s = failed_text(program, "killed: " + stopped);
    return r;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.Out = r.Out_b;
    r.Out_s = _bytes_to_string_slice(r.Out_b);
    return r;
  }
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  why = kx::WaitStatusText(status);
  switch (r.ExitCode) {
    case 126: r.Err_s = program + " - (" + why + ") is not executable"; break;
    case 127: r.Err_s = program + " - (" + why + ") is not found/no permission"; break;
    case 128:
    case 255: r.Err_s = program + " - (" + why + ") invalid exit code"; break;
    default: r.Err_s = failed_text(program, why); break;
  }
  return r;
}

bool OutputOverBound(const TCmdResult& r, const TExecOptions& options) {
  return r.ExitCode == -1 &&
         r.Err_s == failed_text(r.Cmd, "killed: " + output_over(_max_output_or_default(options.MaxOutput)));
}

std::chrono::nanoseconds _limit_or_default(std::chrono::nanoseconds limit) {
  // A century stands for "as long as it takes" without the deadline overflowing the clock.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  if (limit.count() <= 0) return std::chrono::nanoseconds(g_default_limit_ns.load());
  return std::min(limit, kLongest);
}

size_t _max_output_or_default(size_t max_output) {
  return max_output > 0 ? max_output : g_default_max_output.load();
}

void _set_default_bounds(std::chrono::nanoseconds limit, size_t max_output) {
  g_default_limit_ns = limit.count() > 0 ? limit.count() : std::chrono::nanoseconds(kDefaultLimit).count();
  g_default_max_output = max_output > 0 ? max_output : kDefaultMaxOutput;
}

std::future<TCmdResult> ExecAsync(std::string program, std::vector<std::string> args,
                                  TExecOptions options) {
  return std::async(std::launch::async,
                    [program = std::move(program), args = std::move(args), options] {
                      return Exec(program, args, options);
                    });
}

kx::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                        const TSpawnOptions& options) {
  // posix_spawn starts the child without copying this process's page tables, which fork does
  // for every start and which grows with the live rule set held in memory.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::pair<int, int> std_fds[] = {
      {options.Stdin, 0}, {options.Stdout, 1}, {options.Stderr, 2}};
  for (auto [fd, target] : std_fds) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Also descriptors that some library opened without close-on-exec stay behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A shell line run while this process ignores SIGPIPE or blocks its stop signals would
  // otherwise inherit that.
  sigset_t none;
  sigemptyset(&none);
  const sigset_t all = every_signal();
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.Group) {
    posix_spawnattr_setpgroup(&attr, *options.Group);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child looks programs up by the same path as this lookup did: a shell line, or a program
  // that starts others (timeout, dpkg, which), never takes one from the current folder either.
  std::string search = "PATH=" + _search_path(std::getenv("PATH"));
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, 5) != "PATH=") env.push_back(*e);
  env.push_back(search.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return kx::Err(kx::PathErrorText("fork/exec", path, rc));
  return pid;
}

TCmdResult ExecRaw(const std::string& line, const TExecOptions& options) {
  return Exec(RawShell(), {"-c", line}, options);
}

std::string _choose_shell(std::string_view sh_resolved,
                          const std::function<TCmdResult()>& which_bash) {
  // bash keeps the lines' bash-isms working; dash would reject them, so dash hosts use bash when
  // they have one.
  if (sh_resolved.find("bash") != std::string_view::npos) return std::string(sh_resolved);
  if (sh_resolved.find("dash") == std::string_view::npos) return "";
  TCmdResult bash = which_bash();
  if (bash.ExitCode != 0) return "";
  return kx::TrimSpace(bash.Out);
}

std::string _probe_shell() {
  // The three questions run at once: every program pays for them at start. The bash lookup is
  // asked in advance and used on a dash host only.
  std::future<TCmdResult> which_sh = ExecAsync("which", {"sh"});
  std::future<TCmdResult> resolved = ExecAsync("sh", {"-c", "readlink -f `which sh`"});
  std::future<TCmdResult> which_bash = ExecAsync("which", {"bash"});
  if (which_sh.get().ExitCode != 0) return "";
  TCmdResult sh = resolved.get();
  if (sh.ExitCode != 0) return "";
  return _choose_shell(kx::TrimSpace(sh.Out), [&] { return which_bash.get(); });
}

void Init() {
  // Many runs never start a shell line; the choice is made beside their other work.
  std::call_once(g_init, [] { g_shell = Background(_probe_shell).share(); });
}

const std::string& Shell() { return shell(); }

const std::string& RawShell() {
  static const std::string fallback = "sh";
  return shell().empty() ? fallback : shell();
}

}  // namespace kx_exec
