#pragma once
// The serving machinery behind TKX_WebServer; internal to the server package. Asio and Beast stay
// out of it (see serving.h): they took most of the compile time of every file that included them.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx_web/kx_web_server/server.h"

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

// Lines wait here for the log task, which takes them in batches: a burst of requests costs the
// task one wake-up and each log one write call, instead of one of each per line. A queue holds at
// most kLogQueueMax lines; senders wait while it is full.
inline constexpr size_t kLogQueueMax = 4096;
// How long the log task lets a batch gather after its first line, and the size that ends the
// wait early. Lines reach the files at most this late.
inline constexpr std::chrono::milliseconds kLogBatchWindow{2};
inline constexpr size_t kLogBatchLines = 512;

// The two log queues and the close flag share one lock, so the log task can wait on all three.
struct TLogQueue::THub {
  std::mutex mu;
  std::condition_variable work;    // the log task waits for lines here
  std::condition_variable space;   // senders wait here while their queue is full
  std::condition_variable written; // Flush waits here
  std::vector<std::string> lines[2];
  bool closed = false;
  bool flush = false;  // a Flush waits: write without gathering
  uint64_t queued = 0;   // lines taken by Send so far
  uint64_t done = 0;     // of those, lines the log task has finished with
};

// Gives a request the lock its handler runs under, for TRequest::Unlocked.
struct TRequestLock {
  static void Attach(const TRequest& r, std::unique_lock<std::mutex>* lock) { r.lock_ = lock; }
};

struct TRoute {
  std::string pattern;
  TKX_WebServerOpts_Handler handler;
  // Requests of the route admitted and not yet answered, for its MaxInFlight.
  std::shared_ptr<std::atomic<size_t>> in_flight = std::make_shared<std::atomic<size_t>>(0);
};

// The router's choice for a request path: a route, or an answer of its own.
const TRoute* MatchRoute(const std::vector<TRoute>& routes, const std::string& clean_path);

// A request's TLS session and the socket `fd`, both released from the serving task's stream, and
// the bytes the HTTP layer read past the request, as a websocket connection that its users read
// and write themselves. The connection takes a reference of `ssl` and owns `fd`; what is left of
// the stream is to be dropped by the serving task.
kx::Result<std::shared_ptr<kx_websocket_common::TConn>> TakeOver(SSL* ssl, int fd,
                                                                 std::string readahead);

// The request wrapper's step for a websocket route: the client record, the upgrade, and the
// client's start in the hub.
void ServeWebsocket(TKX_WebServer& server, const TRoute& route,
                    const kx_web_session::TWebSession& session, TResponseWriter& w,
                    const TRequest& r, const std::string& host);

// The response head as it goes on the wire; `close` tells whether the connection ends after the
// answer, `send_body` whether the body (w.Body() or w.File()) follows the head.
std::string SerializeHead(const TRequest& r, const TResponseWriter& w, bool force_close,
                          bool& close, bool& send_body);
// The head and a body held in memory, as they go on the wire.
std::string SerializeResponse(const TRequest& r, const TResponseWriter& w, bool force_close,
                              bool& close);
// The bytes of a file body are read in pieces of this size, one piece held per connection.
inline constexpr size_t kFilePieceBytes = 64 << 10;
// Parses the request target into Path, RawQuery and the form values; false for a target that is
// no valid request URI.
bool ParseTarget(TRequest& r);

}  // namespace kx_web_server
