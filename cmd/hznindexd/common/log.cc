/*
 * Appends stamped messages to a file opened at start, with printing and closing sharing one
 * descriptor under the lock and -1 marking it closed.
 */
#include "cmd/hznindexd/common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kx/go.h"
#include "kx_log/log.h"

namespace hznindexd_common {

kx::Result<std::shared_ptr<Log>> Log::Open(const std::string& path) {
  kx::Result<int> fd = kx_log::OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, kDerivedMode);
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<Log>(new Log(*fd));
}

Log::~Log() { Close(); }

void Log::Print(std::string_view message) {
  std::string line = kx::FormatTime(kx::Now(), "2006/01/02 15:04:05 ");
  line += message;
  // The stamp is already in the line, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ssize_t n;
  do n = ::write(fd_, line.data(), line.size());
  while (n < 0 && errno == EINTR);
}

void Log::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // A repeated Close, such as the destructor's, then cannot close a reused descriptor number.
  fd_ = -1;
}

}  // namespace hznindexd_common
