#pragma once
// The HTTPS server of the web library. A caller fills TKX_WebServerOpts, calls Init and then
// Start. The server makes a self-signed certificate pair when none exists, serves TLS only under
// one fixed policy (set on the TLS context itself, whatever the host's OpenSSL configuration
// says), writes an access log and an error log through one log task, tests every client address
// against an access list, and runs each route's handler with the caller's web session under the
// session manager's lock, saving the session afterwards.
//
// Tasks: the serving task runs one coroutine per connection on a single I/O thread; handlers run
// one at a time, under the session lock. A handler that may block (for instance on a program it
// runs) runs on a handler thread, so that it stalls no other connection, and does its waiting on
// a peer outside the lock (TRequest::Unlocked); one marked as never blocking runs on the I/O
// thread itself when the lock is free and the caller already has a session (a fresh session's
// identifier takes a program run). The log task owns both log files. No request ends the
// process: whatever the HTTP layer cannot take is answered with a 4xx and logged.
// Handlers are plain functions: a handler that throws answers 500, is logged, and never leaves
// the session lock held or ends the process.
//
// A route marked as a websocket upgrades its connection and hands it to the hub, which reads
// and writes it from tasks of its own (kx_websocket_hub); the hub's pinger runs with the server
// option IsWebsocket.
#include <sys/types.h>

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx_file/file.h"
#include "kx_log/log.h"
#include "kx_web/kx_web_server/http.h"
#include "kx_web/kx_web_session/session.h"
#include "kx_web/kx_websocket_common/websocket.h"
#include "kx_web/kx_websocket_hub/hub.h"

namespace kx_web_server {

// One request as a handler sees it.
struct TRequest {
  std::string Method;
  std::string RequestURI;  // the target as the client sent it: path and query
  std::string Path;        // percent-decoded and in clean form (the router redirects otherwise)
  std::string RawQuery;    // without the "?"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::string Host;  // the Host header
  boost::beast::http::fields Header;
  std::string Body;
  // The socket peer as "ip:port". Forwarding headers (X-Forwarded-For and the like) are never
  // consulted: whoever can write a header could otherwise speak for any address.
  std::string RemoteAddr;
  TValues Form;      // URL-encoded body values (POST, PUT, PATCH) first, then the query's
  TValues PostForm;  // the body's values only

  // The request's cookies with a valid name and value, in order.
  std::vector<kx_web_session::TCookie> Cookies() const;
  // The first value of a form or query key, "" when absent.
  std::string FormValue(const std::string& key) const;
  // For a step of a handler that waits on a peer or a program: runs `work` with the lock the
  // handler runs under (the session lock) released, so that other requests are served meanwhile,
  // and takes the lock again before returning. `work` touches neither the session nor anything
  // else that lock guards. Only for routes that may block; elsewhere it just runs `work`.
  void Unlocked(const std::function<void()>& work) const;

 private:
  friend struct TRequestLock;
  mutable std::unique_lock<std::mutex>* lock_ = nullptr;
};

// Collects a handler's answer. Header() may be changed until WriteHeader (or the first Write);
// changes after that are ignored, as they would be on a streamed response. Without a
// Content-Type the server derives one from the body's first bytes.
class TResponseWriter : public kx_websocket_common::THijacker {
 public:
  using THijack = std::function<kx::Result<std::shared_ptr<kx_websocket_common::TConn>>()>;

  boost::beast::http::fields& Header() { return header_; }
  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int code);
  // Appends to the body, fixing the status at 200 when WriteHeader was not called; a file body
  // set before is dropped.
  void Write(std::string_view data);
  // A body sent from an open file: the server reads it in pieces while the answer goes out, so
  // the file never sits whole in memory. `size` bytes are sent (the file's size when it was
  // opened); should the file end sooner, the connection is closed short of them and the error
  // log names `name`.
  struct TFileBody {
    std::shared_ptr<const kx_file::TFd> fd;
    uint64_t size = 0;
    std::string name;
  };
  // Makes an open regular file the body, in place of anything written before, fixing the status
  // at 200 when WriteHeader was not called.
  void WriteFile(TFileBody file);

