// One coroutine per connection: the plain-HTTP probe, the TLS handshake, the request loop with
// its timeouts, the router and the request wrapper, which runs a handler that never blocks on the
// connection's own thread and any other on the handler thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "kx/go.h"
#include "kx/shortfall.h"
#include "kx_web/kx_web_server/serving.h"

namespace kx_web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The answer every browser shows when someone types http:// in front of our port.
constexpr std::string_view kPlainHTTPOnTLS =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The first five bytes of a plain HTTP request, as opposed to a TLS record header.
bool looksLikeHTTP(std::string_view head) {
  return head == "GET /" || head == "HEAD " || head == "POST " || head == "PUT /" ||
         head == "OPTIO";
}

// The request parser of every connection. The header store keeps each field's name and value
// with 16-bit lengths and throws when one is longer; such a field is refused here as a head over
// the limit instead, so it is answered like any other oversized head.
class TRequestParser final : public http::request_parser<http::string_body> {
  static constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// A complete answer for a request that never reaches the router; the connection closes after it.
std::string protocolError(int code, std::string_view detail = {}) {
  std::string status = std::to_string(code) + " " + StatusText(code);
  if (!detail.empty()) status += ": " + std::string(detail);
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether any comma-separated element of the header's values is the token, regardless of case.
bool headerHasToken(const http::fields& h, std::string_view name, std::string_view token) {
  auto range = h.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string elem = lower(kx::TrimSpace(v.substr(0, comma)));
      if (elem == lower(token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The Date header's text, formed once a second per thread rather than for every answer.
std::string httpDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const kx::Time now = kx::Now();
  if (now.unix != second) {
    second = now.unix;
    text = kx::FormatTime(kx::InUTC(now), "Mon, 02 Jan 2006 15:04:05 GMT");
  }
  return text;
}

bool requestWantsClose(const TRequest& r) {
  if (r.ProtoMajor < 1 || (r.ProtoMajor == 1 && r.ProtoMinor == 0)) return true;
  return headerHasToken(r.Header, "Connection", "close");
}

bool validHeaderName(std::string_view name) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Header values never carry a line break onto the wire.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return kx::TrimSpace(out);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirect(const TRequest& r, TResponseWriter& w, const std::string& clean_path) {
  std::string url = PathEscape(clean_path);
  if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
  bool had_type = w.Header().count("Content-Type") != 0;
  w.Header().set("Location", url);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) {
    w.Header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (!had_type && r.Method == "GET") {
    w.Write("<a href=\"" + htmlEscape(url) + "\">" + StatusText(301) + "</a>.\n\n");
  }
}

bool splitHostPort(const std::string& addr, std::string& host) {
  size_t colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // too many colons
  }
  return true;
}

// The request wrapper's first steps: the access list, the route's bound on requests in flight and
// the access line. False when the wrapper answered itself and no handler runs.
bool admitRequest(TKX_WebServer& server, const TRoute& route, const TRequest& r,
                  TResponseWriter& w, std::string& host) {
  w.Header().insert("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  int status = 0;
  std::string body;
  if (!splitHostPort(r.RemoteAddr, host)) {
    server.ChanLogError.Send("request has no IP address, returning 500");
    status = 500;
    body = "500 - Invalid Requester";
  }
  if (server.Opts.UseACL && !route.handler.ACLIgnore && !server.ACL_Test(host)) {
    server.ChanLogError.Send("not in acl: " + host);
    status = 403;
    body = "403 - Forbidden";
  }
  const size_t max = route.handler.MaxInFlight;
  // Counted and checked in one step, so that requests admitted at once on several I/O threads
  // cannot pass the bound together; runRoute gives the count back once the answer is ready.
  if (status == 0 && route.in_flight->fetch_add(1) >= max && max > 0) {
    route.in_flight->fetch_sub(1);
    server.ChanLogError.Send("server/mux/handler: " + route.pattern + " is busy with " +
                             std::to_string(max) + " requests, refused " + host + " with 503");
    status = 503;
    body = "503 - Service Unavailable";
    w.Header().set("Retry-After", std::to_string(route.handler.RetryAfter.count()));
  }
  if (status != 0) {
    server.ChanLogAccess.Send(std::to_string(status) + " " + host + " " + r.RequestURI);
    w.WriteHeader(status);
    w.Write(body);
    return false;
  }
  // Logged before the handler runs, so the line says 200 whatever the handler answers.
  server.ChanLogAccess.Send("200 " + host + " " + r.RequestURI);
  return true;
}

// The rest of the wrapper: the caller's session and the handler, one request at a time under the
// session lock (the server's own lock without sessions). Returns false when the handler failed,
// so that the connection is closed after the answer.
//
// With `io_thread` it must not block: it returns nothing, having changed nothing, when the lock
// is taken or the caller has no session yet (a fresh one's identifier takes a program run); the
// caller then runs it again on a handler thread.
std::optional<bool> runHandler(TKX_WebServer& server, TKX_WebServer::THTTPServer& s,
                               const TRoute& route, const TRequest& r, TResponseWriter& w,
                               const std::string& host, bool io_thread) {
  using kx_web_session::TWebSession;
  using kx_web_session::TWebSessionManager;
  TWebSessionManager* manager =
      server.Opts.UseSession && server.SessionManager ? &*server.SessionManager : nullptr;
  std::unique_lock lock(manager ? *manager->Mutex : s.handler_mu, std::defer_lock);
  if (io_thread && !lock.try_lock()) return std::nullopt;
  std::string failure;
  try {
    if (!io_thread) lock.lock();
    TWebSession session;
    if (manager) {
      std::optional<TWebSession> found = manager->TestExisting(r.Header, host);
      if (!found && io_thread) return std::nullopt;
      if (!found && !manager->ReserveNew(host)) found = manager->Transient(host);
      if (!found) {
        lock.unlock();
        const std::string id = TWebSessionManager::NewSessionID();
        lock.lock();
        found = manager->Issue(w.Header(), id, host);
      }
      session = std::move(*found);
    }
    if (route.handler.IsWebsocket) {
      ServeWebsocket(server, route, session, w, r, host);  // its session is not saved
    } else {
      TRequestLock::Attach(r, &lock);
      route.handler.Handler(session, w, r);
      TRequestLock::Attach(r, nullptr);
      if (manager) {
        if (kx::Error err = manager->SaveChanged(session)) {
          server.ChanLogError.Send("error saving session file: " + err.text());
        }
      }
    }
  } catch (...) {
    // A handler that could not start a thread it needs ends the daemon, never only its request.
    kx::EndIfShortfall();
    try {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  }
  TRequestLock::Attach(r, nullptr);
  if (lock.owns_lock()) lock.unlock();
  if (failure.empty()) return true;
  server.ChanLogError.Send("server/mux/handler: handler failed: " + failure);
  if (w.Status() == 0) Error(w, StatusText(500), 500);
  return false;
}

// Runs a route's wrapper for a request: at once on the I/O thread when the route never blocks and
// nothing has to wait, otherwise on the handler thread, so that no other connection waits on it.
asio::awaitable<bool> runRoute(TKX_WebServer& server, TKX_WebServer::THTTPServer& s,
                               const TRoute& route, const TRequest& r, TResponseWriter& w) {
  std::string host;
  if (!admitRequest(server, route, r, w, host)) co_return true;
  // The admission counted this request in flight until the answer is ready.
  struct TDone {
    std::atomic<size_t>& n;
    ~TDone() { n.fetch_sub(1); }
  } done{*route.in_flight};
  // An upgrade waits on its own write through the I/O thread, so it never runs there.
  if (route.handler.IsNonBlocking && !route.handler.IsWebsocket) {
    if (std::optional<bool> ok = runHandler(server, s, route, r, w, host, true)) co_return *ok;
  }
  co_return co_await asio::co_spawn(
      s.handlers.get_executor(),
      [&]() -> asio::awaitable<bool> { co_return *runHandler(server, s, route, r, w, host, false); },
      asio::use_awaitable);
}

// Ends a connection after its last answer. Closing a socket with unread input makes the kernel
// reset the connection, and a reset can destroy the answer before the peer reads it (as when a
// refused request is still being sent); so the input is drained for a short while first.
asio::awaitable<void> lingerClose(beast::tcp_stream& tcp) {
  boost::system::error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  tcp.expires_after(kCloseLinger);
  std::array<char, 16384> sink;
  for (;;) {
    auto [rec, n] = co_await tcp.async_read_some(asio::buffer(sink), kTuple);
    (void)n;
    if (rec) break;
  }
  tcp.close();
}

asio::awaitable<void> closeTLS(Stream& stream) {
  beast::get_lowest_layer(stream).expires_after(kCloseLinger);
  (void)co_await stream.async_shutdown(kTuple);
  co_await lingerClose(beast::get_lowest_layer(stream));
}

asio::awaitable<void> writeAndClose(Stream& stream, std::string bytes) {
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  (void)n;
  if (!ec) co_await closeTLS(stream);
}

// Answers a request that the server refuses before the router and ends the connection, with a
// line in the error log: a visitor's bad request is worth knowing about, never worth a crash.
asio::awaitable<void> refuse(TKX_WebServer& server, Stream& stream, const std::string& host,
                             int code, std::string_view detail, std::string why) {
  server.ChanLogError.Send("server/conn: refused a request from " + host + " with " +
                           std::to_string(code) + ": " + why);
  co_await writeAndClose(stream, protocolError(code, detail));
}

// Answers a request that could not be read, when it was a malformed or oversized one rather than
// a connection that ended or timed out; the connection ends either way.
asio::awaitable<void> failRead(TKX_WebServer& server, Stream& stream, const std::string& host,
                               const boost::system::error_code& ec) {
  const bool http_error =
      &ec.category() == &http::make_error_code(http::error::bad_target).category();
  int code = 0;
  if (ec == http::error::header_limit) {
    code = 431;
  } else if (ec == http::error::body_limit) {  // also a declared length over the limit
    code = 413;
  } else if (http_error && ec != http::error::end_of_stream &&
             ec != http::error::partial_message) {
    code = 400;
  }
  if (code != 0) co_await refuse(server, stream, host, code, {}, ec.message());
}

// The first bytes of a file body, from which a missing content type is derived.
std::string fileStart(const TResponseWriter::TFileBody& file) {
  std::string start(static_cast<size_t>(std::min<uint64_t>(file.size, 512)), '\0');
  ssize_t n;
  do n = ::pread(file.fd->get(), start.data(), start.size(), 0);
  while (n < 0 && errno == EINTR);
  start.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return start;
}

// Sends a file body piece by piece. False when the connection must end: the peer went, or the
// file ended sooner or failed, and the answer cannot be completed (the error log says which).
asio::awaitable<bool> writeFile(TKX_WebServer& server, Stream& stream,
                                const TResponseWriter::TFileBody& file) {
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(file.size, kFilePieceBytes)));
  for (uint64_t sent = 0; sent < file.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), file.size - sent));
    ssize_t n;
    do n = ::pread(file.fd->get(), piece.data(), want, static_cast<off_t>(sent));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      const std::string why = n < 0 ? kx::PathErrorText("read", file.name, errno)
                                    : file.name + ": ended after " + std::to_string(sent) +
                                          " of " + std::to_string(file.size) + " bytes";
      server.ChanLogError.Send("server/conn: " + why + "; the answer was cut off");
      co_return false;
    }
    auto [ec, written] = co_await asio::async_write(
        stream, asio::buffer(piece.data(), static_cast<size_t>(n)), kTuple);
    (void)written;
    if (ec) co_return false;
    sent += static_cast<uint64_t>(n);
  }
  co_return true;
}

