#include "cmd/hznindexd/hzn/blocklist.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "kx_common/common.h"
#include "kx_socket2/common/common.h"

namespace hznindexd_hzn {

namespace {

// Rules whose alerts never lead to a block request.
constexpr std::array<std::string_view, 37> kRuleIgnores = {
    "23503", "23504", "23505", "23506", "19000", "19001", "19002", "19003", "19004", "19005",
    "19006", "19007", "19008", "19009", "19010", "19011", "19012", "19013", "19014", "19015",
    "81541", "81542", "81543", "81544", "81521", "81522", "81529", "81501", "81502", "81503",
    "81504", "81505", "81506", "81507", "81508", "81509", "81531"};

bool ruleIgnored(std::string_view id) {
  for (std::string_view r : kRuleIgnores)
    if (r == id) return true;
  return false;
}

// One single address that can be blocked: not a network, not unspecified, not loopback (also
// in its IPv4-mapped IPv6 form): a request for such a source would block the host itself.
bool blockableAddress(const std::string& ip) {
  const auto [valid, info] = kx_common::ValidateIP(ip, false, false, true);
  if (!valid || info.IsCIDR) return false;
  unsigned char b[16];
  if (::inet_pton(AF_INET, ip.c_str(), b) == 1) return b[0] != 127 && b[0] | b[1] | b[2] | b[3];
  if (::inet_pton(AF_INET6, ip.c_str(), b) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return b[12] != 127 && b[12] | b[13] | b[14] | b[15];
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0) return false;  // :: and ::1
  return true;
}

}  // namespace

bool BlocklistQualifies(const c_ossec::TAlert& a) {
  return a.Rule.Level >= 6 && !a.IsReallyLocal && !ruleIgnored(a.Rule.Id) &&
         blockableAddress(a.Src_ip);
}

BlocklistWriter::BlocklistWriter(std::shared_ptr<hznindexd_common::Log> le, BlocklistOptions opts)
    : le_(std::move(le)), opts_(std::move(opts)) {}

BlocklistWriter::~BlocklistWriter() { Close(); }

kx::Error BlocklistWriter::Start(std::shared_ptr<const hznindexd_common::Context>) {
  le_->Print("hzn.BlocklistWriter.Start");
  kx::Error first = clientStart();
  kx::Result<hzn_typedef::TAuthUser> user = opts_.SystemUser
                                                ? opts_.SystemUser()
                                                : kx::Result<hzn_typedef::TAuthUser>(
                                                      kx::Err("no users file reader"));
  if (!user.ok()) {
    le_->Print("hzn.BlocklistWriter.Start:error:" + user.error().text());
    if (first.ok()) first = user.error();
  }
  TRequest r;
  r.RemoteAddr = "127.0.0.1";
  r.IsSingle = true;
  hzn_common::TArg& arg = r.Args.emplace_back();
  arg.Flag = "hznindexd-blocklist";
  arg.Params = {{"data", ""}, {"is_single", "true"}, {"source_type", "hznindexd"}};
  r.User.text = kx::json::Marshal(*user);
  std::lock_guard<std::mutex> lock(mu_);
  if (!sender_.joinable()) {
    request_ = std::move(r);
    stopping_ = false;
    drop_logged_ = std::chrono::steady_clock::now();
    sender_ = std::thread([this] { sender(); });
    reporter_ = std::thread([this] { reporter(); });
  }
  return first;
}

kx::Error BlocklistWriter::clientStart() {
  auto made = kx_socket2_socket::Socket::New(
      "hznindexd", "client", opts_.SocketFile, opts_.SocketDir, 0, 0, 0,
      [](const std::string&, const std::string&) {},  // replies are dropped
      [this](const std::string& text) { cbLog(text); }, [](int, const std::string&) {},
      [this] {
        le_->Print("hzn.BlocklistWriter.CBEOF:1");
        client_ok_ = false;
      });
  if (!made.ok()) {
    le_->Print("hzn.BlocklistWriter.Start:error:" + made.error().text());
    client_ok_ = false;
    return made.error();
  }
  client_ = std::move(*made);
  client_->SetDeadlines(kx_socket2_common::kReadDeadline, opts_.WriteDeadline);
  // The daemon's start does not wait on a peer whose backlog is full: the sender's next connect
  // waits instead, where the stop can end it.
  if (kx::Error err = client_->Start(kx_socket2_socket::ConnectWait::kNone)) {
    le_->Print("hzn.BlocklistWriter.Start:error:" + err.text());
    client_ok_ = false;
    return err;
  }
  le_->Print("hzn.BloclistWriter.Start:socket connected");
  client_ok_ = true;
  return {};
}

// The library's own messages: refused peers and broken streams. A refusal repeats at every
// reconnect, so a message is logged again only after another one came in between.
void BlocklistWriter::cbLog(const std::string& text) {
  std::lock_guard<std::mutex> lock(log_mu_);
  if (text == last_library_log_) return;
  last_library_log_ = text;
  le_->Print("hzn.BlocklistWriter.CBLog:" + text);
}

bool BlocklistWriter::Handle(hznindexd_common::Entry& entry) {
  const bool qualifies = !entry.IsFinal && BlocklistQualifies(entry.Event);
  // Most entries neither qualify nor free a held request: they take no lock.
  if (!qualifies && held_count_.load(std::memory_order_acquire) == 0) return true;
  bool wake, first_drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sender_.joinable() || stopping_) return true;
    // Only an empty queue may have the sender waiting, and only a count of none the reporter.
    wake = queue_.empty();
    first_drop = dropped_ == 0;
    release(entry.Target, entry.StoredLines);
    if (qualifies) {
      if (entry.StoredAfter <= entry.StoredLines)
        enqueue(std::string(entry.Data));
      else
        hold(entry.Target, entry.StoredAfter, entry.Data);
    }
    wake = wake && !queue_.empty();
    first_drop = first_drop && dropped_ > 0;
  }
  if (wake) cv_.notify_one();
  if (first_drop) drops_cv_.notify_one();
  return true;
}

