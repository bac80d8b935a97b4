#include "kx_common/common.h"

#include <openssl/evp.h>

#include "kx_exec/exec.h"

namespace kx_common {

std::string MD5String(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

int VersionCompare(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned bytes, so this is plain byte order.
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string UUIDGenerate() {
  const kx_exec::TCmdResult r = kx_exec::Exec("uuidgen", {});
  if (r.ExitCode != 0) return {};
  return kx::TrimSpace(r.Out_b);
}

}  // namespace kx_common
