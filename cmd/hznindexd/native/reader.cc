#include "cmd/hznindexd/native/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kx/go.h"
#include "kx/scanner.h"

namespace hznindexd_native {

using hznindexd_common::Context;
using hznindexd_common::Entry;
using hznindexd_common::FuncToHandler;

Reader::Reader(std::string name, std::shared_ptr<hznindexd_common::Log> le, std::string path,
               std::chrono::milliseconds poll_interval)
    : name_(std::move(name)), le_(std::move(le)), path_(std::move(path)),
      poll_interval_(poll_interval) {}

Reader::~Reader() {
  {
    std::lock_guard lock(stop_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void Reader::Close() {
  std::lock_guard lock(mu_);
  print(fmt::format("native.Reader:{}:close", name_));
}

void Reader::Offsets(uint64_t line, uint64_t byte) {
  std::lock_guard lock(mu_);
  offset_line_ = line;
  offset_byte_ = byte;
}

kx::Error Reader::Start(std::shared_ptr<const Context> ctx, FuncToHandler handler) {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return kx::Err(fmt::format("native.Reader:{}:start:already running", name_));
  print(fmt::format("native.Reader:{}:start:{}:{}:{}", name_, offset_line_, offset_byte_, path_));
  stop_requested_ = false;
  task_ = std::thread(&Reader::read, this, std::move(ctx), std::move(handler));
  return {};
}

void Reader::Stop(bool stopping) {
  // Also with the daemon-wide stop under way the task is woken, so that it ends at once rather
  // than after its pause.
  (void)stopping;
  {
    std::lock_guard lock(stop_mu_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mu_);
  print(fmt::format("native.Reader:{}:stop:line:{:9}  byte:{:9}", name_, offset_line_, offset_byte_));
}

void Reader::read(std::shared_ptr<const Context> ctx, FuncToHandler handler) {
  for (;;) {
    if (ctx->Done()) {
      print("native.Reader.Read:ctx done");
      return;
    }
    if (stop_requested_) {
      print("native.Reader.Read:chanDone");
      return;
    }
    {
      std::lock_guard lock(mu_);
      pass(*ctx, handler);
    }
    std::unique_lock lock(stop_mu_);
    stop_cv_.wait_for(lock, poll_interval_, [&] { return stop_requested_.load(); });
  }
}

namespace {

// The facts of a path, or of an open file when the path is empty; false when they cannot be had.
template <class Facts>
bool file_facts(int dirfd, const std::string& path, Facts& out) {
  struct statx sx;
  const int flags = path.empty() ? AT_EMPTY_PATH : 0;
  if (::statx(dirfd, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  out.id.dev = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  out.id.ino = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    out.id.born_sec = sx.stx_btime.tv_sec;
    out.id.born_nsec = sx.stx_btime.tv_nsec;
  }
  out.size = sx.stx_size;
  return true;
}

}  // namespace

void Reader::pass(const Context& ctx, const FuncToHandler& handler) {
  FileFacts facts;
  if (!file_facts(AT_FDCWD, path_, facts)) return;  // not there yet: looked for again next time
  if (stat_last_ && *stat_last_ == facts && !retry_) return;
  stat_last_ = facts;
  retry_ = false;

  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    print("native.Reader.Read:error:1:" + kx::PathErrorText("open", path_, errno));
    return;
  }
  FileFacts open_facts;
  if (!file_facts(fd, "", open_facts)) {
    print("native.Reader.Read:error:2:" + kx::PathErrorText("stat", path_, errno));
    ::close(fd);
    return;
  }
  const FileId& id = open_facts.id;
  if (file_read_ && *file_read_ != id && offset_byte_ != 0) {
    print(fmt::format("native.Reader.Read:{}:new file, reading from the start:{}", name_, path_));
    offset_byte_ = 0;
    refused_.reset();
  }
  file_read_ = id;
  const uint64_t size = open_facts.size;
  if (size < offset_byte_) {
    print(fmt::format("native.Reader.Read:error:3:file size less than offset:{}:{}", size,
                      offset_byte_));
    offset_byte_ = size;
  }
  if (::lseek(fd, static_cast<off_t>(offset_byte_), SEEK_SET) < 0) {
    print("native.Reader.Read:error:seek:" + kx::PathErrorText("seek", path_, errno));
    ::close(fd);
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  const auto [lines, bytes] = read_lines(fd, ctx, handler);
  if (lines > 0) {
    Entry final_marker = hznindexd_common::FinalEntry(name_);
    (void)handler(final_marker);
    const auto took = std::chrono::steady_clock::now() - start;
    print(fmt::format("native.Reader:{}:{} lines, {} bytes in {}", name_, lines, bytes,
                      kx::DurationString(std::chrono::nanoseconds(took).count())));
  }
  ::close(fd);
}

std::pair<uint64_t, uint64_t> Reader::read_lines(int fd, const Context& ctx,
                                                 const FuncToHandler& handler) {
  if (buf_.empty()) buf_.resize(kLineMax);
  char* const buf = buf_.data();
  uint64_t lines = 0, bytes = 0;
  size_t begin = 0, end = 0;  // unread data; buf[begin] lies at offset_byte_ in the file
  uint64_t skipped = 0;       // bytes of an over-long line already thrown away
  bool skipping = false;
  for (;;) {
    while (!skipping) {
      auto* nl = static_cast<char*>(std::memchr(buf + begin, '\n', end - begin));
      if (nl == nullptr) break;
      const auto len = static_cast<size_t>(nl - (buf + begin));
      std::string_view line(buf + begin, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const uint64_t next = offset_byte_ + len + 1;
      Entry& entry = entry_;
      hznindexd_common::FillEntry(entry, name_, name_, line, offset_line_, offset_byte_);
      entry.OffsetNext = next;
      if (!handler(entry)) {
        const Position here{offset_line_, offset_byte_};
        // A line that does not decode never will; any other refusal (a writer that could not
        // write) gets one more try on the next pass.
        if (entry.EventOk && refused_ != here) {
          refused_ = here;
          retry_ = true;
          return {lines, bytes};
        }
        print(fmt::format("native.Reader.Read:error:4:handler not ok:line:{}:byte:{}", offset_line_,
                          offset_byte_));
      }
      ++offset_line_;
      offset_byte_ = next;
      ++lines;
      bytes += len + 1;
      begin += len + 1;
      if (lines % 1024 == 0 && ending(ctx)) return {lines, bytes};
    }

    if (skipping) {
      begin = end = 0;
    } else if (begin > 0) {
      std::memmove(buf, buf + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (!skipping && end == kLineMax) {
      // A whole buffer without a line end: the line cannot be handed over. It is skipped once
      // its end has arrived; until then the position stays in front of it.
      skipping = true;
      skipped = end;
      end = 0;
    }
    ssize_t n;
    do n = ::read(fd, buf + end, kLineMax - end);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      print("native.Reader.Read:error:6:" + kx::PathErrorText("read", path_, errno));
      return {lines, bytes};
    }
    if (n == 0) return {lines, bytes};  // the rest is a line still being written
    end += static_cast<size_t>(n);
    if (skipping) {
      auto* nl = static_cast<char*>(std::memchr(buf, '\n', end));
      if (nl == nullptr) {
        skipped += end;
        end = 0;
        continue;
      }
      const auto tail = static_cast<size_t>(nl - buf) + 1;
      print(fmt::format("native.Reader.Read:error:6:{}:line:{}:byte:{}:skipped {} bytes",
                        kx::kErrTooLong, offset_line_, offset_byte_, skipped + tail));
      ++offset_line_;
      offset_byte_ += skipped + tail;
      ++lines;
      bytes += skipped + tail;
      begin = tail;
      skipping = false;
    }
  }
}

}  // namespace hznindexd_native
