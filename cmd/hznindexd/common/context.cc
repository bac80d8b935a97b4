/*
 * Announces one stop in three ways: an atomic flag for polling, a condition variable for sleeping
 * tasks and an eventfd for descriptor waits.
 */
#include "cmd/hznindexd/common/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace hznindexd_common {

Context::Context() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Context::~Context() {
  if (fd_ >= 0) ::close(fd_);
}

void Context::Cancel() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notify between its check and
    // its sleep.
    std::lock_guard lock(mu_);
    if (done_.exchange(true)) return;
  }
  cv_.notify_all();
  // Never read back, so the descriptor stays readable.
  const uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return Done(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return Done(); });
}

}  // namespace hznindexd_common
