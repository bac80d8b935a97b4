/*
 * Puts test files in place, runs programs as child processes and looks at what they leave behind.
 * Run and Spawn both prepare a TStart, queue its descriptor actions and call Go; Run then feeds
 * and drains the child's pipes and reaps it, while Spawn hands back a pid that WaitChild can reap.
 * Sh goes through Run, and Snapshot through Sh. TempPath records its paths in one process-wide
 * TTempPaths, whose destructor removes the files at normal exit.
 */
#include "tests/support/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace hzn_testing {

// Both signs must agree: the variable is exactly "1" and /.dockerenv is absent, so setting the
// variable in a container that has that file is not enough.
bool InSandbox() {
  const char* v = std::getenv("HZN_IN_SANDBOX");
  return v != nullptr && std::string(v) == "1" && access("/.dockerenv", F_OK) != 0;
}

// ASSERT_TRUE returns from this function only. Called from a fixture's SetUp, the fatal failure
// makes GoogleTest skip the test body; called from a body, the lines after the call still run.
void RequireSandbox() {
  ASSERT_TRUE(InSandbox()) << "this test must run inside tests/sandbox/run.sh";
}

// O_NONBLOCK in both: a FIFO, which a test may have put at the path or the code under test left
// there, would otherwise hold the test at the open for good (or a link to /dev/zero in the read
// for good), where a failing case must fail at once.
void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
    return;
  }
  struct stat st {};
  // The type is checked on the open descriptor because the open can succeed on a FIFO that has a
  // reader, or on a device.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    ADD_FAILURE() << "write " << path << ": not a regular file";
    return;
  }
  // Non-blocking mode was needed only for the open; the writes below go to a regular file in the
  // ordinary blocking mode.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  // The mode given to open counts only for a new file and is cut by the umask, so the requested
  // mode is set here, for an existing file too.
  chmod(path.c_str(), mode);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xaf gives 10 and
  // 15, hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    ssize_t n;
    // Reads until end of file instead of trusting st_size, since files under /proc, which
    // ProcessesEnded reads through here, report a size of 0.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

