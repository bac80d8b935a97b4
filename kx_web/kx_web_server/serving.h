#pragma once
// The I/O side of the serving machinery: the listener, the TLS context and the connection tasks,
// on Asio and Beast. Only the files that drive them include this; everything else of the server
// package goes through server_internal.h.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kx_web/kx_web_server/server_internal.h"
#include "kx_web/kx_web_server/tls.h"

namespace kx_web_server {

// The connections the serving task holds, against Opts.ConnectionsMax. Touched on the I/O thread
// only, but `closing`, which Stop sets before the I/O thread ends: the connection frames destroyed
// after that (with the I/O context) touch nothing else.
struct TConnSlots {
  size_t held = 0;
  // One closer per connection idle between requests, the longest idle first: at the bound the
  // first is closed to make room for a new connection.
  std::list<std::function<void()>> idle;
  std::function<void()> wake;  // set while the accept loop waits for a connection to end
  std::optional<std::chrono::steady_clock::time_point> said;  // the last line about the bound
  std::atomic<bool> closing{false};
};

struct TKX_WebServer::THTTPServer {
  boost::asio::io_context io{1};
  // Handlers that may block run here, so they stall no handshake and no other connection.
  boost::asio::thread_pool handlers{kHandlerThreads};
  // Serialises handlers when there are no sessions (the session lock does it otherwise).
  std::mutex handler_mu;
  std::thread serving;
  // Made by Start before the serving task runs, so a pair that does not load or a port that is
  // taken is Start's error.
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::thread log_task;
  std::shared_ptr<TLogQueue::THub> hub;
  TTLSConfig tls;
  std::vector<TRoute> routes;
  std::atomic<uint16_t> port{0};
  std::shared_ptr<TConnSlots> slots = std::make_shared<TConnSlots>();
};

// Accepts connections on a listening socket and serves each in its own coroutine.
void ServeListener(TKX_WebServer& server, TKX_WebServer::THTTPServer& s,
                   boost::asio::ip::tcp::acceptor& acceptor,
                   std::shared_ptr<boost::asio::ssl::context> ctx);

}  // namespace kx_web_server
