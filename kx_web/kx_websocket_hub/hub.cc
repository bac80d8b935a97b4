#include "kx_web/kx_websocket_hub/hub.h"

#include <algorithm>

#include "kx/go.h"
#include "kx/shortfall.h"

namespace kx_websocket_hub {

namespace wsc = kx_websocket_common;
using wsc::Clock;

// ---- stop signal ----

void TChanClose::Send() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool TChanClose::Has() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool TChanClose::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return set_; });
}

// ---- upgrade ----

namespace {

std::vector<std::string> values(const boost::beast::http::fields& header, std::string_view name) {
  std::vector<std::string> out;
  // Beast matches field names without regard to letter case.
  auto range = header.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->value());
  return out;
}

bool hasValue(const std::vector<std::string>& vs, std::string_view v) {
  return std::find(vs.begin(), vs.end(), v) != vs.end();
}

}  // namespace

kx::Result<std::shared_ptr<TConn>> Upgrade(const std::string& protocol, wsc::THijacker& w,
                                           const boost::beast::http::fields& header) {
  const std::vector<std::string> offered = values(header, "Sec-WebSocket-Protocol");
  const std::vector<std::string> keys = values(header, "Sec-WebSocket-Key");
  if (!hasValue(values(header, "Sec-WebSocket-Version"), "13") || offered.empty() ||
      (protocol != "*" && !hasValue(offered, protocol)) || keys.empty()) {
    return kx::Err("Invalid request");
  }
  kx::Result<std::shared_ptr<TConn>> conn = w.Hijack();
  if (!conn.ok()) return conn.error();
  // A client fails the handshake unless the answer names a protocol it offered, so "*" answers
  // with the first one offered.
  std::string chosen = protocol;
  if (protocol == "*") chosen = kx::TrimSpace(offered.front().substr(0, offered.front().find(',')));
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + wsc::Gen_ChallengeKeyAccept(keys.front()) + "\r\n"
      "Sec-WebSocket-Protocol: " + chosen + "\r\n\r\n";
  (*conn)->SetWriteDeadline(Clock::now() + wsc::kWriteTimeout);
  if (kx::Error err = (*conn)->Write(answer)) {
    (*conn)->Close();
    return err;
  }
  (*conn)->SetWriteDeadline(Clock::time_point::max());
  return conn;
}

// ---- client ----

