// The checks that decide which outside values may reach a rule text or a set member: their
// grammar and the limits of iptables.
#include "hzn/hzn_firewall/fw_values.h"

#include <gtest/gtest.h>

namespace hzn_firewall {
namespace {

// Each row goes through both the address and the network check. IPv4Address cuts at the first
// three dots and gives all the rest to the fourth part, so "192.0.2.1.5" fails on "1.5", and a
// line break followed by more rule text fails as a non-digit in that same part.
TEST(FwValues, AddressesAndNetworks) {
  struct Case {
    const char* in;
    bool address;
    bool network;
  };
  const Case cases[] = {
      {"192.0.2.10", true, true},      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true}, {"192.0.2.0/24", false, true},
      {"192.0.2.0/0", false, true},    {"192.0.2.0/32", false, true},
      {"192.0.2.0/33", false, false},  {"192.0.2.0/", false, false},
      {"192.0.2.0/024", false, false}, {"192.0.2.256", false, false},
      {"192.0.2.010", false, false},   {"192.0.2", false, false},
      {"192.0.2.1.5", false, false},   {"::1", false, false},
      {"::ffff:192.0.2.1", false, false}, {"", false, false},
      {" 192.0.2.1", false, false},    {"192.0.2.1\n-A INPUT", false, false},
      {"192.0.2.1/24/24", false, false}, {"+1.2.3.4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IPv4Address(c.in), c.address);
    EXPECT_EQ(IPv4Network(c.in), c.network);
    // A source is any network but the whole address space.
    EXPECT_EQ(IPv4Source(c.in), c.network && !std::string_view(c.in).ends_with("/0"));
  }
}

// Why a list entry is refused: as a source of an accepting rule, as a range, as a deny entry.
TEST(FwValues, SourceRangeAndDenyFaults) {
  struct Case {
    const char* in;
    // An empty string here and in `deny` means the entry is accepted; otherwise the text must
    // match the returned reason exactly.
    const char* source;
    const char* deny;
  };
  const Case cases[] = {
      {"192.0.2.1", "", ""},
      {"192.0.2.0/24", "", ""},
      {"0.0.0.0", "", ""},
      {"0.0.0.0/0", "the whole address space", "the whole address space"},
      {"192.0.2.51/0", "the whole address space", "the whole address space"},
      {"2001:db8::/0", "not an IPv4 address or network", "the whole address space"},
      {"2001:db8::1", "not an IPv4 address or network", "not IPv4"},
      {"256.1.1.1", "not an IPv4 address or network", "not an IPv4 address or network"},
      {"1.2.3.4/33", "not an IPv4 address or network", "not an IPv4 address or network"},
      {"1.2.3.4/24/24", "not an IPv4 address or network", "not an IPv4 address or network"},
      {"0x01020304", "not an IPv4 address or network", "not an IPv4 address or network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SourceFault(c.in), c.source);
    EXPECT_EQ(DenyFault(c.in), c.deny);
  }
  struct Range {
    const char* low;
    const char* high;
    const char* why;
  };
  const Range ranges[] = {
      {"192.0.2.1", "192.0.2.9", ""},
      {"192.0.2.9", "192.0.2.9", ""},
      {"0.0.0.0", "255.255.255.254", ""},
      {"0.0.0.1", "255.255.255.255", ""},
      {"0.0.0.0", "255.255.255.255", "the whole address space"},
      {"192.0.2.9", "192.0.2.1", "low end above high end"},
      {"192.0.3.0", "192.0.2.255", "low end above high end"},
      {"192.0.2.1", "192.0.2", "not a range of two IPv4 addresses"},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::string(r.low) + "-" + r.high);
    EXPECT_EQ(SourceRangeFault(r.low, r.high), r.why);
  }
}

// A country code is a search of the whole map: anything but the map's own form could widen it
// ("." matches every line) or search a megabyte for nothing.
TEST(FwValues, CountryCodes) {
  // Only the form is checked, in either letter case; whether the map has such a code is not asked.
  for (const char* ok : {"CN", "us", "A1", "EU2"}) EXPECT_TRUE(CountryCode(ok)) << ok;
  // These are std::string values so that "C\0N" keeps its length of 3; as a plain C string it
  // would end at the NUL and be refused for its length instead of its bytes. "CN\n" and the
  // two-byte letter before "T" are also 3 bytes long, so only the check of each byte can refuse
  // them.
  for (std::string bad :
       {std::string(""), std::string("C"), std::string("CHNA"), std::string(65536, 'A'),
        std::string("."), std::string("C."), std::string(".*"), std::string("[A]"),
        std::string("C|"), std::string("^A"), std::string("-e"), std::string("a b"),
        std::string("CN\n"), std::string("CN\r"), std::string("C\0N", 3), std::string("\xc3\x84T")})
    EXPECT_FALSE(CountryCode(bad)) << bad;
}

// A name that cannot be a login name would fail the whole apply or match nobody; one that simply
// is not on this host is the caller's matter.
TEST(FwValues, UserNames) {
  // Dots, dashes, underscores and "$" pass, and "nosuchuser" passes because no user database is
  // consulted.
  for (const char* ok : {"root", "nobody", "www-data", "user.name", "a_b$", "nosuchuser"})
    EXPECT_EQ(UserNameFault(ok), "") << ok;
  // The limit itself is allowed: 32 bytes pass and 33 do not.
  EXPECT_EQ(UserNameFault(std::string(32, 'u')), "");
  EXPECT_EQ(UserNameFault(""), "an empty user name");
  EXPECT_EQ(UserNameFault(std::string(33, 'u')), "longer than 32 bytes");
  // Length is tested before the bytes are looked at, so even a megabyte of valid letters is
  // reported as too long without being scanned.
  EXPECT_EQ(UserNameFault(std::string(size_t{1} << 20, 'x')), "longer than 32 bytes");
  // "../etc" is refused for its slash, not its dots. The explicit length of 3 keeps the NUL inside
  // the last string, where it counts as a control byte.
  for (std::string bad : {std::string("a:b"), std::string("../etc"), std::string("a b"),
                          std::string("a\tb"), std::string("a\nb"), std::string("a\"b"),
                          std::string("a\\b"), std::string("a\x7f"), std::string("a\0b", 3)})
    EXPECT_EQ(UserNameFault(bad), "not a user name") << bad;
}

// The same text is tried as a rule-form range and as a settings item, which differ only in the "-"
// that PortItem turns into ":" first.
TEST(FwValues, PortsAndItems) {
  struct Case {
    const char* in;
    bool range;
    const char* item;  // nullptr: refused
  };
  // "1-2-3" becomes "1:2-3", since only the first dash is replaced, and its high end "2-3" is then
  // no number. In "2000:1000" the low end serves as the minimum for the high end, so 1000 is out
  // of range. An open end is allowed above ("1000:") but not below (":1000").
  const Case cases[] = {
      {"22", true, "22"},          {"1", true, "1"},
      {"65535", true, "65535"},    {"0", false, nullptr},
      {"65536", false, nullptr},   {"022", false, nullptr},
      {"1000:2000", true, "1000:2000"}, {"1000-2000", false, "1000:2000"},
      {"2000:1000", false, nullptr}, {"1000:", true, "1000:"},
      {":1000", false, nullptr},   {"1-2-3", false, nullptr},
      {"", false, nullptr},        {"80 ", false, nullptr},
      {"80:80", true, "80:80"},    {"1:65536", false, nullptr},
      {"65535:", true, "65535:"},  {"99999999999", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PortRange(c.in), c.range);
    auto item = PortItem(c.in);
    if (c.item) {
      // A fatal assertion is needed because the next line dereferences the optional; an empty one
      // ends the test here, and the rows after it do not run.
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(*item, c.item);
    } else {
      EXPECT_FALSE(item.has_value());
    }
  }
}

TEST(FwValues, Numbers) {
  struct Case {
    const char* in;
    // Both bounds are inclusive.
    uint32_t min, max;
    std::optional<uint32_t> value;
  };
  // The two oversized values fail at different steps: "99999999999" has 11 characters and is
  // refused before any digit is read, while "4294967296" has 10, is summed in 64 bits and is then
  // found to be one above the 32-bit maximum.
  const Case cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"11", 0, 10, std::nullopt},
      {"0", 1, 10, std::nullopt},
      {"4294967295", 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"4294967296", 0, 0xFFFFFFFF, std::nullopt},
      {"99999999999", 0, 0xFFFFFFFF, std::nullopt},
      // iptables reads a leading zero as octal: 09 is refused, 010 is 8.
      {"09", 0, 100, std::nullopt},
      {"010", 0, 100, std::nullopt},
      {"+5", 0, 10, std::nullopt},
      {"-5", 0, 10, std::nullopt},
      {"5 ", 0, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Number(c.in, c.min, c.max), c.value);
  }
}

