#pragma once
// The product's users file, /var/hzn/data/.hzn.dat, and its key /var/hzn/data/.hzn.key, as the
// web console writes them: the file is an encrypted blob (16 raw IV bytes, then URL-alphabet
// base64 of the AES-CFB ciphertext) whose plaintext is a JSON object with "users" and "groups".
// Both files hold secrets, so each must be a regular file owned by root that neither group nor
// others may read; anything else is refused before a byte of it is used.
// Keeps no state; safe to call from several tasks at once.
#include <string>
#include <string_view>

#include "kx/error.h"

namespace hzn_typedef {

inline constexpr char kUsersFilePath[] = "/var/hzn/data/.hzn.dat";
inline constexpr char kUsersKeyPath[] = "/var/hzn/data/.hzn.key";

// Reads the users file, then the key file, and returns the decrypted plaintext. A base64 fault in
// the file is not an error: what decoded before it is decrypted (see kx_crypt::aesDecrypt). Every
// error names the file it is about: the key file for a key of the wrong size, else the users file.
kx::Result<std::string> UsersFileDecrypt(const std::string& users_path, const std::string& key_path);

// The error for a plaintext of the users file that does not decode (`cause`): it names the users
// file, and the key file too when the plaintext is not text at all, as decrypting with a wrong key
// makes it (the cipher carries no check of its own, so the two cannot be told apart for sure).
kx::Error UsersFileDecodeError(const std::string& users_path, const std::string& key_path,
                               std::string_view plain, const kx::Error& cause);

// The same on bytes already read: the users file's blob and the key.
kx::Result<std::string> UsersFileOpen(std::string_view blob, std::string_view key);

}  // namespace hzn_typedef
