#include "kx_log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kx_log {

kx::Result<int> OpenRegular(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // A FIFO or socket opened write-only without blocking answers ENXIO.
  if (fd < 0 && errno == ENXIO) return kx::Err("open " + path + ": not a regular file");
  if (fd < 0) return kx::Err(kx::PathErrorText("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return kx::Err(kx::PathErrorText("open", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kx::Err("open " + path + ": not a regular file");
  }
  // O_NONBLOCK only guarded the open against a FIFO; regular files are written normally.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

// Writes all of text, going on after an interrupted or short write; stops at an error.
void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLinePrefix(kx::Time t, std::string_view package, int level) {
  std::string prefix = kx::FormatTime(t, "[2006-01-02 15:04:05] ");
  prefix += ' ';
  prefix += package;
  prefix += ' ';
  prefix += std::to_string(level);
  prefix += ' ';
  return prefix;
}

std::string FormatLine(kx::Time t, std::string_view package, int level, std::string_view text) {
  std::string line = FormatLinePrefix(t, package, level);
  line += text;
  line += '\n';
  return line;
}

kx::Result<std::shared_ptr<TKXLog>> LogOpen(const std::string& path, uid_t uid, gid_t gid) {
  auto log = std::make_shared<TKXLog>();
  log->FilePath = path;
  auto fd = OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (!fd.ok()) return {log, fd.error()};
  if (::fchown(*fd, uid, gid) != 0) {
    const int err = errno;
    ::close(*fd);
    return {log, kx::Err(kx::PathErrorText("chown", path, err))};
  }
  log->FileHandle = *fd;
  if (log->RotationDirectory.empty()) {
    const auto slash = path.rfind('/');
    log->RotationDirectory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return log;
}

TKXLog::~TKXLog() { Close(); }

void TKXLog::Write(int level, std::string_view text) {
  std::lock_guard lock(mu_);
  if (FileHandle < 0) return;
  write_whole(FileHandle, FormatLine(kx::Now(), PackageName, level, text));
}

void TKXLog::WriteLines(int level, const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  if (FileHandle < 0 || texts.empty()) return;
  const std::string prefix = FormatLinePrefix(kx::Now(), PackageName, level);
  size_t size = 0;
  for (const std::string& text : texts) size += prefix.size() + text.size() + 1;
  std::string lines;
  lines.reserve(size);
  for (const std::string& text : texts) {
    lines += prefix;
    lines += text;
    lines += '\n';
  }
  write_whole(FileHandle, lines);
}

void TKXLog::Close() {
  std::lock_guard lock(mu_);
  if (FileHandle >= 0) ::close(FileHandle);
  FileHandle = -1;
}

}  // namespace kx_log
