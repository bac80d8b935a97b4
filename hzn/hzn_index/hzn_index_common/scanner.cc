#include "hzn/hzn_index/hzn_index_common/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "kx/go.h"
#include "kx_file/file.h"

namespace hzn_index_common {
namespace {

// A run holds at least twice the longest line, so the part-line carried over from the run before
// always leaves room for a whole line after it.
constexpr size_t kBatchBytes = 256 * 1024;
static_assert(kBatchBytes >= 2 * kx::kFileLineMax);
constexpr size_t kInChunk = 256 * 1024;
// Runs the reader's task keeps ready: enough to ride out a slow line, little memory.
constexpr size_t kAhead = 4;
constexpr size_t kHeaderLen = 10;  // magic, method, flags, time, extra flags, OS

// Reads until `want` bytes or the end of the file; -1 with errno on a read error.
ssize_t read_full(int fd, unsigned char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The reader's error for a failed inflate, in the texts the peers' gzip reader gives.
std::string inflate_error_text(const char* msg) {
  const std::string_view m = msg != nullptr ? msg : "";
  if (m == "incorrect data check" || m == "incorrect length check") return "gzip: invalid checksum";
  if (m == "incorrect header check" || m == "unknown compression method" ||
      m == "unknown header flags set") {
    return "gzip: invalid header";
  }
  return "flate: corrupt input";
}

}  // namespace

// The file, its decompressor, the line splitting and, for a compressed file, the task that runs
// them ahead of the caller.
struct TDataScanner::TSource {
  int fd = -1;
  bool gz = false;

  // Decompression, on the reader's task once it runs.
  z_stream z{};
  bool z_ready = false;
  unsigned char header[kHeaderLen];
  std::unique_ptr<unsigned char[]> inbuf;
  bool in_member = true;  // a member is started and not yet complete
  bool z_stopped = false;

  struct stat st {};

  // Splitting: the start of a line that the last run could not hold.
  std::string carry;
  bool finished = false;
  // Within a line over the limit: its bytes so far are counted and dropped until its end.
  bool skipping = false;
  uint64_t skipped = 0;

  // Shared between the reader's task and the scanner's user.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<TLineBatch> full;
  std::vector<TLineBatch> spare;
  bool stop = false;
  bool done = false;
  std::string err;
  uint64_t trailing = 0;  // bytes after the last whole member that are no member
  std::thread task;

  ~TSource() {
    Close();
    if (z_ready) inflateEnd(&z);
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (task.joinable()) task.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    if (err.empty()) err = std::move(text);
  }

  // Bytes into `out`: more than 0, 0 at the end of the data, -1 after an error (kept in err).
  ssize_t read_plain(char* out, size_t n) {
    for (;;) {
      ssize_t got = ::read(fd, out, n);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      fail("read: " + kx::ErrnoText(errno));
      return -1;
    }
  }

  // The same for a compressed file; what an inflate produced before an error is handed out
  // first. Members written one after another read as one text; bytes after the last member that
  // are no member end the text (member_follows).
  ssize_t read_gz(char* out, size_t n) {
    if (z_stopped) return err_set() ? -1 : 0;
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(n);
    while (z.avail_out > 0) {
      if (!in_member && !member_follows()) {
        z_stopped = true;
        break;
      }
      if (z.avail_in == 0) {
        ssize_t got = ::read(fd, inbuf.get(), kInChunk);
        if (got < 0) {
          if (errno == EINTR) continue;
          fail("read: " + kx::ErrnoText(errno));
          z_stopped = true;
          break;
        }
        if (got == 0) {
          if (in_member) fail("unexpected EOF");
          z_stopped = true;
          break;
        }
        z.next_in = inbuf.get();
        z.avail_in = static_cast<uInt>(got);
      }
      in_member = true;
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        inflateReset(&z);
        in_member = false;
        continue;
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
      fail(inflate_error_text(z.msg));
      z_stopped = true;
      break;
    }
    const size_t produced = n - z.avail_out;
    if (produced > 0) return static_cast<ssize_t>(produced);
    return err_set() ? -1 : 0;
  }

