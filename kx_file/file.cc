#include "kx_file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kx/go.h"
#include "kx/scanner.h"

namespace kx_file {
namespace {

// Backups are written below the configured root; with no root set, the restore tooling of the
// host keeps its backups below this one.
constexpr std::string_view kRevertRoot = "/var/vsr/rbc";

struct BackupSettings {
  std::string root;
  int keep = 0;
};
std::mutex g_backup_mu;
BackupSettings g_backup;

BackupSettings backup_settings() {
  std::lock_guard<std::mutex> lock(g_backup_mu);
  return g_backup;
}

using Fd = TFd;

kx::Error errno_error(std::string_view op, const std::string& path, int err) {
  return kx::Err(kx::PathErrorText(op, path, err));
}

kx::Error write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  std::string abs = cwd ? std::string(cwd) + "/" + path : path;
  std::free(cwd);
  return abs;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// open(2) that gives a file it creates exactly `mode`, whatever the file-creation mask: the mask
// can only take bits off, so the file is never wider than `mode` meanwhile. Whether the open
// created the file is learnt by trying O_EXCL first; an existing file keeps its mode. -1 with
// errno on failure.
int open_mode(const std::string& path, int flags, mode_t mode) {
  const bool create = (flags & O_CREAT) != 0;
  int fd = -1;
  bool created = false;
  if (!create || (flags & O_EXCL) != 0) {
    do fd = ::open(path.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    created = create && fd >= 0;
  } else {
    // A file removed between the two tries is tried again; a dangling link, which the plain open
    // follows without O_CREAT only to find nothing, ends in the open that creates its target.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
      do fd = ::open(path.c_str(), flags | O_EXCL, mode);
      while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) return -1;
      do fd = ::open(path.c_str(), flags & ~O_CREAT, mode);
      while (fd < 0 && errno == EINTR);
      if (fd < 0 && errno != ENOENT) return -1;
    }
    if (fd < 0) {
      do fd = ::open(path.c_str(), flags, mode);
      while (fd < 0 && errno == EINTR);
      created = fd >= 0;
    }
  }
  if (created) {
    struct stat st;
    // Only a regular file just made is given the mode; the caller refuses anything else.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != mode &&
        ::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

}  // namespace

kx::Error MkdirAll(const std::string& dir, mode_t mode) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0) {
      if (errno != EEXIST) return errno_error("mkdir", part, errno);
      continue;
    }
    // mkdir takes the file-creation mask off the mode; a directory made here gets the mode itself,
    // through its descriptor, so that a link put in its place is never followed.
    const int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error("mkdir", part, errno);
    const int rc = ::fchmod(fd, mode);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return errno_error("chmod", part, err);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno_error("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errno_error("mkdir", dir, ENOTDIR);
  return {};
}

namespace {

std::string octal(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace

kx::Error DirCheck(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? kx::Error() : errno_error("stat", dir, errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kx::Err(dir + " is writable by group or others");
  return {};
}

kx::Result<std::string> DirMend(const std::string& dir) {
  kx::Error refused = DirCheck(dir);
  if (!refused) return std::string();
  kx::Result<int> fd = DirOpen(dir);
  if (!fd.ok()) return kx::Err(refused.text() + " and cannot be mended: " + fd.error().text());
  Fd owned(*fd);
  struct stat st;
  if (::fstat(owned.get(), &st) != 0)
    return kx::Err(refused.text() + " and cannot be mended: " + kx::PathErrorText("stat", dir, errno));
  const mode_t mended = st.st_mode & 07777 & ~mode_t{S_IWGRP | S_IWOTH};
  if (::fchmod(owned.get(), mended) != 0)
    return kx::Err(refused.text() + " and cannot be mended: " + kx::PathErrorText("chmod", dir, errno));
  return dir + " was writable by group or others (mode " + octal(st.st_mode) + "), made " + octal(mended);
}

kx::Result<bool> FileNarrowMode(const std::string& path, mode_t mode) {
  kx::Result<int> fd = FileOpen(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!fd.ok()) {
    if (!FileExists(path)) return false;
    return fd.error();
  }
  Fd owned(*fd);
  struct stat st;
  if (::fstat(owned.get(), &st) != 0) return errno_error("stat", path, errno);
  const mode_t narrowed = st.st_mode & 07777 & mode;
  if (narrowed == (st.st_mode & 07777)) return false;
  if (::fchmod(owned.get(), narrowed) != 0) return errno_error("chmod", path, errno);
  return true;
}

kx::Result<std::string> FileClearForeign(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return errno_error("stat", path, errno);
  }
  std::string what;
  if (S_ISDIR(st.st_mode)) return errno_error("open", path, EISDIR);
  if (S_ISLNK(st.st_mode)) what = "a symbolic link";
  else if (S_ISFIFO(st.st_mode)) what = "a FIFO";
  else if (S_ISSOCK(st.st_mode)) what = "a socket";
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) what = "a device";
  else if (st.st_uid != ::geteuid()) what = "a file of uid " + std::to_string(st.st_uid);
  else if (st.st_nlink > 1) what = "a file with " + std::to_string(st.st_nlink) + " names";
  else return std::string();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_error("remove", path, errno);
  return what;
}

namespace {

// Entry names of a directory in byte order; an error when it cannot be listed.
kx::Result<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno_error("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// procfs and sysfs files look regular but are kernel settings: they can only be written in place.
bool kernel_file(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

struct WriteOutcome {
  kx::Error error;
  bool in_place = false;  // the target itself was truncated before the error
};

WriteOutcome write_in_place(const std::string& path, std::string_view data, mode_t new_mode) {
  // O_NONBLOCK: a FIFO without a reader answers ENXIO instead of holding the writer for good.
  Fd fd(open_mode(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, new_mode));
  if (fd.get() < 0) return {errno_error("open", path, errno), false};
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  WriteOutcome w{write_all(fd.get(), data, path), true};
  if (fd.close() != 0 && w.error.ok()) w.error = errno_error("close", path, errno);
  return w;
}

// A list or value of extended attributes read whole; it may grow between the size query and the
// read, so that is tried again a few times.
template <class Read>
kx::Result<std::string> read_sized(const std::string& path, std::string_view op, Read read) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) return errno_error(op, path, errno);
    std::string buf(static_cast<size_t>(size), '\0');
    if (size == 0) return buf;
    size = read(buf.data(), buf.size());
    if (size >= 0) {
      buf.resize(static_cast<size_t>(size));
      return buf;
    }
    if (errno != ERANGE) return errno_error(op, path, errno);
  }
  return errno_error(op, path, ERANGE);
}

constexpr char kAccessACL[] = "system.posix_acl_access";

// Gives the open file `fd` the extended attributes of `from`, the POSIX access ACL
// (system.posix_acl_access) among them, so that a file replaced by rename keeps who may read it.
// An access ACL that the new file inherited from its directory's default goes when `from` had
// none. A file system without extended attributes has nothing to copy.
kx::Error copy_xattrs(const std::string& from, int fd, const std::string& path) {
  if (::listxattr(from.c_str(), nullptr, 0) < 0 && errno == ENOTSUP) return {};
  kx::Result<std::string> names = read_sized(path, "listxattr", [&](char* buf, size_t size) {
    return ::listxattr(from.c_str(), buf, size);
  });
  if (!names.ok()) return names.error();
  bool acl = false;
  for (size_t at = 0; at < names->size();) {
    std::string name = names->c_str() + at;
    at += name.size() + 1;
    if (name.empty()) continue;
    acl = acl || name == kAccessACL;
    kx::Result<std::string> value = read_sized(path, "getxattr", [&](char* buf, size_t size) {
      return ::getxattr(from.c_str(), name.c_str(), buf, size);
    });
    if (!value.ok()) return value.error();
    if (::fsetxattr(fd, name.c_str(), value->data(), value->size(), 0) != 0)
      return errno_error("setxattr " + name, path, errno);
  }
  if (!acl && ::fremovexattr(fd, kAccessACL) != 0 && errno != ENODATA && errno != ENOTSUP)
    return errno_error("removexattr", path, errno);
  return {};
}

// Writes a temporary file beside `target` and renames it over the target, so that readers see the
// old content or the new, never a part. `old` is the target's status when it exists. Without
// `in_place_ok` the write never falls back to writing the target itself.
WriteOutcome write_replacing(const std::string& target, const std::string& path,
                             std::string_view data, mode_t new_mode, const struct stat* old,
                             bool in_place_ok = true) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  // The dot keeps the temporary file out of the name patterns that readers of list and session
  // directories look for.
  std::string stem = dir + "/." + base_name(target) + "." + std::to_string(::getpid()) + ".";
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 64 && raw < 0; ++attempt) {
    tmp = stem + std::to_string(counter++) + ".tmp";
    // O_EXCL: never write through a file someone else put at that name.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 old ? 0600 : new_mode);
    if (raw < 0 && errno != EEXIST) break;
  }
  // The mask took its bits off the new file's mode; it gets the one asked for.
  if (raw >= 0 && old == nullptr && ::fchmod(raw, new_mode) != 0) {
    const int err = errno;
    ::close(raw);
    ::unlink(tmp.c_str());
    return {errno_error("chmod", path, err), false};
  }
  if (raw < 0) {
    int err = errno;
    // A directory we may not write to can still hold a file we may write: that one in place.
    if (old && (err == EACCES || err == EPERM)) return write_in_place(path, data, new_mode);
    return {errno_error("open", path, err), false};
  }
  Fd fd(raw);
  auto give_up = [&tmp](kx::Error e) {
    ::unlink(tmp.c_str());
    return WriteOutcome{std::move(e), false};
  };
  if (old) {
    // The new file keeps the owner and mode of the one it replaces (owner first: a change of
    // owner clears set-id bits). Where the owner cannot be kept, the write goes in place.
    struct stat mine;
    if (::fstat(fd.get(), &mine) != 0) return give_up(errno_error("stat", path, errno));
    if ((mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
        ::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
      give_up({});
      return write_in_place(path, data, new_mode);
    }
    // Where an attribute cannot be carried over (one this process may not set), the write goes
    // in place, which keeps them all.
    if (copy_xattrs(target, fd.get(), path)) {
      give_up({});
      return write_in_place(path, data, new_mode);
    }
    if (::fchmod(fd.get(), old->st_mode & 07777) != 0) return give_up(errno_error("chmod", path, errno));
  }
  if (kx::Error e = write_all(fd.get(), data, path)) return give_up(std::move(e));
  // Flushed before the rename, so that a crash leaves the old content or the new, not an empty file.
  if (::fdatasync(fd.get()) != 0 && errno != EINVAL) return give_up(errno_error("write", path, errno));
  if (fd.close() != 0) return give_up(errno_error("close", path, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    // A file that is a mount point of its own (bind-mounted) cannot be replaced, only rewritten.
    if (err == EBUSY && in_place_ok) {
      give_up({});
      return write_in_place(path, data, new_mode);
    }
    return give_up(kx::Err("rename " + tmp + " " + target + ": " + kx::ErrnoText(err)));
  }
  return {};
}

// The whole-file write behind every writer of this package. `new_mode` applies to a file that does
// not exist yet (less the process's file-creation mask).
WriteOutcome write_whole(const std::string& path, std::string_view data, mode_t new_mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    struct stat link;
    // A missing file is created by the rename. Anything else (a dangling link, a parent that is
    // not a directory, no permission) goes the plain way, which follows the link or reports the
    // error as opening the file does.
    if (errno == ENOENT && ::lstat(path.c_str(), &link) != 0 && errno == ENOENT)
      return write_replacing(path, path, data, new_mode, nullptr);
    return write_in_place(path, data, new_mode);
  }
  // Devices, pipes and kernel settings cannot be replaced; a file with several names would lose
  // the others.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || kernel_file(path)) return write_in_place(path, data, new_mode);
  std::string target = path;
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link stays a link: the file it leads to is the one replaced.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  return write_replacing(target, path, data, new_mode, &st);
}

}  // namespace

