#pragma once
// The blocklist forwarder: for every alert of level 6 or more from a non-local, non-loopback
// address whose rule is not excluded, it sends one block request (the alert line with the
// product's "system" user) in one frame over the product daemon's socket
// /var/hzn/data/hznindexd.sock. It reads no reply.
//
// A request goes out only once its alert line is stored for good (Entry::StoredAfter against the
// count of stored lines that the day's live index writer passes along with every entry of its
// day, final marker included): until then Handle holds it under the entry's day. So a line that
// a full disk keeps from being stored sends nothing, and since a restart reads again only what
// was not stored, no request is sent twice.
//
// Indexing never waits for the peer: Handle only puts the line in a bounded queue, and a sender
// task of the writer connects, encodes and sends. When the queue is full the oldest requests
// give way and their count is logged now and then, by a task of its own that a sender stuck on
// a hung peer does not hold back. A request that finds no peer is dropped. The sender takes the
// waiting lines a few hundred at a time and writes their frames at once, so a busy minute costs
// a system call per batch, not per alert.
// Start tries the peer once, without waiting on it; the sender's connects wait on a peer whose
// backlog is full, and Close ends that wait at once, as it ends a write.
// Handle may run on several reader tasks at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/hznindexd/common/interfaces.h"
#include "cmd/hznindexd/common/log.h"
#include "hzn/hzn_common/cli.h"
#include "hzn/hzn_components/c_ossec/alert.h"
#include "hzn/hzn_typedef/user.h"
#include "kx/json.h"
#include "kx_socket2/socket/socket.h"

namespace hznindexd_hzn {

// The request as the peer reads it. The user is encoded once, at start.
struct TRequest {
  std::string ClientID;
  std::string InteractionID;
  kx::Time Timestamp;  // always the zero time
  std::string RemoteAddr;
  bool IsWeb = false;
  bool IsSingle = false;
  bool IsInternal = false;
  std::vector<hzn_common::TArg> Args;
  kx::json::Raw User;  // a TAuthUser
};
KX_JSON(TRequest, KX_FIELD(ClientID, "clientid"), KX_FIELD(InteractionID, "interactionid"),
        KX_FIELD(Timestamp, "timestamp"), KX_FIELD(RemoteAddr, "remoteaddr"),
        KX_FIELD(IsWeb, "is_web"), KX_FIELD(IsSingle, "is_single"),
        KX_FIELD(IsInternal, "is_internal"), KX_FIELD(Args, "args"), KX_FIELD(User, "user"))

// The "system" user as the users file gives it, authenticated without a password.
using SystemUserFunc = std::function<kx::Result<hzn_typedef::TAuthUser>()>;
// Reads /var/hzn/data/.hzn.dat with its key.
kx::Result<hzn_typedef::TAuthUser> SystemUserFromFile();

struct BlocklistOptions {
  std::string SocketDir = "/var/hzn/data/";
  std::string SocketFile = "hznindexd.sock";
  SystemUserFunc SystemUser = SystemUserFromFile;
  // Requests waiting for the sender: at most this many, and this many bytes of alert lines.
  // Enough for a burst of 100,000 alerts while the peer is up; a hung peer costs at most this.
  size_t QueueRequests = 100000;
  size_t QueueBytes = 64 << 20;
  std::chrono::milliseconds DropLogEvery = std::chrono::seconds(60);
  // How long one batch may wait on the peer before its connection is given up.
  std::chrono::milliseconds WriteDeadline = kx_socket2_common::kWriteDeadline;
  // How long Stop lets the sender hand the waiting requests over before they are dropped: a
  // small part of the daemon's stop grace.
  std::chrono::milliseconds StopDrain = std::chrono::milliseconds(500);
};

// True when the alert qualifies for a block request.
bool BlocklistQualifies(const c_ossec::TAlert& alert);

class BlocklistWriter final : public hznindexd_common::Writer {
 public:
  BlocklistWriter(std::shared_ptr<hznindexd_common::Log> le, BlocklistOptions opts = {});
  ~BlocklistWriter() override;

  // Ends the sender task and the connection; requests still queued are dropped.
  // Stop first gives the sender up to StopDrain to send them.
  void Close() override;
  bool Handle(hznindexd_common::Entry& entry) override;
  std::string Name() const override { return ""; }
  std::vector<uint64_t> Offsets() override { return {}; }
  kx::Error Start(std::shared_ptr<const hznindexd_common::Context> ctx) override;
  void Stop(bool stopping) override;

  // The request for one alert line, encoded; after Start, and not while the sender runs a batch.
  std::string EncodeRequest(std::string_view line);

 private:
  kx::Error clientStart();
  void cbLog(const std::string& text);
  // What the sender takes from the queue at once: the frames of a batch go out in one write.
  static constexpr size_t kBatchRequests = 256;
  static constexpr size_t kBatchBytes = 1 << 20;  // of alert lines

  // Sets the request's identifiers (`ids`: the two back to back, or empty when none could be
  // made) and line, and appends it encoded to `out`; on the sender.
  void appendRequest(std::string& out, std::string_view ids, std::string_view line);
  // Under mu_: a request for the sender, the oldest giving way beyond the bounds.
  void enqueue(std::string line);
  // Under mu_: a request whose line is not stored yet, and those of `target` that now are.
  void hold(const std::string& target, uint64_t after, std::string_view line);
  void release(const std::string& target, uint64_t stored);
  bool connect();
  void send(const std::vector<std::string>& lines);
  void sender();
  void reporter();
  void logDrops();

  const std::shared_ptr<hznindexd_common::Log> le_;
  const BlocklistOptions opts_;
  std::unique_ptr<kx_socket2_socket::Socket> client_;
  std::atomic<bool> client_ok_{false};
  std::atomic<bool> closing_{false};
  TRequest request_;  // made at start with the user in it

  std::mutex log_mu_;
  std::string last_library_log_;  // a library message repeated at every reconnect is logged once

  std::mutex mu_;  // the queue and the sender's life
  std::condition_variable cv_;        // the sender waits for lines
  std::condition_variable drops_cv_;  // the reporter waits for drops and for their time
  std::condition_variable idle_cv_;   // Stop waits for the queue to be sent
  bool sending_ = false;              // the sender is writing a batch
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  struct Held {
    uint64_t after;  // the line is stored once its day has this many lines stored
    std::string line;
  };
  std::map<std::string, std::deque<Held>> held_;  // by day; the oldest day first
  size_t held_bytes_ = 0;
  std::atomic<size_t> held_count_{0};  // read without the lock by Handle
  bool held_full_said_ = false;
  uint64_t dropped_ = 0;  // since the last drop line
  std::chrono::steady_clock::time_point drop_logged_{};
  bool stopping_ = false;
  std::thread sender_;
  std::thread reporter_;
};

}  // namespace hznindexd_hzn
