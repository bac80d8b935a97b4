#pragma once
// The daemon-wide stop signal: it becomes done once, when the daemon is asked to stop, and every
// task of the daemon watches it. Safe to use from every task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hznindexd_common {

class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  void Cancel();
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Waits until done or until the time has passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;
  // A descriptor that becomes readable once done, for waits on descriptors (child processes).
  int Fd() const { return fd_; }

 private:
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int fd_ = -1;
};

}  // namespace hznindexd_common
