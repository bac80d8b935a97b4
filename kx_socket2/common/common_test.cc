/*
 * Checks the framing functions over real Unix socket pairs, each made fresh so that no bytes carry
 * over. Frames are built by hand with Frame and Le32, or written by the library, and what arrives
 * at the other end is compared byte for byte. Reads are judged by fault, error text and whether
 * the stream stopped inside a frame, since a caller decides from these if it can read on. Limits
 * are tried on both sides of the edge, and deadlines are kept short where a timeout is the
 * expected result.
 */
#include "kx_socket2/common/common.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kx_socket2_common {
namespace {

using namespace std::chrono_literals;

// Two connected ends; `near` is read and written through the library, `far` raw.
struct Pair {
  std::shared_ptr<Conn> near, far;
  Pair() {
    int fds[2];
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    // Each Conn takes over its descriptor, so dropping the pointer is what closes that end; tests
    // reset far to make the peer go away.
    near = std::make_shared<Conn>(fds[0], "/test.sock");
    far = std::make_shared<Conn>(fds[1], "/peer.sock");
  }
  // The descriptor is non-blocking and send is called once, so the bytes must fit in the socket
  // buffer; a short send fails the test.
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::send(far->Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Takes what is buffered now and never waits: recv gives -1 on an empty stream and 0 at its end,
  // and both stop the loop. Call it after the write has returned.
  std::string Received() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(far->Fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, n);
    return out;
  }
};

std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// The lengths are taken as given and not worked out from rest, so a case can announce what it does
// not send. A consistent frame has size = 8 + origin_len + payload: 15 for "ab" and "hello".
std::string Frame(uint32_t size, uint32_t origin_len, const std::string& rest,
                  uint32_t mark = 400) {
  return Le32(size) + Le32(mark) + Le32(origin_len) + rest;
}

TEST(MessageWrite, WritesTheFrameOfTheExampleByteForByte) {
  Pair p;
  ASSERT_TRUE(MessageWrite("ab", p.near.get(), "hello").ok());
  // The explicit 19 (4 + 15) keeps the zero bytes, at which a plain C string would end. The
  // literal is split before "abhello" because a and b are hex digits and would be read into the
  // \x00 escape.
  const std::string want("\x0F\x00\x00\x00\x90\x01\x00\x00\x02\x00\x00\x00" "abhello", 19);
  EXPECT_EQ(p.Received(), want);
}

TEST(FramesWrite, GatheredFramesAreTheBytesOfSingleWrites) {
  Pair p;
  std::string frames = "";
  for (std::string_view payload : {"hello", "", "second"}) {
    const size_t at = FrameOpen(frames, "ab");
    frames.append(payload);
    ASSERT_TRUE(FrameClose(frames, at).ok());
  }
  // A frame too large for the limit is taken back and leaves the others as they were.
  const std::string before = frames;
  const size_t at = FrameOpen(frames, "o");
  // With the one-byte origin the frame is 12 + 1 + 52428788 = 52428801 bytes, one over the limit.
  frames.append(std::string(52428788, 'x'));
  EXPECT_EQ(FrameClose(frames, at).text(),
            "socket message too large to send. size=52428801, limit=52428800");
  EXPECT_EQ(frames, before);

  ASSERT_TRUE(FramesWrite(p.near.get(), frames).ok());
  Pair single;
  for (const char* payload : {"hello", "", "second"})
    ASSERT_TRUE(MessageWrite("ab", single.near.get(), payload).ok());
  const std::string got = p.Received();
  EXPECT_EQ(got, single.Received());
  EXPECT_EQ(got.substr(0, 19), std::string("\x0F\x00\x00\x00\x90\x01\x00\x00\x02\x00\x00\x00" "abhello", 19));
  EXPECT_EQ(FramesWrite(nullptr, frames).text(), "no client connection for writing");
}

TEST(MessageRead, FramesGoodAndBad) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    ReadFault fault;
    std::string err;
    bool mid;
    std::string origin, payload;
  };
  // Every refused length or origin expects mid to be true, as the length word is already off the
  // stream. Each bad case breaks one rule: size 500 has room for an origin of 401 (8 + 401 = 409),
  // so only the origin limit refuses it, while an origin of 5 is within that limit but needs 13 of
  // the announced 10.
  const Case cases[] = {
      {"origin and payload", Frame(15, 2, "abhello"), false, ReadFault::kNone, "", false, "ab",
       "hello"},
      {"empty origin and payload", Frame(8, 0, ""), false, ReadFault::kNone, "", false, "", ""},
      {"constant word is not tested", Frame(9, 0, "x", 7), false, ReadFault::kNone, "", false, "",
       "x"},
      // Appended rather than joined with +, over which g++ 12 at -O3 warns falsely of reads past
      // the string's bounds.
      {"origin of 400 bytes", Frame(408 + 1, 400, std::string(400, 'o').append("p")), false,
       ReadFault::kNone, "", false, std::string(400, 'o'), "p"},
      {"length above 50 MiB", Frame(52428801, 0, ""), false, ReadFault::kFraming,
       "received message that is too large for buffer. received size = 52428801, limit=52428800",
       true, "", ""},
      {"4 GB length prefix", Le32(0xFFFFFFFF), false, ReadFault::kFraming,
       "received message that is too large for buffer. received size = 4294967295, "
       "limit=52428800",
       true, "", ""},
      {"length below 8", Le32(7) + "1234567", false, ReadFault::kFraming,
       "received message that is too short for its header. received size = 7, minimum=8", true,
       "", ""},
      {"origin of 401 bytes", Frame(500, 401, ""), false, ReadFault::kFraming,
       "received message with oversized origin, expected <= 400, read 401", true, "", ""},
      {"origin longer than the frame", Frame(10, 5, "ab"), false, ReadFault::kFraming,
       "received message with mismatched origin, expected  13, read 10", true, "", ""},
      {"end of stream between frames", "", true, ReadFault::kEndOfStream, "EOF", false, "", ""},
      {"end of stream inside a frame", Frame(15, 2, "abh"), true, ReadFault::kEndOfStream,
       "unexpected EOF", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Send(c.bytes);
    // Ends only the far side's sending, so buffered bytes are still read before the end of the
    // stream. In the other cases the stream stays open, and a reader that waited for more than it
    // needs would report a timeout instead.
    if (c.close_after) ::shutdown(p.far->Fd(), SHUT_WR);
    const TMessage m = MessageRead(p.near.get(), 2s);
    EXPECT_EQ(m.Fault, c.fault);
    EXPECT_EQ(m.Err.text(), c.err);
    EXPECT_EQ(m.MidFrame, c.mid);
    // A failed read hands out nothing partial: "abh" holds the whole origin "ab", yet the origin
    // must come back empty.
    EXPECT_EQ(m.Origin, c.origin);
    EXPECT_EQ(m.Payload, c.payload);
  }
}

