/*
 * Exercises the flag parser, the age table and the line check directly, with a fixed clock and
 * lines held in memory, so no log file is needed. Each test walks a table of cases and names the
 * current one through SCOPED_TRACE; the checks are non-fatal, so later cases still run after a
 * failure. Expected texts are compared whole, so a change of wording or column width in the
 * checker must be made here as well.
 */
#include "bin/hbcheck_core/check.h"

#include <gtest/gtest.h>

#include <limits>

namespace hbcheck_core {
namespace {

// The name in it must equal the program argument passed to ParseFlags below, which builds its
// usage text from that argument.
constexpr char kUsage[] = "Usage of hbcheck:\n  -d\tdebug mode\n";

TEST(HbcheckFlags, AsThePlatformParserDoes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    // Expected state after the call, even when it ends with a status: "-d -h -x" leaves the flag
    // on, because it was set before help ended the parsing.
    bool debug;
    std::string err;
  };
  // Order matters within a case: "-x -h" reports the unknown flag, while "-d -h -x" stops at the
  // help and does not reach -x. In the last case the quote, the newline and the bytes 01 and FF
  // are escaped, but C3 A9 is kept as a valid character.
  const Case cases[] = {
      {{}, std::nullopt, false, ""},
      {{"-d"}, std::nullopt, true, ""},
      {{"--d"}, std::nullopt, true, ""},
      {{"-d=true"}, std::nullopt, true, ""},
      {{"-d=T"}, std::nullopt, true, ""},
      {{"-d=1"}, std::nullopt, true, ""},
      {{"-d", "-d=false"}, std::nullopt, false, ""},
      {{"-d=0"}, std::nullopt, false, ""},
      // Flags end at the first plain argument and after "--".
      {{"x", "-y"}, std::nullopt, false, ""},
      {{"-", "-y"}, std::nullopt, false, ""},
      {{"--", "-y"}, std::nullopt, false, ""},
      {{"-d", "x", "-q"}, std::nullopt, true, ""},
      {{"-h"}, 0, false, kUsage},
      {{"-help"}, 0, false, kUsage},
      {{"--help"}, 0, false, kUsage},
      {{"-h=x"}, 0, false, kUsage},
      {{"-d", "-h", "-x"}, 0, true, kUsage},
      {{"-x"}, 2, false, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"--debug=1"}, 2, false, std::string("flag provided but not defined: -debug\n") + kUsage},
      {{"-D"}, 2, false, std::string("flag provided but not defined: -D\n") + kUsage},
      {{"-x", "-h"}, 2, false, std::string("flag provided but not defined: -x\n") + kUsage},
      {{"---d"}, 2, false, std::string("bad flag syntax: ---d\n") + kUsage},
      {{"-=d"}, 2, false, std::string("bad flag syntax: -=d\n") + kUsage},
      {{"-d=yes"}, 2, false,
       std::string("invalid boolean value \"yes\" for -d: parse error\n") + kUsage},
      {{"-d="}, 2, false, std::string("invalid boolean value \"\" for -d: parse error\n") + kUsage},
      {{"-d=a\"\n\x01\xff\xc3\xa9"}, 2, false,
       std::string("invalid boolean value \"a\\\"\\n\\x01\\xff\xc3\xa9\" for -d: parse error\n") +
           kUsage},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    // Fresh for each case, since ParseFlags changes only what an argument sets and an earlier -d
    // would carry over.
    TFlags flags;
    std::string err;
    EXPECT_EQ(ParseFlags("hbcheck", c.args, flags, err), c.status);
    EXPECT_EQ(flags.Debug, c.debug);
    EXPECT_EQ(err, c.err);
  }
}

TEST(HbcheckAllowedAge, Table) {
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  };
  // The near misses must give none: another letter case, a doubled blank, a path ending in
  // "alert". The name starting with "x " still gets 30 because the expression is not anchored.
  const Case cases[] = {
      {"stateloop", 30},
      {"logwatch:alerts", 30},
      {"scheduler:heartbeat", 30},
      {"scheduler:stateloop", 30},
      {"scheduler:stateloop 30 second", 60},
      {"scheduler:modsec cleanup", 3700},
      {"scheduler:stateloop hourly", 3700},
      {"scheduler:nightly", 120000},
      {"scheduler:stateloop after midnight", 120000},
      {"logwatch:/var/ossec/logs/alerts/alerts.json", 30},
      {"x logwatch:/var/ossec/logs/alerts", 30},
      {"Stateloop", std::nullopt},
      {"scheduler:stateloop  30 second", std::nullopt},
      {"backup", std::nullopt},
      {"logwatch:/var/ossec/logs/alert", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllowedAge(c.name, c.name + "=1"), c.want);
  }
  // The expression is looked for in the whole line, the value included.
  EXPECT_EQ(AllowedAge("backup", "backup=logwatch:/var/ossec/logs/alerts"), 30);
}

