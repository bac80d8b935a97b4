/*
 * Checks the formatting and parsing functions against fixed expected texts. The process test also
 * makes a real child end by a signal, and the time test formats what it has parsed, so it
 * exercises both directions together.
 */
#include "kx/go.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kx {
namespace {

TEST(Go, DurationString) {
  struct Case { int64_t ns; const char* want; };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2200000, "2.2ms"},
      {12500000000, "12.5s"},
      {3723000000001, "1h2m3.000000001s"},
      {-90000000000, "-1m30s"},
      {3600000000000, "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.ns), c.want) << c.ns;
}

TEST(Go, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("  "), "");
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");  // invalid bytes are not space
}

TEST(Go, ProcessAndPathTexts) {
  EXPECT_EQ(PathErrorText("open", "/nope", ENOENT), "open /nope: no such file or directory");
  // Builds a wait status by hand: the exit code sits in bits 8 to 15, and the low bits are 0 for a
  // normal exit.
  EXPECT_EQ(WaitStatusText(1 << 8), "exit status 1");
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WaitStatusText(status), "signal: killed");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(Go, TimeFormatAndParse) {
  auto t = ParseRFC3339("2024-02-29T13:04:05.123456789+02:00");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(FormatTime(*t, kRFC3339Nano), "2024-02-29T13:04:05.123456789+02:00");
  EXPECT_EQ(FormatTime(*t, kRFC3339), "2024-02-29T13:04:05+02:00");
  // The same instant, two hours less on the clock, and offset 0 turns the zone into Z.
  EXPECT_EQ(FormatTime(InUTC(*t), kRFC3339), "2024-02-29T11:04:05Z");
  EXPECT_EQ(FormatTime(*t, "2006/01/02 15:04:05.000 Mon Jan _2 3PM -0700"),
            "2024/02/29 13:04:05.123 Thu Feb 29 1PM +0200");
  EXPECT_EQ(FormatTime(Time{}, kRFC3339Nano), "0001-01-01T00:00:00Z");
  auto whole = ParseRFC3339("2024-01-01T00:00:00.500Z");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(FormatTime(*whole, kRFC3339Nano), "2024-01-01T00:00:00.5Z");
  // In turn: a leap day in a common year, a space for the T, no zone, no text, month 13.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                          "", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Go, SubNanosSaturates) {
  Time a = Unix(0, 0);
  Time far;
  // Times 1e9 this is far beyond int64, so the difference has to clamp.
  far.unix = INT64_MAX / 2;
  EXPECT_EQ(SubNanos(far, a), INT64_MAX);
  EXPECT_EQ(SubNanos(AddNanos(a, 1500000000), a), 1500000000);
}

}  // namespace
}  // namespace kx
