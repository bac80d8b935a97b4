#include "kx_web/kx_websocket_common/websocket.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

#include "kx_crypt/crypt.h"

namespace kx_websocket_common {

namespace {

constexpr int64_t kNoDeadline = INT64_MAX;
// What one fill of the read buffer asks the transport for; larger payloads are read straight
// into the message.
constexpr size_t kFillSize = 64 * 1024;

// XORs n bytes with the 4-byte key, eight bytes at a time: the loop the compiler turns into
// vector code, where a byte at a time it does not.
void applyMask(char* p, size_t n, const unsigned char key[4]) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = (static_cast<uint64_t>(k32) << 32) | k32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

kx::Error readError(std::string_view kind, std::string_view detail) {
  return kx::Err("kx_websocket_common.MessageRead:" + std::string(kind) + ":" +
                 std::string(detail));
}

}  // namespace

bool IsTimeout(const kx::Error& err) { return err.text() == kErrTimeout; }
bool IsEOF(const kx::Error& err) { return err.text() == kErrEOF; }
bool IsBrokenPipe(const kx::Error& err) { return err.text() == kErrBrokenPipe; }

TConn::TConn(std::unique_ptr<TTransport> transport, std::string readahead)
    : transport_(std::move(transport)),
      read_deadline_(kNoDeadline),
      write_deadline_(kNoDeadline),
      rbuf_(std::move(readahead)) {}

Clock::time_point TConn::load(const std::atomic<int64_t>& t) {
  int64_t v = t.load();
  if (v == kNoDeadline) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(v));
}

void TConn::SetDeadline(Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void TConn::SetReadDeadline(Clock::time_point t) { read_deadline_ = t.time_since_epoch().count(); }
void TConn::SetWriteDeadline(Clock::time_point t) {
  write_deadline_ = t.time_since_epoch().count();
}

kx::Error TConn::Write(std::string_view data) {
  std::lock_guard lock(write_mu_);
  return transport_->WriteAll(data, load(write_deadline_));
}

void TConn::Close() { transport_->Close(); }

kx::Error TConn::ReadFull(char* out, size_t n) {
  const size_t have = std::min(n, rbuf_.size() - rpos_);
  std::copy_n(rbuf_.data() + rpos_, have, out);
  rpos_ += have;
  out += have;
  n -= have;
  if (n == 0) return {};
  rbuf_.clear();
  rpos_ = 0;
  // One transport call per need: each costs at least one system call.
  if (n >= kFillSize) {
    kx::Result<size_t> got = transport_->Read(out, n, n, load(read_deadline_));
    return got.error();
  }
  rbuf_.resize(kFillSize);
  kx::Result<size_t> got = transport_->Read(rbuf_.data(), n, kFillSize, load(read_deadline_));
  rbuf_.resize(std::min(*got, kFillSize));
  if (!got.ok()) return got.error();
  std::copy_n(rbuf_.data(), n, out);
  rpos_ = n;
  return {};
}

std::string Gen_ChallengeKeyAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return kx_crypt::Base64Encode(kx_crypt::SHA1(text));
}

std::string gen_MaskKey() {
  std::mt19937 gen(static_cast<uint32_t>(std::time(nullptr)));
  std::uniform_int_distribution<int> shift(1, 30);
  uint32_t v = gen();
  int s1 = shift(gen), s2 = shift(gen), s3 = shift(gen);
  std::string key(4, '\0');
  key[0] = static_cast<char>(v & 0xff);
  key[1] = static_cast<char>((v >> s1) & 0xff);
  key[2] = static_cast<char>((v >> s2) & 0xff);
  key[3] = static_cast<char>((v >> s3) & 0xff);
  return key;
}

