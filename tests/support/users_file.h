#pragma once
// Writes a users file and its key as the web console does (the console lies outside the toolset):
// the key as raw bytes, the file as an encrypted blob made with our own encryption helpers, both
// owned by root with mode 0600 unless told otherwise.
#include <sys/types.h>

#include <string>

namespace hzn_testing {

struct UsersFiles {
  std::string dat;  // the users file's bytes as written
  std::string key;  // the key's bytes
};

// Encrypts `plain` with `key` (32 random bytes when empty) into users_path, key into key_path.
UsersFiles WriteUsersFile(const std::string& users_path, const std::string& key_path,
                          const std::string& plain, std::string key = "", mode_t mode = 0600);

// The base64 text of the MD5 digest of a password, as the console stores it.
std::string PasswordDigest(const std::string& password);

// A users file's plaintext: the group tree "root" (id g0) > "Admins" (g1, one permission group
// "Firewall" on window "fw" with the flags fw.view and fw.edit), "Unprivileged" (g2), and the
// users given as JSON objects.
std::string UsersJSON(const std::string& users);

}  // namespace hzn_testing
