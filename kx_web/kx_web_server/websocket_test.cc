// Websocket routes of a test server over TLS on loopback: a raw TLS client that speaks the
// frames itself, and a headless Chromium page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kx_web/kx_web_server/server.h"
#include "kx_web/kx_web_server/testing_client.h"
#include "tests/support/testing.h"

namespace kx_web_server {
namespace {

namespace wsc = kx_websocket_common;
using namespace std::chrono_literals;
using testing::Client;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

std::string Masked(int first_byte, const std::string& payload) {
  return wsc::frameConstructor(false, first_byte & 0x80, first_byte & 0x0f, payload);
}

// The server runs in this process: its descriptors and resident memory are ours.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The head of a masked text frame that declares `len` payload bytes: 14 bytes.
std::string FrameHead(uint64_t len) {
  std::string head = {static_cast<char>(0x81), static_cast<char>(0xff)};
  for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>(len >> shift));
  return head + "\x11\x22\x33\x44";
}

class WebsocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = hzn_testing::TempPath("ws");
    ASSERT_EQ(hzn_testing::Sh("mkdir -p '" + root_ + "/log' '" + root_ + "/session'").status, 0);
  }
  void TearDown() override {
    server_.Stop();
    hzn_testing::Sh("rm -rf '" + root_ + "'");
  }

  TKX_WebServerOpts Options() {
    TKX_WebServerOpts o;
    o.LogPath = root_ + "/log/";
    o.LogPrefix = "ws_";
    o.LogUser = ::getuid();
    o.LogGroup = ::getgid();
    o.SSLPath = root_ + "/ssl/";
    o.SSLServer = "server";
    o.Addr = "127.0.0.1:0";
    o.IsWebsocket = true;
    o.WebsocketProtocol = "hzn-test";
    o.UseSession = true;
    o.SessionManagerOpts.SessionCookiePath = root_ + "/session/";
    o.SessionManagerOpts.SessionCookieName = "ws_session_id";
    o.SessionManagerOpts.SessionKeyPath = root_ + "/session.key";
    o.SessionManagerOpts.MaxAge = 120;

    TKX_WebServerOpts_Handler ws;
    ws.Url = "/ws";
    ws.IsWebsocket = true;
    ws.WSHandlerReceive = [this](kx_websocket_hub::TKX_Websocket_Hub_Client& c,
                                 const std::string& payload) {
      {
        std::lock_guard lock(mu_);
        seen_ip_ = c.Ip;
        seen_session_ip_ = c.Session.SourceIP;
      }
      if (payload == "flood") {
        for (int i = 0; i < 8; ++i) c.Send(std::string(1 << 20, 'f'));
        return;
      }
      (void)wsc::MessageWriteBytes(true, wsc::kOpText, payload, *c.Conn);
    };
    ws.WSHandlerClose = [this](kx_websocket_hub::TKX_Websocket_Hub_Client&) { ++closed_; };
    TKX_WebServerOpts_Handler page;
    page.Url = "/";
    page.Handler = [](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest&) {
      w.Header().set("Content-Type", "text/html; charset=utf-8");
      w.Write(R"(<html><body><script>
const ws = new WebSocket("wss://" + location.host + "/ws", "hzn-test");
ws.onopen = () => ws.send("hello from the browser");
ws.onmessage = (e) => fetch("/result?echo=" + encodeURIComponent(e.data));
ws.onerror = () => fetch("/result?echo=error");
</script></body></html>)");
    };
    TKX_WebServerOpts_Handler result;
    result.Url = "/result";
    result.Handler = [this](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest& r) {
      std::lock_guard lock(mu_);
      browser_echo_ = r.FormValue("echo");
      w.Write("ok");
    };
    o.Handlers = {ws, page, result};
    return o;
  }

  void Start(const TKX_WebServerOpts& o) {
    ASSERT_TRUE(server_.Init(o).ok());
    ASSERT_TRUE(server_.Start().ok());
    ASSERT_TRUE(WaitFor([&] { return server_.ListeningPort() != 0; }, 5s));
    port_ = std::to_string(server_.ListeningPort());
  }

  std::string Log(const std::string& which) {
    server_.FlushLogs();
    return hzn_testing::ReadFile(root_ + "/log/ws_" + which + ".log");
  }

  std::string root_, port_;
  TKX_WebServer server_;
  std::mutex mu_;
  std::string seen_ip_, seen_session_ip_, browser_echo_;
  std::atomic<int> closed_{0};
};