std::string frameConstructor(bool unmasked, bool final, int opcode, std::string_view payload) {
  const uint64_t len = payload.size();
  std::string out;
  out.reserve(14 + payload.size());
  out.push_back(static_cast<char>((final ? 0x80 : 0) | (opcode & 0x0f)));
  const char mask_bit = unmasked ? 0 : static_cast<char>(0x80);
  if (len < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(len)));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  }
  if (unmasked) {
    out.append(payload);
    return out;
  }
  const std::string key = gen_MaskKey();
  out.append(key);
  const size_t start = out.size();
  out.append(payload);
  applyMask(out.data() + start, payload.size(), reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

namespace {

// The message kind of a frame's opcode; `previous` for an opcode that names none.
int kindOf(int op, int previous) {
  if ((op & 0x0a) == 0x0a) return 10;
  if ((op & 0x09) == 0x09) return 9;
  if (op & 0x08) return 8;
  if (op & 0x01) return 1;
  return previous;
}

// Reads the rest of a frame whose two header bytes are `head` and appends its unmasked payload to
// `out`; `room` is what the reader may still hold. `masked_before` tells whether an earlier frame
// of the same message was masked, and is updated.
kx::Error readFrame(TConn& conn, const unsigned char head[2], size_t room, bool& masked_before,
                    std::string& out) {
  uint64_t len = head[1] & 0x7f;
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    const size_t n = len == 126 ? 2 : 8;
    if (kx::Error err = conn.ReadFull(reinterpret_cast<char*>(ext), n)) return err;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  if (len > room) {
    return readError("limit", "message larger than " + std::to_string(kReadBufferSize) + " bytes");
  }
  const bool masked = (head[1] & 0x80) != 0;
  if (masked_before && !masked) return readError("frame", "unmasked frame after a masked one");
  masked_before = masked_before || masked;
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (kx::Error err = conn.ReadFull(reinterpret_cast<char*>(key), 4)) return err;
  }
  // The message grows with the bytes that arrive, by at most what it already holds, so a
  // declared length commits memory only as the peer sends the bytes behind it.
  const size_t start = out.size();
  for (size_t got = 0; got < len;) {
    const size_t piece = std::min<size_t>(len - got, std::max(kFillSize, out.size()));
    out.resize(start + got + piece);
    if (kx::Error err = conn.ReadFull(out.data() + start + got, piece)) {
      out.resize(start);
      return err;
    }
    got += piece;
  }
  if (masked) applyMask(out.data() + start, len, key);
  return {};
}

}  // namespace

kx::Result<TMessage> MessageRead(TConn& conn) {
  TMessage msg;
  int kind = 0;
  bool masked_before = false;
  // Whether the message under way is a data message with pieces still to come: a control frame
  // may then come between them.
  bool data_open = false;
  if (conn.partial_.open) {
    kind = conn.partial_.kind;
    masked_before = conn.partial_.masked;
    msg.Payload = std::move(conn.partial_.payload);
    conn.partial_ = {};
    data_open = true;
  }
  bool started = data_open;
  // A time-out inside a message leaves the stream between two bytes of a frame, or a data message
  // without its end; from there on it cannot be read as messages, so the caller must not read on.
  auto fail = [&](kx::Error err) -> kx::Result<TMessage> {
    if (started && IsTimeout(err)) err = readError("truncated", "time-out inside a message");
    msg.Kind = -1;
    return kx::Result<TMessage>(std::move(msg), std::move(err));
  };
  for (bool first = !data_open;; first = false) {
    unsigned char head[2];
    if (kx::Error err = conn.ReadFull(reinterpret_cast<char*>(head), 2)) return fail(err);
    started = true;
    const int op = head[0] & 0x0f;
    const bool fin = (head[0] & 0x80) != 0;
    if (data_open && (op & 0x08) != 0) {
      // Control frames are never pieces of another message (RFC 6455, 5.4). The reader holds
      // the data message and this frame together, within its one bound.
      TMessage control;
      bool control_masked = false;
      if (kx::Error err = readFrame(conn, head, kReadBufferSize - msg.Payload.size(),
                                    control_masked, control.Payload)) {
        return fail(err);
      }
      control.Kind = kindOf(op, 0);
      conn.partial_ = {true, kind, masked_before, std::move(msg.Payload)};
      return control;
    }
    kind = kindOf(op, kind);
    if (kx::Error err =
            readFrame(conn, head, kReadBufferSize - msg.Payload.size(), masked_before, msg.Payload)) {
      return fail(err);
    }
    if (fin) break;
    if (first) data_open = (op & 0x08) == 0;
  }
  msg.Kind = kind;
  return msg;
}

kx::Error MessageWriteBytes(bool unmasked, int opcode, std::string_view payload, TConn& conn) {
  conn.SetWriteDeadline(Clock::now() + kWriteTimeout);
  if (opcode == kOpClose || opcode == kOpPing || opcode == kOpPong) {
    return conn.Write(frameConstructor(unmasked, true, opcode, payload));
  }
  if (payload.empty()) return {};
  std::lock_guard lock(conn.message_mu);
  for (size_t pos = 0; pos < payload.size(); pos += kWritePieceSize) {
    const std::string_view piece = payload.substr(pos, kWritePieceSize);
    const bool last = pos + piece.size() == payload.size();
    const int op = pos == 0 ? opcode : kOpContinuation;
    if (kx::Error err = conn.Write(frameConstructor(unmasked, last, op, piece))) return err;
  }
  return {};
}

}  // namespace kx_websocket_common