// A connection's place among those held at once, given back when the connection's task ends.
class TConnSlot {
 public:
  explicit TConnSlot(std::shared_ptr<TConnSlots> slots) : slots_(std::move(slots)) {
    ++slots_->held;
  }
  TConnSlot(TConnSlot&& other) noexcept : slots_(std::move(other.slots_)) {}
  TConnSlot& operator=(TConnSlot&&) = delete;
  ~TConnSlot() {
    if (!slots_) return;
    --slots_->held;
    if (!slots_->closing && slots_->wake) slots_->wake();
  }

  // The connection listed as idle, with what closes it, for as long as this lives.
  class TIdle {
   public:
    TIdle(std::shared_ptr<TConnSlots> slots, std::function<void()> close)
        : slots_(std::move(slots)),
          it_(slots_->idle.insert(slots_->idle.end(), std::move(close))) {}
    TIdle(const TIdle&) = delete;
    TIdle& operator=(const TIdle&) = delete;
    ~TIdle() { slots_->idle.erase(it_); }

   private:
    std::shared_ptr<TConnSlots> slots_;
    std::list<std::function<void()>>::iterator it_;
  };
  TIdle Idle(std::function<void()> close) { return TIdle(slots_, std::move(close)); }

 private:
  std::shared_ptr<TConnSlots> slots_;
};

