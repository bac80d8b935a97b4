#include "cmd/hznindexd/native/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kx/go.h"
#include "kx/scanner.h"
#include "kx_file/file.h"

namespace hznindexd_native {

using hznindexd_common::Context;
using hznindexd_common::Entry;
using hznindexd_common::FuncToHandler;

// Decodes (and has the writers prepare) batches of lines ahead of their dispatch. The reader's
// task submits batches in file order and takes them back in that order; helper tasks, started for
// one pass, decode what is submitted meanwhile, and the reader's task decodes a batch itself when
// no helper took it yet. The lines are views into the reader's buffers, which therefore stay put
// while a batch is out.
class Decoder {
 public:
  static constexpr size_t kBatchLines = 256;
  // Bounds the entries held (each carries a decoded alert) and the decoding done ahead.
  static constexpr size_t kRing = 8;

  struct Line {
    std::string_view data;
    uint64_t line, byte, next;
  };
  struct Batch {
    std::array<Line, kBatchLines> lines;
    std::array<Entry, kBatchLines> entries;
    size_t count = 0;
    std::atomic<bool> done = false;
  };

  explicit Decoder(std::string name) : name_(std::move(name)), ring_(kRing) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { End(); }

  // `handler` prepares the decoded entries; it outlives the pass.
  void Begin(size_t helpers, const FuncToHandler& handler) {
    handler_ = &handler;
    quit_ = false;
    for (size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { help(); });
  }
  // Waits for the batches still out, drops them and ends the helpers.
  void End() {
    Drain();
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : helpers_) t.join();
    helpers_.clear();
  }

  bool Full() const { return tail_ - head_ == kRing; }
  bool Empty() const { return tail_ == head_; }
  // The batch to fill next; valid while not Full.
  Batch& Back() { return ring_[tail_ % kRing]; }
  void Submit() {
    bool wake;
    {
      std::lock_guard lock(mu_);
      Back().done = false;
      ++tail_;
      submitted_.store(tail_, std::memory_order_release);
      wake = idle_ > 0;
    }
    if (wake) work_cv_.notify_one();
  }
  // The oldest batch out, decoded.
  Batch& Front() {
    std::unique_lock lock(mu_);
    Batch& b = ring_[head_ % kRing];
    if (!b.done && taken_ == head_) {
      ++taken_;
      lock.unlock();
      decode(b);
      lock.lock();
      b.done = true;
    }
    if (!b.done) {
      lock.unlock();
      spin([&] { return b.done.load(std::memory_order_acquire); });
      lock.lock();
    }
    done_cv_.wait(lock, [&] { return b.done.load(); });
    return b;
  }
  void PopFront() { ++head_; }
  void Drain() {
    std::unique_lock lock(mu_);
    // What no helper took is never decoded; what one took is finished before the buffer moves.
    taken_ = tail_;
    done_cv_.wait(lock, [&] { return decoding_ == 0; });
    head_ = tail_;
  }

 private:
  void decode(Batch& b) const {
    for (size_t i = 0; i < b.count; ++i) {
      const Line& l = b.lines[i];
      hznindexd_common::FillEntry(b.entries[i], name_, name_, l.data, l.line, l.byte);
      b.entries[i].OffsetNext = l.next;
    }
    handler_->Prepare(std::span<Entry>(b.entries.data(), b.count));
  }
  // A batch keeps a helper busy for well under a millisecond, and on a virtual machine a sleep
  // and its wake-up cost about as much; so a waiting task first looks again for a short while.
  template <class Ready>
  static void spin(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    for (int i = 1;; ++i) {
      if (ready()) return;
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  void help() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!quit_ && taken_ >= tail_) {
        const uint64_t want = taken_;
        lock.unlock();
        spin([&] { return submitted_.load(std::memory_order_acquire) > want; });
        lock.lock();
      }
      ++idle_;
      work_cv_.wait(lock, [&] { return quit_ || taken_ < tail_; });
      --idle_;
      if (quit_) return;
      Batch& b = ring_[taken_++ % kRing];
      ++decoding_;
      lock.unlock();
      decode(b);
      lock.lock();
      b.done = true;
      --decoding_;
      done_cv_.notify_all();
    }
  }

  const std::string name_;
  const FuncToHandler* handler_ = nullptr;
  std::vector<Batch> ring_;
  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  // Batch numbers: [head_, tail_) are out; below taken_ they are (being) decoded. head_ and
  // tail_ change only on the reader's task.
  uint64_t head_ = 0, tail_ = 0, taken_ = 0;
  std::atomic<uint64_t> submitted_ = 0;  // tail_, for a look without the lock
  size_t decoding_ = 0;  // by helpers
  size_t idle_ = 0;      // helpers waiting for work
  bool quit_ = false;
};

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
  close_file();
}

