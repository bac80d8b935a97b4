#pragma once
// For tests of what a program does when no thread can start: while a NoThreadStarts lives, no
// thread of this process can start. The default stack it sets is larger than any address space,
// so every pthread_create (std::thread, std::async, Asio's threads) fails with EAGAIN, as on a
// host out of threads or memory. Header-only, so that tests of the lowest packages can use it.
#include <pthread.h>

#include <cstddef>

namespace hzn_testing {

class NoThreadStarts {
 public:
  NoThreadStarts() {
    ok_ = ::pthread_getattr_default_np(&saved_) == 0;
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    ok_ = ok_ && ::pthread_attr_setstacksize(&huge, size_t{1} << 60) == 0 &&
          ::pthread_setattr_default_np(&huge) == 0;
    ::pthread_attr_destroy(&huge);
  }
  ~NoThreadStarts() {
    ::pthread_setattr_default_np(&saved_);
    ::pthread_attr_destroy(&saved_);
  }
  NoThreadStarts(const NoThreadStarts&) = delete;
  NoThreadStarts& operator=(const NoThreadStarts&) = delete;
  bool ok() const { return ok_; }

 private:
  pthread_attr_t saved_;
  bool ok_ = false;
};

}  // namespace hzn_testing