// A head that took a large buffer leaves no more of it than the head's leftover while the body
// comes in and the handler runs.
constexpr size_t kBufferKeptBytes = 64 << 10;

asio::awaitable<void> serveConn(TKX_WebServer& server, TKX_WebServer::THTTPServer& s,
                                std::shared_ptr<asio::ssl::context> ctx, tcp::socket sock,
                                TConnSlot slot) {
  boost::system::error_code ec;
  std::string remote, host;
  tcp::endpoint peer = sock.remote_endpoint(ec);
  if (!ec) {
    host = peer.address().to_string();
    remote = host + ":" + std::to_string(peer.port());
  }

  beast::tcp_stream tcp_stream(std::move(sock));
  tcp_stream.expires_after(kReadHeaderTimeout);
  std::array<char, 5> head{};
  {
    auto [rec, n] = co_await asio::async_read(tcp_stream, asio::buffer(head), kTuple);
    (void)n;
    if (rec) co_return;
  }
  if (looksLikeHTTP(std::string_view(head.data(), head.size()))) {
    auto [wec, n] = co_await asio::async_write(tcp_stream, asio::buffer(kPlainHTTPOnTLS), kTuple);
    (void)n;
    if (!wec) co_await lingerClose(tcp_stream);
    co_return;
  }
  Stream stream(std::move(tcp_stream), *ctx);
  {
    auto [hec, used] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                       asio::buffer(head), kTuple);
    (void)used;
    if (hec) co_return;
  }

  // Room for the largest head and one read beyond it: the header limit ends a longer one first.
  beast::flat_buffer buf(kMaxHeaderBytes + kBufferKeptBytes);
  for (bool first = true;; first = false) {
    if (!first && buf.size() == 0) {
      beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
      auto idle = slot.Idle([&stream] { beast::get_lowest_layer(stream).cancel(); });
      auto [iec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
      if (iec) co_return;
      buf.commit(n);
    }
    const auto start = std::chrono::steady_clock::now();
    TRequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    beast::get_lowest_layer(stream).expires_at(start + kReadHeaderTimeout);
    {
      auto [rec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
      (void)n;
      if (rec) {
        co_await failRead(server, stream, host, rec);
        co_return;
      }
    }
    const auto write_deadline = std::chrono::steady_clock::now() + kWriteTimeout;
    if (buf.capacity() > kBufferKeptBytes) buf.shrink_to_fit();
    if (!parser.is_done()) {
      const auto& h = parser.get();
      if (h.version() == 11 && headerHasToken(h.base(), "Expect", "100-continue")) {
        beast::get_lowest_layer(stream).expires_at(start + kReadTimeout);
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        (void)cn;
        if (cec) co_return;
      }
      beast::get_lowest_layer(stream).expires_at(start + kReadTimeout);
      auto [bec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      (void)n;
      if (bec) {
        co_await failRead(server, stream, host, bec);
        co_return;
      }
    }

    http::request<http::string_body> msg = parser.release();
    TRequest r;
    r.Method = std::string(msg.method_string());
    r.RequestURI = std::string(msg.target());
    r.ProtoMajor = static_cast<int>(msg.version() / 10);
    r.ProtoMinor = static_cast<int>(msg.version() % 10);
    r.RemoteAddr = remote;
    size_t hosts = std::distance(msg.base().equal_range(http::field::host).first,
                                 msg.base().equal_range(http::field::host).second);
    if (hosts > 1) {
      co_await refuse(server, stream, host, 400, "too many Host headers", "too many Host headers");
      co_return;
    }
    if (hosts == 0 && r.ProtoMinor >= 1) {
      co_await refuse(server, stream, host, 400, "missing required Host header",
                      "missing required Host header");
      co_return;
    }
    r.Host = std::string(msg[http::field::host]);
    r.Header = std::move(msg.base());
    r.Body = std::move(msg.body());
    if (!ParseTarget(r) || PathRefused(r.Path)) {
      co_await refuse(server, stream, host, 400, {}, "bad request target");
      co_return;
    }

    // The router.
    TResponseWriter w;
    bool handler_ok = true;
    if (r.RequestURI == "*") {
      if (r.Method == "OPTIONS") {
        w.Header().set("Content-Length", "0");
        w.WriteHeader(200);
      } else {
        if (r.ProtoMinor >= 1) w.Header().set("Connection", "close");
        w.WriteHeader(400);
      }
    } else {
      std::string clean = CleanRequestPath(r.Path);
      const TRoute* exact = MatchRoute(s.routes, clean);
      const TRoute* slashed = clean.back() == '/' ? nullptr : MatchRoute(s.routes, clean + "/");
      if (slashed && slashed->pattern == clean + "/" && !(exact && exact->pattern == clean)) {
        redirect(r, w, clean + "/");
      } else if (clean != r.Path) {
        redirect(r, w, clean);
      } else if (exact == nullptr) {
        Error(w, "404 page not found", 404);
      } else {
        if (exact->handler.IsWebsocket) {
          w.SetHijack([&stream, &buf]() -> kx::Result<std::shared_ptr<kx_websocket_common::TConn>> {
            boost::system::error_code ec;
            const int fd = beast::get_lowest_layer(stream).socket().release(ec);
            if (ec) return kx::Err("kx_web_server.TakeOver:socket:" + ec.message());
            return TakeOver(stream.native_handle(), fd, beast::buffers_to_string(buf.data()));
          });
        }
        try {
          handler_ok = co_await runRoute(server, s, *exact, r, w);
        } catch (const std::exception& e) {
          kx::EndIfShortfall();
          server.ChanLogError.Send(std::string("server/mux/handler: handler failed: ") + e.what());
          handler_ok = false;
          if (w.Status() == 0) Error(w, StatusText(500), 500);
        }
      }
    }

    if (w.Hijacked()) co_return;  // the websocket's tasks own the stream now
    bool close = false, send_body = false;
    const std::string head = SerializeHead(r, w, !handler_ok, close, send_body);
    beast::get_lowest_layer(stream).expires_at(write_deadline);
    // The head and a body in memory go out together, without a copy of the body.
    const std::array<asio::const_buffer, 2> answer = {
        asio::buffer(head), asio::buffer(send_body && !w.File() ? w.Body() : std::string_view())};
    auto [wec, n] = co_await asio::async_write(stream, answer, kTuple);
    (void)n;
    if (wec) co_return;
    if (send_body && w.File() && !co_await writeFile(server, stream, *w.File())) co_return;
    if (close) {
      co_await closeTLS(stream);
      co_return;
    }
  }
}

// Answers go out at once (no Nagle delay), and dead peers are found by keep-alive probes.
void setSocketOptions(tcp::socket& sock) {
  int fd = sock.native_handle();
  int on = 1;
  int secs = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// How often at most the error log says that the connections are at their bound.
constexpr std::chrono::minutes kBoundSaidEvery{1};

// A new connection at the bound of connections held at once: closes the longest idle connection
// to make room for it, or, with none idle, says so (at most once a minute). New connections
// meanwhile wait in the listen queue, where the kernel keeps them without the server's memory.
void atBound(TKX_WebServer& server, TConnSlots& slots) {
  if (!slots.idle.empty()) {
    slots.idle.front()();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (slots.said && now - *slots.said < kBoundSaidEvery) return;
  slots.said = now;
  server.ChanLogError.Send("kx_web_server.accept:error:" + std::to_string(slots.held) +
                           " connections held, the most allowed at once; new connections wait "
                           "until one ends");
}

asio::awaitable<void> acceptLoop(TKX_WebServer& server, TKX_WebServer::THTTPServer& s,
                                 tcp::acceptor& acceptor,
                                 std::shared_ptr<asio::ssl::context> ctx) {
  std::chrono::milliseconds backoff{0};
  const std::shared_ptr<TConnSlots> slots = s.slots;
  const size_t max = server.Opts.ConnectionsMax;
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    // A new connection waits; at the bound it stays in the listen queue until one held ends.
    if (max > 0 && slots->held >= max) {
      atBound(server, *slots);
      asio::steady_timer wake(s.io, asio::steady_timer::time_point::max());
      slots->wake = [&wake] { wake.cancel(); };
      (void)co_await wake.async_wait(kTuple);
      slots->wake = nullptr;
      continue;
    }
    // accept4 gives the connection close-on-exec from the start.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little, longer each time, as the load may pass.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer timer(s.io, backoff);
      (void)co_await timer.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    tcp::socket sock(s.io);
    boost::system::error_code aec;
    sock.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    setSocketOptions(sock);
    asio::co_spawn(s.io, serveConn(server, s, ctx, std::move(sock), TConnSlot(slots)),
                   [&server](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (...) {
                       kx::EndIfShortfall();
                     }
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       server.ChanLogError.Send(std::string("server/conn: ") + x.what());
                     } catch (...) {
                       server.ChanLogError.Send("server/conn: unknown exception");
                     }
                   });
  }
}

}  // namespace

const TRoute* MatchRoute(const std::vector<TRoute>& routes, const std::string& path) {
  const TRoute* best = nullptr;
  for (const TRoute& r : routes) {
    bool match = r.pattern == path ||
                 (r.pattern.back() == '/' && path.compare(0, r.pattern.size(), r.pattern) == 0);
    if (match && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

bool ParseTarget(TRequest& r) {
  std::string_view target = r.RequestURI;
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (target == "*") {
    r.Path = "*";
    return true;
  }
  std::string_view rest = target;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // Absolute form: a scheme, "://", an authority, then the path.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  kx::Result<std::string> path = PathUnescape(rest);
  if (!path.ok()) return false;
  r.Path = std::move(path.value());

  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    std::string ct = std::string(r.Header["Content-Type"]);
    ct = lower(kx::TrimSpace(ct.substr(0, ct.find(';'))));
    if (ct == "application/x-www-form-urlencoded") (void)ParseQuery(r.Body, r.PostForm);
  }
  r.Form = r.PostForm;
  TValues query;
  (void)ParseQuery(r.RawQuery, query);
  for (auto& kv : query) {
    auto& values = r.Form[kv.first];
    values.insert(values.end(), kv.second.begin(), kv.second.end());
  }
  return true;
}

std::string SerializeResponse(const TRequest& r, const TResponseWriter& w, bool force_close,
                              bool& close) {
  bool send_body = false;
  std::string out = SerializeHead(r, w, force_close, close, send_body);
  if (send_body) out += w.Body();
  return out;
}

std::string SerializeHead(const TRequest& r, const TResponseWriter& w, bool force_close,
                          bool& close, bool& send_body) {
  const int code = w.Status() ? w.Status() : 200;
  http::fields h = w.SentHeader();
  const std::optional<TResponseWriter::TFileBody>& file = w.File();
  const uint64_t body_size = file ? file->size : w.Body().size();
  const bool is_head = r.Method == "HEAD";
  const bool body_allowed = !(code >= 100 && code < 200) && code != 204 && code != 304;
  // The body is always sent whole with its length.
  h.erase("Transfer-Encoding");

  std::string content_type, content_length;
  if (body_allowed) {
    bool encoded = !kx::TrimSpace(std::string(h["Content-Encoding"])).empty();
    if (h.count("Content-Type") == 0 && !encoded && body_size != 0) {
      content_type = file ? DetectContentType(fileStart(*file)) : DetectContentType(w.Body());
    }
    if (h.count("Content-Length") == 0 && (!is_head || body_size != 0)) {
      content_length = std::to_string(body_size);
    }
  } else {
    if (code == 304) h.erase("Content-Type");
    h.erase("Content-Length");
  }
  close = force_close || requestWantsClose(r) || headerHasToken(h, "Connection", "close");
  std::string connection;
  if (close && !headerHasToken(h, "Connection", "close")) {
    h.erase("Connection");
    connection = "close";
  }

  std::string text = StatusText(code);
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " +
                    (text.empty() ? "status code " + std::to_string(code) : text) + "\r\n";
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& f : h) {
    std::string name(f.name_string());
    if (!validHeaderName(name)) continue;
    lines.emplace_back(CanonicalHeaderKey(name), headerValue(f.value()));
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& kv : lines) out += kv.first + ": " + kv.second + "\r\n";
  if (h.count("Date") == 0) out += "Date: " + httpDate() + "\r\n";
  if (!content_length.empty()) out += "Content-Length: " + content_length + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  if (!connection.empty()) out += "Connection: " + connection + "\r\n";
  out += "\r\n";
  send_body = !is_head && body_allowed;
  return out;
}

void ServeListener(TKX_WebServer& server, TKX_WebServer::THTTPServer& s, tcp::acceptor& acceptor,
                   std::shared_ptr<asio::ssl::context> ctx) {
  asio::co_spawn(s.io, acceptLoop(server, s, acceptor, std::move(ctx)), asio::detached);
}

}  // namespace kx_web_server
