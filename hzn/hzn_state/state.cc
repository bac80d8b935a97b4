#include "hzn/hzn_state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hzn_state {

hzn_state_typedef::TState State;

namespace {

constexpr char kLoadError[] = "hzn_state.Load:error:";

// Opens the file once and checks and reads that same open file, so the checked file is the read
// one. O_NOFOLLOW refuses a link; O_NONBLOCK keeps a planted FIFO from blocking the open.
kx::Result<std::string> read_trusted(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return kx::Err(kx::PathErrorText("open", path, errno));
  struct stat st;
  std::string refusal;
  if (fstat(fd, &st) != 0) refusal = kx::PathErrorText("stat", path, errno);
  else if (!S_ISREG(st.st_mode)) refusal = kLoadError + path + " is not a regular file";
  else if (st.st_uid != 0) refusal = kLoadError + path + " is not owned by root";
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    refusal = kLoadError + path + " is writable by group or others";
  if (!refusal.empty()) {
    close(fd);
    return kx::Err(refusal);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return kx::Err(kx::PathErrorText("read", path, err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace

bool IsYoung(kx::Time mtime, kx::Time now) { return kx::SubNanos(now, mtime) < kMaxAgeNanos; }

bool Fresh() {
  struct stat st;
  if (stat(kStatePath, &st) != 0) return false;
  return IsYoung(kx::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), kx::Now());
}

kx::Error Load() {
  std::lock_guard lock(State.Mutex);
  auto text = read_trusted(kStatePath);
  if (!text.ok()) return text.error();
  return hzn_state_typedef::Decode(*text, State);
}

}  // namespace hzn_state
