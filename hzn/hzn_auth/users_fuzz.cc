// The users-file decoder on hostile bytes. The first byte picks the layer: 'b' feeds the rest as
// an encrypted blob under a fixed key (base64 and decryption, then JSON of whatever decrypted),
// anything else feeds the rest as the plaintext JSON, which random ciphertext would rarely reach.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hzn/hzn_auth/auth.h"
#include "hzn/hzn_typedef/users_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string key(32, 'k');
  hzn_auth::UsersGroups ug;
  if (data[0] == 'b') {
    auto plain = hzn_typedef::UsersFileOpen(in, key);
    if (plain.ok()) (void)ug.FromDecrypted(*plain);
  } else {
    (void)ug.FromDecrypted(in);
  }
  for (const auto& [name, pos] : ug.umap) {
    if (pos >= ug.Users.size() || ug.Users[pos].Username != name) __builtin_trap();
  }
  return 0;
}
