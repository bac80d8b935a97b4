#include "kx_exec/2/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

#include "kx/go.h"
#include "kx_exec/exec.h"

namespace kx_exec2 {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors are lifted above the standard three so that the child's dup2 onto 0, 1 and 2 can
// never overwrite one that a later dup2 still needs (the caller may run with 0-2 closed).
int lifted(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Children are reaped only when the run is over: until then even an ended one keeps the process
// group's id reserved, so that the group can be killed without hitting a stranger.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;  // -1 where the kernel has no pidfd: the wait then polls
  bool reaped = false;
};

// The wait status of an ended child, from what waitid reported.
int wait_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

std::string join(const std::vector<std::string>& cmd) {
  std::string text;
  for (const auto& part : cmd) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

// One run: the children, the parent's ends of the output pipes, and the clean-up that leaves no
// process or descriptor behind whatever way the run ends.
class Pipeline {
 public:
  Pipeline(const ExecOptions& options, Clock::time_point start)
      : options_(options),
        limit_(kx_exec::_limit_or_default(options.Limit)),
        max_output_(kx_exec::_max_output_or_default(options.MaxOutput)),
        deadline_(start + limit_) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    end_all(true);
    close_fd(in_w_);
    close_fd(out_r_);
    close_fd(err_r_);
  }

  // Starts every command; the error is the first start failure.
  kx::Error Start(const std::vector<std::vector<std::string>>& cmds);
  // Waits for the commands in pipeline order while collecting the output.
  void Wait(CmdResult& r);
  // Ends the run at once: every command still running is killed; what the pipes already hold is
  // kept, nothing more is awaited.
  void Abort(CmdResult& r);

 private:
  kx::Error spawn(const std::vector<std::string>& cmd, int in, int out, int err);
  // Waits at most timeout_ms (-1: without limit) for output, the end of `pidfd` or the cancel
  // descriptor, and reads what the pipes hold. False when the cancel descriptor became readable.
  bool pump(int timeout_ms, int pidfd, CmdResult& r);
  void read_from(int& fd, std::string& sink);
  // Reaps every child; with `kill` set, the process group is killed first.
  void end_all(bool kill);

  // Why the run was ended, naming the program whose turn it was.
  kx::Error ended(const std::string& why, size_t current) const;

  const ExecOptions& options_;
  const std::chrono::nanoseconds limit_;
  const size_t max_output_;
  const Clock::time_point deadline_;
  std::vector<std::string> programs_;
  std::vector<Child> children_;
  int in_w_ = -1;  // the parent's end of the first command's input, while there is more to write
  std::string_view input_;  // what is still to be written there
  int out_r_ = -1;
  int err_r_ = -1;
  bool over_ = false;  // the output passed its bound
};

kx::Error Pipeline::spawn(const std::vector<std::string>& cmd, int in, int out, int err) {
  kx::Result<std::string> path = kx_exec::_look_path(cmd[0]);
  if (!path.ok()) return path.error();

  kx_exec::TSpawnOptions options;
  options.Stdin = in;
  options.Stdout = out;
  options.Stderr = err;
  // The whole pipeline forms one process group, so that ending the run also ends what its
  // commands started themselves.
  options.Group = children_.empty() ? 0 : children_.front().pid;
  kx::Result<pid_t> pid = kx_exec::Spawn(*path, cmd, options);
  if (!pid.ok()) return pid.error();
  Child child;
  child.pid = *pid;
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
  children_.push_back(child);
  return {};
}

kx::Error Pipeline::Start(const std::vector<std::vector<std::string>>& cmds) {
  // The child-side descriptors: /dev/null for the first input, one pipe per joint, and the write
  // ends of the two output pipes. The parent drops them all once the children hold them.
  std::vector<int> child_side;
  auto drop_child_side = [&] {
    for (int& fd : child_side) close_fd(fd);
  };
  auto make_pipe = [&](int& r, int& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = lifted(p[0]);
    w = lifted(p[1]);
    return r >= 0 && w >= 0;
  };
  int first_in = -1;
  bool piped = true;
  if (options_.Input.empty()) {
    first_in = lifted(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (first_in < 0) return kx::Err(kx::PathErrorText("open", "/dev/null", errno));
  } else {
    // Non-blocking on our side only: a write never waits for more room than poll promised.
    piped = make_pipe(first_in, in_w_) && ::fcntl(in_w_, F_SETFL, O_NONBLOCK) == 0;
    input_ = options_.Input;
  }
  child_side.push_back(first_in);
  int out_w = -1, err_w = -1;
  piped = piped && make_pipe(out_r_, out_w);
  child_side.push_back(out_w);
  piped = piped && make_pipe(err_r_, err_w);
  child_side.push_back(err_w);
  if (!piped) {
    drop_child_side();
    return kx::Err("pipe2: " + kx::ErrnoText(errno));
  }

  for (const auto& cmd : cmds) programs_.push_back(cmd[0]);
  int in = first_in;
  for (size_t k = 0; k < cmds.size(); ++k) {
    int out = out_w;
    int next_in = -1;
    if (k + 1 < cmds.size()) {
      if (!make_pipe(next_in, out)) {
        drop_child_side();
        return kx::Err("pipe2: " + kx::ErrnoText(errno));
      }
      child_side.push_back(next_in);
      child_side.push_back(out);
    }
    kx::Error err = spawn(cmds[k], in, out, err_w);
    if (err) {
      drop_child_side();
      return err;
    }
    in = next_in;
  }
  drop_child_side();
  return {};
}

void Pipeline::read_from(int& fd, std::string& sink) {
  switch (kx_exec::_read_output(fd, sink, max_output_)) {
    case kx_exec::TReadOutcome::kMore: break;
    case kx_exec::TReadOutcome::kEnd: close_fd(fd); break;
    case kx_exec::TReadOutcome::kOver:
      // The run ends at the next turn of Wait; until the kill, the pipe stays open, so that no
      // command dies of a broken pipe first and hides the reason.
      if (over_) close_fd(fd);
      over_ = true;
      break;
  }
}

bool Pipeline::pump(int timeout_ms, int pidfd, CmdResult& r) {
  pollfd fds[5];
  nfds_t n = 0;
  auto add = [&](int fd, short events) {
    if (fd >= 0) fds[n++] = {fd, events, 0};
  };
  add(out_r_, POLLIN);
  add(err_r_, POLLIN);
  add(pidfd, POLLIN);
  add(options_.CancelFd, POLLIN);
  add(in_w_, POLLOUT);
  if (::poll(fds, n, timeout_ms) <= 0) return true;
  bool cancelled = false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == out_r_) read_from(out_r_, r.Stdout);
    else if (fds[i].fd == err_r_) read_from(err_r_, r.Stderr);
    else if (fds[i].fd == options_.CancelFd) cancelled = true;
    // Closing the pipe once all is written gives the first command the end of its input.
    else if (fds[i].fd == in_w_ && !kx_exec::_write_input(in_w_, input_)) close_fd(in_w_);
  }
  return !cancelled;
}