TFd::~TFd() {
  if (fd_ >= 0) ::close(fd_);
}

int TFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int TFd::close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

kx::Result<bool> FileExistsChecked(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return errno_error("stat", path, errno);
}

bool FileIsEmpty(const std::string& path) {
  // O_NONBLOCK: a FIFO at the path must not hold the caller until a writer comes.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

namespace {

kx::Error too_large(const std::string& path, size_t max) {
  return kx::Err("read " + path + ": larger than " + std::to_string(max) + " bytes");
}

size_t max_or_default(size_t max) { return max > 0 ? max : kDefaultReadMax; }

// The rest of an open file, up to max bytes.
kx::Result<std::string> read_open(int fd, const std::string& path, size_t max) {
  std::string data;
  struct stat st;
  const bool sized = ::fstat(fd, &st) == 0 && st.st_size > 0;
  if (sized && static_cast<uint64_t>(st.st_size) > max) return too_large(path, max);
  // Kernel files report size 0; the buffer then grows as the reads go.
  size_t want = sized ? static_cast<size_t>(st.st_size) + 1 : 4096;
  // One byte past the bound tells a file that grew over it from one that ends there.
  const size_t cap = max == SIZE_MAX ? SIZE_MAX : max + 1;
  size_t have = 0;
  for (;;) {
    if (have > max) return too_large(path, max);
    if (data.size() < have + 1) data.resize(std::min(std::max(want, data.size() * 2), cap));
    ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("read", path, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  data.resize(have);
  return data;
}

}  // namespace

bool FileIsRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

kx::Error not_regular(const std::string& path) { return kx::Err("open " + path + ": not a regular file"); }

// Every open of a file goes through here: only a regular file is read or written, so a FIFO,
// device or directory planted at a path can neither hold the caller, nor feed it without end, nor
// take what it writes.
kx::Result<int> open_regular(const std::string& path, int flags, mode_t mode, struct stat* st) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and for writing
  // wait for a reader. O_NOCTTY: a terminal at the path must not become ours.
  const int fd = open_mode(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  // A FIFO or socket opened write-only without blocking answers ENXIO.
  if (fd < 0 && errno == ENXIO) return not_regular(path);
  if (fd < 0) return errno_error("open", path, errno);
  struct stat own;
  if (st == nullptr) st = &own;
  if (::fstat(fd, st) != 0) {
    const int err = errno;
    ::close(fd);
    return errno_error("stat", path, err);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return not_regular(path);
  }
  // O_NONBLOCK only guarded the open; a regular file is read and written normally.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

kx::Result<int> open_regular(const std::string& path, struct stat* st) {
  return open_regular(path, O_RDONLY, 0, st);
}

}  // namespace

kx::Result<std::string> FileReadBytes(const std::string& path, size_t max) {
  return FileReadRegular(path, nullptr, max);
}

kx::Result<int> FileOpenRegular(const std::string& path, struct stat* st) {
  return open_regular(path, st);
}

kx::Result<int> FileOpen(const std::string& path, int flags, mode_t mode) {
  return open_regular(path, flags, mode, nullptr);
}

kx::Result<int> DirOpen(const std::string& dir, int flags) {
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error("open", dir, errno);
  return fd;
}

kx::Result<bool> FileLock(int fd, const std::string& path, std::chrono::milliseconds wait,
                          const std::function<void()>& on_wait, int cancel_fd) {
  // flock waits without a bound or not at all: the wait is a try every few milliseconds, growing
  // to a tenth of a second, so that a freed lock is taken soon and a long wait costs little. The
  // pauses are spent watching the cancel descriptor, when there is one.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds pause{5};
  for (bool first = true;; first = false) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno_error("lock", path, errno);
    if (first && on_wait) on_wait();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    const auto nap = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<std::chrono::steady_clock::duration>(pause, until - now));
    if (cancel_fd >= 0) {
      pollfd p{.fd = cancel_fd, .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(nap.count()));
      if (n > 0 && (p.revents & POLLNVAL)) return errno_error("lock", path, EBADF);
      if (n > 0) return false;
      if (n < 0 && errno != EINTR) return errno_error("lock", path, errno);
    } else {
      std::this_thread::sleep_for(nap);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds{100});
  }
}

kx::Result<std::string> FileReadRegular(const std::string& path, struct stat* st, size_t max) {
  kx::Result<int> fd = open_regular(path, st);
  if (!fd.ok()) return fd.error();
  Fd owned(*fd);
  return read_open(owned.get(), path, max_or_default(max));
}

kx::Result<std::string> FileReadNoFollow(const std::string& path, size_t max) {
  kx::Result<int> fd = open_regular(path, O_RDONLY | O_NOFOLLOW, 0, nullptr);
  if (!fd.ok()) return fd.error();
  Fd owned(*fd);
  return read_open(owned.get(), path, max_or_default(max));
}

kx::Result<int> FileReadSealed(const std::string& path, struct stat* st, size_t max) {
  max = max_or_default(max);
  struct stat own;
  if (st == nullptr) st = &own;
  kx::Result<int> in = open_regular(path, st);
  if (!in.ok()) return in.error();
  Fd src(*in);
  if (static_cast<uint64_t>(st->st_size) > max) return too_large(path, max);
  Fd copy(::memfd_create(base_name(path).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) return errno_error("copy", path, errno);
  // Read in pieces, so that no more than one piece is held besides the copy.
  std::string piece(std::min<size_t>(max + 1, size_t{1} << 20), '\0');
  uint64_t have = 0;
  for (;;) {
    const ssize_t n = ::read(src.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error("read", path, errno);
    if (n == 0) break;
    have += static_cast<uint64_t>(n);
    if (have > max) return too_large(path, max);
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(copy.get(), piece.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno_error("copy", path, errno);
      done += w;
    }
  }
  struct stat after;
  if (::fstat(src.get(), &after) != 0) return errno_error("stat", path, errno);
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // A kernel file reports size 0 and is read as it comes.
  if ((st->st_size > 0 && have != static_cast<uint64_t>(st->st_size)) || after.st_size != st->st_size ||
      !same(after.st_mtim, st->st_mtim) || !same(after.st_ctim, st->st_ctim))
    return kx::Err("read " + path + ": changed while read");
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return errno_error("seal", path, errno);
  return copy.release();
}

kx::Result<std::string> FileReadString(const std::string& path, size_t max) {
  return FileReadRegular(path, nullptr, max);
}

kx::Result<std::vector<std::string>> FileReadStrings(const std::string& path, size_t max) {
  kx::Result<std::string> data = FileReadRegular(path, nullptr, max);
  if (!data.ok()) return data.error();
  return kx::SplitLines(*data, kx::kFileLineMax);
}

kx::Error _file_write_strings(const std::vector<std::string>& texts, const std::string& path,
                              bool allow_empty, bool join_newline, bool backup) {
  // An empty result is written like any other; the switch stays for the callers that state that
  // they expect one.
  (void)allow_empty;
  if (backup && FileExists(path)) {
    kx::Result<std::string> made = FileBackupCreate(path);
    if (!made.ok()) return made.error();
  }
  std::string data;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0 && join_newline) data += '\n';
    data += texts[i];
  }
  WriteOutcome w = write_whole(path, data, kTextFileMode);
  // Only a file truncated in place needs its last backup back; a failed replacement left the old
  // content untouched, and a revert would put an older one over it.
  if (w.error && w.in_place) (void)FileRevert(path);
  return w.error;
}

kx::Error FileWriteString(const std::string& text, const std::string& path, bool allow_empty) {
  return _file_write_strings({text}, path, allow_empty, false, true);
}

kx::Error FileWriteStringNoBackup(const std::string& text, const std::string& path,
                                  bool allow_empty) {
  return _file_write_strings({text}, path, allow_empty, false, false);
}

kx::Error FileWriteStrings(const std::vector<std::string>& texts, const std::string& path) {
  return _file_write_strings(texts, path, false, false, true);
}

kx::Error FileWriteBytes(const std::string& path, std::string_view data, mode_t mode) {
  if (FileExists(path)) {
    kx::Result<std::string> made = FileBackupCreate(path);
    if (!made.ok()) return made.error();
  }
  return write_whole(path, data, mode).error;
}

kx::Error FileWriteNew(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return errno_error("open", path, EISDIR);
  return write_replacing(path, path, data, mode, nullptr, false).error;
}

void SetBackup(const std::string& root, int keep) {
  std::lock_guard<std::mutex> lock(g_backup_mu);
  g_backup = {root, keep};
}

kx::Result<std::string> FileBackupCreate(const std::string& path) {
  BackupSettings settings = backup_settings();
  if (settings.root.empty() || settings.keep <= 0) return std::string();
  if (!FileExists(path)) return kx::Err("File " + path + " does not exist");
  std::string dir = settings.root + absolute(path);
  if (kx::Error e = MkdirAll(dir, 0700)) return e;
  std::string backup = dir + "/" + base_name(path) + "." + kx::FormatTime(kx::Now(), "20060102150405");
  if (kx::Error e = _file_copy(path, backup)) return e;
  _file_backup_cleanup(dir);
  return backup;
}

void _file_backup_cleanup(const std::string& dir) {
  int keep = backup_settings().keep;
  kx::Result<std::vector<std::string>> names = list_dir(dir);
  if (!names.ok()) return;  // nothing is removed from a directory that cannot be listed
  // The time stamps sort oldest first.
  for (size_t i = 0; i + static_cast<size_t>(std::max(keep, 0)) < names->size(); ++i)
    ::unlink((dir + "/" + (*names)[i]).c_str());
}

kx::Result<std::vector<std::string>> FileBackupsGet(const std::string& path) {
  std::string root = backup_settings().root;
  std::string dir = (root.empty() ? std::string(kRevertRoot) : root) + absolute(path) + "/";
  kx::Result<std::vector<std::string>> names = list_dir(dir);
  if (!names.ok() || names->empty()) return kx::Err("File " + path + " does not have any backups");
  std::vector<std::string> paths;
  for (const auto& name : *names) paths.push_back(dir + name);
  return paths;
}

kx::Error FileRevert(const std::string& path) {
  kx::Result<std::vector<std::string>> backups = FileBackupsGet(path);
  if (!backups.ok()) return backups.error();
  for (auto it = backups->rbegin(); it != backups->rend(); ++it)
    if (_file_copy(*it, path).ok()) return {};
  return kx::Err("Failed to revert file: " + path);
}

kx::Error _file_copy(const std::string& from, const std::string& to) {
  kx::Result<std::string> data = FileReadBytes(from);
  if (!data.ok()) return data.error();
  // A copy may be of any file, a secret among them: root's alone.
  return write_whole(to, *data, 0600).error;
}

}  // namespace kx_file