// The limits of the recent, connlimit and limit matches.
TEST(FwValues, MatchOptions) {
  struct Case {
    const char* in;
    bool seconds, connlimit, burst;
  };
  // The rows sit on the edges of each option: 10000 is the last burst, 2147483647 the last seconds
  // value and 4294967295 the last connlimit. Zero is valid for connlimit alone.
  const Case cases[] = {
      {"0", false, true, false},          {"1", true, true, true},
      {"10000", true, true, true},        {"10001", true, true, false},
      {"2147483647", true, true, false},  {"2147483648", false, true, false},
      {"4294967295", false, true, false}, {"4294967296", false, false, false},
      {"09", false, false, false},        {"010", false, false, false},
      {"-1", false, false, false},        {"", false, false, false},
      {"1.5", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RecentSeconds(c.in), c.seconds);
    EXPECT_EQ(ConnLimit(c.in), c.connlimit);
    EXPECT_EQ(LimitBurst(c.in), c.burst);
  }
  // HitCount has no way to report failure, so anything unreadable or above 20 comes back as "20".
  // Stripping zeros stops at the last character, which is why "00" gives "0" and not the fallback,
  // and "-5" falls back because only a plus sign is removed.
  const std::pair<const char*, const char*> hits[] = {
      {"20", "20"}, {"5", "5"},   {"0", "0"},          {"25", "20"}, {"", "20"},   {"x", "20"},
      {"-5", "20"}, {"+5", "5"},  {"05", "5"},         {"00", "0"},  {"5 ", "20"},
      {"99999999999", "20"},      {"4294967296", "20"},
  };
  for (const auto& [in, count] : hits) EXPECT_EQ(HitCount(in), count) << in;
}

