/*
 * Sets up, runs and stops the HTTPS server, and implements its log queues, access-list test and
 * response collecting. Init opens the logs, prepares the certificate pairs, starts the log task
 * and builds the route table. Start then binds the port and runs the I/O loop on a thread of its
 * own. Log lines pass from Send through a hub, shared under one mutex, to logLoop, which writes
 * them to the files. Stop takes things down in an order that lets the websocket hub, the
 * connections and the handlers still log while they end.
 */
#include "kx_web/kx_web_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "kx/go.h"
#include "kx/shortfall.h"
#include "kx_crypt/crypt.h"
#include "kx_file/file.h"
#include "kx_web/kx_web_server/serving.h"

namespace kx_web_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- log queues ----

void TLogQueue::Send(std::string text) const {
  if (!hub_) return;
  std::unique_lock lock(hub_->mu);
  std::vector<std::string>& q = hub_->lines[slot_];
  hub_->space.wait(lock, [&] { return hub_->closed || q.size() < kLogQueueMax; });
  // Stop may have closed the hub during the wait. The line is dropped then, since the log task may
  // already have drained the queues and ended.
  if (hub_->closed) return;
  // Only the first line of a batch, and the one that fills it, need to wake the task.
  const bool wake =
      (hub_->lines[0].empty() && hub_->lines[1].empty()) || q.size() + 1 == kLogBatchLines;
  q.push_back(std::move(text));
  // Counts the lines of both queues together. FlushLogs compares it with `done`, so it must grow
  // under the same lock as the push.
  ++hub_->queued;
  if (wake) hub_->work.notify_one();
}

namespace {

// Waits for lines on either queue and writes them to that queue's log, a batch at a time, until
// the hub is closed; lines already queued then are still written.
void logLoop(std::shared_ptr<TLogQueue::THub> hub, std::shared_ptr<kx_log::TKXLog> error_log,
             std::shared_ptr<kx_log::TKXLog> access_log) {
  // Index 0 is the error log and 1 the access log, matching the slots set in _init_logs. The
  // cleared vectors are swapped back into the hub on the next round, so their capacity is reused.
  std::vector<std::string> batch[2];
  std::unique_lock lock(hub->mu);
  for (;;) {
    auto pending = [&] { return !hub->lines[0].empty() || !hub->lines[1].empty(); };
    hub->work.wait(lock, [&] { return hub->closed || pending(); });
    if (!pending()) return;  // closed and drained
    // A first line has arrived, so linger for up to one batch window to gather more. Closing, a
    // flush or a full batch on either queue ends the wait early.
    hub->work.wait_for(lock, kLogBatchWindow, [&] {
      return hub->closed || hub->flush || hub->lines[0].size() >= kLogBatchLines ||
             hub->lines[1].size() >= kLogBatchLines;
    });
    batch[0].swap(hub->lines[0]);
    batch[1].swap(hub->lines[1]);
    // Both queues are empty now, so every sender held back by a full queue may go on, not just
    // one.
    hub->space.notify_all();
    // The files are written without the lock, so a slow disk does not hold up Send until a queue
    // fills again.
    lock.unlock();
    error_log->WriteLines(0, batch[0]);
    access_log->WriteLines(0, batch[1]);
    const uint64_t n = batch[0].size() + batch[1].size();
    batch[0].clear();
    batch[1].clear();
    lock.lock();
    // Counted only after both writes have returned. Counting at the swap would let FlushLogs
    // return with lines still in memory.
    hub->done += n;
    hub->written.notify_all();
  }
}

// Sets a file's mode through its descriptor: the certificate directory is shared with the web
// console, so a name there is never followed through a symbolic link.
void chmodRegular(const std::string& path, mode_t mode) {
  kx::Result<int> fd = kx_log::OpenRegular(path, O_RDONLY, 0);
  if (!fd.ok()) return;
  (void)::fchmod(*fd, mode);
  ::close(*fd);
}

// Whether a file of a certificate pair is missing, or empty as only a write of the pair that
// failed or was cut short leaves it (no admin puts an empty file there). Anything else, a file
// that does not load among them, is the admin's to mend and is never replaced.
bool pairPartMissing(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a symbolic link, even a dangling one, counts as present. An
  // error other than ENOENT, such as a refused access, also counts as present and leaves the pair
  // alone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// Address and network parsing for the access list; IPv4-mapped IPv6 addresses count as IPv4.
struct TAddr {
  unsigned char bytes[16] = {};
  size_t len = 0;
};

bool parseAddr(const std::string& text, TAddr& out) {
  if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
    out.len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes, kMapped, 12) == 0) {
    std::memmove(out.bytes, out.bytes + 12, 4);
    out.len = 4;
  } else {
    out.len = 16;
  }
  return true;
}

