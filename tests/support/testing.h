#pragma once
// Helpers shared by the tests: files, running a program as a process, and the sandbox guard.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hzn_testing {

// Fails the calling test unless it runs inside tests/sandbox/run.sh: tests that touch netfilter
// or the fixed trees (/var/hzn, /var/ossec, /etc/KX) must never run against the real host.
void RequireSandbox();
bool InSandbox();

// Writes a file whole, creating its parent directories; a failure, or anything at the path but a
// regular file, fails the calling test. Neither ever waits on a FIFO or device at the path.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// A regular file's content; "" for anything else (missing, a FIFO, a directory, a device).
std::string ReadFile(const std::string& path);
// Lower-case hex of bytes, as openssl takes keys and IVs.
std::string Hex(std::string_view bytes);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a program with arguments (no shell), standard input from `input`, a time limit, and extra
// environment variables; the program is killed when the limit passes.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = "",
              std::chrono::milliseconds limit = std::chrono::seconds(30),
              const std::map<std::string, std::string>& env = {});
// This process's environment as name → value, to build a child's environment from.
std::map<std::string, std::string> Environment();
// Starts argv (argv[0] a path) in the background with exactly env and standard input from
// /dev/null; standard output and error go to out_file when one is named. Returns the child's pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_file = "");
// Shortcut for a shell line through /bin/sh -c.
RunResult Sh(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A number of seconds, about 30, that no other process of the machine has on its command line: a
// `sleep` started with it can be told from every other process without its pid.
std::string MarkedSleepSeconds();
// Whether every process that has `arg` as one of its arguments has ended, waiting at most
// `limit`: a kill is on its way when the killer returns, and a dead process stays a zombie until
// whoever inherited it reaps it, which counts as ended. Unlike a pid that the process's parent
// writes down, this needs nothing from a parent that may be killed before it wrote anything.
bool ProcessesEnded(const std::string& arg, std::chrono::milliseconds limit);

// Waits for a child of this process at most `limit`, then kills and reaps it: its wait status,
// or -1 when it had to be killed, so that a child that never ends fails the case at once
// instead of holding the test until CTest's time limit.
int WaitChild(pid_t pid, std::chrono::milliseconds limit);

// The built program `name` (build/bin/<name>).
std::string ProgramPath(const std::string& name);
// A file of the source tree.
std::string SourcePath(const std::string& rel);
// A scratch path of the running test: stem, the test's name and this process's id, so tests run
// side by side in their own processes never share a file. Removed, with the files named
// "<path>.<suffix>", when the process ends.
std::string TempPath(const std::string& stem);

// Shell lines that replace what is at path by something that is not a regular file: a FIFO, a
// directory and a link to /dev/zero, each with its name (the line and the path).
struct TNotRegular {
  std::string name;
  std::string shell;
};
std::vector<TNotRegular> NotRegularAt(const std::string& path);
// The entries under dir (kinds, sizes, modes, times) and the content hash of each regular file:
// it changes when anything there is written, and never opens a FIFO or a device.
std::string Snapshot(const std::string& dir);

}  // namespace hzn_testing
