/*
 * Tests the upgrade handshake against collected writes, and the client tasks and the hub's list
 * mostly over socket pairs, with the test acting as the browser at the other end. Client and hub
 * run threads of their own, so the tests wait with Join, a condition variable or bounded polling
 * before they look at results. A client started directly is joined by its test; one that a hub has
 * taken is left to hub.Stop.
 */
#include "kx_web/kx_websocket_hub/hub.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "kx/shortfall.h"
#include "kx_web/kx_websocket_common/testing_transport.h"
#include "tests/support/no_thread_starts.h"

namespace kx_websocket_hub {
namespace {

namespace wsc = kx_websocket_common;
using namespace std::chrono_literals;

// Hands over a connection whose writes are collected.
struct FakeWriter : wsc::THijacker {
  // The transport writes here through a pointer, so the FakeWriter has to outlive the connection
  // it hands over.
  std::string out;
  int hijacks = 0;
  kx::Result<std::shared_ptr<TConn>> Hijack() override {
    ++hijacks;
    return std::make_shared<TConn>(std::make_unique<wsc::testing::TBytesTransport>("", SIZE_MAX, &out));
  }
};

TEST(UpgradeTest, ChecksTheRequestAndAnswers) {
  struct Case {
    const char* name;
    std::string protocol;
    std::vector<std::pair<std::string, std::string>> header;
    bool ok;
    std::string answered_protocol;
  };
  const std::pair<std::string, std::string> v13{"Sec-WebSocket-Version", "13"};
  const std::pair<std::string, std::string> key{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="};
  const std::pair<std::string, std::string> chat{"Sec-WebSocket-Protocol", "chat"};
  // Values are compared whole, so "chat, x" does not offer "chat" and "13, 8" is not version 13.
  // Only "*" cuts at the comma, to answer "echo, b" with "echo". The lower-case name in key relies
  // on field names matching in either case.
  const Case cases[] = {
      {"complete", "chat", {v13, key, chat}, true, "chat"},
      {"one of several protocol lines", "chat", {v13, key, {"Sec-WebSocket-Protocol", "x"}, chat}, true, "chat"},
      {"any protocol answers the offered one", "*", {v13, key, {"Sec-WebSocket-Protocol", "echo, b"}}, true, "echo"},
      {"no protocol", "chat", {v13, key}, false, ""},
      {"no protocol with *", "*", {v13, key}, false, ""},
      {"other protocol", "chat", {v13, key, {"Sec-WebSocket-Protocol", "superchat"}}, false, ""},
      {"protocol list is not split", "chat", {v13, key, {"Sec-WebSocket-Protocol", "chat, x"}}, false, ""},
      {"version 12", "chat", {{"Sec-WebSocket-Version", "12"}, key, chat}, false, ""},
      {"version list", "chat", {{"Sec-WebSocket-Version", "13, 8"}, key, chat}, false, ""},
      {"no version", "chat", {key, chat}, false, ""},
      {"no key", "chat", {v13, chat}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::beast::http::fields h;
    // insert keeps repeated names as separate lines; set would leave only the last protocol line.
    for (const auto& kv : c.header) h.insert(kv.first, kv.second);
    FakeWriter w;
    kx::Result<std::shared_ptr<TConn>> conn = Upgrade(c.protocol, w, h);
    if (!c.ok) {
      EXPECT_EQ(conn.error().text(), "Invalid request");
      // A refusal has to come before Hijack, while the connection still belongs to the server.
      EXPECT_EQ(w.hijacks, 0);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ(w.out,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: " +
                  c.answered_protocol + "\r\n\r\n");
  }
}

// A client on one end of a socket pair; the test plays the browser on the other end.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = fds[1];
    peer_conn_ = std::make_shared<TConn>(std::make_unique<wsc::testing::TSocketTransport>(fds[1]));
    client_ = std::make_shared<TKX_Websocket_Hub_Client>();
    client_->UUID = "c-1";
    client_->Conn = std::make_shared<TConn>(std::make_unique<wsc::testing::TSocketTransport>(fds[0]));
    // Runs on the client's reader task, hence the lock around received_ and the atomic closed_.
    // The echo is written straight to the connection from that task, past the out-queue.
    client_->HandlerReceive = [this](TKX_Websocket_Hub_Client& c, const std::string& payload) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(payload);
      }
      cv_.notify_all();
      if (payload == "echo me") (void)wsc::MessageWriteBytes(true, wsc::kOpText, payload, *c.Conn);
    };
    client_->HandlerClose = [this](TKX_Websocket_Hub_Client&) { ++closed_; };
  }
  void TearDown() override {
    // Stop comes first, since a client whose peer is merely silent would keep Join waiting. The
    // join matters because the handlers capture the fixture; both calls may be repeated after a
    // test's own Join.
    client_->Stop(true);
    client_->Join();
  }

