/*
 * Checks the address, list file, hashing, version, lookup and identifier helpers with fixed inputs
 * and exact expected results. The address tests run tables of cases through the validator and the
 * network describer and compare every reported field, so a change in the text rules, the range
 * tables or the 32-bit arithmetic shows up in a named row. The list test goes from JSON text to
 * records and back. The identifier tests match the text form and look for repeats, and the last
 * one changes the process environment and puts it back.
 */
#include "kx_common/common.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <list>
#include <set>

namespace kx_common {
namespace {

// Shared by the tests that need the range tables. The identifier tests use plain TEST because they
// read no table.
class KxCommon : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one. A repeated call would do
  // nothing, since the build sits behind a once flag.
  static void SetUpTestSuite() { Init(); }
};

TEST_F(KxCommon, ValidateIP) {
  struct Case {
    const char* name;
    std::string in;
    // Same order as the last three parameters of ValidateIP: allowCIDR, allowZero, allowPrivate.
    bool cidr, zero, priv;
    bool ok;
    // Stays empty on refusal, because ValidateIP fills IP only once the text is accepted.
    std::string ip;
    // The family flags are set only inside the range check, which runs when priv is false. An
    // address accepted with priv true therefore has both flags false, while one refused by the
    // range check still reports its family. For a network both stay false here and the family is
    // found in info.CIDR.
    bool v4, v6, is_cidr;
  };
  // The 172.16/12 rows sit on either side of the range's upper edge. Twelve bits compare the first
  // octet whole and the second under mask 0xf0: 31 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and
  // does not. The /00 row shows that the prefix is judged by its value, not its spelling. The
  // embedded NUL row passes length 11 so that the bytes after the NUL reach the parser.
  const Case cases[] = {
      {"zero refused", "0.0.0.0", false, false, false, false, "", false, false, false},
      {"zero allowed with private", "0.0.0.0", false, true, true, true, "0.0.0.0", false, false,
       false},
      {"zero allowed, public check", "0.0.0.0", false, true, false, true, "0.0.0.0", true, false,
       false},
      {"private refused", "10.1.2.3", false, false, false, false, "", true, false, false},
      {"private allowed", "10.1.2.3", false, false, true, true, "10.1.2.3", false, false, false},
      {"public v4", "192.0.2.10", false, false, false, true, "192.0.2.10", true, false, false},
      {"outside 172.16/12", "172.32.0.1", false, false, false, true, "172.32.0.1", true, false,
       false},
      {"inside 172.16/12", "172.31.255.255", false, false, false, false, "", true, false, false},
      {"loopback v4 not in table", "127.0.0.1", false, false, false, true, "127.0.0.1", true,
       false, false},
      {"link-local v6 refused", "fe80::1", false, false, false, false, "", false, true, false},
      {"global v6", "2a00:1450:4001:80b::200e", false, false, false, true,
       "2a00:1450:4001:80b::200e", false, true, false},
      {"documentation v6", "2001:db8::1", false, false, false, false, "", false, true, false},
      {"unspecified v6", "::", false, false, false, false, "", false, true, false},
      {"v4-mapped private", "::ffff:10.1.2.3", false, false, false, false, "", true, false, false},
      {"v4-mapped public", "::ffff:192.0.2.1", false, false, false, true, "::ffff:192.0.2.1",
       true, false, false},
      {"network refused", "10.0.0.0/8", false, false, false, false, "", false, false, false},
      {"private network allowed", "10.0.0.0/8", true, false, false, true, "10.0.0.0/8", false,
       false, true},
      {"v4 /0 with zero refused", "0.0.0.0/0", true, false, true, false, "", false, false, false},
      {"v4 /00 with zero refused", "1.2.3.4/00", true, false, true, false, "", false, false,
       false},
      {"v6 /0 with zero refused", "::/0", true, false, true, false, "", false, false, false},
      {"v4 /0 with zero allowed", "0.0.0.0/0", true, true, false, true, "0.0.0.0/0", false,
       false, true},
      {"prefix too long", "10.0.0.0/33", true, true, true, false, "", false, false, false},
      {"v6 prefix 128", "2001:db8::1/128", true, false, false, true, "2001:db8::1/128", false,
       false, true},
      {"empty prefix", "10.0.0.0/", true, true, true, false, "", false, false, false},
      {"signed prefix", "10.0.0.0/+8", true, true, true, false, "", false, false, false},
      {"leading zero octet", "010.1.2.3", false, true, true, false, "", false, false, false},
      {"zone", "fe80::1%eth0", false, true, true, false, "", false, false, false},
      {"embedded NUL", std::string("192.0.2.1\0x", 11), false, true, true, false, "", false,
       false, false},
      {"host:port", "192.0.2.1:80", false, true, true, false, "", false, false, false},
      {"blank around", " 192.0.2.1", false, true, true, false, "", false, false, false},
      {"empty", "", true, true, true, false, "", false, false, false},
      {"garbage", "\xff\xfe not an address", true, true, true, false, "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, info] = ValidateIP(c.in, c.cidr, c.zero, c.priv);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(info.IP, c.ip);
    EXPECT_EQ(info.IsIPv4, c.v4);
    EXPECT_EQ(info.IsIPv6, c.v6);
    EXPECT_EQ(info.IsCIDR, c.is_cidr);
  }
}

TEST_F(KxCommon, ValidateIPNetworkCarriesItsFacts) {
  auto [ok, info] = ValidateIP("10.0.0.0/8", true, false, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.CIDR.IP_s, "10.0.0.0/8");
  EXPECT_EQ(info.CIDR.IP_first_s, "10.0.0.0");
  EXPECT_EQ(info.CIDR.IP_last_s, "10.255.255.254");
  EXPECT_EQ(info.CIDR.IP_count, 16777216u);
  EXPECT_TRUE(info.CIDR.IsIPv4);
}

TEST_F(KxCommon, CIDRGetInfo) {
  struct Case {
    std::string in;
    bool ok;
    std::string first, last;
    uint32_t count;
    bool v4, v6;
  };
  // The IPv4 /0 row has count 0, so 0 + 0 - 2 wraps in 32 bits to 255.255.255.254. For IPv6 the
  // count is 2^(128 - prefix) only while that fits: /97 leaves 31 bits and gives 2147483648, while
  // /96 leaves 32 and gives 0. The mapped /104 row counts as IPv6 because its text contains a
  // colon.
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0", "10.255.255.254", 16777216, true, false},
      {"192.168.1.0/24", true, "192.168.1.0", "192.168.1.254", 256, true, false},
      {"192.0.2.7/32", true, "192.0.2.7", "192.0.2.6", 1, true, false},
      // Not masked: the last address counts from the address as written.
      {"192.168.1.10/24", true, "192.168.1.10", "192.168.2.8", 256, true, false},
      {"0.0.0.0/0", true, "0.0.0.0", "255.255.255.254", 0, true, false},
      {"0.0.0.1/31", true, "0.0.0.1", "0.0.0.1", 2, true, false},
      {"2001:db8::/64", true, "2001:db8::", "", 0, false, true},
      {"2001:db8::/96", true, "2001:db8::", "", 0, false, true},
      {"2001:db8::/97", true, "2001:db8::", "", 2147483648u, false, true},
      {"2001:db8::1/128", true, "2001:db8::1", "", 1, false, true},
      {"::ffff:10.0.0.0/104", true, "::ffff:10.0.0.0", "", 16777216, false, true},
      {"10.0.0.0", false, "", "", 0, false, false},
      {"10.0.0.0/8/8", false, "", "", 0, false, false},
      {"2001:db8::/129", false, "", "", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [info, ok] = CIDRGetInfo(c.in);
    EXPECT_EQ(ok, c.ok);
    // Holds for the failing rows too, since the input is stored before it is parsed.
    EXPECT_EQ(info.IP_s, c.in);
    EXPECT_EQ(info.IP_first_s, c.first);
    EXPECT_EQ(info.IP_last_s, c.last);
    EXPECT_EQ(info.IP_count, c.count);
    EXPECT_EQ(info.IsIPv4, c.v4);
    EXPECT_EQ(info.IsIPv6, c.v6);
  }
}

TEST_F(KxCommon, SmallConversions) {
  const std::array<uint8_t, 16> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(int64ToIPv4(0xC0000201), want);
  // Only the low 32 bits count, also for negative numbers.
  EXPECT_EQ(int64ToIPv4(static_cast<int64_t>(0xFFFFFFFF00000000ull | 0xC0000201)), want);
  EXPECT_EQ(int64ToIPv4(-1)[15], 0xff);

  // The explicit length 16 keeps the zero byte inside the expected digest; without it the string
  // would end there.
  EXPECT_EQ(MD5String(""), std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8"
                                       "\x42\x7e", 16));
  EXPECT_EQ(MD5String("abc").size(), 16u);

  EXPECT_EQ(VersionCompare("10", "5"), -1);
  EXPECT_EQ(VersionCompare("5", "10"), 1);
  EXPECT_EQ(VersionCompare("7.9", "7.9"), 0);
  // A text that is a prefix of the other sorts first, so "7" and "7.0" are different versions
  // here.
  EXPECT_EQ(VersionCompare("7", "7.0"), -1);
  EXPECT_EQ(VersionCompare("\xc3\xa9", "z"), 1);  // bytes above 0x7f sort last
}

TEST_F(KxCommon, InArray) {
  const std::vector<std::string> texts = {"a", "3"};
  EXPECT_TRUE(InArray(std::string("a"), texts));
  EXPECT_TRUE(InArray("a", texts));
  // An int is neither text nor the element type, so the answer is false without comparing
  // anything. The int64_t case below fails for the same reason, although the values are equal.
  EXPECT_FALSE(InArray(3, texts));
  EXPECT_FALSE(InArray("b", texts));
  EXPECT_TRUE(InArray(3, std::vector<int>{1, 3}));
  EXPECT_FALSE(InArray(int64_t{3}, std::vector<int>{1, 3}));
  // None of these three is built on std::vector: the array has no allocator_type, the list has
  // another base and an int has no members.
  EXPECT_FALSE(InArray(3, std::array<int, 2>{1, 3}));
  EXPECT_FALSE(InArray(3, std::list<int>{3}));
  EXPECT_FALSE(InArray(3, 3));
  EXPECT_TRUE(InArray(std::vector<int>{1, 2}, std::vector<std::vector<int>>{{1}, {1, 2}}));
  TIP entry;
  entry.IP = "192.0.2.1";
  // TIPList derives from std::vector, which is enough for it to count as a list.
  TIPList list = {TIP{}, entry};
  EXPECT_TRUE(InArray(entry, list));
  // The defaulted operator== covers every field, so one changed text ends the match.
  entry.Reason = "x";
  EXPECT_FALSE(InArray(entry, list));
}

TEST_F(KxCommon, ListFileJSON) {
  // The second entry spells its keys in another letter case and leaves most fields out; it must
  // still load.
  const std::string file =
      R"([{"ip":"192.0.2.1","is_valid":true,"is_ipv4":true,"is_denylisted":true,)"
      R"("cidr":{"ip_string":"","ip_first":"","ip_last":"","ip_count":0,"is_ipv4":false,"is_ipv6":false},)"
      R"("listed_time":"2023-05-01T10:20:30.123456789+02:00","listed_by":"admin","reason":"<scan>"},)"
      R"({"IP":"10.0.0.0/8","Is_CIDR":true,"listed_time":"2023-05-01T10:20:30Z"}])";
  TIPList list;
  ASSERT_TRUE(kx::json::Unmarshal(file, list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].IsDenylisted);
  EXPECT_EQ(list[0].ListedTime.nsec, 123456789);
  EXPECT_EQ(list[1].IP, "10.0.0.0/8");
  EXPECT_TRUE(list[1].IsCIDR);
  EXPECT_TRUE(list.Contains("192.0.2.1"));
  // Contains compares bytes, so an added zero or a trailing blank is a different entry.
  EXPECT_FALSE(list.Contains("192.0.2.01"));
  EXPECT_FALSE(list.Contains("192.0.2.1 "));

  const std::string out = kx::json::Marshal(list);
  // The fraction and the +02:00 offset must be written back as they were read, not converted to
  // UTC.
  EXPECT_NE(out.find(R"("listed_time":"2023-05-01T10:20:30.123456789+02:00")"), std::string::npos);
  EXPECT_NE(out.find(R"("reason":"\u003cscan\u003e")"), std::string::npos);
  TIPList again;
  ASSERT_TRUE(kx::json::Unmarshal(out, again).ok());
  EXPECT_EQ(again, list);

  TIPInfo info;
  // Pins field names, their order and the presence of empty fields, so renaming or reordering a
  // KX_FIELD entry fails here.
  EXPECT_EQ(kx::json::Marshal(info),
            R"({"ip":"","is_ipv4":false,"is_ipv6":false,"is_blocked":false,)"
            R"("is_accesslisted":false,"is_denylisted":false,"is_cidr":false,)"
            R"("cidr":{"ip_string":"","ip_first":"","ip_last":"","ip_count":0,"is_ipv4":false,)"
            R"("is_ipv6":false},"listed_time":"0001-01-01T00:00:00Z","listed_by":"","reason":""})");
}

TEST(UUIDGenerate, FromTheHostProgram) {
  const std::string a = UUIDGenerate();
  const std::string b = UUIDGenerate();
  // The version digit is left open, as uuidgen chooses the kind of identifier. A full match also
  // proves that the line end was trimmed.
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
      << a;
  EXPECT_NE(a, b);
}

TEST(UUIDRandom, VersionFourInTheHostProgramsForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = UUIDRandom();
    // The fixed 4 comes from byte 6, whose high half is overwritten. Byte 8 keeps its low six bits
    // under 0x80, so it runs from 0x80 to 0xbf and its first digit is 8, 9, a or b.
    ASSERT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUIDsRandom, ManyAtOnceEachInTheSameForm) {
  // Existing content shows that the function appends instead of overwriting.
  std::string out = "x";
  // More than one draw of the random source, and a part of one.
  ASSERT_TRUE(UUIDsRandom(600, out));
  // 600 identifiers take three draws of 256, 256 and 88, and the result is 1 + 21600 characters.
  ASSERT_EQ(out.size(), 1 + 600 * 36u);
  std::set<std::string> seen;
  for (size_t i = 0; i < 600; ++i) {
    // There is no separator between identifiers, so number i starts at 1 + i * 36.
    const std::string id = out.substr(1 + i * 36, 36);
    ASSERT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << i << ": " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 600u);
  EXPECT_EQ(out[0], 'x');
}

// A uuidgen that cannot run gives no empty identifier, which every caller would share: one is
// drawn instead.
TEST(UUIDGenerate, DrawnWithoutTheProgram) {
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  const std::string a = UUIDGenerate();
  const std::string b = UUIDGenerate();
  // PATH belongs to the whole process, so it is put back before the checks and later tests do not
  // inherit the changed value.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kx_common