TEST(FwValues, LimitRates) {
  struct Case {
    const char* count;
    const char* unit;
    bool ok;
  };
  // The highest count is 10000 times the seconds in the unit: 600000 for a minute, 864000000 for a
  // day, which still fits in 32 bits. "000000000010" passes only because its zeros are stripped
  // before the ten-character limit on digits applies. "00" shrinks to "0" and fails the minimum of
  // 1, and an unknown unit such as "sec" is refused whatever the count.
  const Case cases[] = {
      {"1", "second", true},           {"10000", "second", true},
      {"10001", "second", false},      {"100000", "second", false},
      {"600000", "minute", true},      {"600001", "minute", false},
      {"36000000", "hour", true},      {"36000001", "hour", false},
      {"864000000", "day", true},      {"864000001", "day", false},
      {"4294967295", "day", false},    {"0", "second", false},
      {"0", "day", false},             {"5", "sec", false},
      {"5", "", false},                {"", "second", false},
      {"1/2", "second", false},        {"+5", "second", false},
      // Decimal to iptables, whatever the leading zeros.
      {"05", "second", true},          {"010", "second", true},
      {"09", "second", true},          {"000000000010", "second", true},
      {"010000", "second", true},      {"010001", "second", false},
      {"00", "second", false},         {"0864000000", "day", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.count) + "/" + c.unit);
    EXPECT_EQ(LimitRate(c.count, c.unit), c.ok);
  }
}