void Pipeline::end_all(bool kill) {
  if (kill && !children_.empty() && !children_.front().reaped) ::kill(-children_.front().pid, SIGKILL);
  for (auto& c : children_) {
    if (!c.reaped) {
      if (kill) ::kill(c.pid, SIGKILL);
      while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      c.reaped = true;
    }
    close_fd(c.pidfd);
  }
}

void Pipeline::Wait(CmdResult& r) {
  size_t current = 0;
  bool early = false;
  while (!early) {
    if (over_) {
      r.Err = ended("output:over " + std::to_string(max_output_) + " bytes", current);
      r.ExitCode = -1;
      r.Killed = true;
      break;
    }
    // The command whose turn it is, and every one behind it that has also ended.
    while (current < children_.size()) {
      Child& c = children_[current];
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) break;
        r.Err = kx::Err("wait: " + kx::ErrnoText(errno));
        early = true;
        break;
      }
      if (info.si_pid == 0) break;  // still running
      const int status = wait_status(info);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.Err = kx::Err(kx::WaitStatusText(status));
        r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        early = true;
        break;
      }
      ++current;
    }
    if (early) break;
    // Input not yet taken when every command has ended is nobody's any more.
    if (current == children_.size() && out_r_ < 0 && err_r_ < 0) {
      close_fd(in_w_);
      end_all(false);
      return;
    }

    const bool waiting_child = current < children_.size();
    const int pidfd = waiting_child ? children_[current].pidfd : -1;
    int timeout_ms = waiting_child && pidfd < 0 ? 10 : -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) {
      r.Err = ended("timeout:" + kx::DurationString(limit_.count()), current);
      r.ExitCode = -1;
      r.Killed = true;
      break;
    }
    if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    if (!pump(timeout_ms, pidfd, r)) {
      r.Err = ended("cancelled", current);
      r.ExitCode = -1;
      r.Killed = true;
      break;
    }
  }
  Abort(r);
}

kx::Error Pipeline::ended(const std::string& why, size_t current) const {
  // Past the last command the output still open was the last one's.
  const std::string& program = programs_[std::min(current, programs_.size() - 1)];
  return kx::Err("kx_exec2.ExecStack:" + why + " (" + program + ")");
}

void Pipeline::Abort(CmdResult& r) {
  close_fd(in_w_);
  end_all(true);
  // Bounded: a process that escaped the kill (a grandchild) may hold the pipes and keep writing.
  for (int round = 0; round < 64; ++round) {
    pollfd fds[2] = {{out_r_, POLLIN, 0}, {err_r_, POLLIN, 0}};
    if (::poll(fds, 2, 0) <= 0) break;
    if (fds[0].revents) read_from(out_r_, r.Stdout);
    if (fds[1].revents) read_from(err_r_, r.Stderr);
  }
}

}  // namespace

CmdResult ExecStack(const std::vector<std::vector<std::string>>& cmds,
                    const ExecOptions& options) {
  const Clock::time_point start = Clock::now();
  CmdResult r;
  bool valid = !cmds.empty();
  for (const auto& cmd : cmds) {
    r.Cmds.push_back(join(cmd));
    if (cmd.empty() || cmd[0].empty()) valid = false;
  }
  if (!valid) {
    r.Err = kx::Err("exec: no command");
  } else {
    Pipeline pipeline(options, start);
    r.Err = pipeline.Start(cmds);
    if (r.Err) pipeline.Abort(r);
    else pipeline.Wait(r);
  }
  r.Duration = Clock::now() - start;
  return r;
}

}  // namespace kx_exec2