TEST(HbcheckCheckLines, AgesAndOutput) {
  // The half second shows that whole seconds decide: a beat 120000 s back is 120000.5 s old, is
  // cut to 120000 and passes, while one second more is late.
  const kx::Time now = kx::Unix(1700000000, 500000000);
  // Counts back from the whole second of now: beat(45) is "1699999955", and a negative argument
  // gives a beat in the future.
  auto beat = [](int64_t ago) { return std::to_string(1700000000 - ago); };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool late;
    std::string out;
  };
  const std::string pad = std::string(65 - 17, ' ');  // after "scheduler:nightly"
  // The two extreme beats pin the saturation at the ends of int64_t nanoseconds, which gives
  // -9223372036 and 9223372036 whole seconds. The malformed lines share one case expecting no
  // output, so a single stateloop line wrongly accepted shows up. The binary line has an explicit
  // length because its first byte is NUL and would otherwise end the string.
  const Case cases[] = {
      {"nightly at its limit", {"scheduler:nightly=" + beat(120000)}, false,
       "scheduler:nightly" + pad + " : 120000 : ok   : 33h20m0.5s\n"},
      {"nightly one second late", {"scheduler:nightly=" + beat(120001)}, true,
       "scheduler:nightly" + pad + " : 120001 : late : 33h20m1.5s\n"},
      {"30 second loop at 45 s", {"scheduler:stateloop 30 second=" + beat(45)}, false,
       "scheduler:stateloop 30 second" + std::string(36, ' ') + " :    45 : ok   : 45.5s\n"},
      {"stateloop at 45 s", {"scheduler:stateloop=" + beat(45)}, true,
       "scheduler:stateloop" + std::string(46, ' ') + " :    45 : late : 45.5s\n"},
      {"alert watcher by expression", {"logwatch:/var/ossec/logs/alerts/alerts.json=" + beat(31)},
       true, "logwatch:/var/ossec/logs/alerts/alerts.json" + std::string(22, ' ') +
                 " :    31 : late : 31.5s\n"},
      {"unknown loop skipped", {"backup=" + beat(900000)}, false, ""},
      {"blanks trimmed", {" \t stateloop=" + beat(3) + " \r"}, false,
       "stateloop" + std::string(56, ' ') + " :     3 : ok   : 3.5s\n"},
      {"future beat", {"stateloop=" + beat(-100)}, false,
       "stateloop" + std::string(56, ' ') + " :   -99 : ok   : -1m39.5s\n"},
      {"beat too far ahead to compute", {"stateloop=9223372036854775807"}, false,
       "stateloop" + std::string(56, ' ') + " : -9223372036 : ok   : -2562047h47m16.854775808s\n"},
      {"beat far in the past", {"stateloop=-9223372036854775808"}, true,
       "stateloop" + std::string(56, ' ') + " : 9223372036 : late : 2562047h47m16.854775807s\n"},
      {"two lines for one loop", {"stateloop=" + beat(1), "stateloop=" + beat(60)}, true,
       "stateloop" + std::string(56, ' ') + " :     1 : ok   : 1.5s\n" + "stateloop" +
           std::string(56, ' ') + " :    60 : late : 1m0.5s\n"},
      {"malformed lines skipped",
       {"stateloop", "stateloop=1=2", "stateloop = " + beat(90), "stateloop=" + beat(90) + "x",
        "stateloop=1.5", "stateloop=", "stateloop=99999999999999999999", "=" + beat(90), "",
        std::string("\x00\xff\xfe=\x01", 5)},
       false, ""},
      {"name wider than the column",
       {"logwatch:/var/ossec/logs/alerts/" + std::string(40, 'a') + "=" + beat(1)}, false,
       "logwatch:/var/ossec/logs/alerts/" + std::string(40, 'a') + " :     1 : ok   : 1.5s\n"},
      {"padding counts characters",
       {"logwatch:/var/ossec/logs/alerts/\xc3\xa9=" + beat(1)}, false,
       "logwatch:/var/ossec/logs/alerts/\xc3\xa9" + std::string(32, ' ') +
           " :     1 : ok   : 1.5s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(CheckLines(c.lines, now, true, out), c.late);
    EXPECT_EQ(out, c.out);
    // The same lines without debug must give the same verdict and leave the output empty.
    std::string quiet;
    EXPECT_EQ(CheckLines(c.lines, now, false, quiet), c.late);
    EXPECT_EQ(quiet, "");
  }
}

}  // namespace
}  // namespace hbcheck_core