TEST(FwValues, U32Tests) {
  // Repeats `one` n times with `sep` between the copies, for n of at least 1: joined("1", 3, "&")
  // gives "1&1&1". It builds the rows at and just past the limit of 10.
  auto joined = [](const std::string& one, int n, const std::string& sep) {
    std::string s = one;
    for (int i = 1; i < n; ++i) s += sep + one;
    return s;
  };
  struct Case {
    std::string in;
    bool bare, quoted;  // taken without blanks; taken with blanks between the parts
  };
  // Size is judged by value, not by the count of digits: octal 037777777777 is 2^32-1 and passes,
  // 040000000000 is 2^32 and fails. In "0x28=09" the octal reading stops after "0", and the
  // leftover "9" fails the check for the end of the text. "1:0" passes because the ends of a range
  // are not compared, and a tab is refused even in the blanks mode, which skips spaces only.
  const Case cases[] = {
      {"0x28=0x0000ff00", true, true},
      {"0>>22&0x3C@8&0xFF=42", true, true},
      {"6&0xFF=1,6:17", true, true},
      {"0X28=0XFFFFFFFF", true, true},
      {"0x28=037777777777", true, true},
      {"0x28=0x000000001", true, true},
      {"0x28=1:0", true, true},
      {"0x28 = 1 , 2 : 3 && 4 & 5 = 6", false, true},
      {"0x28 >> 2=1", false, true},
      {" 0x28=1 ", false, true},
      // Within 32 bits.
      {"0x28=0x100000000", false, false},
      {"4294967296=1", false, false},
      {"0x28=040000000000", false, false},
      {"0x28=1:0x100000000", false, false},
      {"0x28=99999999999", false, false},
      // No blank inside a number or an operator; a leading zero means octal.
      {"0 x28=1", false, false},
      {"0x28> >2=1", false, false},
      {"0x28=09", false, false},
      {"0x28=00x1", false, false},
      {"0x28=0x", false, false},
      {"0x28=-1", false, false},
      // At most 10 tests, 10 numbers in a location, 10 values in a test.
      {joined("0x28=1", 10, "&&"), true, true},
      {joined("0x28=1", 11, "&&"), false, false},
      {joined("0x28=1", 12, "&&"), false, false},
      {joined("1", 10, "&") + "=1", true, true},
      {joined("1", 11, "&") + "=1", false, false},
      {"0>>1<<2&3@4>>5<<6&7@8>>9=1", true, true},
      {"0>>1<<2&3@4>>5<<6&7@8>>9@1=1", false, false},
      {"0x28=" + joined("1", 10, ","), true, true},
      {"0x28=" + joined("1:2", 10, ","), true, true},
      {"0x28=" + joined("1", 11, ","), false, false},
      // Grammar.
      {"", false, false},
      {"0x28=", false, false},
      {"=1", false, false},
      {"0x28=1&&", false, false},
      {"0x28=1,", false, false},
      {"0x28=1:", false, false},
      {"0x28&=1", false, false},
      {"0x28=1&&&&4=1", false, false},
      {"0x28>1", false, false},
      {"0x28<<=1", false, false},
      {"0x28=0xZZ", false, false},
      {"0x28=1 -j ACCEPT", false, false},
      {"0x28=1\t", false, false},
      {"\"0x28=1\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Both modes run on every row, so allowing blanks is also shown not to loosen the rest of the
    // grammar.
    EXPECT_EQ(U32Test(c.in, false), c.bare);
    EXPECT_EQ(U32Test(c.in, true), c.quoted);
  }
}

TEST(FwValues, LogPrefixesAndChainNames) {
  struct Case {
    const char* head;
    const char* tail;
    const char* prefix;
  };
  // The tail " acl DROP " takes 10 of the 29 bytes and leaves 19 for the head. The sshd head is
  // exactly 19 and stays whole. The "mysql-1" head is 20, so one byte must go, and the cut moves
  // on past the first dash to drop "KX-". With "abcdefghijklm-1" the 9 surplus bytes end right on
  // a dash, so the cut stays there. The head ending in "qrst" has no dash after its cut, so it
  // loses 14 bytes in mid-word.
  const Case cases[] = {
      {"KX-LOCAL-ACL-ssh-1", " acl DROP ", "KX-LOCAL-ACL-ssh-1 acl DROP "},
      {"KX-LOCAL-ACL-sshd-1", " acl DROP ", "KX-LOCAL-ACL-sshd-1 acl DROP "},
      {"KX-LOCAL-ACL-mysql-1", " acl DROP ", "LOCAL-ACL-mysql-1 acl DROP "},
      {"KX-LOCAL-ACL-mysql-12", " acl DROP ", "LOCAL-ACL-mysql-12 acl DROP "},
      {"KX-LOCAL-ACL-abcdefghijk-1", " acl DROP ", "ACL-abcdefghijk-1 acl DROP "},
      {"KX-LOCAL-ACL-abcdefghijklm-1", " acl DROP ", "ACL-abcdefghijklm-1 acl DROP "},
      {"KX-LOCAL-ACL-abcdefghijklmnopqrst", " acl DROP ", "bcdefghijklmnopqrst acl DROP "},
      {"", "DROP_KX_INPUT ", "DROP_KX_INPUT "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string prefix = LogPrefix(c.head, c.tail);
    EXPECT_EQ(prefix, c.prefix);
  }
  // This head has 27 bytes against a room of 19; cutting 8 would stop just before a dash, so 9 go
  // and the result is 28 bytes, one below the limit.
  EXPECT_LE(LogPrefix("KX-LOCAL-ACL-abcdefghijkl-9", " acl DROP ").size(), kLogPrefixMax);
  // This name is exactly 28 bytes, the longest accepted; the extra digit in the next one makes it
  // 29.
  EXPECT_TRUE(ChainName("KX-LOCAL-ACL-abcdefghijkl-99"));
  EXPECT_FALSE(ChainName("KX-LOCAL-ACL-abcdefghijkl-100"));
  EXPECT_FALSE(ChainName(""));
}

}  // namespace
}  // namespace hzn_firewall
