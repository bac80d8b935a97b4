/*
 * Checks the way from an encrypted users file to a loaded TWebUsersGroups, and the password age
 * rule. The file tests share a fixture naming a data file and a key file; they write a good pair
 * from kPlain, damage it where needed, then read it back. The age test needs no files and hands
 * PWIsExpiredAt a fixed time.
 */
#include "hzn/hzn_typedef/user.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "hzn/hzn_typedef/users_file.h"
#include "kx_crypt/crypt.h"
#include "tests/support/testing.h"
#include "tests/support/users_file.h"

namespace hzn_typedef {
namespace {

using hzn_testing::Hex;

class UsersFileTest : public testing::Test {
 protected:
  // readSecret refuses a file that root does not own, so the successful reads below need the files
  // made here to belong to root.
  void SetUp() override {
    hzn_testing::RequireSandbox();
    dat_ = hzn_testing::TempPath("users") + ".dat";
    key_ = hzn_testing::TempPath("users") + ".key";
  }
  std::string dat_, key_;
};

const std::string kPlain = hzn_testing::UsersJSON(
    R"({"id":"u1","username":"alice","password":"x","password_time":"2024-05-01T13:45:10+02:00",)"
    R"("group_id":"g1","is_webauthuser":true,"webcredentials":[{"id":"abc"}]})");

TEST_F(UsersFileTest, RoundTripAndCrossCheckWithOpenssl) {
  auto written = hzn_testing::WriteUsersFile(dat_, key_, kPlain);
  auto plain = UsersFileDecrypt(dat_, key_);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, kPlain);

  // The file is what `openssl enc` reads as AES-256-CFB behind 16 zero bytes.
  const std::string cipher =
      kx_crypt::Base64URLDecode(written.dat.substr(16))->substr(16);
  // The IV is the file's raw 16-byte prefix. Using a separate program catches a mistake that the
  // writer and the reader share.
  auto dec = hzn_testing::Run({"openssl", "enc", "-d", "-aes-256-cfb", "-K", Hex(written.key),
                               "-iv", Hex(written.dat.substr(0, 16)), "-nopad"},
                              cipher);
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, kPlain);

  TWebUsersGroups ug;
  ASSERT_TRUE(ug.FromFile(dat_, key_).ok());
  ASSERT_EQ(ug.Users.size(), 1u);
  EXPECT_EQ(ug.Users[0].Username, "alice");
  EXPECT_TRUE(ug.Users[0].IsWebAuthnUser);
  EXPECT_EQ(ug.Users[0].WebAuthCredentials.size(), 1u);
  // The +02:00 offset has to survive decoding; a time converted to UTC or local time would print
  // differently.
  EXPECT_EQ(kx::FormatTime(ug.Users[0].PasswordTime, kx::kRFC3339), "2024-05-01T13:45:10+02:00");
  // Subgroups of a group named "root" are listed, the root itself is not.
  EXPECT_EQ(ug.GroupList, (std::map<std::string, std::string>{{"g1", "Admins"},
                                                               {"g2", "Unprivileged"}}));
  EXPECT_TRUE(ug.GroupMapId.empty());
}