namespace {

// Starts a program as from a shell (SIGPIPE at its default, whatever this process ignores) with
// posix_spawn rather than fork: a fork copied the page tables of this large instrumented process
// for every start, which cost the suite several times what the start itself did.
class TStart {
 public:
  // args_ points into the caller's strings, so argv must outlive Go. The environment pointers are
  // taken in a second loop, once flat_ is complete, because a growing vector moves its strings and
  // would leave earlier pointers dangling.
  TStart(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    for (const auto& a : argv) args_.push_back(const_cast<char*>(a.c_str()));
    args_.push_back(nullptr);
    for (const auto& [k, v] : env) flat_.push_back(k + "=" + v);
    for (auto& kv : flat_) envp_.push_back(kv.data());
    envp_.push_back(nullptr);
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  ~TStart() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  TStart(const TStart&) = delete;
  TStart& operator=(const TStart&) = delete;

  void Dup(int fd, int to) { posix_spawn_file_actions_adddup2(&actions_, fd, to); }
  void Open(int fd, const std::string& path, int flags, mode_t mode) {
    paths_.push_back(path);
    posix_spawn_file_actions_addopen(&actions_, fd, paths_.back().c_str(), flags, mode);
  }

  // The child's pid. A program that cannot be started yields a child that exits 127, as a shell
  // reports it.
  pid_t Go(bool search_path) {
    pid_t pid = -1;
    const int rc = search_path ? posix_spawnp(&pid, args_[0], &actions_, &attr_, args_.data(), envp_.data())
                               : posix_spawn(&pid, args_[0], &actions_, &attr_, args_.data(), envp_.data());
    if (rc == 0) return pid;
    // The substitute child lets callers wait for a pid as usual and see status 127, without a
    // separate path for a failed start.
    pid = ::fork();
    if (pid == 0) ::_exit(127);
    return pid;
  }

 private:
  std::vector<char*> args_;
  std::vector<std::string> flat_;
  std::vector<char*> envp_;
  // A list, because adding a path does not move the earlier ones, whose c_str() pointers were
  // handed to the file actions.
  std::list<std::string> paths_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

// Reads until both output streams reach end of file, then reaps the child. A descendant that keeps
// either stream open therefore holds the call until the limit, even when the program itself has
// ended.
RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds limit, const std::map<std::string, std::string>& env) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  std::map<std::string, std::string> vars = Environment();
  for (const auto& [k, v] : env) vars[k] = v;
  TStart start(argv, vars);
  start.Dup(in[0], 0);
  start.Dup(out[1], 1);
  start.Dup(err[1], 2);
  const pid_t pid = start.Go(/*search_path=*/true);
  // The parent must drop the child's ends: while it held a write end of out or err, the reads
  // below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing the test process. The setting stays after the call; TStart restores the default in
  // each child.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int n = poll(fds, in[1] >= 0 ? 3 : 2, static_cast<int>(left.count()));
    // After EINTR the revents fields are still 0, so the pass does nothing and the loop recomputes
    // the time left.
    if (n < 0 && errno != EINTR) break;
    char buf[65536];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents & (POLLIN | POLLHUP)) {
        ssize_t got = read(fds[k].fd, buf, sizeof buf);
        if (got <= 0) {
          (k == 0 ? out_open : err_open) = false;
          fds[k].fd = -1;
        } else {
          (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
        }
      }
    }
    if (!out_open) out[0] = -1;
    if (!err_open) err[0] = -1;
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A failed write only ends the input; the child's output and status are still collected.
      if (w < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the limit gives 128 + 9 = 137, along with timed_out.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult Sh(const std::string& line, std::chrono::milliseconds limit) {
  return Run({"/bin/sh", "-c", line}, "", limit);
}

std::string ProgramPath(const std::string& name) { return std::string(HZN_BINARY_DIR) + "/bin/" + name; }
std::string SourcePath(const std::string& rel) { return std::string(HZN_SOURCE_DIR) + "/" + rel; }

namespace {

// The temporary paths this process handed out, removed when it ends, with the files named after
// them ("<path>.dat", "<path>.key").
class TTempPaths {
 public:
  void Add(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.insert(path);
  }
  ~TTempPaths() {
    namespace fs = std::filesystem;
    // A forked child that exits normally leaves its parent's files alone.
    if (::getpid() != owner_) return;
    for (const std::string& path : paths_) {
      const fs::path p(path);
      std::error_code ec;
      for (const fs::directory_entry& e : fs::directory_iterator(p.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        const std::string stem = p.filename().string();
        // The dot keeps neighbours apart: for the stem "a_T_42", "a_T_42.key" is removed but
        // "a_T_420" stays.
        if (name == stem || (name.size() > stem.size() && name.starts_with(stem + ".")))
          fs::remove_all(e.path(), ec);
      }
    }
  }

 private:
  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::set<std::string> paths_;
};

TTempPaths& temp_paths() {
  static TTempPaths paths;
  return paths;
}

}  // namespace

// The counter makes successive calls differ: process 4321 gets "30.432101", then "30.432111". The
// digits stay behind the point, so the sleep remains under 31 seconds.
std::string MarkedSleepSeconds() {
  static std::atomic<unsigned> next{0};
  return "30." + std::to_string(::getpid()) + std::to_string(next++) + "1";
}

// Scans /proc every 20 ms. The deadline is checked after a scan, so even a zero limit gets one
// full look.
bool ProcessesEnded(const std::string& arg, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool running = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
      bool carries = false;
      // The arguments in cmdline are separated by NUL bytes, and each is compared whole, so
      // "30.12" does not match a process run with "30.123".
      for (size_t at = 0; at < cmdline.size();) {
        size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        if (cmdline.compare(at, end - at, arg) == 0) carries = true;
        at = end + 1;
      }
      if (!carries) continue;
      const std::string stat = ReadFile("/proc/" + pid + "/stat");
      // The state letter follows the name in parentheses, as in "77 (sleep) Z 1". An empty stat
      // means the process vanished between the two reads.
      if (!stat.empty() && stat.find(") Z ") == std::string::npos) running = true;
    }
    if (!running) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Polls with WNOHANG every 10 ms. The result is the raw wait status, to be decoded with WIFEXITED
// and its kin; -1 also comes back when waitpid fails, as for a pid that is not a child.
int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Only names and registers the path; nothing is created. The same stem asked for twice in one test
// gives the same path, and outside a test the name part is "none".
std::string TempPath(const std::string& stem) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string path = ::testing::TempDir() + stem + "_" + (test ? test->name() : "none") + "_" +
                     std::to_string(::getpid());
  temp_paths().Add(path);
  return path;
}

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    const size_t eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  return vars;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_file) {
  TStart start(argv, env);
  if (!out_file.empty()) {
    start.Open(1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Duplicating descriptor 1 after it is opened makes both streams share one file offset, so
    // neither overwrites the other. The actions run in the order they are added.
    start.Dup(1, 2);
  }
  start.Open(0, "/dev/null", O_RDONLY, 0);
  return start.Go(/*search_path=*/false);
}

std::vector<TNotRegular> NotRegularAt(const std::string& path) {
  std::vector<TNotRegular> out;
  for (const char* make : {"mkfifo ", "mkdir ", "ln -s /dev/zero "}) {
    out.push_back({make + path, "rm -rf " + path + " && " + make + path});
  }
  return out;
}

// sort makes the hash list independent of the order in which find walks the tree. dir goes into
// the line unquoted, so it must hold no blanks or shell characters.
std::string Snapshot(const std::string& dir) {
  return Sh("ls -lR --time-style=full-iso " + dir + "; find " + dir +
            " -type f -exec md5sum {} + | sort")
      .out;
}

}  // namespace hzn_testing