  // At the end of a member: whether another one follows. Bytes that do not begin with the gzip
  // magic are no member: they are counted to the end of the file and passed over, as gzip -d
  // passes over trailing garbage with a warning. A member that begins and breaks off is an error.
  bool member_follows() {
    while (z.avail_in < 2) {
      // What is left stays at the front of the buffer; the read goes on behind it.
      if (z.avail_in > 0) std::memmove(inbuf.get(), z.next_in, z.avail_in);
      z.next_in = inbuf.get();
      ssize_t got = ::read(fd, inbuf.get() + z.avail_in, kInChunk - z.avail_in);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail("read: " + kx::ErrnoText(errno));
        return false;
      }
      if (got == 0) break;
      z.avail_in += static_cast<uInt>(got);
    }
    if (z.avail_in == 0) return false;
    // gzip -d takes a lone first magic byte at the end for a member cut short, too.
    if (z.next_in[0] == 0x1f && (z.avail_in == 1 || z.next_in[1] == 0x8b)) return true;
    uint64_t extra = z.avail_in;
    z.avail_in = 0;
    for (;;) {
      ssize_t got = ::read(fd, inbuf.get(), kInChunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail("read: " + kx::ErrnoText(errno));
        return false;
      }
      if (got == 0) break;
      extra += static_cast<uint64_t>(got);
    }
    std::lock_guard<std::mutex> lock(mu);
    trailing = extra;
    return false;
  }

  bool err_set() const {
    std::lock_guard<std::mutex> lock(mu);
    return !err.empty();
  }

  // Fills `b` with whole lines read on from where the run before ended; false when none is left.
  // A line longer than the limit is noted in b.Long and its bytes dropped as they come, so that it
  // takes no more memory than a run; a run ends where such a line begins, and the next run reads
  // on through it with its whole buffer. After a plain file's read error its unfinished last line
  // is dropped; a compressed file's reader hands out everything it inflated, so there the
  // unfinished line still counts.
  bool fill(TLineBatch& b) {
    b.Lines.clear();
    b.Long.clear();
    if (finished) return false;
    if (!b.Buf) b.Buf.reset(new char[kBatchBytes]);
    char* buf = b.Buf.get();
    size_t len = carry.size();
    std::memcpy(buf, carry.data(), len);
    carry.clear();
    size_t start = 0;       // where the current line begins
    size_t searched = len;  // no LF in [start, searched)
    auto emit = [&](size_t end) {
      size_t stop_at = end;
      if (stop_at > start && buf[stop_at - 1] == '\r') --stop_at;
      b.Lines.emplace_back(buf + start, stop_at - start);
    };
    auto skip = [&](uint64_t bytes) { b.Long.push_back({b.Lines.size(), bytes}); };
    while (len < kBatchBytes) {
      const size_t room = kBatchBytes - len;
      const ssize_t n = gz ? read_gz(buf + len, room) : read_plain(buf + len, room);
      if (n > 0) len += static_cast<size_t>(n);
      if (skipping) {
        // Nothing else is in the buffer: the run began inside the long line.
        const void* nl = std::memchr(buf, '\n', len);
        if (nl == nullptr) {
          skipped += len;
          len = 0;
          if (n > 0) continue;
          // The data ends inside the line: it still counts, as a last line without LF does.
          if (n == 0 && skipped > 0) skip(skipped);
          skipping = false;
          finished = true;
          break;
        }
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf);
        skip(skipped + end + 1);
        skipping = false;
        start = end + 1;
        searched = start;
      }
      while (const void* nl = std::memchr(buf + searched, '\n', len - searched)) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf);
        if (end - start >= kx::kFileLineMax) {
          skip(end - start + 1);
        } else {
          emit(end);
        }
        start = end + 1;
        searched = start;
      }
      searched = len;
      if (len - start >= kx::kFileLineMax) {
        skipped = len - start;
        len = start;
        searched = start;
        if (n <= 0) {
          if (n == 0) skip(skipped);
          finished = true;
          break;
        }
        skipping = true;
        if (!b.Lines.empty() || !b.Long.empty()) break;
        continue;
      }
      if (n <= 0) {
        if ((n == 0 || gz) && len > start) emit(len);
        finished = true;
        break;
      }
    }
    if (!finished && !skipping) carry.assign(buf + start, len - start);
    return !b.Lines.empty() || !b.Long.empty();
  }

  // The reader's task: keeps up to kAhead runs ready until the data ends or the scanner closes.
  void run() {
    for (;;) {
      TLineBatch b;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || full.size() < kAhead; });
        if (stop) break;
        if (!spare.empty()) {
          b = std::move(spare.back());
          spare.pop_back();
        }
      }
      const bool more = fill(b);
      {
        std::lock_guard<std::mutex> lock(mu);
        if (more) full.push_back(std::move(b));
        if (!more || finished) done = true;
      }
      cv.notify_all();
      if (!more || finished) return;
    }
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }

  bool next(TLineBatch& b) {
    if (!gz) return fd >= 0 && fill(b);
    std::unique_lock<std::mutex> lock(mu);
    if (b.Buf) spare.push_back(std::move(b));
    b.Lines.clear();
    cv.wait(lock, [&] { return !full.empty() || done || stop; });
    if (full.empty()) return false;
    b = std::move(full.front());
    full.pop_front();
    lock.unlock();
    cv.notify_all();
    return true;
  }
};

