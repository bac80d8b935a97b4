#include "kx_common/common.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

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
  // A uuidgen that did not run gives no identifier; one drawn here keeps the callers apart (an
  // empty one would be shared by all of them).
  if (r.Failed()) return UUIDRandom();
  std::string id = kx::TrimSpace(r.Out_b);
  return id.empty() ? UUIDRandom() : id;
}

bool UUIDsRandom(size_t count, std::string& out) {
  constexpr size_t kChunk = 256;  // identifiers per draw; keeps the stack buffer small
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + count * kUUIDSize);
  char* p = out.data() + at;
  unsigned char random[kChunk * 16];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kChunk, count - done);
    if (RAND_bytes(random, static_cast<int>(n * 16)) != 1) {
      out.resize(at);
      return false;
    }
    for (size_t k = 0; k < n; ++k) {
      unsigned char* b = random + k * 16;
      b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
      b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = kHex[b[i] >> 4];
        *p++ = kHex[b[i] & 0x0f];
      }
    }
    done += n;
  }
  return true;
}

std::string UUIDRandom() {
  std::string out;
  UUIDsRandom(1, out);
  return out;
}

}  // namespace kx_common
