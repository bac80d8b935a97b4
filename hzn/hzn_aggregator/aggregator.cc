#include "hzn/hzn_aggregator/aggregator.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kx/go.h"
#include "kx_file/file.h"

namespace hzn_aggregator {

namespace at = hzn_aggregator_typedef;

namespace {

enum Queue { kAlertQueue = 0, kLoginFailureQueue = 1 };

// The alert queue, the login-failure queue and the stop. A sender never waits for the listener to
// be scheduled: records are queued up to kDepth and the listener takes them in batches, woken when
// a batch has gathered, when the stop comes, or after kBatchWait. Records move as pointers, never
// copied, and go back to a sending task to be freed there, so that the two tasks do not meet at
// one allocator lock for every record.
class Queues {
 public:
  static constexpr size_t kDepth = 1024;
  static constexpr size_t kBatch = 256;
  static constexpr std::chrono::milliseconds kBatchWait{2};

  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    stop_ = false;
  }

  // Takes no record any more and sends the stop; queued records are still handed on.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = false;
      stop_ = true;
    }
    has_work_.notify_one();
    room_.notify_all();
  }

  // Frees what the listener handed back; called once the listener has ended.
  void Drop() {
    std::lock_guard<std::mutex> lock(mu_);
    handled_.clear();
  }

  // Waits while the queues are full. False once they are closed.
  bool Put(Queue q, std::unique_ptr<c_ossec::TAlert> alert) {
    std::vector<std::unique_ptr<c_ossec::TAlert>> one, handled;
    one.push_back(std::move(alert));
    return PutAll(q, one, handled);  // the handled records are freed here, on the sending task
  }

  // A run of records at once, waiting while the queues are full; the records the listener has
  // handled go to `done`. False once the queues are closed.
  bool PutAll(Queue q, std::vector<std::unique_ptr<c_ossec::TAlert>>& alerts,
              std::vector<std::unique_ptr<c_ossec::TAlert>>& done) {
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_.wait(lock, [&] { return !open_ || queued() < kDepth; });
      if (!open_) {
        alerts.clear();
        return false;
      }
      for (auto& alert : alerts) {
        if (alert) items_[q].push_back(std::move(alert));
      }
      alerts.clear();
      for (auto& alert : handled_) done.push_back(std::move(alert));
      handled_.clear();
      wake = listener_asleep_ && queued() >= kBatch;
    }
    if (wake) has_work_.notify_one();
    return true;
  }

  // The listener's loop: hands each record to `handle` until the stop, after the queues are empty.
  template <class Handle>
  void Listen(Handle handle) {
    std::vector<std::unique_ptr<c_ossec::TAlert>> batch[2];
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queued() == 0) {
        if (stop_) return;
        listener_asleep_ = true;
        has_work_.wait_for(lock, kBatchWait);
        listener_asleep_ = false;
        continue;
      }
      batch[kAlertQueue].swap(items_[kAlertQueue]);
      batch[kLoginFailureQueue].swap(items_[kLoginFailureQueue]);
      lock.unlock();
      room_.notify_all();
      for (int q : {kAlertQueue, kLoginFailureQueue}) {
        for (const auto& alert : batch[q]) handle(static_cast<Queue>(q), *alert);
      }
      lock.lock();
      for (auto& b : batch) {
        for (auto& alert : b) handled_.push_back(std::move(alert));
        b.clear();
      }
    }
  }

 private:
  size_t queued() const { return items_[0].size() + items_[1].size(); }

  std::mutex mu_;
  std::condition_variable has_work_;  // the listener waits here
  std::condition_variable room_;      // senders wait here
  std::vector<std::unique_ptr<c_ossec::TAlert>> items_[2];
  std::vector<std::unique_ptr<c_ossec::TAlert>> handled_;
  bool open_ = false;
  bool stop_ = false;
  bool listener_asleep_ = false;
};

// The texts of the errors that are set, in their order, as one error.
kx::Error joined(const std::vector<kx::Error>& errors) {
  std::string text;
  for (const kx::Error& e : errors) {
    if (e.ok()) continue;
    if (!text.empty()) text += "; ";
    text += e.text();
  }
  return text.empty() ? kx::Error() : kx::Err(text);
}

struct State {
  at::TVulnerability vuln;
  at::TLoginFailure lf;
  at::TSCA sca;
  std::string date_key;
  kx::Error load_error;  // of the pass's start
  Queues queues;
  std::thread listener;

  // A pass left running at exit must not leave a joinable thread behind.
  ~State() { end_listener(); }

  // Waits until the listener has handled what the queues held.
  void end_listener() {
    queues.Close();
    if (listener.joinable()) listener.join();
    queues.Drop();
  }