// Splits "address/prefix" into the network's bytes and its prefix length. A text without a slash
// returns false, so a plain address in the access list is matched only by the text comparison in
// ACL_Test.
bool parseCIDR(const std::string& text, TAddr& net, size_t& bits) {
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash + 1 == text.size() || text.size() - slash > 4) return false;
  std::string addr = text.substr(0, slash);
  bits = 0;
  for (size_t i = slash + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    bits = bits * 10 + static_cast<size_t>(text[i] - '0');
  }
  bool v4 = inet_pton(AF_INET, addr.c_str(), net.bytes) == 1;
  if (v4) {
    net.len = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), net.bytes) == 1) {
    net.len = 16;
  } else {
    return false;
  }
  return bits <= net.len * 8;
}

bool netContains(const TAddr& net, size_t bits, const TAddr& ip) {
  if (net.len != ip.len) return false;
  for (size_t i = 0; i < net.len && bits > 0; ++i) {
    // With a prefix of 17, `bits` runs 17, 9, 1: two bytes are compared whole, and the third with
    // 0xff << 7, cut to 0x80, which is its top bit.
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
    bits = bits >= 8 ? bits - 8 : 0;
  }
  return true;
}

}  // namespace

// ---- the server ----

TKX_WebServer::TKX_WebServer() = default;

// The threads must be joined before the members they use are destroyed. Stop also copes with a
// server whose Init failed part way.
TKX_WebServer::~TKX_WebServer() { Stop(); }

kx::Error TKX_WebServer::Init(const TKX_WebServerOpts& opts) {
  // Peers that vanish mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  TLSInitLibrary();
  // Init may be called again: the earlier server's tasks are ended and joined before its state is
  // replaced. This also clears `ready_`, so an Init that fails below leaves a server that Start
  // refuses.
  Stop();
  SessionManager.reset();
  Server = std::make_unique<THTTPServer>();
  Opts = opts;

  if (kx::Error err = _init_logs()) return err;
  // Written straight to the file because the log task does not run yet. Once _init_chan_listener
  // has started it, lines go through the queues.
  LogError->Write(0, "startup/server: server is starting");
  LogError->Write(0, "startup/server: validating certificates");
  if (kx::Error err = _init_certs()) return err;
  LogError->Write(0, "startup/server: starting channel listener");
  _init_chan_listener();
  if (kx::Error err = _init_tls()) return err;
  Hub = std::make_shared<kx_websocket_hub::TKX_Websocket_Hub>();
  Hub->ClientsMax = Opts.WebsocketClientsMax;
  // The callback holds its own copy of the queue, not a pointer to this server, so it stays valid
  // after Stop, when its lines are simply dropped.
  Hub->ChanLogError = [q = ChanLogError](std::string line) { q.Send(std::move(line)); };
  Hub->ChanLogAccess = [q = ChanLogAccess](std::string line) { q.Send(std::move(line)); };
  if (Opts.IsWebsocket) {
    ChanLogError.Send("startup/server: starting hub");
    Hub->Start();
  }
  _init_mux();
  if (Opts.UseSession) {
    if (kx::Error err = _init_session_manager()) return err;
  }
  ready_ = true;
  return {};
}

kx::Error TKX_WebServer::_init_logs() {
  if (Opts.LogPath.empty()) return kx::Err("Failed to open logs: no log path defined");
  // Path, prefix and name are joined without a separator, so LogPath has to end with a slash:
  // "/var/log/" and "web-" give "/var/log/web-access.log".
  auto access = kx_log::LogOpen(Opts.LogPath + Opts.LogPrefix + "access.log", Opts.LogUser,
                                Opts.LogGroup);
  if (!access.ok()) return kx::Err("Failed to open log (access): " + access.error().text());
  LogAccess = *access;
  auto error = kx_log::LogOpen(Opts.LogPath + Opts.LogPrefix + "error.log", Opts.LogUser,
                               Opts.LogGroup);
  if (!error.ok()) return kx::Err("Failed to open log (error): " + error.error().text());
  LogError = *error;
  // Each Init makes a new hub. Copies of the queues from an earlier run stay tied to the old,
  // closed one and cannot write into the new run's logs.
  Server->hub = std::make_shared<TLogQueue::THub>();
  ChanLogError.hub_ = Server->hub;
  ChanLogError.slot_ = 0;
  ChanLogAccess.hub_ = Server->hub;
  ChanLogAccess.slot_ = 1;
  return {};
}

