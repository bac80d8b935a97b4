#include "hzn/hzn_state/state.h"

#include <sys/stat.h>

#include <cerrno>

#include "kx_file/file.h"

namespace hzn_state {

hzn_state_typedef::TState State;

namespace {

constexpr char kLoadError[] = "hzn_state.Load:error:";

// Reads the file through the shared regular-file read, which refuses a FIFO, a device or a
// directory and a file over the bound, and checks the status of the file it read. A link is
// refused too: the entry itself must be that same file.
kx::Result<std::string> read_trusted(const std::string& path) {
  struct stat st;
  kx::Result<std::string> text = kx_file::FileReadRegular(path, &st, kStateMax);
  if (!text.ok()) return text.error();
  struct stat entry;
  if (lstat(path.c_str(), &entry) != 0) return kx::Err(kx::PathErrorText("stat", path, errno));
  if (S_ISLNK(entry.st_mode)) return kx::Err(kLoadError + path + " is a symbolic link");
  if (entry.st_dev != st.st_dev || entry.st_ino != st.st_ino)
    return kx::Err(kLoadError + path + " was replaced while it was read");
  if (st.st_uid != 0) return kx::Err(kLoadError + path + " is not owned by root");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return kx::Err(kLoadError + path + " is writable by group or others");
  return text;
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
  if (kx::Error e = hzn_state_typedef::Decode(*text, State))
    return kx::Err(kLoadError + std::string(kStatePath) + ": " + e.text());
  return {};
}

}  // namespace hzn_state
