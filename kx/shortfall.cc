#include "kx/shortfall.h"

#include <cxxabi.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace kx {
namespace {

std::atomic<const char*> g_program{"hzn"};
std::terminate_handler g_runtime_end = nullptr;
std::atomic<bool> g_ending{false};

// The line is put together in a fixed buffer: the ending must not need the memory that is short.
class TLine {
 public:
  void Add(std::string_view s) {
    const size_t n = std::min(s.size(), sizeof buf_ - 1 - len_);
    memcpy(buf_ + len_, s.data(), n);
    len_ += n;
  }
  void Write(int fd) const {
    size_t done = 0;
    while (done < len_) {
      const ssize_t n = ::write(fd, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  char buf_[512];
  size_t len_ = 0;
};

[[noreturn]] void end(std::string_view what, std::string_view reason) {
  // A second task that runs short meanwhile waits for the first one's ending.
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  std::fflush(stdout);
  TLine line;
  line.Add(g_program.load());
  line.Add(": ");
  line.Add(what);
  if (!reason.empty()) {
    line.Add(" (");
    line.Add(reason);
    line.Add(")");
  }
  line.Add(", ending now\n");
  line.Write(STDERR_FILENO);
  ::_exit(kShortfallExit);
}

[[noreturn]] void end_out_of_memory() { end("out of memory", {}); }

void on_terminate() {
  // An exception that reached no handler is the one being handled now.
  if (abi::__cxa_current_exception_type() != nullptr) {
    try {
      throw;
    } catch (...) {
      EndIfShortfall();
    }
  }
  if (g_runtime_end != nullptr) g_runtime_end();
  std::abort();
}

}  // namespace

std::string_view ShortfallReason(int err) {
  // strerrordesc_np hands out the C library's own text; strerror_r may format into a buffer.
  // Only the first ending writes its line, so one buffer serves.
  static char text[128];
  const char* desc = ::strerrordesc_np(err);
  if (desc == nullptr) return "unknown error";
  const size_t n = std::min(strlen(desc), sizeof text - 1);
  memcpy(text, desc, n);
  text[n] = '\0';
  // As the toolset writes every errno text: "resource temporarily unavailable".
  if (n > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return std::string_view(text, n);
}

void InstallShortfallEnd(const char* program) {
  g_program = program;
  std::set_new_handler(end_out_of_memory);
  std::terminate_handler prior = std::set_terminate(on_terminate);
  if (prior != on_terminate) g_runtime_end = prior;
}

void EndIfShortfall() {
  try {
    throw;
  } catch (const std::bad_array_new_length&) {
    // a size that no allocation could have: a fault, not a shortage
  } catch (const std::bad_alloc&) {
    end_out_of_memory();
  } catch (const std::system_error& e) {
    // std::thread and std::async (and the mutexes they use) give EAGAIN when no thread can start.
    if (e.code() == std::errc::resource_unavailable_try_again)
      end("cannot start a thread", ShortfallReason(EAGAIN));
    if (e.code() == std::errc::not_enough_memory) end_out_of_memory();
  } catch (const boost::system::system_error& e) {
    // Asio's thread pool and threads say it with Boost's own type.
    if (e.code() == boost::system::errc::resource_unavailable_try_again)
      end("cannot start a thread", ShortfallReason(EAGAIN));
    if (e.code() == boost::system::errc::not_enough_memory) end_out_of_memory();
  } catch (...) {
  }
}

}  // namespace kx
