#pragma once
// Websocket framing after RFC 6455 over a connection that the HTTPS server handed over: the
// handshake's accept value, the frame writer and the message reader with its per-connection
// read buffer.
//
// A TConn may be used by one reading task and any number of writing tasks at once: every frame
// goes out in one write under the connection's write lock, and the pieces of one long message are
// never split by another data message (a ping may still come between them, as RFC 6455 allows).
// Only one task may read.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kx/error.h"

namespace kx_websocket_common {

using Clock = std::chrono::steady_clock;

inline constexpr int kOpContinuation = 0;
inline constexpr int kOpText = 1;
inline constexpr int kOpBinary = 2;
inline constexpr int kOpClose = 8;
inline constexpr int kOpPing = 9;
inline constexpr int kOpPong = 10;

// The largest message a reader assembles. A frame that would make the message larger is refused
// before anything is allocated for it; below that, the message's buffer grows as its bytes arrive.
inline constexpr size_t kReadBufferSize = 2'048'000;
// Long data messages go out in pieces of this size.
inline constexpr size_t kWritePieceSize = 524'288;
inline constexpr std::chrono::seconds kWriteTimeout{30};

// The texts by which transports report the kinds of failure that callers act on.
inline constexpr std::string_view kErrTimeout = "i/o timeout";
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrBrokenPipe = "broken pipe";
inline constexpr std::string_view kErrClosed = "use of closed network connection";

bool IsTimeout(const kx::Error& err);
bool IsEOF(const kx::Error& err);
bool IsBrokenPipe(const kx::Error& err);

// A byte stream under a websocket: the TLS stream of a taken-over HTTPS connection, or a test's
// pipe. Read and WriteAll may run at the same time from two tasks, and Close from any task.
class TTransport {
 public:
  virtual ~TTransport() = default;
  // Reads at least `min` (at least one) and at most `max` bytes, waiting at most until
  // `deadline`. On failure the value is the count of bytes read before it.
  virtual kx::Result<size_t> Read(char* buf, size_t min, size_t max, Clock::time_point deadline) = 0;
  // Writes all of `data` in one write, waiting at most until `deadline`.
  virtual kx::Error WriteAll(std::string_view data, Clock::time_point deadline) = 0;
  // Ends the connection; reads and writes in progress return an error.
  virtual void Close() = 0;
};

struct TMessage;
class TConn;
kx::Result<TMessage> MessageRead(TConn& conn);

// A websocket's connection: its transport, its deadlines and the read buffer that MessageRead
// keeps across calls.
class TConn {
 public:
  // `readahead` holds bytes that arrived before the hand-over; they are read first.
  explicit TConn(std::unique_ptr<TTransport> transport, std::string readahead = {});

  // Deadlines apply to reads and writes started after they are set; none is set at first.
  void SetDeadline(Clock::time_point t);
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);

  // Writes bytes in one write, serialised with every other write on this connection.
  kx::Error Write(std::string_view data);
  void Close();

  // Reads exactly n bytes through the read buffer. For MessageRead's single reading task.
  kx::Error ReadFull(char* out, size_t n);
  // Bytes read from the transport but not yet taken.
  size_t Buffered() const { return rbuf_.size() - rpos_; }

  // Held while the pieces of one data message go out.
  std::mutex message_mu;

 private:
  friend kx::Result<TMessage> MessageRead(TConn& conn);
  static Clock::time_point load(const std::atomic<int64_t>& t);

  // The pieces of a data message read so far when a control frame came between them; MessageRead
  // returns the control frame first and goes on with this message at its next call.
  struct TPartial {
    bool open = false;
    int kind = 0;
    bool masked = false;
    std::string payload;
  };

  std::unique_ptr<TTransport> transport_;
  TPartial partial_;
  std::mutex write_mu_;
  std::atomic<int64_t> read_deadline_;
  std::atomic<int64_t> write_deadline_;
  std::string rbuf_;
  size_t rpos_ = 0;
};

// What a websocket route is handed by the HTTP server: the hand-over of the request's connection.
class THijacker {
 public:
  virtual ~THijacker() = default;
  // Takes the connection over; after success the HTTP server neither reads nor writes it again.
  virtual kx::Result<std::shared_ptr<TConn>> Hijack() = 0;
};

// The Sec-WebSocket-Accept value of a client's key.
std::string Gen_ChallengeKeyAccept(std::string_view key);

// A 4-byte masking key from a clock-seeded generator: masking keys need no secrecy.
std::string gen_MaskKey();

// One frame: FIN when `final`, the opcode, the shortest length form, and the payload masked with
// a fresh key unless `unmasked`.
std::string frameConstructor(bool unmasked, bool final, int opcode, std::string_view payload);

struct TMessage {
  int Kind = -1;  // 1 text, 8 close, 9 ping, 10 pong; see MessageRead
  std::string Payload;
};

// Reads frames up to one with FIN and returns the last frame's kind and the whole payload. The
// kind comes from the opcode's bits: 10 when bits 3 and 1 are set, 9 when bits 3 and 0 are set,
// 8 for any other with bit 3, 1 for bit 0 alone, else the kind of the message's previous frame
// (0 for a first frame). A control frame (bit 3 set) that comes between the pieces of a data
// message is a message of its own: it is returned at once, whatever its FIN bit, and the data
// message goes on at the next call, so it arrives whole. On failure the kind is -1, the payload
// holds what was read, and the error is the transport's; a time-out is reported as one only when
// it came before the message's first byte, as the stream cannot be resumed inside a message.
kx::Result<TMessage> MessageRead(TConn& conn);

// Sends a message: a control opcode (8, 9, 10) as one frame, a data message in pieces of
// kWritePieceSize (nothing for an empty one), each frame in one write, with a write deadline of
// 30 seconds. Returns the first write error.
kx::Error MessageWriteBytes(bool unmasked, int opcode, std::string_view payload, TConn& conn);

}  // namespace kx_websocket_common
