/*
 * Reads and writes length-prefixed frames on a connected socket, each operation bounded by a
 * deadline. MessageRead pulls one frame through Reader, checks the lengths before it allocates by
 * them, and reports failures inside the TMessage. MessageWrite sends a single frame, while
 * FrameOpen and FrameClose build frames in a string that FramesWrite sends later; both ways end in
 * writeAll, which expects the caller to hold the process-wide write lock. Sends and receives do
 * not block; waiting is done by waitReady, against a deadline fixed once per operation.
 */
#include "kx_socket2/common/common.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "kx/go.h"

namespace kx_socket2_common {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The one write lock of the process: a frame goes out whole before the next one starts.
std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
}

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Milliseconds left for poll, 0 once less than a whole one remains. 250 left gives 251; the cap of
// 2^30 keeps the value inside an int, and waitReady simply polls again after it.
int remainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // Rounded up, so that a wait never ends just short of the deadline and spins.
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

// Waits until the descriptor is ready for `events`; false when the deadline passed.
bool waitReady(int fd, short events, SteadyClock::time_point deadline, int& err) {
  for (;;) {
    // Worked out anew on each round, so interrupted waits do not add up past the deadline.
    const int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      err = errno;
      return true;  // the failure shows at the next read or write
    }
  }
}

struct Reader {
  Conn* conn;
  SteadyClock::time_point deadline;
  size_t consumed = 0;  // bytes of the frame read so far

  // Reads exactly n bytes into buf.
  ReadFault Full(char* buf, size_t n, int& err) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(conn->Fd(), buf + got, n - got, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<size_t>(r);
        consumed += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return ReadFault::kEndOfStream;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int perr = 0;
        if (!waitReady(conn->Fd(), POLLIN, deadline, perr)) return ReadFault::kTimeout;
        if (perr != 0) {
          err = perr;
          return ReadFault::kIo;
        }
        continue;
      }
      err = errno;
      return errno == ECONNRESET ? ReadFault::kReset : ReadFault::kIo;
    }
    return ReadFault::kNone;
  }
};

TMessage failed(ReadFault fault, std::string text, bool mid) {
  TMessage m;
  m.Fault = fault;
  m.Err = kx::Err(std::move(text));
  m.MidFrame = mid;
  return m;
}

TMessage readFailure(const Reader& rd, ReadFault fault, int err) {
  // An end before the first byte of a frame is an orderly close; after it, the frame was cut off.
  const bool mid = rd.consumed > 0;
  const std::string where = "read unix @->" + rd.conn->Peer() + ": ";
  switch (fault) {
    case ReadFault::kEndOfStream:
      return failed(fault, mid ? "unexpected EOF" : "EOF", mid);
    case ReadFault::kTimeout:
      return failed(fault, where + "i/o timeout", mid);
    default:
      return failed(fault, where + "read: " + kx::ErrnoText(err), mid);
  }
}

}  // namespace

Conn::Conn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// The flag is set before the shutdown, so a reader woken by it already finds ClosedByUs true. The
// descriptor itself stays open until the destructor, so its number can't be reused while the Conn
// lives.
void Conn::Shutdown(bool ours) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ours) closed_by_us_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

bool Conn::ClosedByUs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_by_us_;
}

TMessage MessageRead(Conn* conn, std::chrono::milliseconds deadline) {
  if (conn == nullptr) return failed(ReadFault::kNoConn, "no client connection to read from", false);
  Reader rd{conn, SteadyClock::now() + deadline};
  int err = 0;
  unsigned char head[12];
  ReadFault f = rd.Full(reinterpret_cast<char*>(head), 4, err);
  if (f != ReadFault::kNone) return readFailure(rd, f, err);
  // The length counts what follows it: 4 bytes of mark, 4 of origin length, the origin and the
  // payload. An origin "ab" with the payload "hello" gives 8 + 2 + 5 = 15, or 19 bytes on the
  // wire.
  const uint32_t size = le32(head);
  if (size > kMessageLimit) {
    return failed(ReadFault::kFraming,
                  fmt::format("received message that is too large for buffer. received size = "
                              "{}, limit={}",
                              size, kMessageLimit),
                  true);
  }
  // Too short to hold the constant and the origin length: the words behind it belong to the next
  // frame, so none of them is read.
  if (size < 8) {
    return failed(ReadFault::kFraming,
                  fmt::format("received message that is too short for its header. received size "
                              "= {}, minimum=8",
                              size),
                  true);
  }
  f = rd.Full(reinterpret_cast<char*>(head + 4), 8, err);
  if (f != ReadFault::kNone) return readFailure(rd, f, err);
  const uint32_t origin_len = le32(head + 8);
  // Comes before the sum below: an origin length of 0xfffffff8 would make origin_len + 8 wrap to 0
  // and pass that test.
  if (origin_len > kOriginLimit) {
    return failed(ReadFault::kFraming,
                  fmt::format("received message with oversized origin, expected <= {}, read {}",
                              kOriginLimit, origin_len),
                  true);
  }
  if (size < origin_len + 8) {
    return failed(ReadFault::kFraming,
                  fmt::format("received message with mismatched origin, expected  {}, read {}",
                              origin_len + 8, size),
                  true);
  }
  TMessage m;
  m.Origin.resize(origin_len);
  m.Payload.resize(size - 8 - origin_len);
  f = rd.Full(m.Origin.data(), m.Origin.size(), err);
  if (f == ReadFault::kNone) f = rd.Full(m.Payload.data(), m.Payload.size(), err);
  if (f != ReadFault::kNone) return readFailure(rd, f, err);
  return m;
}

