#pragma once
// The websocket hub of the HTTPS server: the upgrade handshake on a connection the server hands
// over, the list of connected clients that a pinger task pings every 5 seconds, and per client a
// reader task (Listener) and a writer task (ListenerQueue) for its out-queue.
//
// The hub's list is changed and copied only under the hub's lock. A client's Stop is serialised
// by the client's lock and closes the connection once. Route handlers run on the client's reader
// task; they may write to the connection directly (MessageWriteBytes) or queue with Send.
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx/error.h"
#include "kx_web/kx_web_session/session.h"
#include "kx_web/kx_websocket_common/websocket.h"

namespace kx_websocket_hub {

using kx_websocket_common::TConn;

// A log queue of the server, as the hub and its clients write to it.
using TLogSend = std::function<void(std::string)>;

inline constexpr std::chrono::seconds kPingInterval{5};
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::milliseconds kQueuePause{50};
inline constexpr std::chrono::seconds kTimeoutPause{1};
// Write time-outs of the writer task in a row that it bears; the next one stops the client.
inline constexpr int kTimeoutsBorne = 3;
// Clients a hub holds at most. Each holds a descriptor, a TLS session, two tasks and up to a
// message's worth of read buffer; 256 leaves most of the usual 1,024 descriptors to the
// server's HTTP connections and bounds the read buffers at about 500 MB.
inline constexpr size_t kClientsMax = 256;

// A stop signal that every task sees once it is given: a latch rather than a one-slot queue, so
// that both tasks of a client, and a task asleep between rounds, notice it at once.
class TChanClose {
 public:
  void Send();
  bool Has() const;
  // Sleeps for `d` or until the signal comes; true when it came.
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

struct TKX_Websocket_Hub_Client : std::enable_shared_from_this<TKX_Websocket_Hub_Client> {
  using THandlerReceive = std::function<void(TKX_Websocket_Hub_Client&, const std::string&)>;
  using THandlerClose = std::function<void(TKX_Websocket_Hub_Client&)>;

  ~TKX_Websocket_Hub_Client();

  std::mutex mu;  // guards Stop
  std::string UUID;
  kx_web_session::TWebSession Session;
  std::string Ip;
  std::string Address;  // unset
  std::shared_ptr<TConn> Conn;
  std::atomic<kx_websocket_common::Clock::time_point> LastPong{};
  int TimeoutCount = 0;  // the writer task's alone
  THandlerReceive HandlerReceive;
  THandlerClose HandlerClose;
  TLogSend ChanLogAccess;
  TLogSend ChanLogError;
  TChanClose ChanClose;
  std::function<void(const std::string&)> CallbackClose;
  bool FlagLoopBreak = false;  // not consulted
  std::atomic<bool> IsStopped{false};
  bool BroadcastIgnore = false;

  // Starts the reader and the writer task. When one cannot start, the client is stopped, so that
  // a task that did start ends, and the error is returned.
  kx::Error Start();
  // Stops the client once: with `signal` both tasks are told to end; the connection is closed.
  void Stop(bool signal);
  // Queues a text message for the writer task.
  void Send(std::string message);
  // Messages waiting to be sent.
  size_t Queued();
  // Waits until both tasks have ended; never from one of them. Once a client is added to a hub,
  // the hub joins it (its pinger, or Stop): only the hub's owner code calls this then. Two callers
  // at once are safe all the same: the second waits for the first.
  void Join();
  // Whether both tasks have ended.
  bool Done() const { return tasks_left_ == 0; }

  void Listener();
  void ListenerQueue();

 private:
  kx::Error start_task(std::thread& t, void (TKX_Websocket_Hub_Client::*task)());

  std::mutex queue_mu_;
  std::deque<std::string> QueueOut;
  std::mutex join_mu_;  // two joins of one thread at once would leave one waiting for good
  std::thread listener_, writer_;
  std::atomic<int> tasks_left_{0};
};

using TClientPtr = std::shared_ptr<TKX_Websocket_Hub_Client>;

class TKX_Websocket_Hub {
 public:
  ~TKX_Websocket_Hub();

  // Starts the pinger.
  void Start();
  // Adds a client to the list and starts its tasks, both under the hub's lock: a client that
  // ends at once then always finds itself in the list to leave. Refuses (the client neither added
  // nor started) once the hub has stopped or holds ClientsMax clients. A client whose tasks
  // cannot all start leaves the list at once, stopped, and the error is returned.
  kx::Error AddClient(TClientPtr client);
  // Whether the list holds ClientsMax clients.
  bool Full();
  void Pinger();
  void _remove_client_by_uuid(const std::string& uuid);
  // _remove_client_by_uuid bound to this hub, for the clients' CallbackClose.
  std::function<void(const std::string&)> CallbackClientClose();
  // Ends the pinger and every client and waits for their tasks.
  void Stop();
  // A copy of the client list.
  std::vector<TClientPtr> Snapshot();

  TLogSend ChanLogAccess;
  TLogSend ChanLogError;
  TChanClose ChanClose;
  size_t ClientsMax = kClientsMax;  // set before the first client

 private:
  std::mutex mu_;
  std::vector<TClientPtr> Clients;
  // Clients taken out of the list whose tasks may still run; joined by the pinger or at Stop.
  std::vector<TClientPtr> ended_;
  std::thread pinger_;
};

// Checks a websocket upgrade request and answers it on the connection taken over from the
// server: "Invalid request" unless Sec-WebSocket-Version is "13", Sec-WebSocket-Protocol is given
// and holds the server's protocol (any with "*"), and Sec-WebSocket-Key is given.
kx::Result<std::shared_ptr<TConn>> Upgrade(const std::string& protocol,
                                           kx_websocket_common::THijacker& w,
                                           const boost::beast::http::fields& header);

}  // namespace kx_websocket_hub