kx::Error TKX_WebServer::_init_certs() {
  if (Opts.SSLPath.empty() || Opts.SSLServer.empty()) {
    return kx::Err("Server SSL path and name must be defined");
  }
  std::string dir = Opts.SSLPath;
  // A trailing slash would make the open follow a symbolic link.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The mode is set through the opened descriptor, so it applies to the directory that was
  // checked. A path that exists but does not open this way keeps its mode, and only a missing one
  // is created.
  if (kx::Result<int> dfd = kx_file::DirOpen(dir, O_NOFOLLOW); dfd.ok()) {
    (void)::fchmod(*dfd, 0700);
    ::close(*dfd);
  } else if (!kx_file::FileExists(dir)) {
    (void)kx_file::MkdirAll(dir, 0700);
  }

  auto ensure = [&](const std::string& kind, const std::string& name) -> kx::Error {
    const std::string base = Opts.SSLPath + name;
    // One missing or empty half is enough to make both files anew, as a certificate is of use only
    // with its own key. A pair with both parts present returns here with its modes unchanged.
    if (!pairPartMissing(base + ".crt") && !pairPartMissing(base + ".key")) return {};
    kx::Error why;
    if (!CertificateGenerate(kind, base, true, &why)) {
      return kx::Err("Failed to generate cert: " + (why ? why.text() : base + ".crt"));
    }
    chmodRegular(base + ".crt", 0600);
    chmodRegular(base + ".key", 0600);
    return {};
  };
  if (kx::Error err = ensure("server", Opts.SSLServer)) return err;
  if (!Opts.IsMutualTLS) return {};
  if (Opts.SSLClient.empty()) return kx::Err("At least one client cert must be defined");
  for (const std::string& client : Opts.SSLClient) {
    if (kx::Error err = ensure("client", client)) return err;
  }
  return {};
}

void TKX_WebServer::_init_chan_listener() {
  Server->log_task = std::thread(logLoop, Server->hub, LogError, LogAccess);
}

// Collects the client certificates, without their keys, into the configuration that listenTLS
// later hands to NewTLSContext. It runs after _init_certs, which has made any missing pair by
// then.
kx::Error TKX_WebServer::_init_tls() {
  Server->tls = TTLSConfig{};
  if (!Opts.IsMutualTLS) return {};
  Server->tls.mutual = true;
  for (const std::string& client : Opts.SSLClient) {
    kx::Result<std::string> pem = ReadPEMFile(Opts.SSLPath + client + ".crt");
    if (!pem.ok()) return kx::Err("Failed to load client cert: " + pem.error().text());
    Server->tls.client_pems.push_back(*pem);
  }
  return {};
}

void TKX_WebServer::_init_mux() {
  Server->routes.clear();
  for (const TKX_WebServerOpts_Handler& h : Opts.Handlers) {
    ChanLogError.Send("startup/server: setting handler: " + h.Url);
    if (h.Url.empty()) {
      ChanLogError.Send("_init_mux:error:empty handler, skipping");
      continue;
    }
    bool taken = false;
    // Patterns are compared as exact text, so "/x" and "/x/" are two routes. Of equal ones the
    // first in Opts.Handlers wins.
    for (const TRoute& r : Server->routes) taken = taken || r.pattern == h.Url;
    if (taken) {
      ChanLogError.Send("_init_mux:error:multiple registrations for " + h.Url + ", skipping");
      continue;
    }
    Server->routes.push_back(TRoute{h.Url, h});
  }
}

kx::Error TKX_WebServer::_init_session_key() {
  const std::string& path = Opts.SessionManagerOpts.SessionKeyPath;
  // An existing key file is never rewritten, so the key stays the same across restarts. Only a
  // missing one gets 32 fresh random bytes, readable by the owner alone.
  if (kx_file::FileExists(path)) return {};
  kx::Result<std::string> key = kx_crypt::_genRandomBytes(32);
  if (!key.ok()) return key.error();
  return kx_file::FileWriteBytes(path, *key, 0600);
}

kx::Error TKX_WebServer::_init_session_manager() {
  if (kx::Error err = _init_session_key()) return err;
  kx::Result<kx_web_session::TWebSessionManager> manager =
      kx_web_session::NewWebSessionManager(Opts.SessionManagerOpts);
  if (!manager.ok()) return manager.error();
  SessionManager = std::move(manager.value());
  return {};
}

