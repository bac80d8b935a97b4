#pragma once
// How a program ends when it runs short of memory or cannot start a thread: at once, where it
// stands, with one line of its own on standard error and the exit status kShortfallExit. Nothing
// is unwound and nothing more is written: every file of the toolset is written whole or not at
// all, so what was written before stays trusted and what was under way is never taken up, and a
// daemon never goes on without a task it needs. Standard output is flushed first, so that the
// lines a run printed before stay before this one.
//
// InstallShortfallEnd is called once, first thing in main; the ending itself allocates nothing
// and may come from any task (the first one to end writes the line).
#include <string_view>

namespace kx {

// The exit status of a program that ran short of memory or could not start a thread. No program
// of the toolset gives it for anything else.
inline constexpr int kShortfallExit = 71;

// From now on a failed allocation, and a thread that cannot start (an uncaught std::system_error
// or Boost system_error with EAGAIN), end the program `program` with
//   "<program>: out of memory, ending now"
//   "<program>: cannot start a thread (<reason>), ending now"
// `program` must live as long as the process (a string literal). Every other uncaught exception
// ends the program as the runtime does.
void InstallShortfallEnd(const char* program);

// For a handler that takes every exception (catch (...), or catch of std::exception): ends the
// program as above when the exception it handles is a failed allocation or a thread that could
// not start, and returns otherwise. Only inside such a handler.
void EndIfShortfall();

// What a thread-start failure with this errno says in the line ("resource temporarily
// unavailable"); for the tests.
std::string_view ShortfallReason(int err);

}  // namespace kx