  void PeerSend(int first_byte, const std::string& payload) {
    // Splits the first byte as it goes on the wire: 0x8a becomes the final flag and opcode 10. The
    // false asks for the client's side, whose frames are masked.
    std::string f = wsc::frameConstructor(false, first_byte & 0x80, first_byte & 0x0f, payload);
    ASSERT_FALSE(peer_conn_->Write(f));
  }
  wsc::TMessage PeerRead() {
    peer_conn_->SetReadDeadline(wsc::Clock::now() + 5s);
    kx::Result<wsc::TMessage> m = wsc::MessageRead(*peer_conn_);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return *m;
  }
  bool WaitReceived(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return received_.size() >= n; });
  }

  int peer_ = -1;
  std::shared_ptr<TConn> peer_conn_;
  TClientPtr client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::atomic<int> closed_{0};
};

TEST_F(ClientTest, ListenerHandsOnMessagesNotesPongsAndEndsAtClose) {
  std::vector<std::string> removed;
  // removed needs no lock: the reader task fills it, and the test reads it only after Join.
  client_->CallbackClose = [&](const std::string& id) { removed.push_back(id); };
  ASSERT_TRUE(client_->Start().ok());
  PeerSend(0x81, "echo me");
  wsc::TMessage echoed = PeerRead();
  EXPECT_EQ(echoed.Kind, 1);
  EXPECT_EQ(echoed.Payload, "echo me");
  PeerSend(0x8a, "");  // pong: not handed on
  PeerSend(0x89, "p");  // a peer's ping is handed on, and not answered
  ASSERT_TRUE(WaitReceived(2));
  EXPECT_EQ(received_[1], "p");
  // Frames are handled in order, so once the later ping has been received the pong has been noted.
  EXPECT_NE(client_->LastPong.load(), wsc::Clock::time_point{});
  PeerSend(0x88, "");
  // No Stop here: the close frame alone has to end the reader, whose own Stop(true) then releases
  // the writer.
  client_->Join();
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(client_->IsStopped);
  EXPECT_EQ(removed, std::vector<std::string>{"c-1"});
}

TEST_F(ClientTest, RefusedFrameEndsTheClient) {
  ASSERT_TRUE(client_->Start().ok());
  std::string huge = {static_cast<char>(0x81), static_cast<char>(0xff), static_cast<char>(0x80),
                      0, 0, 0, 0, 0, 0, 1};
  ASSERT_FALSE(peer_conn_->Write(huge));
  client_->Join();
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(received_.empty());
  // The client closed its end.
  char c;
  EXPECT_EQ(::recv(peer_, &c, 1, 0), 0);
}

