// Websocket routes: the connection of an upgraded request, taken over from the serving task, and
// the request wrapper's step that makes the hub's client for it.
//
// The stream stays bound to the serving task's single I/O thread, which runs every read and write
// of it; the hub's tasks hand their operations to that thread and wait for them. One read and one
// write may run at once, as TLS streams allow; each has its own deadline timer that cancels only
// that operation.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "kx_common/common.h"
#include "kx_web/kx_web_server/server_internal.h"

namespace kx_web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wsc = kx_websocket_common;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using boost::system::error_code;

namespace {

using TDone = std::promise<std::pair<error_code, size_t>>;

// The stream and what its operations share; touched only on the I/O thread.
struct TTLSState {
  explicit TTLSState(Stream&& s)
      : stream(std::move(s)), rtimer(stream.get_executor()), wtimer(stream.get_executor()) {}

  void close() {
    if (closed) return;
    closed = true;
    rtimer.cancel();
    wtimer.cancel();
    beast::get_lowest_layer(stream).close();
  }

  Stream stream;
  asio::steady_timer rtimer, wtimer;
  asio::cancellation_signal rsig, wsig;
  bool closed = false;
  bool rtimed = false, wtimed = false;
  // A write cut off by its deadline leaves a partial TLS record behind: nothing written after it
  // could be read by the peer, so every later write fails the same way.
  std::string write_failed;
};

// Cancels the operation bound to `sig` when `deadline` passes, and marks it as timed out.
void armDeadline(const std::shared_ptr<TTLSState>& st, asio::steady_timer& timer,
                 asio::cancellation_signal& sig, bool& timed, wsc::Clock::time_point deadline) {
  timed = false;
  timer.expires_at(deadline);
  timer.async_wait([st, &sig, &timed](const error_code& ec) {
    if (ec || st->closed) return;
    timed = true;
    sig.emit(asio::cancellation_type::terminal);
  });
}

std::string errorText(const error_code& ec, bool timed_out, bool closed) {
  if (timed_out) return std::string(wsc::kErrTimeout);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::string(wsc::kErrEOF);
  if (ec == asio::error::broken_pipe) return std::string(wsc::kErrBrokenPipe);
  if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return std::string(wsc::kErrClosed);
  }
  return ec.message();
}

class TTLSTransport final : public wsc::TTransport {
 public:
  TTLSTransport(Stream&& s, asio::io_context::executor_type io)
      : st_(std::make_shared<TTLSState>(std::move(s))), io_(io) {}

  ~TTLSTransport() override {
    // The stream is released on its own thread.
    asio::post(io_, [st = std::move(st_)] { st->close(); });
  }

  kx::Result<size_t> Read(char* buf, size_t min, size_t max,
                          wsc::Clock::time_point deadline) override {
    auto done = std::make_shared<TDone>();
    std::future<std::pair<error_code, size_t>> result = done->get_future();
    asio::post(io_, [st = st_, buf, min, max, deadline, done] {
      if (st->closed) return done->set_value({asio::error::bad_descriptor, 0});
      armDeadline(st, st->rtimer, st->rsig, st->rtimed, deadline);
      asio::async_read(
          st->stream, asio::buffer(buf, max), asio::transfer_at_least(std::max<size_t>(min, 1)),
          asio::bind_cancellation_slot(st->rsig.slot(), [st, done](error_code ec, size_t got) {
            st->rtimer.cancel();
            if (ec && st->rtimed) ec = asio::error::timed_out;
            done->set_value({ec, got});
          }));
    });
    auto [ec, got] = wait(result);
    if (ec) return kx::Result<size_t>(got, kx::Err(errorText(ec, ec == asio::error::timed_out, false)));
    return got;
  }

  kx::Error WriteAll(std::string_view data, wsc::Clock::time_point deadline) override {
    auto done = std::make_shared<TDone>();
    std::future<std::pair<error_code, size_t>> result = done->get_future();
    auto failed = std::make_shared<std::string>();
    asio::post(io_, [st = st_, data, deadline, done, failed] {
      if (st->closed) return done->set_value({asio::error::bad_descriptor, 0});
      if (!st->write_failed.empty()) {
        *failed = st->write_failed;
        return done->set_value({asio::error::timed_out, 0});
      }
      armDeadline(st, st->wtimer, st->wsig, st->wtimed, deadline);
      asio::async_write(
          st->stream, asio::buffer(data.data(), data.size()),
          asio::bind_cancellation_slot(st->wsig.slot(), [st, done](error_code ec, size_t n) {
            st->wtimer.cancel();
            if (ec && st->wtimed) {
              ec = asio::error::timed_out;
              st->write_failed = std::string(wsc::kErrTimeout);
            }
            done->set_value({ec, n});
          }));
    });
    auto [ec, n] = wait(result);
    (void)n;
    if (!failed->empty()) return kx::Err(*failed);
    if (ec) return kx::Err(errorText(ec, ec == asio::error::timed_out, false));
    return {};
  }

  void Close() override {
    asio::post(io_, [st = st_] { st->close(); });
  }

 private:
  std::pair<error_code, size_t> wait(std::future<std::pair<error_code, size_t>>& result) {
    // On the I/O thread itself the operation could never run.
    if (io_.running_in_this_thread()) return {asio::error::would_block, 0};
    try {
      return result.get();
    } catch (const std::future_error&) {  // the serving task ended with the operation queued
      return {asio::error::bad_descriptor, 0};
    }
  }

  std::shared_ptr<TTLSState> st_;
  asio::io_context::executor_type io_;
};

}  // namespace

std::shared_ptr<wsc::TConn> TakeOver(Stream&& stream, std::string readahead,
                                     asio::io_context::executor_type io) {
  // The HTTP layer's deadlines end with it; the hub's tasks set their own.
  beast::get_lowest_layer(stream).expires_never();
  return std::make_shared<wsc::TConn>(std::make_unique<TTLSTransport>(std::move(stream), io),
                                      std::move(readahead));
}

void ServeWebsocket(TKX_WebServer& server, const TRoute& route,
                    const kx_web_session::TWebSession& session, TResponseWriter& w,
                    const TRequest& r, const std::string& host) {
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
  client->Start();
  server.Hub->AddClient(std::move(client));
}

}  // namespace kx_web_server
