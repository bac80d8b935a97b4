#pragma once
// The small cryptographic toolkit of the web server and the users file: a hasher and a symmetric
// encrypter that look their work up by mode name, the encrypted-blob form shared with the web
// console, digests, base64 in both alphabets and bytes from the cryptographic random source.
// Everything runs through OpenSSL's EVP layer.
//
// The encrypted blob of an n-byte plaintext is
//   16 raw IV bytes, then URL-alphabet base64 (with "=" padding) of
//   16 zero bytes followed by the n bytes of AES-CFB128(key, IV, plaintext).
// It carries no integrity check: a wrong key decrypts to wrong bytes, not to an error.
//
// THasher and TSymmetricKeyEncrypter hold no changing state once built, so any number of tasks
// may use one at once.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kx/error.h"

namespace kx_crypt {

using HashFunction = std::function<kx::Result<std::string>(std::string_view data)>;
using CryptHandler = std::function<kx::Result<std::string>(
    std::string_view key, std::string_view iv, std::string_view data)>;

class THasher {
 public:
  // A hasher with an empty table; NewHasher fills it.
  THasher() = default;

  // The handler's result, or "no hash handler associated with mode <mode>".
  kx::Result<std::string> Hash(std::string_view data, const std::string& mode) const;

  std::map<std::string, HashFunction> hashHandlerMap;
};

// A hasher with the given modes; the known mode is "md5". Unknown modes are left out, so Hash
// answers them with the no-handler error.
THasher NewHasher(std::initializer_list<std::string_view> modes = {"md5"});

class TSymmetricKeyEncrypter {
 public:
  TSymmetricKeyEncrypter() = default;
  // The key is used as it is; 16, 24 or 32 bytes select AES-128, -192 or -256, any other length
  // makes every encryption and decryption fail with "crypto/aes: invalid key size <n>".
  // Both tables hold the one mode "aes".
  explicit TSymmetricKeyEncrypter(std::string key);

  // The blob of the plaintext, with a fresh IV each time.
  kx::Result<std::string> BytesToEncryptedBytes(std::string_view plain,
                                                const std::string& mode) const;
  // The plaintext of a blob: "empty/malformed message" below 17 bytes, the base64 decoding
  // error ("illegal base64 data at input byte <n>"), "ciphertext too short", or the key error.
  kx::Result<std::string> BytesToDecryptedBytes(std::string_view blob,
                                                const std::string& mode) const;

  // The "aes" handlers: the text part of a blob from (key, IV, plaintext) and back.
  static kx::Result<std::string> aesEncryptBytes(std::string_view key, std::string_view iv,
                                                 std::string_view data);
  static kx::Result<std::string> aesDecryptBytes(std::string_view key, std::string_view iv,
                                                 std::string_view data);
  // 16 bytes from the cryptographic random source.
  static kx::Result<std::string> saltGenerate();

  const std::string& key() const { return key_; }

  std::map<std::string, CryptHandler> encryptHandlerMap;
  std::map<std::string, CryptHandler> decryptHandlerMap;

 private:
  std::string key_;
};

// The plaintext of the text part of a blob, as the users file is read: the decryption of
// aesDecryptBytes, except that a base64 fault is not an error: the bytes decoded before it are
// decrypted. Errors: the key size error, "ciphertext too short" below 16 decoded bytes.
kx::Result<std::string> aesDecrypt(std::string_view key, std::string_view iv, std::string_view text);

// Empty when the key's length selects AES-128, -192 or -256 (16, 24 or 32 bytes), else
// "crypto/aes: invalid key size <n>", the error every encryption with it would give.
kx::Error AESKeyCheck(std::string_view key);

// n bytes from the cryptographic random source, or the source's error.
kx::Result<std::string> _genRandomBytes(size_t n);

// Digests as raw bytes (16 and 20 bytes).
std::string MD5(std::string_view data);
std::string SHA1(std::string_view data);

// Whether two secrets (digests, tokens) are equal, in a time that depends on their lengths only.
bool EqualConstantTime(std::string_view a, std::string_view b);

// Base64 with "=" padding, standard ("+/") or URL ("-_") alphabet. Decoding follows the rules the
// web console's files were written with: CR and LF are skipped, padding is required, and a bad
// byte gives "illegal base64 data at input byte <offset>" with no data.
std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
kx::Result<std::string> Base64Decode(std::string_view text);
kx::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace kx_crypt