TEST_F(ClientTest, WriterSendsTheQueueAsTextFrames) {
  ASSERT_TRUE(client_->Start().ok());
  client_->Send("first");
  client_->Send(std::string(600'000, 'x'));
  wsc::TMessage m = PeerRead();
  EXPECT_EQ(m.Payload, "first");
  m = PeerRead();
  EXPECT_EQ(m.Kind, 1);
  EXPECT_EQ(m.Payload.size(), 600'000u);
  // The writer removes a message only after its write has returned, so the peer can hold all of it
  // while Queued still says 1.
  for (int i = 0; i < 100 && client_->Queued() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_->Queued(), 0u);
}

// Writes that always time out: the writer bears three in a row and stops the client at the
// fourth, keeping the message.
TEST(ClientTimeoutTest, WriterStopsAtTheFourthTimeOut) {
  struct Stuck : wsc::TTransport {
    std::atomic<int> writes{0};
    TChanClose closed;
    kx::Result<size_t> Read(char*, size_t, size_t, wsc::Clock::time_point) override {
      // Read blocks until Close. If it failed at once, the Listener would stop the client, and the
      // count of writes would not show the writer's own limit.
      closed.WaitFor(60s);
      return kx::Err(std::string(wsc::kErrClosed));
    }
    kx::Error WriteAll(std::string_view, wsc::Clock::time_point) override {
      ++writes;
      return kx::Err(std::string(wsc::kErrTimeout));
    }
    void Close() override { closed.Send(); }
  };
  auto stuck = std::make_unique<Stuck>();
  Stuck* raw = stuck.get();
  auto client = std::make_shared<TKX_Websocket_Hub_Client>();
  client->Conn = std::make_shared<TConn>(std::move(stuck));
  client->Send("never");
  const auto start = wsc::Clock::now();
  ASSERT_TRUE(client->Start().ok());
  client->Join();
  // Time-outs one to three raise TimeoutCount from 0 to 3 and pause for a second each; the fourth
  // finds 3 and stops the client. That gives four writes and at least 3 s, and the message stays
  // queued because only a successful write removes it.
  EXPECT_EQ(raw->writes, 4);
  EXPECT_TRUE(client->IsStopped);
  EXPECT_EQ(client->Queued(), 1u);
  EXPECT_GE(wsc::Clock::now() - start, 3s);
}

// Waits until `done` holds, at most 10 s. A client that a hub holds is never joined by a test: the
// hub joins it.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(HubTest, PingsClientsAndDropsThoseWhoseConnectionEnded) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TConn peer(std::make_unique<wsc::testing::TSocketTransport>(fds[1]));
  std::vector<std::string> log;
  std::mutex log_mu;
  TKX_Websocket_Hub hub;
  hub.ChanLogError = [&](std::string s) {
    std::lock_guard lock(log_mu);
    log.push_back(std::move(s));
  };
  auto client = std::make_shared<TKX_Websocket_Hub_Client>();
  client->UUID = "c-2";
  client->Conn = std::make_shared<TConn>(std::make_unique<wsc::testing::TSocketTransport>(fds[0]));
  client->CallbackClose = hub.CallbackClientClose();
  // Added before Start, so the pinger's first round reaches it; a client that misses a round waits
  // up to 5 s for the next.
  ASSERT_TRUE(hub.AddClient(client).ok());
  hub.Start();
  EXPECT_EQ(log, std::vector<std::string>{"startup/hub: starting pinger"});

  peer.SetReadDeadline(wsc::Clock::now() + 10s);
  char ping[2];
  ASSERT_FALSE(peer.ReadFull(ping, 2));
  EXPECT_EQ(std::string(ping, 2), std::string("\x89\x00", 2));

  ASSERT_FALSE(peer.Write(wsc::frameConstructor(false, true, wsc::kOpClose, "")));
  EXPECT_TRUE(WaitUntil([&] { return hub.Snapshot().empty(); }));
  hub.Stop();
  // An empty list does not show this: CallbackClose runs on the reader task before it ends. Stop
  // joins clients that have left the list as well.
  EXPECT_TRUE(client->Done());
}

// A client of the hub on one end of a socket pair; the other end is returned, or closed at once
// with `peer_gone`.
std::pair<TClientPtr, int> HubClient(TKX_Websocket_Hub& hub, bool peer_gone) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  if (peer_gone) ::close(fds[1]);
  auto c = std::make_shared<TKX_Websocket_Hub_Client>();
  // Removal drops every client with the given UUID, so the names must differ; descriptors open at
  // the same time do.
  c->UUID = "c-" + std::to_string(fds[0]);
  c->Conn = std::make_shared<TConn>(std::make_unique<wsc::testing::TSocketTransport>(fds[0]));
  c->CallbackClose = hub.CallbackClientClose();
  return {c, peer_gone ? -1 : fds[1]};
}

// Clients whose peer has already gone: each ends at once, and none is left in the list. A
// stopped hub takes no client and starts none.
TEST(HubTest, ClientsThatEndAtOnceLeaveTheList) {
  TKX_Websocket_Hub hub;
  // Repeated for the race between adding and ending: AddClient holds the hub's lock while it
  // starts the tasks, so a removal cannot run before the client is in the list.
  for (int i = 0; i < 100; ++i) {
    auto [c, peer] = HubClient(hub, true);
    ASSERT_TRUE(hub.AddClient(c).ok());
    ASSERT_TRUE(WaitUntil([&] { return hub.Snapshot().empty(); })) << i;
  }
  hub.Stop();
  auto [late, pl] = HubClient(hub, false);
  EXPECT_EQ(hub.AddClient(late).text(), "the hub has stopped or is full");
  ::close(pl);
}

TEST(HubTest, AFullHubTakesNoClient) {
  TKX_Websocket_Hub hub;
  hub.ClientsMax = 2;
  auto [a, pa] = HubClient(hub, false);
  auto [b, pb] = HubClient(hub, false);
  auto [over, po] = HubClient(hub, false);
  ASSERT_TRUE(hub.AddClient(a).ok());
  EXPECT_FALSE(hub.Full());
  ASSERT_TRUE(hub.AddClient(b).ok());
  EXPECT_TRUE(hub.Full());
  EXPECT_EQ(hub.AddClient(over).text(), "the hub has stopped or is full");
  EXPECT_EQ(hub.Snapshot().size(), 2u);
  // A place comes free when a client ends.
  ::close(pa);
  // Closing the peer ends a's reader, whose callback takes a out of the list; clients waiting to
  // be joined do not count towards ClientsMax.
  EXPECT_TRUE(WaitUntil([&] { return !hub.Full(); }));
  // Can still be added, as the refusal came before its tasks were started.
  EXPECT_TRUE(hub.AddClient(over).ok());
  hub.Stop();
  for (int fd : {pb, po}) ::close(fd);
}

// A client whose tasks cannot start ends the program, as every task that cannot start does: a
// server never goes on without the tasks of a client it took.
TEST(HubTest, AClientWhoseTasksCannotStartEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pinger starts before thread starts are blocked, so the client's tasks are the ones that
  // fail. The anchored pattern allows no other output on stderr.
  EXPECT_EXIT(
      {
        kx::InstallShortfallEnd("hub");
        TKX_Websocket_Hub hub;
        hub.Start();
        const auto client = HubClient(hub, false);
        hzn_testing::NoThreadStarts none;
        ASSERT_TRUE(none.ok());
        (void)hub.AddClient(client.first);
      },
      ::testing::ExitedWithCode(kx::kShortfallExit),
      "^hub: cannot start a thread \\(resource temporarily unavailable\\), ending now\n$");
}

// Two callers may join one client at once: the second waits for the first.
TEST(HubTest, TwoJoinsOfOneClientBothReturn) {
  for (int i = 0; i < 200; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto c = std::make_shared<TKX_Websocket_Hub_Client>();
    c->Conn = std::make_shared<TConn>(std::make_unique<wsc::testing::TSocketTransport>(fds[0]));
    ASSERT_TRUE(c->Start().ok());
    std::thread other([&] { c->Join(); });
    ::close(fds[1]);
    // Closing the peer ends both tasks; without that neither Join would return. The client belongs
    // to no hub, so the test may join it.
    c->Join();
    other.join();
    EXPECT_TRUE(c->Done());
  }
}

}  // namespace
}  // namespace kx_websocket_hub