void BlocklistWriter::enqueue(std::string line) {
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  while (queue_.size() > opts_.QueueRequests ||
         (queued_bytes_ > opts_.QueueBytes && queue_.size() > 1)) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    ++dropped_;
  }
}

void BlocklistWriter::hold(const std::string& target, uint64_t after, std::string_view line) {
  held_[target].push_back({after, std::string(line)});
  held_bytes_ += line.size();
  held_count_.fetch_add(1, std::memory_order_release);
  // Lines that stay unstored (a disk full for long) are bounded like the queue; the oldest day's
  // oldest give way first, which also clears what a day ended with unstored.
  bool dropped = false;
  while (held_count_.load(std::memory_order_relaxed) > opts_.QueueRequests ||
         (held_bytes_ > opts_.QueueBytes && held_count_.load(std::memory_order_relaxed) > 1)) {
    auto oldest = held_.begin();
    held_bytes_ -= oldest->second.front().line.size();
    oldest->second.pop_front();
    held_count_.fetch_sub(1, std::memory_order_relaxed);
    if (oldest->second.empty()) held_.erase(oldest);
    dropped = true;
  }
  if (dropped && !held_full_said_)
    le_->Print("hzn.BlocklistWriter.Handle:error:too many requests wait for their lines to be "
               "stored, the oldest are dropped");
  held_full_said_ = dropped || held_full_said_;
}

void BlocklistWriter::release(const std::string& target, uint64_t stored) {
  auto it = held_.find(target);
  if (it == held_.end()) return;
  auto& lines = it->second;
  // A day's lines are stored in the order they were handed over.
  while (!lines.empty() && lines.front().after <= stored) {
    held_bytes_ -= lines.front().line.size();
    held_count_.fetch_sub(1, std::memory_order_relaxed);
    enqueue(std::move(lines.front().line));
    lines.pop_front();
    held_full_said_ = false;
  }
  if (lines.empty()) held_.erase(it);
}