TKX_Websocket_Hub_Client::~TKX_Websocket_Hub_Client() {
  Stop(true);
  for (std::thread* t : {&listener_, &writer_}) {
    if (!t->joinable()) continue;
    // The last reference may be dropped by one of the client's own tasks.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

kx::Error TKX_Websocket_Hub_Client::start_task(std::thread& t,
                                               void (TKX_Websocket_Hub_Client::*task)()) {
  ++tasks_left_;
  try {
    // The task holds the client until it ends.
    t = std::thread([self = shared_from_this(), task] {
      ((*self).*task)();
      --self->tasks_left_;
    });
  } catch (const std::exception& e) {
    // No thread left to start: the program ends rather than serve without the client's tasks.
    kx::EndIfShortfall();
    --tasks_left_;
    return kx::Err(std::string("kx_websocket_hub.Start:thread:") + e.what());
  }
  return {};
}

kx::Error TKX_Websocket_Hub_Client::Start() {
  kx::Error err = start_task(listener_, &TKX_Websocket_Hub_Client::Listener);
  if (!err) err = start_task(writer_, &TKX_Websocket_Hub_Client::ListenerQueue);
  if (err) Stop(true);
  return err;
}

void TKX_Websocket_Hub_Client::Join() {
  std::lock_guard lock(join_mu_);
  if (listener_.joinable()) listener_.join();
  if (writer_.joinable()) writer_.join();
}

void TKX_Websocket_Hub_Client::Stop(bool signal) {
  std::lock_guard lock(mu);
  if (IsStopped) return;
  if (signal) ChanClose.Send();
  if (Conn) Conn->Close();
  IsStopped = true;
}

void TKX_Websocket_Hub_Client::Send(std::string message) {
  std::lock_guard lock(queue_mu_);
  QueueOut.push_back(std::move(message));
}

size_t TKX_Websocket_Hub_Client::Queued() {
  std::lock_guard lock(queue_mu_);
  return QueueOut.size();
}

void TKX_Websocket_Hub_Client::Listener() {
  while (!ChanClose.Has() && !IsStopped) {
    Conn->SetDeadline(Clock::now() + kReadTimeout);
    kx::Result<wsc::TMessage> m = wsc::MessageRead(*Conn);
    if (!m.ok()) {
      if (wsc::IsTimeout(m.error())) continue;
      if (HandlerClose) HandlerClose(*this);
      break;
    }
    if (m->Kind == wsc::kOpPong) {
      LastPong = Clock::now();
      continue;
    }
    if (m->Kind == wsc::kOpClose) {
      if (HandlerClose) HandlerClose(*this);
      break;
    }
    if (HandlerReceive) HandlerReceive(*this, m->Payload);
  }
  // The connection has ended: the client leaves the hub, so that nothing writes to it any more.
  Stop(true);
  if (CallbackClose) CallbackClose(UUID);
}

void TKX_Websocket_Hub_Client::ListenerQueue() {
  while (!ChanClose.Has() && !IsStopped) {
    for (;;) {
      std::string message;
      {
        std::lock_guard lock(queue_mu_);
        if (QueueOut.empty() || IsStopped) break;
        message = QueueOut.front();
      }
      kx::Error err = wsc::MessageWriteBytes(true, wsc::kOpText, message, *Conn);
      if (!err) {
        std::lock_guard lock(queue_mu_);
        QueueOut.pop_front();
        TimeoutCount = 0;
        continue;
      }
      if (wsc::IsBrokenPipe(err) || wsc::IsEOF(err)) {
        Stop(true);
        break;
      }
      if (wsc::IsTimeout(err)) {
        if (TimeoutCount >= kTimeoutsBorne) {
          Stop(true);
          break;
        }
        ++TimeoutCount;
        ChanClose.WaitFor(kTimeoutPause);
        continue;
      }
      break;  // kept for the next round
    }
    ChanClose.WaitFor(kQueuePause);
  }
}

// ---- hub ----

TKX_Websocket_Hub::~TKX_Websocket_Hub() { Stop(); }

void TKX_Websocket_Hub::Start() {
  if (pinger_.joinable()) return;
  if (ChanLogError) ChanLogError("startup/hub: starting pinger");
  pinger_ = std::thread([this] { Pinger(); });
}

kx::Error TKX_Websocket_Hub::AddClient(TClientPtr client) {
  std::lock_guard lock(mu_);
  // After Stop nothing would ever stop or join the client.
  if (ChanClose.Has() || Clients.size() >= ClientsMax) {
    return kx::Err("the hub has stopped or is full");
  }
  Clients.push_back(client);
  // Its tasks start only now, so its end (which removes it under this lock) comes after this.
  kx::Error err = client->Start();
  if (err) {
    // Nothing else changed the list meanwhile. A task that did start still calls back into the
    // hub, so the hub keeps the client until the task is over; otherwise its descriptor goes with
    // the caller's reference.
    Clients.pop_back();
    if (!client->Done()) ended_.push_back(std::move(client));
  }
  return err;
}

bool TKX_Websocket_Hub::Full() {
  std::lock_guard lock(mu_);
  return Clients.size() >= ClientsMax;
}

std::vector<TClientPtr> TKX_Websocket_Hub::Snapshot() {
  std::lock_guard lock(mu_);
  return Clients;
}

void TKX_Websocket_Hub::Pinger() {
  while (!ChanClose.Has()) {
    for (const TClientPtr& c : Snapshot()) {
      if (c->Conn) (void)wsc::MessageWriteBytes(true, wsc::kOpPing, "", *c->Conn);
    }
    // Clients that ended are released once their tasks are over.
    std::vector<TClientPtr> finished;
    {
      std::lock_guard lock(mu_);
      auto done = std::stable_partition(ended_.begin(), ended_.end(),
                                        [](const TClientPtr& c) { return !c->Done(); });
      finished.assign(std::make_move_iterator(done), std::make_move_iterator(ended_.end()));
      ended_.erase(done, ended_.end());
    }
    for (const TClientPtr& c : finished) c->Join();
    finished.clear();
    ChanClose.WaitFor(kPingInterval);
  }
}

void TKX_Websocket_Hub::_remove_client_by_uuid(const std::string& uuid) {
  std::lock_guard lock(mu_);
  auto keep = std::stable_partition(Clients.begin(), Clients.end(),
                                    [&](const TClientPtr& c) { return c->UUID != uuid; });
  ended_.insert(ended_.end(), std::make_move_iterator(keep), std::make_move_iterator(Clients.end()));
  Clients.erase(keep, Clients.end());
}

std::function<void(const std::string&)> TKX_Websocket_Hub::CallbackClientClose() {
  return [this](const std::string& uuid) { _remove_client_by_uuid(uuid); };
}

void TKX_Websocket_Hub::Stop() {
  ChanClose.Send();
  std::vector<TClientPtr> all;
  {
    std::lock_guard lock(mu_);
    all = Clients;
    all.insert(all.end(), ended_.begin(), ended_.end());
  }
  // Closing the connections first frees a pinger that waits on a stuck client's write.
  for (const TClientPtr& c : all) c->Stop(true);
  if (pinger_.joinable()) pinger_.join();
  for (const TClientPtr& c : all) c->Join();
  std::lock_guard lock(mu_);
  Clients.clear();
  ended_.clear();
}

}  // namespace kx_websocket_hub
