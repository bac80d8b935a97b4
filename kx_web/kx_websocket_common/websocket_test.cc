/*
 * Exercises the websocket codec in both directions, mostly over an in-memory transport that plays
 * back given bytes and collects what is written. Reader tests feed hand-built frames to
 * MessageRead and compare Kind, Payload or error text; writer tests compare the bytes on the wire.
 * A failed read still yields a message, with Kind -1, which several tests inspect. Reads that
 * belong together share one TConn, because bytes and half-assembled messages carry over from call
 * to call.
 */
#include "kx_web/kx_websocket_common/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "kx_web/kx_websocket_common/testing_transport.h"

namespace kx_websocket_common {
namespace {

using testing::TBytesTransport;

// Takes ints so that values above 0x7f need no cast at each call, and keeps zero bytes, at which a
// string made from a plain literal would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The period of 26 makes misplaced pieces visible: the writer's second piece starts at offset
// 524,288, which is 24 modulo 26, so it begins with 'y' and not with 'a'.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A frame as a client sends it, with a chosen key, so the test does not depend on the writer.
std::string ClientFrame(int first_byte, std::string_view payload, std::string_view key = "\x11\x22\x33\x44") {
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  const bool masked = !key.empty();
  const char m = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | static_cast<char>(payload.size())));
  } else if (payload.size() <= 0xffff) {
    // Where char is signed, m | 126 is a negative int for a masked frame; Bytes keeps its low
    // eight bits, 0xfe. The length follows high byte first: 200 becomes 0x00, 0xc8.
    f += Bytes({m | 126, static_cast<int>(payload.size() >> 8), static_cast<int>(payload.size() & 0xff)});
  } else {
    f.push_back(static_cast<char>(m | 127));
    // Each cast keeps the low eight bits of the shifted size, so 70,000 (0x11170) ends in 0x01,
    // 0x11, 0x70 after five zero bytes.
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(payload.size() >> s));
  }
  f += key;
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return f;
}

kx::Result<TMessage> ReadFrom(std::string in, size_t slice = SIZE_MAX) {
  TConn conn(std::make_unique<TBytesTransport>(std::move(in), slice));
  return MessageRead(conn);
}

