/*
 * Checks the toolkit from both sides: values it produces must read back through it, and blobs must
 * also pass between it and the openssl command line, so that two matching mistakes in encryption
 * and decryption cannot hide each other. Failures are compared by their exact error text,
 * including byte offsets, so rewording a message breaks these tests. Keys come from one
 * deterministic helper and tables of named cases drive the loops. The tests share no state and can
 * run in any order, but the openssl comparison needs that program to be installed.
 */
#include "kx_crypt/crypt.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testing.h"

namespace kx_crypt {
namespace {

using hzn_testing::Hex;

// Bytes step by 7 from 0x30 (0x30, 0x37, 0x3e, ...) and wrap modulo 256, so they are all different
// at the lengths used here. A key that was cut short or reordered would therefore not pass for the
// right one.
std::string KeyOf(size_t n) {
  std::string k;
  for (size_t i = 0; i < n; ++i) k += static_cast<char>(0x30 + i * 7);
  return k;
}

// Any length other than 16 or 24 falls through to the 256-bit name, so callers must pass only 16,
// 24 or 32.
const char* CipherName(size_t key_len) {
  return key_len == 16 ? "-aes-128-cfb" : key_len == 24 ? "-aes-192-cfb" : "-aes-256-cfb";
}

TEST(Blob, LayoutAndRoundTrip) {
  struct Case {
    const char* name;
    size_t key_len;
    std::string plain;
  };
  // The binary case gives its length explicitly, because building the string from the literal
  // alone would stop at the NUL.
  const Case cases[] = {
      {"empty plaintext", 32, ""},
      {"one byte", 32, "x"},
      {"session json", 32, R"({"source_ip":"192.0.2.1","session_id":"abc"})"},
      {"binary with NUL", 16, std::string("a\0b\xff\x80z", 6)},
      {"aes-192", 24, std::string(1000, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSymmetricKeyEncrypter enc(KeyOf(c.key_len));
    auto blob = enc.BytesToEncryptedBytes(c.plain, "aes");
    // ASSERT leaves the test at once, which keeps the dereferences below away from a failed
    // result.
    ASSERT_TRUE(blob.ok()) << blob.error().text();
    const size_t n = c.plain.size();
    // Base64 turns each started group of 3 bytes into 4 characters. For n = 1, 17 bytes make 6
    // groups, so the blob has 16 + 24 = 40 bytes; n = 0 also gives 40.
    EXPECT_EQ(blob->size(), 16 + 4 * ((16 + n + 2) / 3));
    // The text part is URL-alphabet base64 of 16 zero bytes and the ciphertext.
    const std::string text = blob->substr(16);
    EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
    auto inner = Base64URLDecode(text);
    ASSERT_TRUE(inner.ok()) << inner.error().text();
    ASSERT_EQ(inner->size(), 16 + n);
    EXPECT_EQ(inner->substr(0, 16), std::string(16, '\0'));

    auto plain = enc.BytesToDecryptedBytes(*blob, "aes");
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(*plain, c.plain);

    auto again = enc.BytesToEncryptedBytes(c.plain, "aes");
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, *blob) << "each blob must carry a fresh IV";
    EXPECT_EQ(*enc.BytesToDecryptedBytes(*again, "aes"), c.plain);
  }
}

// The blob's cipher is plain AES-CFB128: what the openssl command line encrypts with the blob's
// IV we decrypt, and what we encrypt it decrypts.
TEST(Blob, MatchesOpensslEnc) {
  for (size_t key_len : {16u, 24u, 32u}) {
    SCOPED_TRACE(key_len);
    const std::string key = KeyOf(key_len);
    // Grown in place rather than joined with +, over which g++ 12 at -O3 warns falsely of reads
    // past the string's bounds.
    std::string plain = "The quick brown fox jumps over the lazy dog\n";
    // The text grows from 44 to 81 bytes, five AES blocks and one byte, so the comparison also
    // covers a partial last block, which CFB leaves unpadded.
    plain.resize(plain.size() + 37, '!');
    TSymmetricKeyEncrypter enc(key);

    auto blob = enc.BytesToEncryptedBytes(plain, "aes");
    ASSERT_TRUE(blob.ok());
    const std::string iv = blob->substr(0, 16);
    // The inner substr drops the raw IV, the outer one the 16 zero bytes, leaving the bare
    // ciphertext that openssl expects.
    const std::string cipher = Base64URLDecode(blob->substr(16))->substr(16);
    auto dec = hzn_testing::Run({"openssl", "enc", "-d", CipherName(key_len), "-K", Hex(key),
                                 "-iv", Hex(iv), "-nopad"},
                                cipher);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, plain);

    const std::string iv2 = "0123456789abcdef";
    auto sealed = hzn_testing::Run({"openssl", "enc", "-e", CipherName(key_len), "-K", Hex(key),
                                    "-iv", Hex(iv2), "-nopad"},
                                   plain);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    // A blob built by hand from openssl's output: decryption has to take the IV from the front and
    // skip the 16 zero bytes without having produced either itself.
    const std::string foreign = iv2 + Base64URLEncode(std::string(16, '\0') + sealed.out);
    auto got = enc.BytesToDecryptedBytes(foreign, "aes");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, plain);
  }
}

TEST(Blob, Refusals) {
  TSymmetricKeyEncrypter enc(KeyOf(32));
  const std::string iv(16, 'i');
  struct Case {
    const char* name;
    std::string blob;
    std::string mode;
    std::string err;
  };
  // Each blob gets past the checks that come before the one it aims at: the unknown mode comes
  // with more than 17 bytes, and the last case is valid base64 of 15 bytes, one short of the
  // minimum. Offsets in base64 errors count from the start of the text, not of the blob, hence 4
  // for the "+" at blob byte 20.
  const Case cases[] = {
      {"empty", "", "aes", "empty/malformed message"},
      {"IV only", iv, "aes", "empty/malformed message"},
      {"unknown mode", iv + "AAAA", "des", "no decryption handler associated with mode des"},
      {"standard alphabet", iv + "AAAA+AAA", "aes", "illegal base64 data at input byte 4"},
      {"missing padding", iv + "AAA", "aes", "illegal base64 data at input byte 0"},
      {"too short", iv + Base64URLEncode(std::string(15, '\0')), "aes", "ciphertext too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = enc.BytesToDecryptedBytes(c.blob, c.mode);
    EXPECT_EQ(r.error().text(), c.err);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(enc.BytesToEncryptedBytes("x", "des").error().text(),
            "no encryption handler associated with mode des");
}

TEST(Blob, KeySizes) {
  for (size_t n : {0u, 1u, 15u, 20u, 33u}) {
    SCOPED_TRACE(n);
    TSymmetricKeyEncrypter enc(KeyOf(n));
    const std::string want = "crypto/aes: invalid key size " + std::to_string(n);
    EXPECT_EQ(enc.BytesToEncryptedBytes("data", "aes").error().text(), want);
    // Well formed apart from the key: 20 decoded bytes exceed the required 16, so the key size is
    // the only thing left to fail.
    const std::string blob = std::string(16, 'i') + Base64URLEncode(std::string(20, '\0'));
    EXPECT_EQ(enc.BytesToDecryptedBytes(blob, "aes").error().text(), want);
  }
}

TEST(Hasher, Modes) {
  THasher h = NewHasher();
  auto md5 = h.Hash("abc", "md5");
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(Hex(*md5), "900150983cd24fb0d6963f7d28e17f72");
  // Mode names match exactly, so "MD5" is not "md5". "sha1" has no handler either, although SHA1
  // exists as a plain function.
  for (const char* mode : {"sha1", "MD5", ""}) {
    SCOPED_TRACE(mode);
    auto r = h.Hash("abc", mode);
    EXPECT_EQ(r.error().text(), std::string("no hash handler associated with mode ") + mode);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(Hex(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Base64, Decoding) {
  struct Case {
    const char* in;
    bool url;
    std::string out;
    std::string err;
  };
  // The offset depends on the kind of fault. Text that ends inside a quantum without padding
  // reports the start of that quantum (0 for "YWJ", 4 for "YWJjYWJ"), padding cut short reports
  // the end of the text (3 for "YQ="), and data after complete padding reports where it begins (4
  // for "YQ==YQ==").
  const Case cases[] = {
      {"", false, "", ""},
      {"YWJj", false, "abc", ""},
      {"YWI=", false, "ab", ""},
      {"YQ==", false, "a", ""},
      {"YW\r\nJj\n", false, "abc", ""},
      {"-_8=", true, "\xfb\xff", ""},
      {"+/8=", false, "\xfb\xff", ""},
      {"+/8=", true, "", "illegal base64 data at input byte 0"},
      {"YWJ", false, "", "illegal base64 data at input byte 0"},
      {"YWJjYWJ", false, "", "illegal base64 data at input byte 4"},
      {"YQ=", false, "", "illegal base64 data at input byte 3"},
      {"Y===", false, "", "illegal base64 data at input byte 1"},
      {"YQ=x", false, "", "illegal base64 data at input byte 2"},
      {"YQ==YQ==", false, "", "illegal base64 data at input byte 4"},
      {"YWJj!", false, "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = c.url ? Base64URLDecode(c.in) : Base64Decode(c.in);
    EXPECT_EQ(r.error().text(), c.err);
    // On an error the value must be empty even when earlier quanta were good, as in "YWJjYWJ";
    // only aesDecrypt keeps such a prefix.
    EXPECT_EQ(*r, c.out);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(Base64Encode(MD5("abc")), "kAFQmDzST7DWlj99KOF/cg==");
}

// The users-file decryption uses whatever decoded before a base64 fault; line ends are skipped.
TEST(AesDecrypt, LenientBase64) {
  const std::string key = KeyOf(32);
  const std::string iv(16, '\x07');
  // 59 bytes, which with the 16 leading ones make 75, or exactly 25 quanta: the text is 100
  // characters without padding, so the offsets used below all fall on data characters.
  const std::string plain = "{\"users\":[],\"groups\":{}} and some more bytes to fill quanta";
  auto text = TSymmetricKeyEncrypter::aesEncryptBytes(key, iv, plain);
  ASSERT_TRUE(text.ok()) << text.error().text();

  auto whole = aesDecrypt(key, iv, *text);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(*whole, plain);

  // Line ends at offsets 10 and 40 of the text, joined rather than inserted: g++ 12 at -O3 warns
  // falsely of an overflow inside std::string::insert here.
  const std::string wrapped =
      text->substr(0, 10) + "\n" + text->substr(10, 30) + "\r\n" + text->substr(40);
  EXPECT_EQ(*aesDecrypt(key, iv, wrapped), plain);

  // A stray byte at text offset 40 (a quantum boundary) keeps 30 decoded bytes: the 16 skipped
  // ones and the first 14 bytes of plaintext. Inside a quantum, that quantum is lost as well.
  for (auto [at, keep] : {std::pair<size_t, size_t>{40, 14}, {42, 14}, {44, 17}}) {
    SCOPED_TRACE(at);
    std::string broken = *text;
    broken[at] = '!';
    auto part = aesDecrypt(key, iv, broken);
    ASSERT_TRUE(part.ok()) << part.error().text();
    // A cut ciphertext still decrypts to the matching start of the plaintext, since CFB needs only
    // the ciphertext before each byte. At 44, eleven quanta survive: 33 bytes less 16 gives 17.
    EXPECT_EQ(*part, plain.substr(0, keep));
    // The strict handler must refuse the same text, so the two decryptions cannot be swapped for
    // one another.
    EXPECT_FALSE(TSymmetricKeyEncrypter::aesDecryptBytes(key, iv, broken).ok());
  }

  // Fewer than 16 good bytes before the fault, a short text, a bad key.
  std::string early = *text;
  // Only the two quanta before offset 8 survive, 6 bytes, fewer than the 16 that must be skipped.
  early[8] = '*';
  EXPECT_EQ(aesDecrypt(key, iv, early).error().text(), "ciphertext too short");
  EXPECT_EQ(aesDecrypt(key, iv, "AAAA").error().text(), "ciphertext too short");
  EXPECT_EQ(aesDecrypt(KeyOf(20), iv, *text).error().text(), "crypto/aes: invalid key size 20");
}

TEST(Random, FreshBytes) {
  auto a = _genRandomBytes(32);
  auto b = _genRandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so a match means the source is not
  // random.
  EXPECT_NE(*a, *b);
  // Asking for zero bytes is a valid request that yields an empty string.
  EXPECT_TRUE(_genRandomBytes(0)->empty());
}

}  // namespace
}  // namespace kx_crypt
