/*
 * Checks both line readers against one table of inputs, so that SplitLines and LineScanner cannot
 * drift apart. The inputs gather around the maximum of 8 bytes and around CR, LF and the end of
 * the data; a last test uses the real limits.
 */
#include "kx/scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace kx {
namespace {

using Lines = std::vector<std::string>;

struct Case {
  const char* name;
  std::string in;
  size_t max;
  Lines want;
  // When set, want still lists the lines before the long one.
  bool too_long;
};

const Case kCases[] = {
    {"crlf dropped", "a\r\nb", 64, {"a", "b"}, false},
    {"blank line kept, empty tail dropped", "a\n\n", 64, {"a", ""}, false},
    {"cr before end of data dropped", "a\r", 64, {"a"}, false},
    {"lone cr in the middle kept", "a\rb\n", 64, {"a\rb"}, false},
    {"empty input", "", 64, {}, false},
    {"line fills the buffer with its newline", std::string(7, 'x') + "\n", 8, {"xxxxxxx"}, false},
    {"line one byte over", "ok\n" + std::string(8, 'x') + "\nlater\n", 8, {"ok"}, true},
    {"unterminated tail exactly the buffer", "ok\n" + std::string(8, 'x'), 8, {"ok"}, true},
    {"unterminated tail one under", std::string(7, 'x'), 8, {"xxxxxxx"}, false},
};

TEST(SplitLines, GoScannerRules) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = SplitLines(c.in, c.max);
    // The value is read even when there is an error, because the lines found so far come with it.
    EXPECT_EQ(r.value(), c.want);
    EXPECT_EQ(r.error().text(), c.too_long ? std::string(kErrTooLong) : "");
  }
}

TEST(LineScanner, MatchesSplitLinesOverADescriptor) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Small writes make the scanner refill its buffer several times per line.
    std::FILE* w = fdopen(fds[1], "w");
    setvbuf(w, nullptr, _IONBF, 0);
    for (char ch : c.in) std::fputc(ch, w);
    // Closes the write end, without which Scan would wait forever for the end of the data. The
    // whole input is written before reading starts, so it must fit into the pipe.
    std::fclose(w);
    LineScanner s(fds[0], c.max);
    Lines got;
    while (s.Scan()) got.emplace_back(s.Text());
    close(fds[0]);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.Err().text(), c.too_long ? std::string(kErrTooLong) : "");
  }
}

TEST(LineScanner, LongLinesAtTheRealLimits) {
  std::string data = "first\n" + std::string(70000, 'y') + "\nthird\n";
  auto r = SplitLines(data, kFileLineMax);
  // 70000 bytes exceed 65536 but not 262144; "third" is lost because reading stops at the long
  // line.
  EXPECT_EQ(r.value(), Lines{"first"});
  EXPECT_FALSE(r.ok());
  auto big = SplitLines(data, kCommandLineMax);
  EXPECT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 3u);
}

}  // namespace
}  // namespace kx
