#include "hzn/hzn_typedef/users_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "kx_crypt/crypt.h"
#include "kx_file/file.h"

namespace hzn_typedef {
namespace {

constexpr size_t kIVSize = 16;

std::string modeText(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// A secret file's content, checked on the status of the descriptor it was read through, so a
// file swapped between the check and the read is never used.
kx::Result<std::string> readSecret(const std::string& path) {
  struct stat st {};
  auto data = kx_file::FileReadRegular(path, &st);
  if (!data.ok()) return data.error();
  if (st.st_uid != 0) {
    return kx::Err("refused " + path + ": not owned by root (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return kx::Err("refused " + path + ": readable by group or others (mode " +
                   modeText(st.st_mode) + ")");
  }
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