  int Status() const { return status_; }  // 0 until the status is fixed
  const std::string& Body() const { return body_; }
  const std::optional<TFileBody>& File() const { return file_; }
  // The header as it stood when the status was fixed (the live one before that).
  const boost::beast::http::fields& SentHeader() const { return status_ ? sent_ : header_; }

  // Takes the request's connection over; only a websocket route's request offers it. After
  // success the server writes no answer and leaves the connection alone.
  kx::Result<std::shared_ptr<kx_websocket_common::TConn>> Hijack() override;
  bool Hijacked() const { return hijacked_; }
  // Set by the server for the request of a websocket route.
  void SetHijack(THijack hijack) { hijack_ = std::move(hijack); }

 private:
  THijack hijack_;
  bool hijacked_ = false;
  boost::beast::http::fields header_;
  boost::beast::http::fields sent_;
  int status_ = 0;
  std::string body_;
  std::optional<TFileBody> file_;
};

// Answers with a plain-text error: the text and a line end, "nosniff", the given status.
void Error(TResponseWriter& w, std::string_view text, int code);

using THandlerFunc = std::function<void(kx_web_session::TWebSession& session,
                                        TResponseWriter& w, const TRequest& r)>;

// Handler threads. Handlers run one at a time under the session lock, but one that waits on a
// peer outside the lock (TRequest::Unlocked) keeps its thread meanwhile; the others let the
// remaining handlers and the session making of new visitors go on beside a few such waits.
inline constexpr size_t kHandlerThreads = 8;

// Connections held at once. Each may hold a request head of about 1 MiB and a body of 1 MiB
// while it is read (up to the read time-out), so this bounds what clients can make the server
// hold in total at about 2.2 MiB a connection, some 70 MiB here. Beyond it new connections wait
// in the listen queue until one ends; a connection idle between requests is closed to make room
// first. Reaching it is said in the error log at most once a minute.
inline constexpr size_t kConnectionsMax = 32;

// One route.
struct TKX_WebServerOpts_Handler {
  std::string Url;  // "/x" matches that path only, "/x/" every path below it; empty is skipped
  THandlerFunc Handler;
  bool IsWebsocket = false;
  bool BroadcastIgnore = false;
  bool ACLIgnore = false;  // the route skips the access-list test
  // The handler never waits on a program, a peer or anything slow, so the server may run it on
  // the connection's own I/O thread, without a hand-off to the handler thread.
  bool IsNonBlocking = false;
  // Requests of the route handled at once (0: no bound). One beyond them is answered at once with
  // 503 and a Retry-After of RetryAfter, with a line in the error log, and takes no handler
  // thread. A route whose handler waits on a peer, bounded below kHandlerThreads, can then never
  // hold every handler thread while others wait for one.
  size_t MaxInFlight = 0;
  std::chrono::seconds RetryAfter{5};
  // A websocket route's handlers: each message a client receives, and the client's end.
  kx_websocket_hub::TKX_Websocket_Hub_Client::THandlerReceive WSHandlerReceive{};
  kx_websocket_hub::TKX_Websocket_Hub_Client::THandlerClose WSHandlerClose{};
};

struct TKX_WebServerOpts {
  std::string WebRootPath;  // for the handlers; the server does not read it
  std::string LogPath;      // directory of the two logs
  std::string LogPrefix;    // <LogPath><LogPrefix>access.log and …error.log
  uid_t LogUser = 0;
  gid_t LogGroup = 0;
  std::string SSLPath;    // certificate directory, ending with "/"
  std::string SSLServer;  // <SSLPath><SSLServer>.crt and .key
  std::vector<std::string> SSLClient;  // client certificate pairs, with mutual TLS only
  std::string Addr;                    // "[host]:port", IPv4 only; port 0 picks a free one
  bool IsTLS = true;                   // not consulted: the server always serves TLS
  bool IsMutualTLS = false;
  bool IsWebsocket = false;          // start the hub's pinger
  std::string WebsocketProtocol;     // required of and echoed to upgrades; "*" takes any offered
  // Websocket clients held at once; an upgrade beyond them is answered 503 and not upgraded.
  size_t WebsocketClientsMax = kx_websocket_hub::kClientsMax;
  size_t ConnectionsMax = kConnectionsMax;  // connections held at once (see kConnectionsMax)
  bool UseACL = false;
  std::vector<std::string> ACL;  // addresses and CIDR networks
  bool UseSession = false;
  std::vector<TKX_WebServerOpts_Handler> Handlers;
  kx_web_session::TKX_SessionManagerOpts SessionManagerOpts;
};