TEST_F(WebsocketServerTest, EchoFragmentsPingAndClose) {
  Start(Options());
  Client c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Upgrade()) << c.head() << Log("error");
  EXPECT_TRUE(Contains(c.head(), "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                 "Sec-WebSocket-Protocol: hzn-test\r\n\r\n"))
      << c.head();
  ASSERT_TRUE(WaitFor([&] { return server_.Hub->Snapshot().size() == 1; }, 5s));

  ASSERT_TRUE(c.Write(Masked(0x81, "hello")));
  EXPECT_EQ(c.DataFrame(), std::make_pair(0x81, std::string("hello")));

  // A fragmented message comes back whole; a long one in pieces of 512 KiB.
  ASSERT_TRUE(c.Write(Masked(0x01, "frag") + Masked(0x00, "men") + Masked(0x80, "ted")));
  EXPECT_EQ(c.DataFrame(), std::make_pair(0x81, std::string("fragmented")));
  const std::string big(600'000, 'b');
  ASSERT_TRUE(c.Write(Masked(0x81, big)));
  auto first = c.DataFrame();
  auto second = c.DataFrame();
  EXPECT_EQ(first.first, 0x01);
  EXPECT_EQ(second.first, 0x80);
  EXPECT_EQ(first.second + second.second, big);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(seen_ip_, "127.0.0.1");
    EXPECT_EQ(seen_session_ip_, "127.0.0.1");
  }

  // The hub's ping comes within its 5-second round.
  bool pinged = false;
  for (int i = 0; i < 3 && !pinged; ++i) {
    auto f = c.Frame();
    pinged = f.first == 0x89 && f.second.empty();
  }
  EXPECT_TRUE(pinged);
  ASSERT_TRUE(c.Write(Masked(0x8a, "")));  // pong

  ASSERT_TRUE(c.Write(Masked(0x88, "")));
  EXPECT_EQ(c.Frame().first, -1);  // the server ends the connection
  EXPECT_TRUE(WaitFor([&] { return server_.Hub->Snapshot().empty(); }, 5s));
  EXPECT_EQ(closed_, 1);

  const std::string access = Log("access");
  EXPECT_TRUE(Contains(access, "   0 200 127.0.0.1 /ws\n")) << access;
  EXPECT_TRUE(Contains(access, "   0 WS Client connected: ")) << access;
  const std::string errors = Log("error");
  for (const char* line : {"startup/server: starting hub", "startup/hub: starting pinger",
                           "startup/server: setting handler: /ws"}) {
    EXPECT_TRUE(Contains(errors, std::string("   0 ") + line + "\n")) << line << "\n" << errors;
  }
}

TEST_F(WebsocketServerTest, RefusedHandshakes) {
  Start(Options());
  struct Case {
    const char* name;
    std::string protocol_line;
  };
  const Case cases[] = {
      {"no subprotocol", ""},
      {"other subprotocol", "Sec-WebSocket-Protocol: chat\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Write(Client::Request(k.protocol_line)));
    std::string answer = c.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_TRUE(Contains(answer, "\r\n\r\nInvalid request\n")) << answer;
  }
  EXPECT_TRUE(server_.Hub->Snapshot().empty());
  EXPECT_TRUE(Contains(Log("error"), "   0 server/mux/handler: client upgrade failed: Invalid request\n"));
}

// Frames sent right behind the upgrade request all arrive, in order, wherever the take-over finds
// them: read by the HTTP layer, still sealed in the TLS session's input, or on the socket. Several
// records' worth of them leave some in each place.
TEST_F(WebsocketServerTest, FramesSentWithTheRequestAreKept) {
  Start(Options());
  Client c(port_);
  ASSERT_TRUE(c.ok());
  const std::string big(100'000, 'x');
  ASSERT_TRUE(c.Upgrade("Sec-WebSocket-Protocol: hzn-test\r\n",
                        Masked(0x81, "eager") + Masked(0x81, big) + Masked(0x81, "last")));
  EXPECT_EQ(c.DataFrame(), std::make_pair(0x81, std::string("eager")));
  EXPECT_EQ(c.DataFrame(), std::make_pair(0x81, big));
  EXPECT_EQ(c.DataFrame(), std::make_pair(0x81, std::string("last")));
}

// Bad frames and a peer that stops reading end that client only; the server and hub go on.
TEST_F(WebsocketServerTest, BadClientsEndAloneAndTheServerGoesOn) {
  Start(Options());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string huge = {static_cast<char>(0x81), static_cast<char>(0xff), static_cast<char>(0x80),
                      0, 0, 0, 0, 0, 0, 1};
  std::string over_cap = Masked(0x01, std::string(1'100'000, 'a')) + Masked(0x80, std::string(1'000'000, 'b'));
  const Case cases[] = {
      {"declared length with the top bit", huge},
      {"message over the cap", over_cap},
      {"unmasked after masked", Masked(0x01, "ab") + wsc::frameConstructor(true, true, 0, "cd")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(port_);
    ASSERT_TRUE(c.Upgrade());
    c.Write(k.bytes);
    EXPECT_EQ(c.DataFrame().first, -1);
  }
  {
    // Half a frame, then the peer goes away.
    Client c(port_);
    ASSERT_TRUE(c.Upgrade());
    ASSERT_TRUE(c.Write(Masked(0x81, "truncated").substr(0, 8)));
  }
  // A peer that asks for a flood and reads none of it.
  Client stuck(port_);
  ASSERT_TRUE(stuck.Upgrade());
  ASSERT_TRUE(stuck.Write(Masked(0x81, "flood")));

  Client good(port_);
  ASSERT_TRUE(good.Upgrade());
  ASSERT_TRUE(good.Write(Masked(0x81, "still here")));
  EXPECT_EQ(good.DataFrame(), std::make_pair(0x81, std::string("still here")));
  EXPECT_TRUE(Contains(hzn_testing::Run({"curl", "-sk", "https://127.0.0.1:" + port_ + "/result"}).out, "ok"));
  EXPECT_TRUE(WaitFor([&] { return server_.Hub->Snapshot().size() == 2; }, 5s));
  EXPECT_EQ(closed_, 4);
}

// Peers that close right after the upgrade, by a close frame sent with the request or by going
// away after the answer, leave neither a client in the hub nor a descriptor behind.
TEST_F(WebsocketServerTest, ClientsThatCloseAtOnceLeaveNothingBehind) {
  Start(Options());
  const size_t descriptors = OpenDescriptors();
  for (int i = 0; i < 100; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.ok());
    if (i % 2 == 0) {
      ASSERT_TRUE(c.Upgrade("Sec-WebSocket-Protocol: hzn-test\r\n", Masked(0x88, ""))) << i;
      EXPECT_EQ(c.DataFrame().first, -1);  // the server ends the connection
    } else {
      ASSERT_TRUE(c.Upgrade()) << i;
    }
  }
  EXPECT_TRUE(WaitFor([&] { return closed_ == 100; }, 20s)) << closed_;
  EXPECT_TRUE(WaitFor([&] { return server_.Hub->Snapshot().empty(); }, 5s))
      << server_.Hub->Snapshot().size() << " clients left";
  // Ended clients are released by the pinger's next round.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptors; }, 20s))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

// Peers that each declare a frame of the largest size and send none of it hold no more memory
// than their bytes; those over the server's bound are refused before the upgrade, and the server
// goes on.
TEST_F(WebsocketServerTest, HeavyHeadsStayCheapAndClientsOverTheBoundAreRefused) {
  constexpr size_t kMax = 50;
  TKX_WebServerOpts o = Options();
  o.WebsocketClientsMax = kMax;
  Start(o);
  std::vector<std::unique_ptr<Client>> heavy;
  for (size_t i = 0; i < kMax; ++i) {
    heavy.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(heavy.back()->Upgrade()) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return server_.Hub->Snapshot().size() == kMax; }, 10s));
  // What the clients cost before their heads (tasks, TLS sessions, read buffers) is counted out,
  // so the figure holds under sanitizers too, which enlarge a task's cost many times over.
  const long before = ResidentKiB();
  for (const auto& c : heavy) ASSERT_TRUE(c->Write(FrameHead(2'000'000)));
  // Committing the declared sizes would take about 100 MB. The readers take the heads within
  // moments of their arrival.
  const long limit_kib = kMax * 1024;
  WaitFor([&] { return ResidentKiB() - before > limit_kib; }, 2s);
  EXPECT_LT(ResidentKiB() - before, limit_kib) << before << " KiB before";

  for (int i = 0; i < 2; ++i) {
    Client over(port_);
    ASSERT_TRUE(over.Write(Client::Request("Sec-WebSocket-Protocol: hzn-test\r\n")));
    const std::string answer = over.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  }
  EXPECT_TRUE(Contains(Log("error"), "   0 server/mux/handler: client upgrade refused: 50 websocket "
                                     "clients connected\n"));
  EXPECT_TRUE(Contains(hzn_testing::Run({"curl", "-sk", "https://127.0.0.1:" + port_ + "/result"}).out, "ok"));
  heavy.pop_back();  // one leaves: a place is free again
  ASSERT_TRUE(WaitFor([&] { return server_.Hub->Snapshot().size() == kMax - 1; }, 10s));
  Client good(port_);
  ASSERT_TRUE(good.Upgrade()) << good.head();
  ASSERT_TRUE(good.Write(Masked(0x81, "room again")));
  EXPECT_EQ(good.DataFrame(), std::make_pair(0x81, std::string("room again")));
}

TEST_F(WebsocketServerTest, BrowserEchoes) {
  ASSERT_EQ(hzn_testing::Run({"sh", "-c", "command -v chromium"}).status, 0)
      << "chromium is needed (apt-get install chromium)";
  Start(Options());
  const std::string profile = root_ + "/chromium";
  // The browser is killed, so it never removes the directory it makes under TMPDIR: that goes
  // into the test's scratch directory, which the test removes.
  std::map<std::string, std::string> env = hzn_testing::Environment();
  env["TMPDIR"] = root_;
  pid_t browser = hzn_testing::Spawn(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
       "--no-first-run", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--user-data-dir=" + profile, "--ignore-certificate-errors",
       "https://127.0.0.1:" + port_ + "/"},
      env, root_ + "/chromium.out");
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard lock(mu_);
        return !browser_echo_.empty();
      },
      60s))
      << hzn_testing::ReadFile(root_ + "/chromium.out");
  ::kill(browser, SIGKILL);
  ::waitpid(browser, nullptr, 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(browser_echo_, "hello from the browser");
}

}  // namespace
}  // namespace kx_web_server
