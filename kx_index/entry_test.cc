/*
 * Pins the standard entry's byte layout by comparing encoded entries with hand-written hex, so a
 * changed width, field order or byte order fails a test. Two tests encode whole entries and one
 * calls PutHourMinute alone; all three depend on the time zone, which is process-wide state, so
 * they run on a fixture that saves and restores TZ. Each of them sets its zone before encoding.
 * The layout test needs no zone and checks the field list that describes the same bytes.
 */
#include "kx_index/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace kx_index {
namespace {

// Two lowercase digits per byte, high nibble first. The loop variable is unsigned because a byte
// such as 0xc0 in a signed char would shift to a negative index into kDigits.
std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Sets the process time zone for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied, as a later setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset TZ and an empty one mean different zones to the C library, so a variable that was
      // absent is removed again, not set to "".
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Changing the variable alone is not enough: tzset makes the C library read it again.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, WorkedEntryIsGolden) {
  TStandardEntry e;
  e.Id = "1700000000.1234567";  // 2023-11-14 22:13:20 UTC
  e.AgentId = "005";
  e.Level = 10;
  e.RuleId = "31101";
  e.IP = "192.168.0.1";
  e.ReporterIP = "10.0.0.5";
  e.Geo = "US";
  e.Offset = 7;
  Zone("UTC");
  // Hour and minute are stored as ASCII digits, so 22:13 gives 32 32 31 33, while the other
  // numbers are binary: 31101 is 0x797d.
  EXPECT_EQ(Hex(EntryEncode(e)),
            "32323133"            // "2213"
            "00000005"            // agent 005
            "0a"                  // level 10
            "0000797d"            // rule 31101
            "c0a80001"            // 192.168.0.1
            "0a000005"            // 10.0.0.5
            "555300"              // "US" padded
            "0000000000000007");  // line 7
  Zone("Asia/Kolkata");
  // Eight hex digits are the four time bytes, the only ones that depend on the zone: 22:13 plus
  // 5:30 is 03:43.
  EXPECT_EQ(Hex(EntryEncode(e)).substr(0, 8), "30333433");  // "0343" the next morning
}

// Hour and minute are looked up once per minute of time; a zone change inside a minute (here an
// offset with seconds giving way to GMT at 00:44:30) must not lend one side's answer to the other.
TEST_F(ZoneTest, ZoneChangeInsideAMinute) {
  Zone("Africa/Monrovia");
  const int64_t change = 63593070;  // 1972-01-07 00:44:30 UTC
  // The order matters: the first four cases and the change itself lie in the UTC minute 00:44 and
  // jump from one side to the other, so an answer kept for that minute would show up as wrong.
  // Before the change local time is 44:30 behind UTC, so change - 20, 00:44:10 UTC, is 23:59:40.
  struct Case {
    int64_t sec;
    const char* hm;
  } const cases[] = {
      {change + 5, "0044"}, {change - 20, "2359"}, {change + 29, "0044"}, {change - 1, "2359"},
      {change, "0044"},     {change - 61, "2358"}, {change + 60, "0045"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sec - change);
    char out[4];
    PutHourMinute(out, std::to_string(c.sec) + ".1");
    // out has no terminating zero, so the length is given.
    EXPECT_EQ(std::string(out, 4), c.hm);
  }
}

TEST(StandardFields, LayoutIs32Bytes) {
  EXPECT_EQ(CalcEntryLength(StandardFields()), 32);
  // The sum alone would miss two swapped fields of equal width, such as agent_id and rule_id; the
  // JSON pins names and order too.
  EXPECT_EQ(kx::json::Marshal(StandardFields()),
            R"([{"Name":"hour","KeyLength":2},{"Name":"minute","KeyLength":2},)"
            R"({"Name":"agent_id","KeyLength":4},{"Name":"level","KeyLength":1},)"
            R"({"Name":"rule_id","KeyLength":4},{"Name":"ip","KeyLength":4},)"
            R"({"Name":"reporter_ip","KeyLength":4},{"Name":"geo","KeyLength":3},)"
            R"({"Name":"offset","KeyLength":8}])");
}

