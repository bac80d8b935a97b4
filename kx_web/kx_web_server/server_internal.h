#pragma once
// The serving machinery behind TKX_WebServer; internal to the server package.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx_web/kx_web_server/server.h"
#include "kx_web/kx_web_server/tls.h"

namespace kx_web_server {

// Timeouts and limits of the HTTP layer.
inline constexpr std::chrono::seconds kReadTimeout{120};       // the whole request
inline constexpr std::chrono::seconds kReadHeaderTimeout{5};   // the request head, and the handshake
inline constexpr std::chrono::seconds kWriteTimeout{120};
inline constexpr std::chrono::seconds kIdleTimeout{120};       // between keep-alive requests
inline constexpr std::chrono::milliseconds kCloseLinger{500};  // for the peer to take our close
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// Bodies are read whole before the handler runs; the pages post small forms only.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The two log queues and the close flag share one lock, so the log task can wait on all three.
struct TLogQueue::THub {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> slots[2];
  bool closed = false;
};

struct TRoute {
  std::string pattern;
  TKX_WebServerOpts_Handler handler;
};

struct TKX_WebServer::THTTPServer {
  boost::asio::io_context io{1};
  // Handlers run here one at a time, so a handler that blocks stalls no handshake.
  boost::asio::thread_pool handlers{1};
  std::thread serving;
  std::thread log_task;
  std::shared_ptr<TLogQueue::THub> hub;
  TTLSConfig tls;
  std::vector<TRoute> routes;
  std::atomic<uint16_t> port{0};
};

// The router's choice for a request path: a route, or an answer of its own.
const TRoute* MatchRoute(const std::vector<TRoute>& routes, const std::string& clean_path);

// Accepts connections on a listening socket and serves each in its own coroutine.
void ServeListener(TKX_WebServer& server, TKX_WebServer::THTTPServer& s,
                   boost::asio::ip::tcp::acceptor& acceptor,
                   std::shared_ptr<boost::asio::ssl::context> ctx);

// The response bytes as they go on the wire; `close` tells whether the connection ends after.
std::string SerializeResponse(const TRequest& r, const TResponseWriter& w, bool force_close,
                              bool& close);
// Parses the request target into Path, RawQuery and the form values; false for a target that is
// no valid request URI.
bool ParseTarget(TRequest& r);

}  // namespace kx_web_server
