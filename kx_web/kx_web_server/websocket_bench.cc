// Echo of 64 KiB messages over one TLS connection on loopback: through a websocket route whose
// handler answers with the frame writer directly, and over a plain TLS echo with the same TLS
// policy and certificate. The ratio of the two MB/s figures is what the websocket layer costs.
//   build/<dir>/kx_web/kx_web_server/kx_web_server_websocket_bench
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "kx_web/kx_web_server/server.h"
#include "kx_web/kx_web_server/testing_client.h"
#include "kx_web/kx_web_server/tls.h"

namespace {

namespace wsc = kx_websocket_common;
using kx_web_server::testing::Client;

constexpr size_t kMessage = 64 * 1024;

std::string Root() {
  static const std::string root = [] {
    char dir[] = "/tmp/kx_ws_bench_XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    std::system(("mkdir -p " + std::string(dir) + "/log").c_str());
    return std::string(dir);
  }();
  return root;
}

kx_web_server::TKX_WebServer& Server() {
  static kx_web_server::TKX_WebServer* server = [] {
    auto* s = new kx_web_server::TKX_WebServer;
    kx_web_server::TKX_WebServerOpts o;
    o.LogPath = Root() + "/log/";
    o.LogUser = ::getuid();
    o.LogGroup = ::getgid();
    o.SSLPath = Root() + "/ssl/";
    o.SSLServer = "server";
    o.Addr = "127.0.0.1:0";
    o.IsWebsocket = true;
    o.WebsocketProtocol = "bench";
    kx_web_server::TKX_WebServerOpts_Handler ws;
    ws.Url = "/ws";
    ws.IsWebsocket = true;
    ws.WSHandlerReceive = [](kx_websocket_hub::TKX_Websocket_Hub_Client& c, const std::string& m) {
      (void)wsc::MessageWriteBytes(true, wsc::kOpText, m, *c.Conn);
    };
    o.Handlers = {ws};
    if (s->Init(o) || s->Start()) std::abort();
    while (s->ListeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s;
  }();
  return *server;
}

// A plain TLS echo on one thread per connection, with the server's own TLS context.
uint16_t PlainEcho() {
  static uint16_t port = [] {
    Server();
    auto ctx = kx_web_server::NewTLSContext({}, Root() + "/ssl/server.crt", Root() + "/ssl/server.key");
    if (!ctx.ok()) std::abort();
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0) std::abort();
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([lfd, ctx = *ctx] {
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, ctx] {
          int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          SSL* ssl = SSL_new(ctx->native_handle());
          SSL_set_fd(ssl, fd);
          if (SSL_accept(ssl) == 1) {
            char buf[65536];
            // A signal (the server's child processes ending) may cut a blocking read short.
            auto interrupted = [ssl](int r) {
              return SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ && errno == EINTR;
            };
            for (;;) {
              int n = SSL_read(ssl, buf, sizeof buf);
              if (n <= 0 && interrupted(n)) continue;
              if (n <= 0 || SSL_write(ssl, buf, n) != n) break;
            }
          }
          SSL_free(ssl);
          ::close(fd);
        }).detach();
      }
    }).detach();
    return ntohs(a.sin_port);
  }();
  return port;
}

void BM_PlainTLSEcho(benchmark::State& state) {
  Client c(std::to_string(PlainEcho()));
  if (!c.ok()) return state.SkipWithError("connect");
  const std::string msg(kMessage, 'p');
  for (auto _ : state) {
    if (!c.Write(msg) || c.Read(kMessage).size() != kMessage) return state.SkipWithError("echo");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage * 2));
}

void BM_WebsocketEcho(benchmark::State& state) {
  Client c(std::to_string(Server().ListeningPort()));
  if (!c.ok() || !c.Upgrade("Sec-WebSocket-Protocol: bench\r\n")) return state.SkipWithError("upgrade");
  // A browser masks every message afresh; the frame is built once here, as the server's work is
  // what is measured.
  const std::string frame = wsc::frameConstructor(false, true, wsc::kOpText, std::string(kMessage, 'w'));
  for (auto _ : state) {
    if (!c.Write(frame)) return state.SkipWithError("write");
    auto f = c.DataFrame();
    if (f.second.size() != kMessage) return state.SkipWithError("echo");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage * 2));
}

BENCHMARK(BM_PlainTLSEcho)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WebsocketEcho)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
