/*
 * Both transports read in a loop until at least `min` bytes, and never fewer than one, have
 * arrived, and on failure hand back the count read so far with the error. End of input, time-out,
 * closing and a broken pipe are reported with the texts from websocket.h, so IsTimeout and its
 * siblings recognise them.
 */
#pragma once
// Transports for tests and the fuzz target: fixed input bytes, and one end of a socket pair with
// deadlines through poll, so a test can play the peer on the other end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "kx_web/kx_websocket_common/websocket.h"

namespace kx_websocket_common::testing {

// Reads hand out the input in slices of at most `slice` bytes, then EOF; writes are collected.
class TBytesTransport final : public TTransport {
 public:
  // `slice` must be at least 1, or Read would never advance. `out` is not owned and must outlive
  // the transport.
  explicit TBytesTransport(std::string in, size_t slice = SIZE_MAX, std::string* out = nullptr)
      : in_(std::move(in)), slice_(slice), out_(out) {}
  // With slice 2, min 3 and enough input and room, two rounds give 4 bytes: the loop stops at the
  // first slice that reaches min. The deadline is ignored, as nothing here waits.
  kx::Result<size_t> Read(char* buf, size_t min, size_t max, Clock::time_point) override {
    size_t got = 0;
    while (got < std::max<size_t>(min, 1)) {
      if (pos_ == in_.size()) return kx::Result<size_t>(got, kx::Err(std::string(kErrEOF)));
      size_t take = std::min({max - got, slice_, in_.size() - pos_});
      std::copy_n(in_.data() + pos_, take, buf + got);
      pos_ += take;
      got += take;
    }
    return got;
  }
  kx::Error WriteAll(std::string_view data, Clock::time_point) override {
    if (out_) out_->append(data);
    return {};
  }
  void Close() override {}

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t slice_;
  std::string* out_;
};

// One end of a socket pair.
class TSocketTransport final : public TTransport {
 public:
  explicit TSocketTransport(int fd) : fd_(fd) {}
  ~TSocketTransport() override { ::close(fd_); }
  kx::Result<size_t> Read(char* buf, size_t min, size_t max, Clock::time_point deadline) override {
    size_t got = 0;
    while (got < std::max<size_t>(min, 1)) {
      if (kx::Error err = wait(POLLIN, deadline)) return kx::Result<size_t>(got, err);
      ssize_t n = ::recv(fd_, buf + got, max - got, 0);
      if (n == 0) return kx::Result<size_t>(got, kx::Err(std::string(kErrEOF)));
      if (n < 0) {
        return kx::Result<size_t>(got, closed_ ? kx::Err(std::string(kErrClosed)) : kx::Err(strerror(errno)));
      }
      got += static_cast<size_t>(n);
    }
    return got;
  }
  kx::Error WriteAll(std::string_view data, Clock::time_point deadline) override {
    while (!data.empty()) {
      if (kx::Error err = wait(POLLOUT, deadline)) return err;
      // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a signal that would end the
      // process. MSG_DONTWAIT makes a full socket buffer return EAGAIN, so the waiting is done in
      // wait, under the deadline.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0 && errno == EPIPE) return kx::Err(std::string(kErrBrokenPipe));
      if (n < 0) return kx::Err(strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void Close() override {
    // The flag is set before the shutdown wakes a waiting task, so its next check finds it. The
    // descriptor is closed only in the destructor, so its number cannot be reused while another
    // task still polls it.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  // Polls for at most 50 ms at a time, so that closing is noticed even without an event. Less than
  // a whole millisecond left rounds down to 0 and counts as a time-out.
  kx::Error wait(short events, Clock::time_point deadline) {
    for (;;) {
      if (closed_) return kx::Err(std::string(kErrClosed));
      auto left = deadline == Clock::time_point::max()
                      ? std::chrono::milliseconds(50)
                      : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kx::Err(std::string(kErrTimeout));
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (r > 0) return {};
    }
  }
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kx_websocket_common::testing