TEST(WebsocketTest, ChallengeAcceptOfTheSampleKey) {
  // Key and answer are the sample pair printed in RFC 6455, so the expected value is independent
  // of the code under test.
  EXPECT_EQ(Gen_ChallengeKeyAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebsocketTest, MaskKeyIsFourBytes) { EXPECT_EQ(gen_MaskKey().size(), 4u); }

// The frames MessageWriteBytes puts on the wire, given by their header bytes and payload sizes.
TEST(WebsocketTest, WriterFramesAndPieces) {
  struct Frame {
    std::string head;
    size_t len;
  };
  struct Case {
    const char* name;
    int opcode;
    size_t size;
    std::vector<Frame> frames;
  };
  // The 1,200,000 bytes split into two pieces of 524,288 (0x080000) and a rest of 151,424
  // (0x024f80). The first byte goes from 0x01 (text, more to come) through 0x00 (continuation) to
  // 0x80 (last continuation). Control frames may not be fragmented, hence the single pong of
  // 600,000 bytes.
  const Case cases[] = {
      {"short text", 1, 125, {{Bytes({0x81, 125}), 125}}},
      {"200 bytes: 2-byte length", 1, 200, {{Bytes({0x81, 126, 0x00, 0xc8}), 200}}},
      {"65535 bytes: 2-byte length", 1, 65535, {{Bytes({0x81, 126, 0xff, 0xff}), 65535}}},
      {"70000 bytes: 8-byte length",
       1,
       70000,
       {{Bytes({0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}), 70000}}},
      {"1,200,000 bytes: three pieces",
       1,
       1'200'000,
       {{Bytes({0x01, 127, 0, 0, 0, 0, 0, 0x08, 0, 0}), 524288},
        {Bytes({0x00, 127, 0, 0, 0, 0, 0, 0x08, 0, 0}), 524288},
        {Bytes({0x80, 127, 0, 0, 0, 0, 0, 0x02, 0x4f, 0x80}), 151424}}},
      {"empty text sends nothing", 1, 0, {}},
      {"empty ping", 9, 0, {{Bytes({0x89, 0x00}), 0}}},
      {"a long pong is still one frame", 10, 600'000,
       {{Bytes({0x8a, 127, 0, 0, 0, 0, 0, 0x09, 0x27, 0xc0}), 600'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    TConn conn(std::make_unique<TBytesTransport>("", SIZE_MAX, &out));
    const std::string payload = Payload(c.size);
    ASSERT_FALSE(MessageWriteBytes(true, c.opcode, payload, conn));
    size_t pos = 0, sent = 0;
    for (const Frame& f : c.frames) {
      // Must be fatal: substr throws when its start lies beyond the end of the output.
      ASSERT_GE(out.size(), pos + f.head.size() + f.len);
      EXPECT_EQ(out.substr(pos, f.head.size()), f.head);
      pos += f.head.size();
      EXPECT_EQ(out.substr(pos, f.len), payload.substr(sent, f.len));
      pos += f.len;
      sent += f.len;
    }
    // Catches surplus frames too; for the empty text it demands that nothing at all was written.
    EXPECT_EQ(pos, out.size());
  }
}

// Masking against the byte-by-byte rule of RFC 6455, on a length that is no multiple of 8.
TEST(WebsocketTest, MaskedFramesRoundTrip) {
  // 70,003 is 8 times 8,750 plus 3, which leaves a tail of three bytes, and it is above 65,535,
  // which forces the 8-byte length.
  const std::string payload = Payload(70003);
  const std::string frame = frameConstructor(false, true, 1, payload);
  ASSERT_EQ(frame.size(), 2 + 8 + 4 + payload.size());
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x80 | 127);
  EXPECT_NE(frame.substr(14), payload);
  // The key sits after the 2 + 8 header bytes, at offset 10, and the payload after it at 14. The
  // comparison uses == in EXPECT_TRUE, so a failure does not print 70 KB twice.
  EXPECT_TRUE(frame == ClientFrame(0x81, payload, frame.substr(10, 4)));
  kx::Result<TMessage> m = ReadFrom(frame, 7);  // delivered in small slices
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Kind, 1);
  EXPECT_TRUE(m->Payload == payload);
  m = ReadFrom(ClientFrame(0x81, payload, "\x01\x80\xfe\x7f"));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_TRUE(m->Payload == payload);
}

TEST(WebsocketTest, ReaderAssemblesMessagesAndKeepsBytesForTheNextCall) {
  const std::string in = ClientFrame(0x01, "Hel") + ClientFrame(0x00, "lo, ") +
                         ClientFrame(0x80, "world") + ClientFrame(0x8a, "") +
                         ClientFrame(0x81, "next", "");
  // The transport may hand over all five frames at once; what lies beyond the first message has to
  // wait in conn for the later calls.
  TConn conn(std::make_unique<TBytesTransport>(in));
  kx::Result<TMessage> m = MessageRead(conn);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Kind, 1);
  EXPECT_EQ(m->Payload, "Hello, world");
  m = MessageRead(conn);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Kind, 10);
  m = MessageRead(conn);
  ASSERT_TRUE(m.ok());
  // This frame is unmasked although the earlier ones were masked: the masking of data frames has
  // to agree within a message, not from one message to the next.
  EXPECT_EQ(m->Payload, "next");
  m = MessageRead(conn);
  EXPECT_EQ(m->Kind, -1);
  EXPECT_TRUE(IsEOF(m.error()));
}

