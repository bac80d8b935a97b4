#include "hzn/hzn_typedef/users_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kx_crypt/crypt.h"

namespace hzn_typedef {
namespace {

constexpr size_t kIVSize = 16;

std::string modeText(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The whole content of a secret file, checked on the descriptor it is read through, so a file
// swapped between the check and the read is never used.
kx::Result<std::string> readSecret(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kx::Err("open " + path + ": " + std::strerror(errno));
  std::string data;
  kx::Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = kx::Err("stat " + path + ": " + std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = kx::Err("refused " + path + ": not a regular file");
  } else if (st.st_uid != 0) {
    err = kx::Err("refused " + path + ": not owned by root (uid " + std::to_string(st.st_uid) + ")");
  } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    err = kx::Err("refused " + path + ": readable by group or others (mode " +
                  modeText(st.st_mode) + ")");
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        err = kx::Err("read " + path + ": " + std::strerror(errno));
        break;
      }
    }
  }
  ::close(fd);
  if (err) return err;
  return data;
}

}  // namespace

kx::Result<std::string> UsersFileDecrypt(const std::string& users_path,
                                         const std::string& key_path) {
  auto blob = readSecret(users_path);
  if (!blob.ok()) return blob.error();
  auto key = readSecret(key_path);
  if (!key.ok()) return key.error();
  return UsersFileOpen(*blob, *key);
}

kx::Result<std::string> UsersFileOpen(std::string_view blob, std::string_view key) {
  if (blob.size() < kIVSize) {
    return kx::Err("users file too short: " + std::to_string(blob.size()) +
                   " bytes, less than the 16-byte IV");
  }
  return kx_crypt::aesDecrypt(key, blob.substr(0, kIVSize), blob.substr(kIVSize));
}

}  // namespace hzn_typedef
