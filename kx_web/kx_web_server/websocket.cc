// Websocket routes: the connection of an upgraded request, taken over from the serving task, and
// the request wrapper's step that makes the hub's client for it.
//
// At the take-over the TLS session and the socket leave the serving task: the hub's tasks then
// read and write the connection themselves, with no hand-off to the I/O thread, so an echoed
// message costs no more thread switches than on a plain TLS connection. What is left of the
// stream (its emptied socket and the session's old holder) ends with the serving task, on the
// I/O thread.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kx_common/common.h"
#include "kx_web/kx_web_server/server_internal.h"

namespace kx_web_server {

namespace wsc = kx_websocket_common;
using wsc::Clock;

namespace {

// Ciphertext taken from the socket per receive: a whole 64 KiB message in one call.
constexpr size_t kReceiveChunk = 64 * 1024;
// The most plaintext one TLS record carries.
constexpr size_t kRecordSize = 16 * 1024;

kx::Error err(std::string_view text) { return kx::Err(std::string(text)); }

// The text of a failed socket call, in the kinds that the hub acts on.
kx::Error socketError(int e) {
  if (e == EPIPE) return err(wsc::kErrBrokenPipe);
  return kx::Err(std::strerror(e));
}

// The first error OpenSSL queued on this thread, for a session that failed.
kx::Error tlsError() {
  const unsigned long code = ERR_peek_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return kx::Err("kx_web_server.websocket:tls:" + std::string(code ? text : "session failed"));
}

// A TLS session driven by whichever task reads or writes.
//
// OpenSSL allows one call on a session at a time, so every call runs under ssl_mu_; the lock is
// held only while the session works on memory. Ciphertext goes through two memory BIOs and the
// waits for the socket happen outside the lock, so one read and one write run at once. The
// outgoing BIO has no bound: the session never has to be called again to finish a half-written
// record, which OpenSSL could not mix with output of its own made by a read (a key update's
// answer).
class TTLSTransport final : public wsc::TTransport {
 public:
  // Takes a reference of `ssl` and the socket; `pending` is ciphertext already taken from the
  // socket that the session has not read yet.
  TTLSTransport(SSL* ssl, int fd, std::string_view pending)
      : ssl_(ssl), in_(BIO_new(BIO_s_mem())), out_(BIO_new(BIO_s_mem())), fd_(fd) {
    // An empty incoming BIO means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(in_, -1);
    if (!pending.empty()) BIO_write(in_, pending.data(), static_cast<int>(pending.size()));
    SSL_set_bio(ssl_, in_, out_);
  }

  ~TTLSTransport() override {
    SSL_free(ssl_);
    ::close(fd_);
  }

  kx::Result<size_t> Read(char* buf, size_t min, size_t max, Clock::time_point deadline) override {
    min = std::max<size_t>(min, 1);
    size_t got = 0;
    std::array<char, kReceiveChunk> chunk;
    for (;;) {
      size_t n = 0;
      int code = SSL_ERROR_NONE;
      kx::Error failure;
      bool output = false;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        const int r = SSL_read_ex(ssl_, buf + got, max - got, &n);
        if (r != 1) code = SSL_get_error(ssl_, r);
        if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) failure = tlsError();
        output = BIO_ctrl_pending(out_) > 0;
      }
      if (output) sendOwnOutput();
      if (code == SSL_ERROR_NONE) {
        got += n;
        if (got == max) return got;
        continue;
      }
      // Bytes in hand are handed out first; a failure after them shows again at the next call.
      if (code == SSL_ERROR_ZERO_RETURN) return fail(got, min, err(wsc::kErrEOF));
      if (code != SSL_ERROR_WANT_READ) return fail(got, min, failure ? failure : tlsError());
      // The session needs ciphertext: take what the socket holds, and wait for it only while
      // fewer than `min` bytes are in hand.
      if (closed_) return fail(got, min, err(wsc::kErrClosed));
      const ssize_t r = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (r > 0) {
        std::lock_guard lock(ssl_mu_);
        BIO_write(in_, chunk.data(), static_cast<int>(r));
        continue;
      }
      if (r == 0) return fail(got, min, err(closed_ ? wsc::kErrClosed : wsc::kErrEOF));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return fail(got, min, closed_ ? err(wsc::kErrClosed) : socketError(errno));
      }
      if (got >= min) return got;
      if (kx::Error e = wait(POLLIN, deadline)) return fail(got, min, e);
    }
  }

  kx::Error WriteAll(std::string_view data, Clock::time_point deadline) override {
    std::lock_guard wire(wire_mu_);
    if (closed_) return err(wsc::kErrClosed);
    if (write_failed_) return write_failed_;
    kx::Error e;
    // Each record goes out as soon as it is sealed, so the peer opens one while the next is sealed.
    for (size_t pos = 0; pos < data.size() && !e; pos += kRecordSize) {
      const std::string_view piece = data.substr(pos, kRecordSize);
      {
        // The outgoing BIO has no bound, so a call never asks to be retried.
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        size_t n = 0;
        if (SSL_write_ex(ssl_, piece.data(), piece.size(), &n) != 1 || n != piece.size()) {
          return tlsError();
        }
      }
      e = flush(deadline, true);
    }
    // A write cut off by the deadline leaves the peer inside a record or a frame: nothing written
    // after it could be read, so every later write fails the same way.
    if (wsc::IsTimeout(e)) write_failed_ = e;
    return e;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // Wakes every wait on the socket; the descriptor itself stays until no task can use it.
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  static kx::Result<size_t> fail(size_t got, size_t min, kx::Error e) {
    if (got >= min) return got;
    return kx::Result<size_t>(got, std::move(e));
  }

  // Waits until the socket is ready for `events`, the deadline passes or the connection is closed.
  kx::Error wait(short events, Clock::time_point deadline) {
    for (;;) {
      if (closed_) return err(wsc::kErrClosed);
      timespec ts{};
      timespec* limit = nullptr;
      if (deadline != Clock::time_point::max()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return err(wsc::kErrTimeout);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        limit = &ts;
      }
      pollfd p{fd_, events, 0};
      const int n = ::ppoll(&p, 1, limit, nullptr);
      // A failed poll shows itself at the next socket call.
      if (n > 0 || (n < 0 && errno != EINTR)) return closed_ ? err(wsc::kErrClosed) : kx::Error{};
    }
  }

  // Sends what the session has written, waiting for room until the deadline when `patient`.
  // Called under wire_mu_. The bytes are sent from the BIO's memory under ssl_mu_, as a read's
  // call into the session may move that memory.
  kx::Error flush(Clock::time_point deadline, bool patient) {
    for (;;) {
      ssize_t r = 0;
      {
        std::lock_guard lock(ssl_mu_);
        char* p = nullptr;
        const long len = BIO_get_mem_data(out_, &p);
        if (len <= 0) return {};
        r = ::send(fd_, p, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) discard(static_cast<size_t>(r));
      }
      if (r > 0 || errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return closed_ ? err(wsc::kErrClosed) : socketError(errno);
      }
      if (!patient) return {};
      if (kx::Error e = wait(POLLOUT, deadline)) return e;
    }
  }

  // Drops n sent bytes from the front of the outgoing BIO. Under ssl_mu_.
  void discard(size_t n) {
    char sink[4096];
    while (n > 0) {
      const int r = BIO_read(out_, sink, static_cast<int>(std::min(n, sizeof sink)));
      if (r <= 0) return;
      n -= static_cast<size_t>(r);
    }
  }

  // Output a read made (rare: a key update's answer, an alert) goes out at once when no write is
  // in progress; otherwise the write in progress sends it with its own bytes.
  void sendOwnOutput() {
    std::unique_lock wire(wire_mu_, std::try_to_lock);
    if (!wire.owns_lock() || write_failed_ || closed_) return;
    (void)flush(Clock::time_point::max(), false);
  }

  std::mutex ssl_mu_;   // the session and its two BIOs
  std::mutex wire_mu_;  // one sender of the outgoing bytes at a time
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  const int fd_;
  std::atomic<bool> closed_{false};
  kx::Error write_failed_;  // under wire_mu_
};

}  // namespace

