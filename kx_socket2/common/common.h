#pragma once
// Length-framed messages over a Unix-domain stream connection. A frame is, in little-endian
// 32-bit words: L (the bytes that follow: 8 + origin + payload), the constant 400, the origin's
// length N, then the origin (the sender's name) and the payload.
// MessageRead may run on one task per connection; MessageWrite from any task: every frame write
// of the process is serialised by one lock, so frames are never interleaved.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kx/error.h"

namespace kx_socket2_common {

inline constexpr uint32_t kMessageLimit = 52428800;  // a whole frame, length word included
inline constexpr uint32_t kOriginLimit = 400;
inline constexpr uint32_t kFrameMark = 400;
inline constexpr std::chrono::milliseconds kReadDeadline{15000};
inline constexpr std::chrono::milliseconds kWriteDeadline{10000};

// One end of a connection; owns the descriptor, which is non-blocking and close-on-exec. Shared
// between the task that reads it and those that write it: the descriptor is closed only when the
// last holder lets go, so it is never reused under a task still using it.
class Conn {
 public:
  // `peer` names the other end in messages (the socket path).
  Conn(int fd, std::string peer);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  int Fd() const { return fd_; }
  const std::string& Peer() const { return peer_; }
  // Ends both directions: a read waiting on the connection sees the end of the stream and a
  // write fails at once. `ours` marks the end as this side's own doing (no end-of-stream report).
  void Shutdown(bool ours);
  bool ClosedByUs() const;

 private:
  int fd_;
  std::string peer_;
  mutable std::mutex mu_;
  bool closed_by_us_ = false;
};

// Why a read failed.
enum class ReadFault {
  kNone,
  kNoConn,
  kEndOfStream,  // the peer ended the stream
  kReset,        // the peer went away with data unread (ECONNRESET)
  kTimeout,      // the deadline passed
  kFraming,      // a length or origin that no frame may carry
  kIo,           // any other failure of the OS
};

struct TMessage {
  std::string Origin;
  std::string Payload;
  kx::Error Err;
  ReadFault Fault = ReadFault::kNone;
  // Part of the frame was read before the failure: the stream is no longer at a frame boundary.
  bool MidFrame = false;
};

// Reads one frame within the deadline. Lengths are checked before anything is allocated for the
// frame; a refused frame is not read beyond its header.
TMessage MessageRead(Conn* conn, std::chrono::milliseconds deadline = kReadDeadline);

// Writes one frame within the deadline, straight from the caller's bytes. A write that fails
// after part of the frame went out ends the connection: the peer would read the rest of the
// stream from inside a frame.
kx::Error MessageWrite(std::string_view origin, Conn* conn, std::string_view payload,
                       std::chrono::milliseconds deadline = kWriteDeadline);

// Frames gathered in one buffer and written at once, for a writer of many small messages (one
// system call for all of them): FrameOpen appends a frame's header and origin to `out` and returns
// where the frame begins; the caller appends the payload; FrameClose fills in the length, or takes
// the frame back out of `out` and returns the error when it is larger than a frame may be.
size_t FrameOpen(std::string& out, std::string_view origin);
kx::Error FrameClose(std::string& out, size_t begin);
// Writes frames put together that way, whole, within the deadline, as MessageWrite writes one.
// `unsent`, when given, is set when the connection was found broken (the peer gone: EPIPE,
// ECONNRESET) before any byte went out, so that the frames may go again over a new connection.
kx::Error FramesWrite(Conn* conn, std::string_view frames,
                      std::chrono::milliseconds deadline = kWriteDeadline, bool* unsent = nullptr);

}  // namespace kx_socket2_common
