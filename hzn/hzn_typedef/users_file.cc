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
  if (kx::Error err = kx_crypt::AESKeyCheck(*key)) {
    return kx::Err("key file " + key_path + ": " + err.text());
  }
  auto plain = UsersFileOpen(*blob, *key);
  if (!plain.ok()) return kx::Err("users file " + users_path + ": " + plain.error().text());
  return plain;
}

kx::Error UsersFileDecodeError(const std::string& users_path, const std::string& key_path,
                               std::string_view plain, const kx::Error& cause) {
  // The console writes JSON text; a wrong key turns it into bytes of every value, which a few
  // bytes already tell from text.
  bool text = true;
  for (unsigned char c : plain) text = text && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
  if (text) return kx::Err("users file " + users_path + ": " + cause.text());
  return kx::Err("users file " + users_path + ": not text when decrypted with the key file " +
                 key_path + " (a wrong key, or a damaged file): " + cause.text());
}

kx::Result<std::string> UsersFileOpen(std::string_view blob, std::string_view key) {
  if (blob.size() < kIVSize) {
    return kx::Err("too short: " + std::to_string(blob.size()) +
                   " bytes, less than the 16-byte IV");
  }
  return kx_crypt::aesDecrypt(key, blob.substr(0, kIVSize), blob.substr(kIVSize));
}

}  // namespace hzn_typedef
