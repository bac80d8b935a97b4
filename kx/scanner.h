#pragma once
// Line splitting with the rules every reader of the toolset shares: a line ends at LF, a CR right
// before the LF is dropped (also before the end of the data), a last line without LF counts when
// it is not empty, and a line must fit, with its line end, into a fixed maximum. A longer line
// ends the reading; the lines before it are kept. Not safe for use by several tasks at once.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"

namespace kx {

inline constexpr size_t kFileLineMax = 65536;      // lines of files
inline constexpr size_t kCommandLineMax = 262144;  // lines of command output
inline constexpr std::string_view kErrTooLong = "bufio.Scanner: token too long";

// Splits a whole buffer. On a too-long line the result holds the lines before it and the error
// kErrTooLong.
Result<std::vector<std::string>> SplitLines(std::string_view data, size_t max_line);

// Reads lines from an open descriptor (not owned) as they are needed.
class LineScanner {
 public:
  LineScanner(int fd, size_t max_line);
  // Advances to the next line; false at the end of the data or on an error (see Err).
  bool Scan();
  // The current line, valid until the next Scan.
  std::string_view Text() const { return token_; }
  // Empty at a normal end; kErrTooLong, or the read error, otherwise.
  const Error& Err() const { return err_; }

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::string_view token_;
  Error err_;
};

}  // namespace kx