TDataScanner::TDataScanner() = default;
TDataScanner::~TDataScanner() { Close(); }

bool TDataScanner::Scan() {
  while (next_ >= current_.Lines.size()) {
    next_ = 0;
    if (!ScanBatch(current_)) {
      text_ = {};
      return false;
    }
  }
  text_ = current_.Lines[next_++];
  return true;
}

bool TDataScanner::ScanBatch(TLineBatch& batch) { return source_ && source_->next(batch); }

const struct stat& TDataScanner::Stat() const {
  static const struct stat none {};
  return source_ ? source_->st : none;
}

kx::Error TDataScanner::Err() const {
  if (!source_) return {};
  std::lock_guard<std::mutex> lock(source_->mu);
  return kx::Err(source_->err);
}

uint64_t TDataScanner::Trailing() const {
  if (!source_) return 0;
  std::lock_guard<std::mutex> lock(source_->mu);
  return source_->trailing;
}

void TDataScanner::Close() {
  if (source_) source_->Close();
}

namespace {

// A data file is read only when it is a regular file: a FIFO or device is refused before
// anything is read.
kx::Error open_source(const std::string& path, TDataScanner::TSource& src) {
  kx::Result<int> fd = kx_file::FileOpenRegular(path, &src.st);
  if (!fd.ok()) return fd.error();
  src.fd = *fd;  // closed with the source from here on
  return {};
}

}  // namespace

kx::Result<std::unique_ptr<TDataScanner>> ScannerGen(const std::string& path) {
  std::unique_ptr<TDataScanner> s(new TDataScanner);
  s->source_ = std::make_unique<TDataScanner::TSource>();
  if (kx::Error err = open_source(path, *s->source_)) return err;
  return s;
}

kx::Result<std::unique_ptr<TDataScanner>> GZScannerGen(const std::string& path) {
  std::unique_ptr<TDataScanner> s(new TDataScanner);
  s->source_ = std::make_unique<TDataScanner::TSource>();
  TDataScanner::TSource& src = *s->source_;
  if (kx::Error err = open_source(path, src)) return err;
  const int fd = src.fd;
  src.gz = true;
  ssize_t n = read_full(fd, src.header, kHeaderLen);
  if (n < 0) return kx::Err(kx::PathErrorText("read", path, errno));
  if (n == 0) return kx::Err("EOF");
  if (static_cast<size_t>(n) < kHeaderLen) return kx::Err("unexpected EOF");
  if (src.header[0] != 0x1f || src.header[1] != 0x8b || src.header[2] != Z_DEFLATED) {
    return kx::Err("gzip: invalid header");
  }
  // 16 + MAX_WBITS: gzip framing only, with its checksum and length checked.
  if (inflateInit2(&src.z, 16 + MAX_WBITS) != Z_OK) {
    return kx::Err("gzip: cannot start the decompressor");
  }
  src.z_ready = true;
  src.z.next_in = src.header;
  src.z.avail_in = kHeaderLen;
  src.inbuf.reset(new unsigned char[kInChunk]);
  // A reader that cannot start ends the program (kx/shortfall.h), never only this file's read.
  src.task = std::thread([&src] { src.run(); });
  return s;
}

}  // namespace hzn_index_common
