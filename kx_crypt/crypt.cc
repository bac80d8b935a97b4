#include "kx_crypt/crypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace kx_crypt {
namespace {

constexpr size_t kBlock = 16;

std::string opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Algorithms are fetched once: OpenSSL 3 looks a legacy handle such as EVP_md5() up again on
// every use, which costs more than hashing a session identifier. Should a fetch fail, the legacy
// handle still works.
const EVP_MD* fetchedMD(const char* name, const EVP_MD* legacy) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : legacy;
}

const EVP_CIPHER* fetchedCipher(const char* name, const EVP_CIPHER* legacy) {
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return cipher ? cipher : legacy;
}

const EVP_CIPHER* aesCipher(size_t key_len) {
  static const EVP_CIPHER* aes128 = fetchedCipher("AES-128-CFB", EVP_aes_128_cfb128());
  static const EVP_CIPHER* aes192 = fetchedCipher("AES-192-CFB", EVP_aes_192_cfb128());
  static const EVP_CIPHER* aes256 = fetchedCipher("AES-256-CFB", EVP_aes_256_cfb128());
  switch (key_len) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

kx::Error keySizeError(size_t key_len) {
  return kx::Err("crypto/aes: invalid key size " + std::to_string(key_len));
}

// CFB128 in either direction; the output has exactly as many bytes as the input.
kx::Result<std::string> aesCFB(std::string_view key, std::string_view iv, std::string_view data,
                               bool encrypt) {
  const EVP_CIPHER* cipher = aesCipher(key.size());
  if (cipher == nullptr) return keySizeError(key.size());
  if (iv.size() != kBlock) return kx::Err("cipher.NewCFBEncrypter: IV length must equal block size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
  if (!ctx) return kx::Err(opensslError("EVP_CIPHER_CTX_new"));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return kx::Err(opensslError("EVP_CipherInit_ex"));
  }
  std::string out(data.size(), '\0');
  int len = 0;
  // EVP takes int lengths; feed large inputs in slices.
  size_t done = 0;
  while (done < data.size()) {
    const size_t step = std::min<size_t>(data.size() - done, 1 << 30);
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &len,
                         reinterpret_cast<const unsigned char*>(data.data() + done),
                         static_cast<int>(step)) != 1) {
      return kx::Err(opensslError("EVP_CipherUpdate"));
    }
    done += static_cast<size_t>(len);
  }
  return out;
}

// Base64 with padding in either alphabet. Encoding and the decoding of checked input run through
// EVP; the check walks the text the way the console's decoder does, so a broken file is refused
// with the same byte offset.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view data, bool url) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  if (url) {
    for (char& c : out) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
  }
  return out;
}

kx::Error corrupt(size_t offset) {
  return kx::Err("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The bytes of every whole quantum before the first fault, together with that fault's error (none
// when the text is sound). Strict callers drop the bytes on an error; the users file keeps them.
kx::Result<std::string> decode64Prefix(std::string_view src, bool url) {
  const std::string_view alphabet = url ? kURL : kStd;
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = int(i);

  // Clean standard-alphabet quanta for EVP, and how many padding bytes the last one carries.
  std::string clean;
  clean.reserve(src.size());
  size_t pad = 0;
  size_t si = 0;
  kx::Error fault;
  while (si < src.size() && !fault) {
    char quantum[4];
    size_t j = 0;
    bool end = false;
    for (; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) { end = true; break; }
        fault = corrupt(si - j);
        break;
      }
      const char in = src[si++];
      const int v = value[static_cast<unsigned char>(in)];
      if (v >= 0) {
        quantum[j] = kStd[static_cast<size_t>(v)];
        continue;
      }
      if (isLineEnd(in)) {
        --j;
        continue;
      }
      if (in != '=' || j < 2) {
        fault = corrupt(si - 1);
        break;
      }
      if (j == 2) {
        while (si < src.size() && isLineEnd(src[si])) ++si;
        if (si == src.size()) { fault = corrupt(src.size()); break; }
        if (src[si] != '=') { fault = corrupt(si - 1); break; }
        ++si;
      }
      while (si < src.size() && isLineEnd(src[si])) ++si;
      // Bytes behind the padding are a fault, but the padded quantum itself still counts.
      if (si < src.size()) fault = corrupt(si);
      // Zero digits in place of the padding decode to the same bits; the extra bytes are cut.
      pad = 4 - j;
      for (size_t k = j; k < 4; ++k) quantum[k] = 'A';
      j = 4;
      end = true;
      break;
    }
    if (j == 4) clean.append(quantum, 4);
    if (end) break;
  }
  if (clean.empty()) return kx::Result<std::string>(std::string(), fault);
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return kx::Err(opensslError("EVP_DecodeBlock"));
  out.resize(static_cast<size_t>(n) - pad);
  return kx::Result<std::string>(std::move(out), fault);
}