void Reader::Close() {
  std::lock_guard lock(mu_);
  print(fmt::format("native.Reader:{}:close", name_));
  close_file();
}

void Reader::Offsets(uint64_t line, uint64_t byte, std::string last_line,
                     hznindexd_common::IndexedLinesAfter indexed) {
  std::lock_guard lock(mu_);
  offset_line_ = line;
  offset_byte_ = byte;
  last_line_ = std::move(last_line);
  indexed_ = std::move(indexed);
}

std::optional<uint64_t> LinesBackward(int fd, uint64_t end,
                                      const std::function<bool(std::string_view, uint64_t)>& found) {
  // buf holds the file from base on. Until the last line end in front of `end` is found, it holds
  // only bytes without one; then buf[hi - 1] is the line end of the line walked next.
  std::string buf;
  uint64_t base = end;
  size_t hi = 0;
  bool have_end = false;
  for (;;) {
    if (!have_end) {
      const size_t nl = buf.rfind('\n');
      if (nl != std::string::npos) {
        have_end = true;
        hi = nl + 1;
        buf.resize(hi);
        continue;
      }
      if (base == 0 || end - base > kLineMax) return std::nullopt;
      buf.clear();
    } else {
      const size_t nl = hi >= 2 ? buf.rfind('\n', hi - 2) : std::string::npos;
      if (nl != std::string::npos || base == 0) {
        const size_t start = nl == std::string::npos ? 0 : nl + 1;
        std::string_view line(buf.data() + start, hi - 1 - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line.remove_prefix(std::min(line.find_first_not_of('\0'), line.size()));
        if (found(line, base + hi)) return base + hi;
        hi = start;
        if (hi == 0) return std::nullopt;  // the file's first line
        continue;
      }
      if (hi - 1 > kLineMax) return std::nullopt;  // longer than any line read
    }
    const uint64_t want = std::min<uint64_t>(base, kReadChunk);
    std::string chunk(static_cast<size_t>(want), '\0');
    size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got,
                                static_cast<off_t>(base - want + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    chunk.append(buf, 0, hi);
    if (have_end) hi += static_cast<size_t>(want);
    buf = std::move(chunk);
    base -= want;
  }
}

std::optional<uint64_t> Reader::find_saved_position(uint64_t size) const {
  const uint64_t end = std::min<uint64_t>(size, offset_byte_);
  // The index lost its newest lines in a power cut: the line indexed last lies in front of the
  // saved position, and what follows it is read again.
  if (!last_line_.empty()) {
    std::optional<uint64_t> at =
        LinesBackward(fd_, end, [&](std::string_view line, uint64_t) { return line == last_line_; });
    if (at) {
      print(fmt::format("native.Reader.Read:{}:the line indexed last ends at byte {}, in front of the "
                        "saved position {}: reading on from there:{}", name_, *at, offset_byte_, path_));
      return at;
    }
  }
  // The file came back shorter (or with its end zeroed) from a power cut: its newest complete
  // line is one that was indexed. Another file, or one cut and written anew, holds none of them.
  if (!indexed_) return std::nullopt;
  std::optional<uint64_t> after;
  (void)LinesBackward(fd_, end, [&](std::string_view line, uint64_t) {
    if (line.empty()) return false;
    after = indexed_(line);
    return true;
  });
  if (!after) return std::nullopt;
  print(fmt::format("native.Reader.Read:{}:the file holds {} of the {} bytes indexed, and {} indexed "
                    "lines no longer; the same file, reading on from byte {}:{}", name_, size,
                    offset_byte_, *after, end, path_));
  return end;
}

kx::Error Reader::Start(std::shared_ptr<const Context> ctx, FuncToHandler handler) {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return kx::Err(fmt::format("native.Reader:{}:start:already running", name_));
  print(fmt::format("native.Reader:{}:start:{}:{}:{}", name_, offset_line_, offset_byte_, path_));
  stop_requested_ = false;
  drain_ = false;
  task_ = std::thread(&Reader::read, this, std::move(ctx), std::move(handler));
  return {};
}

void Reader::Stop(bool stopping) {
  // Also with the daemon-wide stop under way the task is woken, so that it ends at once rather
  // than after its pause. A reader stopped alone reads its file to the end first; on the
  // daemon-wide stop the next start resumes where the index ends.
  {
    std::lock_guard lock(stop_mu_);
    if (!stopping) {
      drain_until_ = (std::chrono::steady_clock::now() + kDrainLimit).time_since_epoch().count();
      drain_ = true;
    }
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
      if (drain_) {
        std::lock_guard lock(mu_);
        drain(*ctx, handler);
      }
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
  out.regular = S_ISREG(sx.stx_mode);
  return true;
}

}  // namespace

void Reader::drain(const Context& ctx, const FuncToHandler& handler) {
  // The file may have grown within the poll interval just before the stop: one more pass takes
  // it (and, for a file replaced meanwhile, the new one at the path as well).
  retry_ = true;
  pass(ctx, handler);
  if (ctx.Done()) return;
  FileFacts facts;
  if (fd_ < 0 || !file_facts(fd_, "", facts) || facts.size <= offset_byte_) return;
  print(fmt::format("native.Reader:{}:closed at byte {} of {}: {} bytes left unread:{}", name_,
                    offset_byte_, facts.size, facts.size - offset_byte_, path_));
}

bool Reader::open_path() {
  // Only a regular file is read, and its open never waits: a FIFO at the path would otherwise
  // hold the reader, and Stop with it, until a writer comes; a device would feed it without end.
  kx::Result<int> opened = kx_file::FileOpenRegular(path_);
  const int fd = opened.ok() ? *opened : -1;
  std::string refused;
  FileFacts facts;
  if (fd < 0) {
    if (!kx_file::FileExists(path_)) {  // not there yet: looked for again next time
      open_refused_.clear();
      return false;
    }
    refused = opened.error().text();
  } else if (!file_facts(fd, "", facts)) {
    refused = kx::PathErrorText("stat", path_, errno);
  } else if (!facts.regular) {
    refused = "open " + path_ + ": not a regular file";
  }
  if (!refused.empty()) {
    if (fd >= 0) ::close(fd);
    // Said once, not at every poll; said again when it changes or after the file was read.
    if (refused != open_refused_) print("native.Reader.Read:error:1:" + refused);
    open_refused_ = refused;
    return false;
  }
  open_refused_.clear();
  fd_ = fd;
  const bool same = opened_ && facts.id == fd_id_;  // opened again after a failed look at it
  fd_id_ = facts.id;
  if (!opened_) {
    // The positions came from the index of an earlier run: they hold only for the file they
    // were taken in, which ends them with the line last indexed.
    opened_ = true;
    if (offset_byte_ != 0 && !holds_last_line(facts.size)) {
      if (std::optional<uint64_t> at = find_saved_position(facts.size)) {
        offset_byte_ = *at;
      } else {
        print(fmt::format("native.Reader.Read:{}:not the file of the saved position {}, reading from "
                          "its start:{}", name_, offset_byte_, path_));
        offset_byte_ = 0;
      }
    }
    indexed_ = nullptr;
  } else if (!same) {
    offset_byte_ = 0;  // a new file at the path
  }
  last_line_.clear();
  last_line_.shrink_to_fit();
  refused_.reset();
  stat_last_.reset();
  return true;
}

bool Reader::holds_last_line(uint64_t size) const {
  if (size < offset_byte_) return false;
  if (last_line_.empty()) return true;
  // The line as read lost a CR before its line end; NUL bytes in front of it are not compared.
  for (const std::string_view end : {"\n", "\r\n"}) {
    const uint64_t want = last_line_.size() + end.size();
    if (want > offset_byte_) continue;
    std::string got(want, '\0');
    ssize_t n;
    do n = ::pread(fd_, got.data(), want, static_cast<off_t>(offset_byte_ - want));
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(want) && std::string_view(got).substr(0, last_line_.size()) == last_line_ &&
        std::string_view(got).substr(last_line_.size()) == end)
      return true;
  }
  return false;
}

void Reader::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Reader::pass(const Context& ctx, const FuncToHandler& handler) {
  // A file replaced at the path is read to its end first, then the new one from its start.
  for (int files = 0; files < 2; ++files) {
    if (fd_ < 0 && !open_path()) return;
    FileFacts facts;
    if (!file_facts(fd_, "", facts)) {
      print("native.Reader.Read:error:2:" + kx::PathErrorText("stat", path_, errno));
      close_file();
      return;
    }
    // The path leads elsewhere once the file was renamed and another put in its place; while
    // nothing is at the path, the file held may still grow.
    FileFacts at_path;
    const bool replaced = file_facts(AT_FDCWD, path_, at_path) ? at_path.id != fd_id_ : errno != ENOENT;
    if (!replaced && stat_last_ && *stat_last_ == facts && !retry_) return;
    stat_last_ = facts;
    retry_ = false;

    if (facts.size < offset_byte_) {
      // Cut in place (a copy-and-truncate rotation): what it holds now came after the cut.
      print(fmt::format("native.Reader.Read:error:3:file size less than offset:{}:{}:reading {} "
                        "again from its start", facts.size, offset_byte_, path_));
      offset_byte_ = 0;
      refused_.reset();
    }
    if (::lseek(fd_, static_cast<off_t>(offset_byte_), SEEK_SET) < 0) {
      print("native.Reader.Read:error:seek:" + kx::PathErrorText("seek", path_, errno));
      close_file();
      return;
    }

    const auto start = std::chrono::steady_clock::now();
    size_t helpers = 0;
    if (facts.size - offset_byte_ >= kParallelFrom)
      helpers = std::min<size_t>(kDecodeHelpersMax, std::max(1u, std::thread::hardware_concurrency()) - 1);
    held_ = false;
    drained_ = false;
    const auto [lines, bytes] = read_lines(fd_, ctx, handler, helpers);
    // A pass held up by a line that could not be stored still ends with the marker: on it the
    // writers try their pending writes again, which is what frees the line.
    if (lines > 0 || held_) {
      Entry final_marker = hznindexd_common::FinalEntry(name_);
      (void)handler(final_marker);
    }
    if (lines > 0) {
      const auto took = std::chrono::steady_clock::now() - start;
      print(fmt::format("native.Reader:{}:{} lines, {} bytes in {}", name_, lines, bytes,
                        kx::DurationString(std::chrono::nanoseconds(took).count())));
    }
    if (!replaced || !drained_ || ending(ctx)) return;
    // A last line without its line end never gets one in a file that was replaced.
    FileFacts end;
    const uint64_t unfinished = file_facts(fd_, "", end) && end.size > offset_byte_ ? end.size - offset_byte_ : 0;
    print(fmt::format("native.Reader.Read:{}:file replaced, read to its end at byte {}{}; reading the "
                      "new one from its start:{}", name_, offset_byte_,
                      unfinished == 0 ? "" : fmt::format(" (an unfinished line of {} bytes left)", unfinished),
                      path_));
    close_file();
  }
}

std::pair<uint64_t, uint64_t> Reader::read_lines(int fd, const Context& ctx,
                                                 const FuncToHandler& handler, size_t helpers) {
  if (bufs_[0].empty()) bufs_[0].resize(kLineMax);
  if (!decoder_) decoder_ = std::make_unique<Decoder>(name_);
  Decoder& dec = *decoder_;
  dec.Begin(helpers, handler);
  struct Ending {
    Decoder& dec;
    ~Ending() { dec.End(); }
  } ending_pass{dec};

  size_t current = 0;
  char* buf = bufs_[current].data();
  uint64_t lines = 0, bytes = 0;
  // buf[0, end) holds the file from buf_byte on; the lines before `scan` are out for decoding
  // (or handed over), and buf[scan] lies at scan_byte, line scan_line. Lines still out may also
  // lie in the other buffer, before buf_byte.
  size_t scan = 0, end = 0;
  uint64_t buf_byte = offset_byte_;
  uint64_t scan_line = offset_line_, scan_byte = offset_byte_;
  bool at_end = false;  // of the file as this pass sees it; the rest is a line still being written
  for (;;) {
    bool starved = false;  // no complete line is left behind scan
    while (!dec.Full()) {
      Decoder::Batch& b = dec.Back();
      b.count = 0;
      while (b.count < Decoder::kBatchLines) {
        auto* nl = static_cast<char*>(std::memchr(buf + scan, '\n', end - scan));
        if (nl == nullptr) break;
        const auto len = static_cast<size_t>(nl - (buf + scan));
        std::string_view line(buf + scan, len);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // NUL bytes in front of a line are what a power loss or a copy-and-truncate rotation
        // leaves behind: padding, not part of the alert.
        if (!line.empty() && line.front() == '\0') {
          const size_t pad = std::min(line.find_first_not_of('\0'), line.size());
          line.remove_prefix(pad);
          print(fmt::format("native.Reader.Read:{}:skipped {} NUL bytes at byte {}:{}", name_, pad,
                            scan_byte, path_));
        }
        b.lines[b.count++] = {line, scan_line, scan_byte, scan_byte + len + 1};
        scan += len + 1;
        scan_byte += len + 1;
        ++scan_line;
      }
      if (b.count == 0) {
        starved = true;
        break;
      }
      dec.Submit();
    }

    // More data behind what is out, while the helpers decode; each read is kept short so that
    // the batches keep coming.
    if (starved && !at_end && end < kLineMax) {
      ssize_t n;
      do n = ::read(fd, buf + end, std::min(kLineMax - end, kReadChunk));
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        print("native.Reader.Read:error:6:" + kx::PathErrorText("read", path_, errno));
        at_end = true;
      } else if (n == 0) {
        at_end = true;
      } else {
        end += static_cast<size_t>(n);
        continue;
      }
    }

    // A full buffer whose complete lines are all out: the start of a line left at its end moves
    // to the other buffer once the lines of that one have been handed over, and reading goes on
    // there while the helpers still decode from this one.
    if (starved && !at_end && end == kLineMax && scan > 0 && offset_byte_ >= buf_byte) {
      std::vector<char>& next = bufs_[1 - current];
      if (next.empty()) next.resize(kLineMax);
      std::memcpy(next.data(), buf + scan, end - scan);
      end -= scan;
      scan = 0;
      buf_byte = scan_byte;
      current = 1 - current;
      buf = next.data();
      continue;
    }

    if (!dec.Empty()) {
      Decoder::Batch& b = dec.Front();
      for (size_t i = 0; i < b.count; ++i) {
        Entry& entry = b.entries[i];
        if (!handler(entry)) {
          const Position here{offset_line_, offset_byte_};
          if (entry.Unstored) {
            if (stalled_ != here) {
              print(fmt::format("native.Reader.Read:{}:line not stored, kept:line:{}:byte:{}",
                                name_, offset_line_, offset_byte_));
              stalled_ = here;
            }
            retry_ = true;
            held_ = true;
            return {lines, bytes};
          }
          // A line that does not decode never will; any other refusal (a writer that could not
          // write) gets one more try on the next pass.
          if (entry.EventOk && refused_ != here) {
            refused_ = here;
            retry_ = true;
            return {lines, bytes};
          }
          print(fmt::format("native.Reader.Read:error:4:handler not ok:line:{}:byte:{}",
                            offset_line_, offset_byte_));
        }
        const uint64_t len = entry.OffsetNext - offset_byte_;
        ++offset_line_;
        offset_byte_ = entry.OffsetNext;
        ++lines;
        bytes += len;
      }
      dec.PopFront();
      if (ending(ctx)) return {lines, bytes};
      continue;
    }

    // Every line read is handed over; what is left is part of one line.
    if (at_end) {
      drained_ = true;
      return {lines, bytes};
    }
    // A whole buffer without a line end. NUL padding at its start is dropped, so that a line
    // behind a long run of it is still read whole.
    size_t pad = 0;
    while (pad < end && buf[pad] == '\0') ++pad;
    if (pad > 0) {
      std::memmove(buf, buf + pad, end - pad);
      end -= pad;
      offset_byte_ += pad;
      bytes += pad;
      buf_byte = scan_byte = offset_byte_;
      print(fmt::format("native.Reader.Read:{}:skipped {} NUL bytes at byte {}:{}", name_, pad,
                        offset_byte_ - pad, path_));
      if (ending(ctx)) return {lines, bytes};
      continue;
    }
    // Otherwise the line cannot be handed over. It is skipped once its end has arrived; until
    // then the position stays in front of it.
    uint64_t skipped = end;
    for (;;) {
      if (ending(ctx)) return {lines, bytes};
      ssize_t n;
      do n = ::read(fd, buf, kLineMax);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        print("native.Reader.Read:error:6:" + kx::PathErrorText("read", path_, errno));
        return {lines, bytes};
      }
      if (n == 0) {
        drained_ = true;
        return {lines, bytes};
      }
      auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
      if (nl == nullptr) {
        skipped += static_cast<uint64_t>(n);
        continue;
      }
      const auto tail = static_cast<size_t>(nl - buf) + 1;
      print(fmt::format("native.Reader.Read:error:6:{}:line:{}:byte:{}:skipped {} bytes",
                        kx::kErrTooLong, offset_line_, offset_byte_, skipped + tail));
      ++offset_line_;
      offset_byte_ += skipped + tail;
      ++lines;
      bytes += skipped + tail;
      scan = tail;
      end = static_cast<size_t>(n);
      buf_byte = offset_byte_ - tail;
      scan_line = offset_line_;
      scan_byte = offset_byte_;
      break;
    }
  }
}

}  // namespace hznindexd_native