void BlocklistWriter::appendRequest(std::string& out, std::string_view ids, std::string_view line) {
  request_.ClientID = ids.substr(0, ids.size() / 2);
  request_.InteractionID = ids.substr(ids.size() / 2);
  request_.Args[0].Params["data"] = line;
  kx::json::MarshalAppend(out, request_);
}

std::string BlocklistWriter::EncodeRequest(std::string_view line) {
  std::string ids, out;
  kx_common::UUIDsRandom(2, ids);
  appendRequest(out, ids, line);
  return out;
}

void BlocklistWriter::sender() {
  std::vector<std::string> lines;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    size_t bytes = 0;
    while (!queue_.empty() && lines.size() < kBatchRequests && bytes < kBatchBytes) {
      bytes += queue_.front().size();
      lines.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_bytes_ -= bytes;
    if (lines.empty()) continue;
    sending_ = true;
    lock.unlock();
    send(lines);
    lines.clear();
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  dropped_ += queue_.size();
  queue_.clear();
  queued_bytes_ = 0;
  // Requests still held were never due: their lines are read again after a restart.
  held_.clear();
  held_bytes_ = 0;
  held_count_ = 0;
  logDrops();
}

// The sender may wait on a hung peer for a whole write deadline, so the drop count has a task of
// its own that logs it as soon as the last drop line is DropLogEvery old.
void BlocklistWriter::reporter() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto due = drop_logged_ + opts_.DropLogEvery;
    if (dropped_ == 0)
      drops_cv_.wait(lock);
    else if (std::chrono::steady_clock::now() < due)
      drops_cv_.wait_until(lock, due);
    else
      logDrops();
  }
}

// Under mu_.
void BlocklistWriter::logDrops() {
  if (dropped_ == 0) return;
  le_->Print(fmt::format("hzn.BlocklistWriter.Handle:error:peer too slow, {} requests dropped",
                         dropped_));
  dropped_ = 0;
  drop_logged_ = std::chrono::steady_clock::now();
}

bool BlocklistWriter::connect() {
  if (client_ok_) return true;
  if (!client_->Start().ok()) return false;
  client_ok_ = true;
  std::lock_guard<std::mutex> lock(log_mu_);
  last_library_log_.clear();
  return true;
}

void BlocklistWriter::send(const std::vector<std::string>& lines) {
  if (!client_ || !connect()) return;
  // Identifiers stay empty when the random source fails.
  std::string ids;
  const bool have_ids = kx_common::UUIDsRandom(2 * lines.size(), ids);
  constexpr size_t kPair = 2 * kx_common::kUUIDSize;  // a request's two identifiers
  std::string frames;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t at = kx_socket2_common::FrameOpen(frames, client_->Config().Name);
    appendRequest(frames, have_ids ? std::string_view(ids).substr(i * kPair, kPair) : std::string_view(),
                  lines[i]);
    if (kx::Error err = kx_socket2_common::FrameClose(frames, at))
      le_->Print("hzn.BlocklistWriter.Handle:error:" + err.text());
  }
  // A batch that found the connection already broken, with nothing of it written, goes once
  // more over a new connection; one that broke midway is lost.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !connect()) return;
    bool unsent = false;
    kx::Error err = client_->WriteFrames(frames, &unsent);
    if (err.ok()) return;
    client_ok_ = false;
    if (closing_) return;  // the connection was ended by Close
    le_->Print("hzn.BlocklistWriter.Handle:error:" + err.text());
    if (!unsent) return;
  }
}

void BlocklistWriter::Stop(bool) {
  // The requests waiting now belong to stored lines, which a restart does not read again: a peer
  // that takes them gets a short while to, before Close drops the rest.
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_cv_.wait_for(lock, opts_.StopDrain, [this] {
      return stopping_ || !sender_.joinable() || (queue_.empty() && !sending_);
    });
  }
  Close();
}

void BlocklistWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    closing_ = true;
    cv_.notify_all();
    drops_cv_.notify_all();
  }
  // Closing the connection first ends a send that waits on a hung peer.
  if (client_) client_->Close();
  if (sender_.joinable()) sender_.join();
  if (reporter_.joinable()) reporter_.join();
  if (client_) client_->Close();
}

}  // namespace hznindexd_hzn
