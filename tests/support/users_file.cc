/*
 * Builds encrypted users files for tests: UsersJSON gives a plaintext, PasswordDigest a value for
 * its user entries, and WriteUsersFile encrypts the text and writes it beside its key.
 */
#include "tests/support/users_file.h"

#include <gtest/gtest.h>

#include "kx_crypt/crypt.h"
#include "tests/support/testing.h"

namespace hzn_testing {

// The returned key matters most when the caller passed none, since it was then generated here.
UsersFiles WriteUsersFile(const std::string& users_path, const std::string& key_path,
                          const std::string& plain, std::string key, mode_t mode) {
  if (key.empty()) key = *kx_crypt::_genRandomBytes(32);
  kx_crypt::TSymmetricKeyEncrypter enc(key);
  auto blob = enc.BytesToEncryptedBytes(plain, "aes");
  EXPECT_TRUE(blob.ok()) << blob.error().text();
  WriteFile(key_path, key, mode);
  WriteFile(users_path, *blob, mode);
  return {*blob, key};
}

std::string PasswordDigest(const std::string& password) {
  return kx_crypt::Base64Encode(kx_crypt::MD5(password));
}

// users lands between the array brackets as it is: an empty string gives no users, and several
// objects need their own commas. Group g1 lists "u1" whichever users are given.
std::string UsersJSON(const std::string& users) {
  return R"({"users":[)" + users + R"(],"groups":{"g0":{"id":"g0","name":"root","groups":{
    "g1":{"id":"g1","name":"Admins","parent_id":"g0","permissions":[{"name":"Firewall",
      "web_window":"fw","permissions":[{"name":"View","flag":"fw.view","is_web":true},
      {"name":"Edit","flag":"fw.edit","is_cli":true}]}],"users":["u1"]},
    "g2":{"id":"g2","name":"Unprivileged","parent_id":"g0"}}}}})";
}

}  // namespace hzn_testing