// A queue of log lines, drained in order by the server's log task, which writes them in batches
// a moment after they arrive; Send waits only while the queue is full, so a burst of requests
// waits on the log task only when it falls far behind. Copies share the queue. Sends on a queue
// that was never made, or after the server stopped, are dropped.
class TLogQueue {
 public:
  void Send(std::string text) const;

  struct THub;  // shared by both queues and the log task

 private:
  friend class TKX_WebServer;
  std::shared_ptr<THub> hub_;
  int slot_ = 0;
};

// Writes a fresh self-signed pair <base>.crt and <base>.key (RSA 2048, valid 730 days, for
// 127.0.0.1 and localhost) for the kind "server" or "client"; without `overwrite` an existing file
// of the pair makes it return false. Each file is written whole or not at all, the key (0600 from
// its creation) before the certificate, and the old certificate is removed first: a pair is whole
// once its certificate is there, whenever the writing stops. A file it cannot write leaves no
// part of the new pair behind, and it returns false with the reason, which names the file, in
// `why`. Only regular files are replaced: a link or anything else at a name of the pair is
// refused ("open <path>: not a regular file"). When the certificate cannot be built it writes
// the reason to standard error and ends the process with status 1, as start-up cannot go on.
bool CertificateGenerate(const std::string& kind, const std::string& base, bool overwrite,
                         kx::Error* why = nullptr);

class TKX_WebServer {
 public:
  TKX_WebServer();
  // Stops serving and joins the server's tasks; the daemon keeps its server until it ends.
  ~TKX_WebServer();
  TKX_WebServer(const TKX_WebServer&) = delete;
  TKX_WebServer& operator=(const TKX_WebServer&) = delete;

  // Sets the server up; stops at the first failing step and returns its error.
  kx::Error Init(const TKX_WebServerOpts& opts);
  // Loads the certificate pair, listens on Opts.Addr, then starts the session clean-up and the
  // serving task and returns. Refuses, without blocking, a server whose Init did not finish, and
  // fails (with a line in the error log) when the pair does not load or the port cannot be had.
  kx::Error Start();
  // Serves on Opts.Addr with the given pair until serving stops; runs in the serving task.
  kx::Error ListenAndServeTLS(const std::string& cert_file, const std::string& key_file);
  // Whether a client address may pass the access list.
  bool ACL_Test(const std::string& host) const;
  // Ends serving and the log task and waits for them.
  void Stop();
  // Writes the log lines queued so far and waits for that, at most `limit`; for a process that
  // ends without Stop.
  void FlushLogs(std::chrono::milliseconds limit = std::chrono::seconds(2));
  // The port the listener is bound to; 0 until it listens.
  uint16_t ListeningPort() const;

  TKX_WebServerOpts Opts;
  std::shared_ptr<kx_log::TKXLog> LogError;
  std::shared_ptr<kx_log::TKXLog> LogAccess;
  TLogQueue ChanLogError;
  TLogQueue ChanLogAccess;
  std::optional<kx_web_session::TWebSessionManager> SessionManager;
  std::shared_ptr<kx_websocket_hub::TKX_Websocket_Hub> Hub;

  struct THTTPServer;  // the listener, the TLS context and the connection tasks

 private:
  kx::Error _init_logs();
  kx::Error _init_certs();
  void _init_chan_listener();
  kx::Error _init_tls();
  void _init_mux();
  kx::Error _init_session_manager();
  kx::Error _init_session_key();

  std::unique_ptr<THTTPServer> Server;
  bool ready_ = false;
};

}  // namespace kx_web_server