kx::Result<std::string> decode64(std::string_view src, bool url) {
  auto decoded = decode64Prefix(src, url);
  if (!decoded.ok()) return decoded.error();
  return decoded;
}

}  // namespace

kx::Result<std::string> THasher::Hash(std::string_view data, const std::string& mode) const {
  auto it = hashHandlerMap.find(mode);
  if (it == hashHandlerMap.end()) {
    return kx::Err("no hash handler associated with mode " + mode);
  }
  return it->second(data);
}

THasher NewHasher(std::initializer_list<std::string_view> modes) {
  THasher h;
  for (std::string_view mode : modes) {
    if (mode == "md5") {
      h.hashHandlerMap.emplace("md5", [](std::string_view d) -> kx::Result<std::string> {
        return MD5(d);
      });
    }
  }
  return h;
}

TSymmetricKeyEncrypter::TSymmetricKeyEncrypter(std::string key) : key_(std::move(key)) {
  encryptHandlerMap.emplace("aes", &TSymmetricKeyEncrypter::aesEncryptBytes);
  decryptHandlerMap.emplace("aes", &TSymmetricKeyEncrypter::aesDecryptBytes);
}

kx::Result<std::string> TSymmetricKeyEncrypter::BytesToEncryptedBytes(
    std::string_view plain, const std::string& mode) const {
  auto iv = saltGenerate();
  if (!iv.ok()) return iv.error();
  auto it = encryptHandlerMap.find(mode);
  if (it == encryptHandlerMap.end()) {
    return kx::Err("no encryption handler associated with mode " + mode);
  }
  auto text = it->second(key_, *iv, plain);
  if (!text.ok()) return text.error();
  return *iv + *text;
}

kx::Result<std::string> TSymmetricKeyEncrypter::BytesToDecryptedBytes(
    std::string_view blob, const std::string& mode) const {
  if (blob.size() < kBlock + 1) return kx::Err("empty/malformed message");
  auto it = decryptHandlerMap.find(mode);
  if (it == decryptHandlerMap.end()) {
    return kx::Err("no decryption handler associated with mode " + mode);
  }
  return it->second(key_, blob.substr(0, kBlock), blob.substr(kBlock));
}

kx::Result<std::string> TSymmetricKeyEncrypter::aesEncryptBytes(std::string_view key,
                                                                std::string_view iv,
                                                                std::string_view data) {
  if (kx::Error err = AESKeyCheck(key)) return err;
  auto sealed = aesCFB(key, iv, data, true);
  if (!sealed.ok()) return sealed.error();
  // The console's readers skip the first 16 encoded bytes; they are written as zeros.
  std::string buf(kBlock, '\0');
  buf += *sealed;
  return encode64(buf, true);
}

kx::Result<std::string> TSymmetricKeyEncrypter::aesDecryptBytes(std::string_view key,
                                                                std::string_view iv,
                                                                std::string_view data) {
  auto decoded = decode64(data, true);
  if (!decoded.ok()) return decoded.error();
  if (kx::Error err = AESKeyCheck(key)) return err;
  if (decoded->size() < kBlock) return kx::Err("ciphertext too short");
  return aesCFB(key, iv, std::string_view(*decoded).substr(kBlock), false);
}

kx::Result<std::string> aesDecrypt(std::string_view key, std::string_view iv,
                                   std::string_view text) {
  // The console's reader decrypts whatever decoded before a base64 fault, so a file with a stray
  // byte near its end still opens as it does there.
  auto decoded = decode64Prefix(text, true);
  if (kx::Error err = AESKeyCheck(key)) return err;
  if (decoded->size() < kBlock) return kx::Err("ciphertext too short");
  return aesCFB(key, iv, std::string_view(*decoded).substr(kBlock), false);
}

kx::Error AESKeyCheck(std::string_view key) {
  if (aesCipher(key.size()) == nullptr) return keySizeError(key.size());
  return {};
}

kx::Result<std::string> TSymmetricKeyEncrypter::saltGenerate() { return _genRandomBytes(kBlock); }

kx::Result<std::string> _genRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const size_t step = std::min<size_t>(n - done, 1 << 30);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(step)) !=
        1) {
      return kx::Err(opensslError("crypto/rand: RAND_bytes"));
    }
    done += step;
  }
  return out;
}

std::string MD5(std::string_view data) {
  static const EVP_MD* md = fetchedMD("MD5", EVP_md5());
  return digest(md, data);
}

std::string SHA1(std::string_view data) {
  static const EVP_MD* md = fetchedMD("SHA1", EVP_sha1());
  return digest(md, data);
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view data) { return encode64(data, false); }
std::string Base64URLEncode(std::string_view data) { return encode64(data, true); }
kx::Result<std::string> Base64Decode(std::string_view text) { return decode64(text, false); }
kx::Result<std::string> Base64URLDecode(std::string_view text) { return decode64(text, true); }

}  // namespace kx_crypt