// Control frames between the pieces of a data message are messages of their own, returned in
// the order they came, and the data message arrives whole after them, however the bytes are
// sliced.
TEST(WebsocketTest, ControlFramesBetweenPiecesAreMessagesOfTheirOwn) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<TMessage> out;
  };
  const Case cases[] = {
      {"a ping between two pieces",
       ClientFrame(0x01, "fragment1") + ClientFrame(0x89, "ping payload") +
           ClientFrame(0x80, "fragment2"),
       {{9, "ping payload"}, {1, "fragment1fragment2"}}},
      {"a pong between two pieces",
       ClientFrame(0x01, "fragment1") + ClientFrame(0x8a, "pong") + ClientFrame(0x80, "fragment2"),
       {{10, "pong"}, {1, "fragment1fragment2"}}},
      {"pings before, between and after continuations",
       ClientFrame(0x89, "p0") + ClientFrame(0x01, "a") + ClientFrame(0x89, "p1") +
           ClientFrame(0x00, "b") + ClientFrame(0x89, "p2") + ClientFrame(0x89, "") +
           ClientFrame(0x80, "c") + ClientFrame(0x89, "p3"),
       {{9, "p0"}, {9, "p1"}, {9, "p2"}, {9, ""}, {1, "abc"}, {9, "p3"}}},
      {"an unmasked ping between masked pieces",
       ClientFrame(0x01, "x") + ClientFrame(0x89, "p", "") + ClientFrame(0x80, "y"),
       {{9, "p"}, {1, "xy"}}},
      {"a close between two pieces",
       ClientFrame(0x01, "half") + ClientFrame(0x88, Bytes({0x03, 0xe8})),
       {{8, Bytes({0x03, 0xe8})}}},
  };
  for (const Case& c : cases) {
    // Slices of one byte put a read boundary at every possible place in the headers and payloads;
    // SIZE_MAX leaves the input uncut.
    for (size_t slice : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", slice " + std::to_string(slice));
      TConn conn(std::make_unique<TBytesTransport>(c.in, slice));
      for (const TMessage& want : c.out) {
        kx::Result<TMessage> m = MessageRead(conn);
        ASSERT_TRUE(m.ok()) << m.error().text();
        EXPECT_EQ(m->Kind, want.Kind);
        EXPECT_EQ(m->Payload, want.Payload);
      }
      // A close is the last thing expected of its case: the unfinished "half" is never delivered,
      // and no further read is made.
      if (c.out.back().Kind != 8) {
        kx::Result<TMessage> m = MessageRead(conn);
        EXPECT_TRUE(IsEOF(m.error())) << m.error().text();
      }
    }
  }

  // The data message and a control frame between its pieces stay within the reader's one bound.
  const std::string big = Payload(kReadBufferSize - 10);
  // The open message takes all but 10 bytes of the bound, so a ping of 11 goes one byte over and
  // the first call already fails.
  kx::Result<TMessage> m =
      ReadFrom(ClientFrame(0x01, big) + ClientFrame(0x89, Payload(11)) + ClientFrame(0x80, "z"));
  EXPECT_EQ(m.error().text().rfind("kx_websocket_common.MessageRead:limit:", 0), 0u)
      << m.error().text();
  TConn conn(std::make_unique<TBytesTransport>(ClientFrame(0x01, big) +
                                               ClientFrame(0x89, Payload(10)) +
                                               ClientFrame(0x80, "")));
  m = MessageRead(conn);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Payload, Payload(10));
  m = MessageRead(conn);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_TRUE(m->Payload == big);
}

TEST(WebsocketTest, ReadAheadBytesComeFirst) {
  const std::string frame = ClientFrame(0x81, "early bird");
  // Five bytes are the 2-byte header and three of the four key bytes, so the key itself is split
  // between the read-ahead and the transport.
  TConn conn(std::make_unique<TBytesTransport>(frame.substr(5)), frame.substr(0, 5));
  kx::Result<TMessage> m = MessageRead(conn);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Payload, "early bird");
}