namespace {

// Loads the pair into a TLS context and binds and listens on opts.Addr over IPv4, keeping both in
// `s` for the serving task. A listen failure is logged in its detailed form; a pair that does not
// load is logged too, as the daemon ends on it.
kx::Error listenTLS(TKX_WebServer& server, TKX_WebServer::THTTPServer& s,
                    const std::string& cert_file, const std::string& key_file) {
  // The pair is loaded before the port is touched, so a bad certificate fails without a listener
  // ever opening.
  auto ctx = NewTLSContext(s.tls, cert_file, key_file);
  if (!ctx.ok()) {
    server.ChanLogError.Send("ListenAndServeTLS: " + ctx.error().text());
    return ctx.error();
  }

  // Listen on IPv4 only: "[host]:port".
  const std::string& addr = server.Opts.Addr;
  std::string host = "0.0.0.0";
  std::string port = addr;
  size_t colon = addr.rfind(':');
  if (colon != std::string::npos) {
    if (colon > 0) host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  tcp::acceptor acceptor(s.io);
  boost::system::error_code ec;
  std::string where = host + ":" + port;
  std::string op = "listen";
  try {
    tcp::resolver resolver(s.io);
    auto results = resolver.resolve(tcp::v4(), host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    tcp::endpoint endpoint = results.begin()->endpoint();
    where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    // The socket is made by hand to get SOCK_CLOEXEC at creation, which keeps the listener out of
    // programs this process starts. After assign the acceptor owns the descriptor and closes it
    // when a later step throws.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
    acceptor.assign(tcp::v4(), fd);
    // Has to come before bind. It lets a restarted server take its port again while old
    // connections linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    op = "bind";
    acceptor.bind(endpoint);
    op = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) {
    std::string detail = "&net.OpError{Op:\"listen\", Net:\"tcp4\", Addr:\"" + where +
                         "\", Err:\"" + op + ": " + kx::ErrnoText(ec.value()) + "\"}";
    // Name lookup errors can carry a category of their own, whose values are not errno numbers, so
    // ErrnoText would give them a wrong text.
    if (ec.category() != boost::system::system_category()) {
      detail = "&net.OpError{Op:\"listen\", Net:\"tcp4\", Addr:\"" + where + "\", Err:\"" +
               ec.message() + "\"}";
    }
    server.ChanLogError.Send("ListenAndServeTLS:Listen: " + detail);
    return kx::Err("listen tcp4 " + where + ": " + op + ": " + ec.message());
  }
  // Read back from the socket, because with port 0 in Opts.Addr the system has chosen the number.
  s.port = acceptor.local_endpoint(ec).port();
  s.ctx = *ctx;
  // Set only on success. Start and ListenAndServeTLS take a present acceptor as "already
  // listening", so after a failed listen they may be tried again.
  s.acceptor.emplace(std::move(acceptor));
  return {};
}

// Serves on the listener that listenTLS made until the server stops. An exception that escapes a
// connection's handlers (a library's, never expected) ends that connection, not the process.
void serveTLS(TKX_WebServer& server, TKX_WebServer::THTTPServer& s) {
  ServeListener(server, s, *s.acceptor, s.ctx);
  // run() returns normally once the loop is stopped or out of work. After an exception it may be
  // called again without a restart, and the other connections carry on.
  for (;;) {
    try {
      s.io.run();
      return;
    } catch (const std::exception& e) {
      kx::EndIfShortfall();
      server.ChanLogError.Send(std::string("server/conn: ") + e.what());
    } catch (...) {
      server.ChanLogError.Send("server/conn: unknown exception");
    }
  }
}

}  // namespace

kx::Error TKX_WebServer::Start() {
  if (!ready_ || !Server || Server->serving.joinable() || Server->acceptor) {
    return kx::Err("Start: server is not initialised");
  }
  ChanLogError.Send("startup/server: listening for connections");
  const std::string base = Opts.SSLPath + Opts.SSLServer;
  if (kx::Error err = listenTLS(*this, *Server, base + ".crt", base + ".key")) return err;
  // Started only once the port is held, so a failed listen leaves no session clean-up running.
  if (Opts.UseSession && SessionManager) SessionManager->Start();
  Server->serving = std::thread([this] { serveTLS(*this, *Server); });
  return {};
}

kx::Error TKX_WebServer::ListenAndServeTLS(const std::string& cert_file,
                                           const std::string& key_file) {
  if (!Server || Server->acceptor) return kx::Err("ListenAndServeTLS: server is not initialised");
  if (kx::Error err = listenTLS(*this, *Server, cert_file, key_file)) return err;
  // Serves on the calling thread and returns when the I/O loop ends, whereas Start sets up a
  // thread of its own.
  serveTLS(*this, *Server);
  return {};
}

void TKX_WebServer::Stop() {
  // Websocket clients end first, while the log queues their tasks write to still run.
  if (Hub) Hub->Stop();
  if (SessionManager) SessionManager->Stop();
  if (!Server) return;
  Server->slots->closing = true;
  Server->io.stop();
  // The I/O thread ends first, then the handler threads. The log hub is closed only after both, so
  // their last lines are still queued and written.
  if (Server->serving.joinable()) Server->serving.join();
  Server->handlers.join();
  if (Server->hub) {
    {
      std::lock_guard lock(Server->hub->mu);
      // Changed under the mutex, so that neither the log task nor a waiting Send can test the
      // flag, miss the change and then sleep through the notification.
      Server->hub->closed = true;
    }
    Server->hub->work.notify_all();
    Server->hub->space.notify_all();
  }
  if (Server->log_task.joinable()) Server->log_task.join();
  Server.reset();
  ready_ = false;
}

// Takes the count of queued lines as its target and waits for `done` to reach it. With 120 queued
// and 100 done it waits for 20 more, and lines sent meanwhile do not extend the wait. When the
// limit passes first it returns without saying so.
void TKX_WebServer::FlushLogs(std::chrono::milliseconds limit) {
  if (!Server || !Server->hub || !Server->log_task.joinable()) return;
  TLogQueue::THub& hub = *Server->hub;
  std::unique_lock lock(hub.mu);
  const uint64_t target = hub.queued;
  // Cuts short the batch window in logLoop. It stays set during the wait, so a log task busy
  // writing at this moment still sees it on its next round.
  hub.flush = true;
  hub.work.notify_one();
  hub.written.wait_for(lock, limit, [&] { return hub.done >= target; });
  hub.flush = false;
}

uint16_t TKX_WebServer::ListeningPort() const { return Server ? Server->port.load() : 0; }

bool TKX_WebServer::ACL_Test(const std::string& host) const {
  if (Opts.ACL.empty() || host == "127.0.0.1") return true;
  TAddr ip;
  bool have_ip = parseAddr(host, ip);
  for (const std::string& entry : Opts.ACL) {
    if (entry == host) return true;
    TAddr net;
    size_t bits = 0;
    if (have_ip && parseCIDR(entry, net, bits) && netContains(net, bits, ip)) return true;
  }
  return false;
}

// ---- request and response ----

std::vector<kx_web_session::TCookie> TRequest::Cookies() const {
  return kx_web_session::ReadCookies(Header);
}

void TRequest::Unlocked(const std::function<void()>& work) const {
  std::unique_lock<std::mutex>* lock = lock_;
  // No lock to release: the handler runs without one, or `work` itself called Unlocked again.
  // Unlocking a lock that is not owned would throw.
  if (lock == nullptr || !lock->owns_lock()) {
    work();
    return;
  }
  lock->unlock();
  try {
    work();
  } catch (...) {
    // The lock is taken again before the exception travels on, because the code it unwinds through
    // expects to hold it.
    lock->lock();
    throw;
  }
  lock->lock();
}

std::string TRequest::FormValue(const std::string& key) const {
  auto it = Form.find(key);
  return it == Form.end() || it->second.empty() ? std::string() : it->second.front();
}

void TResponseWriter::WriteHeader(int code) {
  if (status_ != 0) return;
  status_ = code;
  // Keeps a copy of the header as it stands, which is why later changes through Header() do not
  // reach the answer. A status of 0 means "not fixed yet".
  sent_ = header_;
}

void TResponseWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  file_.reset();
  body_.append(data);
}

void TResponseWriter::WriteFile(TFileBody file) {
  if (status_ == 0) WriteHeader(200);
  body_.clear();
  file_ = std::move(file);
}

kx::Result<std::shared_ptr<kx_websocket_common::TConn>> TResponseWriter::Hijack() {
  if (hijacked_) return kx::Err("http: connection has been hijacked");
  if (!hijack_) return kx::Err("http: the connection cannot be taken over");
  kx::Result<std::shared_ptr<kx_websocket_common::TConn>> conn = hijack_();
  // Set only on success, so after a failed takeover the handler can still send an ordinary answer.
  hijacked_ = conn.ok();
  return conn;
}

void Error(TResponseWriter& w, std::string_view text, int code) {
  // A length the handler set for its own body would not fit the error text. The header changes
  // come before WriteHeader, which freezes them. If the status was fixed earlier, they and `code`
  // have no effect and only the text is added.
  w.Header().erase("Content-Length");
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

}  // namespace kx_web_server