TEST(MessageRead, RefusedHeaderIsNotReadBeyond) {
  // A length of 7 cannot hold the header words: the bytes behind the length stay unread.
  Pair p;
  p.Send(Le32(7) + "tail");
  EXPECT_EQ(MessageRead(p.near.get(), 1s).Fault, ReadFault::kFraming);
  char buf[8];
  // Eight bytes were sent and four taken as the length, which leaves "tail".
  EXPECT_EQ(::recv(p.near->Fd(), buf, sizeof buf, MSG_DONTWAIT), 4);
}

TEST(MessageRead, DeadlineTellsAnIdleStreamFromAStallInsideAFrame) {
  Pair idle;
  const TMessage a = MessageRead(idle.near.get(), 100ms);
  EXPECT_EQ(a.Fault, ReadFault::kTimeout);
  EXPECT_FALSE(a.MidFrame);
  EXPECT_EQ(a.Err.text(), "read unix @->/test.sock: i/o timeout");

  // One deadline for the whole frame: a peer that trickles the frame does not extend it.
  Pair stalled;
  // The header announces 7 bytes after it and only 2 arrive, so the read stalls inside the frame.
  stalled.Send(Frame(15, 2, "ab"));
  const auto start = std::chrono::steady_clock::now();
  const TMessage b = MessageRead(stalled.near.get(), 200ms);
  EXPECT_EQ(b.Fault, ReadFault::kTimeout);
  EXPECT_TRUE(b.MidFrame);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(MessageRead, PeerGoneWithDataUnreadIsAReset) {
  Pair p;
  ASSERT_TRUE(MessageWrite("ab", p.near.get(), "unread").ok());
  // Closes the far end while "unread" is still in its receive queue; Linux then reports a reset to
  // the other end instead of a plain end of stream.
  p.far.reset();
  const TMessage m = MessageRead(p.near.get(), 1s);
  EXPECT_EQ(m.Fault, ReadFault::kReset);
  EXPECT_EQ(m.Err.text(), "read unix @->/test.sock: read: connection reset by peer");
}

TEST(MessageWrite, LargestFrameGoesOutAndOneByteMoreIsRefused) {
  Pair p;
  // 52428800 less the 12 header bytes: with an empty origin the frame is exactly at the limit.
  const std::string largest(52428788, 'x');
  TMessage got;
  // The frame is far larger than the socket buffer, so it must be read while it is written. The
  // thread fills got, which is looked at only after the join.
  std::thread reader([&] { got = MessageRead(p.far.get(), 30s); });
  // Not ASSERT: returning here would destroy a thread not yet joined, which ends the process.
  EXPECT_TRUE(MessageWrite("", p.near.get(), largest, 30s).ok());
  reader.join();
  ASSERT_TRUE(got.Err.ok()) << got.Err.text();
  EXPECT_EQ(got.Payload.size(), largest.size());
  EXPECT_EQ(got.Payload, largest);

  EXPECT_EQ(MessageWrite("", p.near.get(), largest + "x").text(),
            "socket message too large to send. size=52428801, limit=52428800");
  // The extra byte is in the origin this time, which counts towards the limit as the payload does.
  EXPECT_EQ(MessageWrite("o", p.near.get(), largest).text(),
            "socket message too large to send. size=52428801, limit=52428800");
  EXPECT_EQ(p.Received(), "");  // nothing of a refused frame is written
}

TEST(MessageWrite, FailuresEndWithoutSignalOrHalfFrame) {
  EXPECT_EQ(MessageWrite("ab", nullptr, "x").text(), "no client connection for writing");
  EXPECT_EQ(MessageRead(nullptr).Err.text(), "no client connection to read from");

  // A gone peer is an error, not SIGPIPE (which would end this test process).
  Pair gone;
  gone.far.reset();
  EXPECT_EQ(MessageWrite("ab", gone.near.get(), "x").text(),
            "write unix @->/test.sock: write: broken pipe");

  // A peer that stops reading: the deadline ends the write, and because part of the frame went
  // out, the connection is ended rather than left inside a frame.
  Pair hung;
  // 8 MiB, meant to exceed what the socket buffers, so that the write stalls with part of the
  // frame sent.
  const std::string big(8 << 20, 'x');
  EXPECT_EQ(MessageWrite("ab", hung.near.get(), big, 200ms).text(),
            "write unix @->/test.sock: i/o timeout");
  EXPECT_FALSE(MessageWrite("ab", hung.near.get(), "y", 200ms).ok());
}

}  // namespace
}  // namespace kx_socket2_common