TEST(WebsocketTest, KindFromOpcodeBits) {
  struct Case {
    int first_byte;
    int kind;
  };
  // Opcode 2 gives kind 0, not 2. With bit 8 set, bit 2 decides for 10, else bit 1 for 9, else 8:
  // 0x8b gives 10, 0x8d gives 9 and 0x8c gives 8.
  const Case cases[] = {{0x81, 1}, {0x82, 0}, {0x83, 1}, {0x88, 8}, {0x89, 9},
                        {0x8a, 10}, {0x8b, 10}, {0x8c, 8}, {0x8d, 9}, {0x80, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_byte);
    kx::Result<TMessage> m = ReadFrom(ClientFrame(c.first_byte, "x"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Kind, c.kind);
  }
  // A continuation carries the kind of the frame before it.
  kx::Result<TMessage> m = ReadFrom(ClientFrame(0x09, "a") + ClientFrame(0x80, "b"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Kind, 9);
}

TEST(WebsocketTest, BadFramesAreRefused) {
  // Read as a signed 64-bit number this length is negative and would pass a check against an upper
  // bound alone. Neither this frame nor the next two carry a payload, so the limit error has to
  // come from the declared length.
  const std::string huge_top_bit = Bytes({0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 1});
  const std::string huge = Bytes({0x81, 0xff, 0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff});
  const std::string over_cap = Bytes({0x81, 0xff, 0, 0, 0, 0, 0, 0x1f, 0x40, 0x01});  // 2,048,001
  struct Case {
    const char* name;
    std::string in;
    std::string error;
    std::string partial;
  };
  const std::string grow = ClientFrame(0x01, Payload(70000));
  // The first 29 pieces make 2,030,000 bytes, still under the cap of 2,048,000.
  std::string grows_past_cap = grow;
  // 30 pieces of 70,000 bytes make 2,100,000: over the cap at the 30th.
  for (int i = 0; i < 29; ++i) grows_past_cap += ClientFrame(0x00, Payload(70000));
  const Case cases[] = {
      {"length with the top bit", huge_top_bit, "kx_websocket_common.MessageRead:limit:", ""},
      {"declared 2 GiB", huge, "kx_websocket_common.MessageRead:limit:", ""},
      {"one byte over the cap", over_cap, "kx_websocket_common.MessageRead:limit:", ""},
      {"continuations past the cap", grows_past_cap, "kx_websocket_common.MessageRead:limit:",
       ""},
      {"unmasked after masked", ClientFrame(0x01, "ab") + ClientFrame(0x80, "cd", ""),
       "kx_websocket_common.MessageRead:frame:", "ab"},
      {"truncated payload", ClientFrame(0x81, "abcdef").substr(0, 9), "EOF", ""},
      {"truncated length", Bytes({0x81, 126, 0}), "EOF", ""},
      {"nothing", "", "EOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx::Result<TMessage> m = ReadFrom(c.in);
    EXPECT_FALSE(m.ok());
    EXPECT_EQ(m.error().text().substr(0, c.error.size()), c.error) << m.error().text();
    EXPECT_EQ(m->Kind, -1);
    // An empty partial means that the payload is not compared, not that it must be empty.
    if (!c.partial.empty()) {
      EXPECT_EQ(m->Payload, c.partial);
    }
    EXPECT_LE(m->Payload.size(), kReadBufferSize);
  }
}

// A peer that declares a long frame and sends little of it holds memory for what it sent, not for
// what it declared; a frame of the largest size still arrives whole.
TEST(WebsocketTest, MessageBufferGrowsWithTheBytesThatArrive) {
  const std::string payload = Payload(2'000'000);
  const std::string frame = ClientFrame(0x81, payload);
  const size_t head = 14;
  for (size_t sent : {size_t{0}, size_t{100'000}, size_t{1'000'000}}) {
    SCOPED_TRACE(sent);
    kx::Result<TMessage> m = ReadFrom(frame.substr(0, head + sent));
    EXPECT_TRUE(IsEOF(m.error())) << m.error().text();
    // Allows for a buffer that doubles, plus a fixed 128 KiB: after 100,000 bytes the limit is
    // 331,072, far below the 2,000,000 declared.
    EXPECT_LE(m->Payload.capacity(), 2 * sent + 128 * 1024);
  }
  kx::Result<TMessage> m = ReadFrom(frame, 5000);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_TRUE(m->Payload == payload);
}

// A time-out before a message is one the caller may read on after; inside a message it is not.
TEST(WebsocketTest, TimeOutsBeforeAndInsideAMessage) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TConn conn(std::make_unique<testing::TSocketTransport>(fds[0]));
  conn.SetReadDeadline(Clock::now() + std::chrono::milliseconds(30));
  kx::Result<TMessage> m = MessageRead(conn);
  EXPECT_TRUE(IsTimeout(m.error())) << m.error().text();

  const std::string frame = ClientFrame(0x81, "abcdef");
  ASSERT_EQ(::write(fds[1], frame.data(), 4), 4);
  // Deadlines are points in time and the first has passed, so the second read needs a new one. The
  // four bytes sent are the header and half of the key.
  conn.SetReadDeadline(Clock::now() + std::chrono::milliseconds(30));
  m = MessageRead(conn);
  EXPECT_FALSE(m.ok());
  // The client's Listener reads on after a time-out. Were this one reported the same way, the next
  // MessageRead would take the rest of the frame for a new header.
  EXPECT_FALSE(IsTimeout(m.error()));
  EXPECT_EQ(m.error().text(), "kx_websocket_common.MessageRead:truncated:time-out inside a message");
  ::close(fds[1]);
}

}  // namespace
}  // namespace kx_websocket_common