  // Which statistics files a pass starts from.
  enum class Load { kAll, kAllButVulnerability, kNone };

  void start(std::string_view key, Load load) {
    end_listener();  // a pass that was never stopped
    date_key = key.empty() ? kx::FormatTime(kx::Now(), "20060102") : std::string(key);
    std::vector<kx::Error> errors;
    if (load == Load::kAll) {
      errors.push_back(vuln.Init(date_key));
    } else {
      vuln.InitClean(date_key);
    }
    if (load == Load::kNone) {
      lf.InitClean(date_key);
      sca.InitClean(date_key);
    } else {
      errors.push_back(lf.Init(date_key));
      errors.push_back(sca.Init(date_key));
    }
    load_error = joined(errors);
    queues.Open();
    auto handle = [](Queue q, const c_ossec::TAlert& alert) {
      if (q == kAlertQueue) return HandlerIn(alert);
      HandlerInLF(alert);
    };
    // A listener that cannot start ends the program (kx/shortfall.h): a pass without one would
    // count nothing.
    listener = std::thread([this, handle] { queues.Listen(handle); });
  }
};

State& state() {
  static State s;
  return s;
}

bool is_sca(std::string_view id) {
  return id.size() == 5 && id.substr(0, 3) == "190" &&
         ((id[3] == '0' && id[4] >= '0' && id[4] <= '9') ||
          (id[3] == '1' && id[4] >= '0' && id[4] <= '5'));
}

enum class Route { kNone, kLoginFailure, kSCA, kVulnerability };

Route route(std::string_view id) {
  if (!at::LoginFailureKind(id).empty()) return Route::kLoginFailure;
  if (is_sca(id)) return Route::kSCA;
  if (IsVulnerabilityRule(id)) return Route::kVulnerability;
  return Route::kNone;
}

}  // namespace

void Init(std::string_view date_key) { state().start(date_key, State::Load::kAll); }

void InitClean(std::string_view date_key) {
  state().start(date_key, State::Load::kAllButVulnerability);
}

void InitEmpty(std::string_view date_key) { state().start(date_key, State::Load::kNone); }

bool Send(std::unique_ptr<c_ossec::TAlert> alert) {
  return alert && state().queues.Put(kAlertQueue, std::move(alert));
}

bool Send(c_ossec::TAlert&& alert) {
  return Send(std::make_unique<c_ossec::TAlert>(std::move(alert)));
}

bool SendBatch(std::vector<std::unique_ptr<c_ossec::TAlert>>& alerts,
               std::vector<std::unique_ptr<c_ossec::TAlert>>& done) {
  return state().queues.PutAll(kAlertQueue, alerts, done);
}

bool SendLoginFailure(std::unique_ptr<c_ossec::TAlert> alert) {
  return alert && state().queues.Put(kLoginFailureQueue, std::move(alert));
}

kx::Error LoadError() { return state().load_error; }

kx::Error Finish() {
  State& s = state();
  if (!s.listener.joinable()) return kx::Err("hzn_aggregator.Finish:no pass running");
  s.end_listener();
  std::vector<kx::Error> errors{ToFileVuln(), ToFileSCA()};
  // The login-failure statistics are written back only where their directory already exists.
  if (kx_file::FileExists(at::kDirLoginFailure)) errors.push_back(ToFileLoginFailure());
  return joined(errors);
}

void Stop() { (void)Finish(); }

bool Counts(std::string_view rule_id) { return route(rule_id) != Route::kNone; }

bool IsVulnerabilityRule(std::string_view id) {
  return id == "23503" || id == "23504" || id == "23505" || id == "23506";
}

void HandlerIn(const c_ossec::TAlert& alert) {
  switch (route(alert.Rule.Id)) {
    case Route::kLoginFailure:
      return state().lf.Add(alert);
    case Route::kSCA:
      return state().sca.Add(alert);
    case Route::kVulnerability:
      return state().vuln.Add(alert);
    case Route::kNone:
      return;
  }
}

void HandlerInLF(const c_ossec::TAlert& alert) {
  if (!at::LoginFailureKind(alert.Rule.Id).empty()) state().lf.Add(alert);
}

kx::Error ToFileVuln() { return state().vuln.ToFile(); }
kx::Error ToFileSCA() { return state().sca.ToFile(); }
kx::Error ToFileLoginFailure() { return state().lf.ToFile(); }

const std::string& DateKey() { return state().date_key; }
at::TVulnerability& Vulnerability() { return state().vuln; }
at::TLoginFailure& LoginFailure() { return state().lf; }
at::TSCA& SCA() { return state().sca; }

}  // namespace hzn_aggregator
