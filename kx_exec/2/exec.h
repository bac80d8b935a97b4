#pragma once
// Runs a list of programs as one pipeline, the standard output of each feeding the standard input
// of the next, waits for it and hands back the whole outcome in one CmdResult. No shell is
// involved: every program gets its argument list unchanged.
//
// Runs share nothing and may run from several tasks at once. Children start with an empty signal
// mask, default signal dispositions, standard input of the first on /dev/null (or a pipe carrying
// ExecOptions::Input) and no descriptors but the three standard ones.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kx/error.h"

namespace kx_exec2 {

struct CmdResult {
  std::vector<std::string> Cmds;  // per command: program and arguments joined by single blanks
  // 0 on success and for every failure that is not a program's unsuccessful end; -1 when a
  // signal ended the failing program; otherwise its exit status.
  int64_t ExitCode = 0;
  std::chrono::nanoseconds Duration{0};
  std::string Stdout;  // everything the last command wrote
  std::string Stderr;  // everything every command wrote, in the order written
  // The first failure of the run; empty on success. A run the runner ended says why and the
  // program it was waiting for: "kx_exec2.ExecStack:timeout:<limit> (<program>)", likewise
  // ":output:over <bound> bytes" and ":cancelled".
  kx::Error Err;
  bool Killed = false;  // ended for its time limit, its output bound or the cancel descriptor
};

// Every run is bounded; a caller that names no bound gets the defaults of kx_exec
// (kx_exec::kDefaultLimit, kx_exec::kDefaultMaxOutput), and one whose programs may legitimately
// run longer or say more names its own.
struct ExecOptions {
  // A run still going after this long is killed (0: kx_exec::kDefaultLimit). Its Err then says
  // so and its ExitCode is -1, since a signal ended it.
  std::chrono::nanoseconds Limit{0};
  // A descriptor that becomes readable when the caller no longer wants the result (a stop
  // request); the run is then killed like one over its limit. -1: none.
  int CancelFd = -1;
  // The most bytes kept of the run's standard output, and as many of its standard error (0:
  // kx_exec::kDefaultMaxOutput). A run that writes more is not read further but killed like one
  // over its limit.
  size_t MaxOutput = 0;
  // Bytes handed to the first command on its standard input through a pipe, written while the
  // output is read, then the pipe is closed (empty: standard input on /dev/null). A command that
  // ends or closes its input before reading all of it is no failure by itself.
  std::string Input{};
};

// Each command is its program (a name looked up on PATH, or a path) followed by its arguments.
// The run ends at the first command that cannot be started or that ends unsuccessfully, in
// pipeline order. The pipeline runs as one process group of its own: a run that ends early
// (a failure, the time limit, the cancel descriptor) kills the group, so that neither the
// commands behind the failing one nor what the commands started themselves outlive the call.
CmdResult ExecStack(const std::vector<std::vector<std::string>>& cmds,
                    const ExecOptions& options = {});

}  // namespace kx_exec2
