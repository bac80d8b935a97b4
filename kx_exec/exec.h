#pragma once
// Runs host programs and shell lines, each under a time limit and an output bound, and hands back
// what they produced in one record.
// The shell is chosen once, by Init at program start; after that Exec and ExecRaw may run from
// several tasks at once. Children start with an empty signal mask, default signal dispositions,
// standard input on /dev/null (or a pipe carrying TExecOptions::Input), no descriptors but the
// three standard ones, and a PATH without empty or relative entries: no program is ever taken
// from the current directory, by the runner, a shell line or a program that starts others.
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"

namespace kx_exec {

struct TCmdResult {
  std::string Cmd;                  // the program as passed (for ExecRaw: the shell)
  std::vector<std::string> Params;  // the arguments as passed (for ExecRaw: "-c" and the line)
  std::string Out_b;                // all of standard output, in every case
  std::vector<std::string> Out_s;   // standard output as lines; only after exit status 0
  std::string Out;                  // standard output as one text; only after exit status 0
  std::string Err_b;                // all of standard error, in every case
  std::string Err_s;                // empty on success, else the failure text
  int64_t ExitCode = 0;             // 0 also when the program was missing or did not start

  // A real failure: the program did not run, or did not end with status 0. ExitCode alone stays
  // 0 for a program that never ran; callers that must not take that for success ask here.
  bool Failed() const { return ExitCode != 0 || !Err_s.empty(); }
};

// Start-up step: starts the choice of the shell for ExecRaw, which ExecRaw and Shell wait for.
// Runs once, before any other call.
void Init();
// The chosen shell; empty when none was chosen (ExecRaw then uses "sh").
const std::string& Shell();
// The program ExecRaw runs its lines with: the chosen shell, else "sh".
const std::string& RawShell();

// Every run is bounded in time and output, so that no planted FIFO, endless device or hung helper
// holds a program for good nor fills its memory. A caller that names no bound gets these: the
// host tools run here answer within seconds, and a minute leaves room for a loaded host without
// holding a start at boot for long; 64 MiB is far above any listing they give. A program that may
// legitimately run longer or say more (a restore of a very large set, a nightly rebuild) is given
// its own bound by its caller, as large as it must be; there is no unbounded run.
inline constexpr std::chrono::seconds kDefaultLimit{60};
inline constexpr size_t kDefaultMaxOutput = size_t{64} << 20;

// Bounds of one run. The child leads a process group of its own, and the runner that ends it
// ends that whole group, so that nothing the child started outlives the call.
struct TExecOptions {
  // The most bytes kept of standard output, and as many of standard error (0: kDefaultMaxOutput).
  // A child that writes more is not read further but killed; Out_b and Err_b keep what was read.
  size_t MaxOutput = 0;
  // A child whose output is still open, or that still runs, after this long is killed (0:
  // kDefaultLimit).
  std::chrono::nanoseconds Limit{0};
  // Bytes handed to the child on its standard input through a pipe, written while its output is
  // read, then the pipe is closed (empty: standard input on /dev/null). A child that ends or
  // closes its input before reading all of it is no failure by itself; the rest is dropped.
  std::string Input{};
};

// A child ended by the runner gives ExitCode -1 and "Execution failed: <program> - killed: "
// followed by "output over <MaxOutput> bytes" or "timeout: <Limit>" (the bounds in force, the
// defaults where none was named); Out and Out_s stay empty.
TCmdResult Exec(const std::string& program, const std::vector<std::string>& args,
                const TExecOptions& options = {});
TCmdResult ExecRaw(const std::string& line, const TExecOptions& options = {});
// Whether the runner ended the child of `r` for writing more than the output bound of `options`.
bool OutputOverBound(const TCmdResult& r, const TExecOptions& options);
// Exec on a task of its own, for callers that overlap independent programs; the future's get()
// gives what Exec would have returned.
std::future<TCmdResult> ExecAsync(std::string program, std::vector<std::string> args,
                                  TExecOptions options = {});

// Runs fn on a task of its own that takes no signal, so that signals stay with the program's own
// tasks whatever mask they set meanwhile. For start-up questions answered beside other work.
template <class F>
std::future<std::invoke_result_t<F>> Background(F fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  auto task = std::async(std::launch::async, std::move(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return task;
}

// How Spawn starts a child: its standard descriptors (-1: the null device) and the process group
// it joins (0: one of its own; none: the caller's).
struct TSpawnOptions {
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  std::optional<pid_t> Group;
};
// Starts `path` with `argv` (argv[0] first) and the caller's environment, its PATH given by
// _search_path, as every child of this system starts: empty signal mask, default disposition for
// every signal, no descriptors but the three standard ones. The caller's descriptors in
// `options` must lie above 2. The error is the start's, as in `fork/exec /bin/x: exec format
// error`.
kx::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                        const TSpawnOptions& options);

// The bounds both runners apply: the caller's, or the defaults for those it left at 0.
std::chrono::nanoseconds _limit_or_default(std::chrono::nanoseconds limit);
size_t _max_output_or_default(size_t max_output);
// Replaces the defaults above for the rest of the process (0: back to kDefaultLimit and
// kDefaultMaxOutput); for the runners' own tests, which cannot wait a minute.
void _set_default_bounds(std::chrono::nanoseconds limit, size_t max_output);

// How both runners read a child's output: one read of `fd` appended to `sink`, which keeps at
// most `max` bytes (the runners always pass one; 0: none). kOver: the child wrote more than
// that; the rest stays unread and the caller ends the child. kEnd: the end of the output, or a read error.
enum class TReadOutcome { kMore, kEnd, kOver };
TReadOutcome _read_output(int fd, std::string& sink, size_t max);
// How both runners feed a child's input: one write of the front of `rest` to the non-blocking
// `fd`, which is dropped from `rest`. False when the feeding is over: all written, or the reader
// gone (the broken pipe's SIGPIPE is taken back, so it never reaches the process).
bool _write_input(int fd, std::string_view& rest);

// Standard output split into lines within a 262,144-byte line buffer; a longer line ends the
// list silently.
std::vector<std::string> _bytes_to_string_slice(std::string_view data);

// The path Exec runs for `program`: a name with a slash is tested as it stands, any other is
// searched on PATH. Nothing is taken relative to the current directory: a relative path is
// refused, empty and relative PATH entries are passed over, and a program found only through
// them is refused as `exec: "iptables": cannot run executable found relative to current
// directory`. Other errors are the lookup's text, as in `exec: "nosuch": executable file not
// found in $PATH`.
kx::Result<std::string> _look_path(const std::string& program);
// The PATH that every child gets in its environment, whatever the caller's: `path` (the caller's
// PATH, null when unset) without its empty and relative entries, or kNoSearchPath when none is
// left. So what a child starts by name, itself or through a shell, is found where the lookup
// above finds it.
inline constexpr char kNoSearchPath[] = "/dev/null";
std::string _search_path(const char* path);
// The shell choice from what the host reported: `sh_resolved` is where `sh` leads, trimmed;
// `which_bash` runs only on a dash host. Empty: no shell chosen.
std::string _choose_shell(std::string_view sh_resolved, const std::function<TCmdResult()>& which_bash);
// Asks the host (which, readlink) and returns the shell Init would choose, without setting it.
std::string _probe_shell();

}  // namespace kx_exec
