/*
 * Cuts bytes into lines, either from a whole buffer at once or step by step from a descriptor.
 * Scan keeps its unread bytes in buf_ between start_ and end_: it looks for a line there first,
 * and only then moves the rest to the front, grows the buffer and reads more.
 */
#include "kx/scanner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kx/go.h"

namespace kx {
namespace {

std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::vector<std::string>> SplitLines(std::string_view data, size_t max_line) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The unterminated rest is a line only when it fits with room for a line end.
      if (data.size() - pos >= max_line) return {std::move(lines), kx::Err(std::string(kErrTooLong))};
      lines.emplace_back(drop_cr(data.substr(pos)));
      break;
    }
    // The line end counts: with a maximum of 8, seven bytes and LF pass. A CR counts too, as it is
    // dropped later.
    if (nl + 1 - pos > max_line) return {std::move(lines), kx::Err(std::string(kErrTooLong))};
    lines.emplace_back(drop_cr(data.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return lines;
}

LineScanner::LineScanner(int fd, size_t max_line) : fd_(fd), max_(max_line) {
  buf_.resize(max_line < 4096 ? max_line : 4096);
}

bool LineScanner::Scan() {
  if (done_) return false;
  for (;;) {
    std::string_view pending(buf_.data() + start_, end_ - start_);
    size_t nl = pending.find('\n');
    if (nl != std::string_view::npos) {
      token_ = drop_cr(pending.substr(0, nl));
      start_ += nl + 1;
      return true;
    }
    if (eof_) {
      done_ = true;
      if (pending.empty()) return false;
      token_ = drop_cr(pending);
      start_ = end_;
      return true;
    }
    // Moving the bytes overwrites what token_ points at, which is why a line lasts only until the
    // next Scan.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // A full buffer without LF is too long even if the data ends right there, matching the >= in
      // SplitLines.
      if (buf_.size() >= max_) {
        err_ = kx::Err(std::string(kErrTooLong));
        done_ = true;
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, max_));
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = kx::Err("read: " + ErrnoText(errno));
      done_ = true;
      return false;
    }
    // No return yet: the next round hands out an unterminated last line.
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

}  // namespace kx