namespace {

std::string tooLarge(uint64_t total) {
  return fmt::format("socket message too large to send. size={}, limit={}", total, kMessageLimit);
}

// A frame's 12-byte head: its length after the length field, the mark, the origin's length.
void frameHead(unsigned char head[12], uint64_t total, size_t origin_size) {
  putLe32(head, static_cast<uint32_t>(total - 4));
  putLe32(head + 4, kFrameMark);
  putLe32(head + 8, static_cast<uint32_t>(origin_size));
}

// Writes the pieces whole, under the write lock. A failure after part of them went out ends the
// connection: the peer would read the rest of the stream from inside a frame.
kx::Error writeAll(Conn* conn, iovec* cur, size_t left_iov, std::chrono::milliseconds deadline,
                   bool* unsent = nullptr) {
  uint64_t total = 0;
  for (size_t i = 0; i < left_iov; ++i) total += cur[i].iov_len;
  uint64_t sent = 0;
  const auto end = SteadyClock::now() + deadline;
  const std::string where = "write unix @->" + conn->Peer() + ": ";
  // With nothing sent yet the connection stays usable, as the peer is still at a frame boundary.
  auto fail = [&](std::string text) {
    if (sent > 0) conn->Shutdown(false);
    return kx::Err(where + text);
  };
  while (sent < total) {
    msghdr msg{};
    msg.msg_iov = cur;
    msg.msg_iovlen = std::min<size_t>(left_iov, IOV_MAX);
    const ssize_t w = ::sendmsg(conn->Fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int perr = 0;
        if (!waitReady(conn->Fd(), POLLOUT, end, perr)) return fail("i/o timeout");
        if (perr != 0) return fail("write: " + kx::ErrnoText(perr));
        continue;
      }
      const int e = errno;
      // Tells the caller that the peer was gone before any byte of this call went out. Success and
      // timeouts leave *unsent alone, so the caller sets its starting value.
      if (unsent != nullptr) *unsent = sent == 0 && (e == EPIPE || e == ECONNRESET);
      return fail("write: " + kx::ErrnoText(e));
    }
    sent += static_cast<uint64_t>(w);
    size_t n = static_cast<size_t>(w);
    // Skips the pieces that went out whole and trims the next. With pieces of 12, 2 and 5 bytes
    // and w = 13, the head is dropped and the origin moves on by 1 with 1 byte left.
    while (left_iov > 0 && n >= cur->iov_len) {
      n -= cur->iov_len;
      ++cur;
      --left_iov;
    }
    if (left_iov > 0) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + n;
      cur->iov_len -= n;
    }
  }
  return {};
}

}  // namespace

kx::Error MessageWrite(std::string_view origin, Conn* conn, std::string_view payload,
                       std::chrono::milliseconds deadline) {
  if (conn == nullptr) return kx::Err("no client connection for writing");
  // Taken before the deadline starts: writeAll sets its end time on entry, so waiting for the lock
  // is not counted.
  std::lock_guard<std::mutex> lock(writeLock());
  const uint64_t total = uint64_t{origin.size()} + payload.size() + 12;
  // total includes the 4 length bytes, which the size checked in MessageRead does not, so a frame
  // within the limit here is within it there too.
  if (total > kMessageLimit) return kx::Err(tooLarge(total));
  unsigned char head[12];
  frameHead(head, total, origin.size());
  iovec iov[3] = {{head, sizeof head},
                  {const_cast<char*>(origin.data()), origin.size()},
                  {const_cast<char*>(payload.data()), payload.size()}};
  return writeAll(conn, iov, 3, deadline);
}

// Starts a frame at the end of out; the payload is appended next and FrameClose finishes it. The
// start is returned as an offset, because a pointer would go stale when the string grows.
size_t FrameOpen(std::string& out, std::string_view origin) {
  const size_t begin = out.size();
  unsigned char head[12];
  frameHead(head, 4, origin.size());  // the length is set when the frame is closed
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(origin);
  return begin;
}

// The frame is taken to run from begin to the end of out, so it has to be closed before the next
// one is opened. One that is too large is cut off again, leaving the frames before it intact.
kx::Error FrameClose(std::string& out, size_t begin) {
  const uint64_t total = out.size() - begin;
  if (total > kMessageLimit) {
    out.resize(begin);
    return kx::Err(tooLarge(total));
  }
  putLe32(reinterpret_cast<unsigned char*>(out.data() + begin), static_cast<uint32_t>(total - 4));
  return {};
}

kx::Error FramesWrite(Conn* conn, std::string_view frames, std::chrono::milliseconds deadline,
                      bool* unsent) {
  if (conn == nullptr) return kx::Err("no client connection for writing");
  std::lock_guard<std::mutex> lock(writeLock());
  // The frames go out as one piece; the size limit is applied to each in FrameClose, not to their
  // sum here.
  iovec iov{const_cast<char*>(frames.data()), frames.size()};
  return writeAll(conn, &iov, 1, deadline, unsent);
}

}  // namespace kx_socket2_common