kx::Result<std::shared_ptr<wsc::TConn>> TakeOver(SSL* ssl, int fd, std::string readahead) {
  // Ciphertext that the serving task took from the socket but the session has not read yet waits
  // in the session's incoming BIO; it moves over ahead of the socket's bytes. Plaintext the
  // session decrypted but did not hand out stays inside the session.
  std::string pending;
  std::array<char, 4096> chunk;
  for (int n; (n = BIO_read(SSL_get_rbio(ssl), chunk.data(), static_cast<int>(chunk.size()))) > 0;) {
    pending.append(chunk.data(), static_cast<size_t>(n));
  }
  // The stream's holder frees its reference with the serving task.
  SSL_up_ref(ssl);
  return std::make_shared<wsc::TConn>(std::make_unique<TTLSTransport>(ssl, fd, pending),
                                      std::move(readahead));
}
void ServeWebsocket(TKX_WebServer& server, const TRoute& route,
                    const kx_web_session::TWebSession& session, TResponseWriter& w,
                    const TRequest& r, const std::string& host) {
  // Upgrades run one at a time under the handler lock, so the list cannot fill between this
  // test and the client's addition; the answer comes before any upgrade.
  if (server.Hub->Full()) {
    server.ChanLogError.Send("server/mux/handler: client upgrade refused: " +
                             std::to_string(server.Hub->ClientsMax) +
                             " websocket clients connected");
    Error(w, StatusText(503), 503);
    return;
  }
  auto client = std::make_shared<kx_websocket_hub::TKX_Websocket_Hub_Client>();
  client->UUID = kx_common::UUIDGenerate();
  client->Session = session;
  client->Ip = host;
  client->HandlerReceive = route.handler.WSHandlerReceive;
  client->HandlerClose = route.handler.WSHandlerClose;
  client->ChanLogAccess = server.Hub->ChanLogAccess;
  client->ChanLogError = server.Hub->ChanLogError;
  client->CallbackClose = server.Hub->CallbackClientClose();
  client->BroadcastIgnore = route.handler.BroadcastIgnore;
  server.ChanLogAccess.Send("WS Client connected: " + client->UUID);
  kx::Result<std::shared_ptr<wsc::TConn>> conn =
      kx_websocket_hub::Upgrade(server.Opts.WebsocketProtocol, w, r.Header);
  if (!conn.ok()) {
    server.ChanLogError.Send("server/mux/handler: client upgrade failed: " + conn.error().text());
    // A refused upgrade still gets an answer, so that the client does not wait for one.
    if (!w.Hijacked() && w.Status() == 0) {
      if (conn.error().text() == "Invalid request") {
        Error(w, "Invalid request", 400);
      } else {
        Error(w, StatusText(500), 500);
      }
    }
    return;
  }
  client->Conn = *conn;
  if (kx::Error err = server.Hub->AddClient(client)) {
    server.ChanLogError.Send("server/mux/handler: client refused: " + err.text());
    client->Stop(true);
  }
}

}  // namespace kx_web_server
