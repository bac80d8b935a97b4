#pragma once
// The append-only log writer of the long-running programs. Every line is
//   "[YYYY-MM-DD hh:mm:ss]" (local time), two blanks around the package name, the level, a blank,
//   the text and a line end
// so a writer without a package name gives "[2024-05-01 10:00:00]   0 text\n".
// A TKXLog serialises its own operations with its lock and writes each line with one write call,
// so several tasks may share one writer and lines of several writers on one file never mix
// within a line.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx/go.h"

namespace kx_log {

class TKXLog {
 public:
  TKXLog() = default;
  TKXLog(const TKXLog&) = delete;
  TKXLog& operator=(const TKXLog&) = delete;
  ~TKXLog();

  // Appends one line, its text escaped by AppendEscaped; write errors, and a writer without an
  // open file, are ignored.
  void Write(int level, std::string_view text);
  // Appends the lines in order, all with the same time, in one write call: a burst costs one
  // system call, and lines of other writers still never land inside one of these.
  void WriteLines(int level, const std::vector<std::string>& texts);
  // Closes the file; later writes are dropped.
  void Close();

  std::string PackageName;  // empty for writers made by LogOpen
  std::string FilePath;
  int FileHandle = -1;  // -1 when the open failed or after Close
  int DebugLvl = 0;
  std::string RotationDirectory;

 private:
  std::mutex mu_;
};

// Opens (creating with mode 0640) a log file for appending and gives it to uid:gid. The file is
// never reached through a symbolic link and must be a regular file, since logs live in
// directories other accounts may write to. On an error the writer comes back without an open
// file (safe to write to: lines are dropped) together with the error.
kx::Result<std::shared_ptr<TKXLog>> LogOpen(const std::string& path, uid_t uid, gid_t gid);

// Appends `text` as a log line carries it. Log lines hold what visitors and peers sent (request
// targets, a provider's answer, program output), and a reader trusts one line to be one event
// shown as written: so control characters (C0, DEL, C1), the marks that reorder or break a line
// on display (bidi controls, line and paragraph separators) and bytes that are no valid UTF-8
// are written as escapes (\n, \x1b, \u202e, \xff). Everything else, printable UTF-8 and the
// backslash included, stays as it is.
void AppendEscaped(std::string& out, std::string_view text);

// One log line as Write forms it at the time t, its text escaped by AppendEscaped.
std::string FormatLine(kx::Time t, std::string_view package, int level, std::string_view text);
// Everything of that line before the text.
std::string FormatLinePrefix(kx::Time t, std::string_view package, int level);

// Opens a file in a directory that other accounts may write to: never through a symbolic link
// (O_NOFOLLOW), without blocking on a FIFO, and only when it is a regular file; the descriptor is
// close-on-exec. Errors read "open <path>: <reason>".
kx::Result<int> OpenRegular(const std::string& path, int flags, mode_t mode);

}  // namespace kx_log