TEST_F(UsersFileTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dat, const std::string& key)> spoil;
    std::string err;  // start of the cause
  };
  // The 32-byte wrong key passes the size check and fails only at JSON decoding, where the
  // non-text bytes bring the key file into the message. 15 bytes is one short of the IV, and
  // "AAAA" decodes to just 3 bytes. Mode 0604 lets others read, 0640 the group.
  const Case cases[] = {
      {"wrong key", [](auto&, auto& key) { hzn_testing::WriteFile(key, std::string(32, 'k'), 0600); },
       "users file " + dat_ + ": not text when decrypted with the key file " + key_},
      {"15-byte file",
       [](auto& dat, auto&) { hzn_testing::WriteFile(dat, std::string(15, 'x'), 0600); },
       "users file " + dat_ + ": too short: 15 bytes"},
      {"20-byte key", [](auto&, auto& key) { hzn_testing::WriteFile(key, std::string(20, 'k'), 0600); },
       "key file " + key_ + ": crypto/aes: invalid key size 20"},
      {"text too short",
       [](auto& dat, auto&) { hzn_testing::WriteFile(dat, std::string(16, 'i') + "AAAA", 0600); },
       "users file " + dat_ + ": ciphertext too short"},
      {"missing key", [](auto&, auto& key) { unlink(key.c_str()); }, "open "},
      {"world-readable file", [](auto& dat, auto&) { chmod(dat.c_str(), 0604); }, "refused "},
      {"group-readable key", [](auto&, auto& key) { chmod(key.c_str(), 0640); }, "refused "},
      {"key not owned by root", [](auto&, auto& key) { ASSERT_EQ(chown(key.c_str(), 1000, 0), 0); },
       "refused "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again each round, because the round before may have overwritten or deleted one of
    // the files.
    hzn_testing::WriteUsersFile(dat_, key_, kPlain);
    c.spoil(dat_, key_);
    TWebUsersGroups ug;
    // This marker user would be lost if FromFile cleared or filled the record before failing.
    ug.Users.resize(1);
    ug.Users[0].Username = "kept";
    kx::Error e = ug.FromFile(dat_, key_);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.text().rfind("TWebUsersGroups.FromFile:error:" + c.err, 0), 0u) << e.text();
    ASSERT_EQ(ug.Users.size(), 1u);
    EXPECT_EQ(ug.Users[0].Username, "kept");
  }
}

// Line ends inside the text are skipped; a stray byte in the middle cuts the plaintext there,
// which then fails as JSON instead of opening half a file.
TEST_F(UsersFileTest, Base64LineEndsAndGarbage) {
  auto written = hzn_testing::WriteUsersFile(dat_, key_, kPlain);
  const std::string& d = written.dat;
  // The breaks fall after 40 and 76 characters of base64 text; the 16 raw IV bytes in front are
  // not part of that text.
  const std::string wrapped =
      d.substr(0, 16 + 40) + "\r\n" + d.substr(16 + 40, 36) + "\n" + d.substr(16 + 76);
  hzn_testing::WriteFile(dat_, wrapped, 0600);
  auto plain = UsersFileDecrypt(dat_, key_);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, kPlain);

  std::string broken = written.dat;
  broken[16 + 100] = '*';
  hzn_testing::WriteFile(dat_, broken, 0600);
  plain = UsersFileDecrypt(dat_, key_);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  // The 100 characters before the '*' are 25 whole base64 groups, so 75 bytes; less the leading
  // 16, that leaves 59 bytes of plaintext.
  EXPECT_EQ(*plain, kPlain.substr(0, 100 / 4 * 3 - 16));
  TWebUsersGroups ug;
  EXPECT_FALSE(ug.FromFile(dat_, key_).ok());
}

TEST(PWIsExpired, Days) {
  const kx::Time now = kx::Now();
  auto daysAgo = [&](int d) {
    TWebUser u;
    // These are days of exactly 86400 seconds, while the check counts local calendar days, so 89
    // and 91 keep clear of an hour's shift around the 90-day limit. Widening d first keeps the
    // product out of int range trouble.
    u.PasswordTime = kx::AddNanos(now, -int64_t(d) * 86400 * 1000000000);
    return u;
  };
  EXPECT_FALSE(daysAgo(89).PWIsExpiredAt(90, now));
  EXPECT_TRUE(daysAgo(91).PWIsExpiredAt(90, now));
  EXPECT_FALSE(daysAgo(1000).PWIsExpiredAt(-1, now));
  TWebUser never;
  EXPECT_TRUE(never.PWIsExpiredAt(90, now));
  EXPECT_TRUE(never.PWIsExpiredAt(0, now));
  // The -1 test comes before the zero-time test, so even a password never set does not expire
  // here.
  EXPECT_FALSE(never.PWIsExpiredAt(-1, now));
}

}  // namespace
}  // namespace hzn_typedef