TEST_F(ZoneTest, FieldEncodingTable) {
  struct Case {
    const char* name;
    TStandardEntry in;
    const char* utc;   // hour and minute under UTC, "" for zero bytes
    const char* ist;   // under Asia/Kolkata (+05:30)
    const char* rest;  // bytes 4..31 in hex, blanks between fields; "" for zero bytes
  };
  auto entry = [](std::string_view id, std::string_view agent, int64_t level, std::string_view rule,
                  std::string_view ip, std::string_view reporter, std::string_view geo,
                  uint64_t offset) {
    TStandardEntry e;
    e.Id = id;
    e.AgentId = agent;
    e.Level = level;
    e.RuleId = rule;
    e.IP = ip;
    e.ReporterIP = reporter;
    e.Geo = geo;
    e.Offset = offset;
    return e;
  };
  // Rows about other fields use the id "x", which is no number, so their time bytes are zero in
  // both zones. Level 300 is 0x12c and keeps 2c; 256 keeps 00.
  const Case cases[] = {
      {"epoch", entry("0.1", "", 0, "", "", "", "", 0), "0000", "0530", ""},
      {"no fraction", entry("1700000000", "", 0, "", "", "", "", 0), "2213", "0343", ""},
      {"plus sign", entry("+1700000000.5", "", 0, "", "", "", "", 0), "2213", "0343", ""},
      {"before 1970", entry("-1.1", "", 0, "", "", "", "", 0), "2359", "0529", ""},
      {"id not a number", entry("abc.1", "", 0, "", "", "", "", 0), "", "", ""},
      {"id empty", entry("", "", 0, "", "", "", "", 0), "", "", ""},
      {"id only a dot", entry(".5", "", 0, "", "", "", "", 0), "", "", ""},
      {"id overflows 64 bits", entry("9223372036854775808.1", "", 0, "", "", "", "", 0), "", "",
       ""},
      {"id beyond the calendar", entry("9223372036854775807.1", "", 0, "", "", "", "", 0), "", "",
       ""},
      {"agent 000", entry("x", "000", 0, "", "", "", "", 0), "", "", ""},
      {"agent 12x", entry("x", "12x", 0, "", "", "", "", 0), "", "", ""},
      {"agent negative", entry("x", "-1", 0, "", "", "", "", 0), "", "", ""},
      {"agent max", entry("x", "4294967295", 0, "4294967295", "", "", "", 0), "", "",
       "ffffffff 00 ffffffff 00000000 00000000 000000 0000000000000000"},
      {"ids overflow 32 bits",
       entry("x", "4294967296", 0, "99999999999999999999999", "", "", "", 0), "", "",
       "ffffffff 00 ffffffff 00000000 00000000 000000 0000000000000000"},
      {"level above 255", entry("x", "", 300, "", "", "", "", 0), "", "",
       "00000000 2c 00000000 00000000 00000000 000000 0000000000000000"},
      {"level 256", entry("x", "", 256, "", "", "", "", 0), "", "", ""},
      {"level negative", entry("x", "", -1, "", "", "", "", 0), "", "",
       "00000000 ff 00000000 00000000 00000000 000000 0000000000000000"},
      {"IPv6 source", entry("x", "", 0, "", "2001:db8::1", "::1", "", 0), "", "", ""},
      {"IPv4-mapped", entry("x", "", 0, "", "::ffff:192.0.2.1", "::FFFF:c633:6401", "", 0), "", "",
       "00000000 00 00000000 c0000201 c6336401 000000 0000000000000000"},
      {"IPv4-compatible is not IPv4", entry("x", "", 0, "", "::192.0.2.1", "", "", 0), "", "", ""},
      {"not addresses", entry("x", "", 0, "", "1.2.3", "01.2.3.4", "", 0), "", "", ""},
      {"address with zone", entry("x", "", 0, "", "fe80::1%eth0", "192.0.2.1 ", "", 0), "", "", ""},
      {"geo cut to 3", entry("x", "", 0, "", "", "", std::string_view("USA1", 4), 0), "", "",
       "00000000 00 00000000 00000000 00000000 555341 0000000000000000"},
      {"offset max", entry("x", "", 0, "", "", "", "", ~uint64_t{0}), "", "",
       "00000000 00 00000000 00000000 00000000 000000 ffffffffffffffff"},
  };
  for (const char* zone : {"UTC", "Asia/Kolkata"}) {
    Zone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      std::string got = EntryEncode(c.in);
      // Stops the test on a wrong size, since substr(4) below throws on a text shorter than four
      // bytes.
      ASSERT_EQ(got.size(), kStandardEntryLength);
      std::string hm = std::string(zone) == "UTC" ? c.utc : c.ist;
      // Four zero bytes stand for an unusable id and differ from midnight, which is the ASCII text
      // "0000" as in the epoch row.
      EXPECT_EQ(got.substr(0, 4), hm.empty() ? std::string(4, '\0') : hm);
      std::string rest = c.rest;
      std::erase(rest, ' ');
      // The 28 bytes after the time make 56 hex digits.
      EXPECT_EQ(Hex(got.substr(4)), rest.empty() ? std::string(56, '0') : rest);
    }
  }
}

}  // namespace
}  // namespace kx_index
