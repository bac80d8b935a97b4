#include "hzn/hzn_index/hzn_index_common/scanner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kx/go.h"

namespace hzn_index_common {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kHeaderLen = 10;  // magic, method, flags, time, extra flags, OS
constexpr int kSocketBuffer = 4 << 20;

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

// False when the reading side has gone away.
bool send_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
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

struct TDataScanner::TGzipReader {
  int in = -1;   // the data file, owned by TDataScanner
  int out = -1;  // the writing end of the socket pair, closed by the task when it ends
  unsigned char header[kHeaderLen];
  std::thread task;
  std::mutex mu;
  std::string err;

  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    err = std::move(text);
  }

  // Inflates member after member into `out` until the file ends, an error, or the reader leaves.
  void run() {
    z_stream z{};
    // 16 + MAX_WBITS: gzip framing only, with its checksum and length checked.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
      fail("gzip: cannot start the decompressor");
      ::close(out);
      return;
    }
    std::unique_ptr<unsigned char[]> inbuf(new unsigned char[kChunk]);
    std::unique_ptr<unsigned char[]> outbuf(new unsigned char[kChunk]);
    z.next_in = header;
    z.avail_in = kHeaderLen;
    bool in_member = true;  // a member is started and not yet complete
    for (;;) {
      if (z.avail_in == 0) {
        ssize_t n = ::read(in, inbuf.get(), kChunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          fail("read: " + kx::ErrnoText(errno));
          break;
        }
        if (n == 0) {
          if (in_member) fail("unexpected EOF");
          break;
        }
        z.next_in = inbuf.get();
        z.avail_in = static_cast<uInt>(n);
      }
      in_member = true;
      z.next_out = outbuf.get();
      z.avail_out = kChunk;
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t produced = kChunk - z.avail_out;
      if (produced > 0 && !send_all(out, outbuf.get(), produced)) break;
      if (rc == Z_STREAM_END) {
        // Members written one after another read as one text.
        inflateReset(&z);
        in_member = false;
        continue;
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
      fail(inflate_error_text(z.msg));
      break;
    }
    inflateEnd(&z);
    ::close(out);
  }
};

TDataScanner::TDataScanner() = default;
TDataScanner::~TDataScanner() { Close(); }

kx::Error TDataScanner::Err() const {
  if (scanner_ && !scanner_->Err().ok()) return scanner_->Err();
  if (gz_) {
    std::lock_guard<std::mutex> lock(gz_->mu);
    return kx::Err(gz_->err);
  }
  return {};
}

void TDataScanner::Close() {
  // The reading end goes first: a task blocked on a full socket then fails its send and ends.
  if (gz_ && scan_fd_ >= 0) ::close(scan_fd_);
  if (gz_ && gz_->task.joinable()) gz_->task.join();
  scan_fd_ = -1;
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

kx::Result<std::unique_ptr<TDataScanner>> ScannerGen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kx::Err(kx::PathErrorText("open", path, errno));
  std::unique_ptr<TDataScanner> s(new TDataScanner);
  s->file_ = fd;
  s->scan_fd_ = fd;
  s->scanner_ = std::make_unique<kx::LineScanner>(fd, kx::kFileLineMax);
  return s;
}

kx::Result<std::unique_ptr<TDataScanner>> GZScannerGen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kx::Err(kx::PathErrorText("open", path, errno));
  std::unique_ptr<TDataScanner> s(new TDataScanner);
  s->file_ = fd;
  s->gz_ = std::make_unique<TDataScanner::TGzipReader>();
  TDataScanner::TGzipReader& gz = *s->gz_;
  ssize_t n = read_full(fd, gz.header, kHeaderLen);
  if (n < 0) return kx::Err(kx::PathErrorText("read", path, errno));
  if (n == 0) return kx::Err("EOF");
  if (static_cast<size_t>(n) < kHeaderLen) return kx::Err("unexpected EOF");
  if (gz.header[0] != 0x1f || gz.header[1] != 0x8b || gz.header[2] != Z_DEFLATED) {
    return kx::Err("gzip: invalid header");
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return kx::Err("socketpair: " + kx::ErrnoText(errno));
  }
  // A deep buffer lets the reader's task run ahead instead of waking for every few lines. The
  // forced size needs privileges; without them the host's largest ordinary size is taken.
  const int size = kSocketBuffer;
  if (::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  s->scan_fd_ = sv[0];
  gz.in = fd;
  gz.out = sv[1];
  gz.task = std::thread([&gz] { gz.run(); });
  s->scanner_ = std::make_unique<kx::LineScanner>(sv[0], kx::kFileLineMax);
  return s;
}

}  // namespace hzn_index_common
