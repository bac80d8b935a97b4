/*
 * Checks the form of a log line, the escaping of its text and the opening of log files. The
 * LogLine tests compare strings only, with a fixed or default time. The LogFile tests go through
 * LogOpen on real files in a temporary directory that the fixture makes and removes: one follows a
 * writer from open to Close, one looks at the mode of a new file, and one tries paths that must be
 * refused.
 */
#include "kx_log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/testing.h"

namespace kx_log {
namespace {

namespace fs = std::filesystem;

TEST(LogLine, Format) {
  // 2024-05-01 09:08:07 in a zone one hour east of UTC.
  kx::Time t;
  // 1714550887 is 08:08:07 UTC; the offset of 3600 seconds makes it 09:08:07.
  t.unix = 1714550887;
  t.offset = 3600;
  struct Case {
    const char* name;
    std::string package;
    int level;
    std::string text;
    std::string want;
  };
  // An empty package name leaves its surrounding blanks side by side, so three blanks stand before
  // the level.
  const Case cases[] = {
      {"no package", "", 0, "startup/server: server is starting",
       "[2024-05-01 09:08:07]   0 startup/server: server is starting\n"},
      {"package and level", "hznindexd", 3, "tick", "[2024-05-01 09:08:07]  hznindexd 3 tick\n"},
      {"empty text", "", 0, "", "[2024-05-01 09:08:07]   0 \n"},
      {"negative level", "", -1, "x", "[2024-05-01 09:08:07]   -1 x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(t, c.package, c.level, c.text), c.want);
  }
}

// Text from outside reaches the log as one line that shows what was sent: nothing in it can end
// the line, start a forged one, recolour the terminal or turn the rest of the line around.
TEST(LogLine, EscapesControlsAndInvalidUTF8) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  using namespace std::string_literals;
  // The case with a NUL is built as a std::string, because a plain literal would end at the NUL.
  // In the "cut short" case the blank and the x after the broken bytes come through unescaped,
  // which shows that decoding picks up again at once.
  const Case cases[] = {
      {"printable ASCII and backslash", R"(GET /a?b=c&d="e" \n)", R"(GET /a?b=c&d="e" \n)"},
      {"printable UTF-8", "caf\u00e9 \u65e5\u672c \U0001F600 \u00a0\u00ff\uffff\U0010FFFF",
       "caf\u00e9 \u65e5\u672c \U0001F600 \u00a0\u00ff\uffff\U0010FFFF"},
      {"forged line",
       "x\n[2026-01-01 00:00:00]   0 hznrecaptchad.UnshunHandle: Ip succesfully unshunned: 6.6.6.6",
       R"(x\n[2026-01-01 00:00:00]   0 hznrecaptchad.UnshunHandle: Ip succesfully unshunned: 6.6.6.6)"},
      {"C0 and DEL", "a\r\tb\x1b[31mc\x7f"s + '\0' + "\x01", R"(a\r\tb\x1b[31mc\x7f\x00\x01)"},
      {"C1", "a\u0085b\u009bc\u0080", R"(a\u0085b\u009bc\u0080)"},
      {"bidi and line marks", "/\u202egnp.exe\u2066\u2069\u200e\u061c\u2028\u2029",
       R"(/\u202egnp.exe\u2066\u2069\u200e\u061c\u2028\u2029)"},
      {"stray and invalid bytes", "a\xff\x80\xfe\xc0\xaf", R"(a\xff\x80\xfe\xc0\xaf)"},
      {"cut short", "\xe2\x80 x \xf0\x9f\x98", R"(\xe2\x80 x \xf0\x9f\x98)"},
      {"surrogate and past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
       R"(\xed\xa0\x80\xf4\x90\x80\x80)"},
      {"overlong", "\xe0\x80\xaf\xf0\x80\x80\xaf", R"(\xe0\x80\xaf\xf0\x80\x80\xaf)"},
  };
  kx::Time t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(t, "", 0, c.text), FormatLinePrefix(t, "", 0) + c.want + "\n");
  }
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be an array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kx_log_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LogFile, AppendsLinesOwnedAndPrivate) {
  const std::string path = dir_ + "/recaptcha_access.log";
  // The line already there must survive, which shows that opening appends and does not truncate.
  hzn_testing::WriteFile(path, "old line\n", 0600);
  auto log = LogOpen(path, 1234, 5678);
  ASSERT_TRUE(log.ok()) << log.error().text();
  (*log)->Write(0, "200 192.0.2.1 /");
  (*log)->Write(0, "second");
  (*log)->WriteLines(0, {"third", "fourth"});
  (*log)->WriteLines(0, {});
  (*log)->Write(0, "one\ntwo");
  (*log)->WriteLines(0, {"three\nfour", "\xff"});
  const std::string got = hzn_testing::ReadFile(path);
  ASSERT_EQ(got.rfind("old line\n[", 0), 0u) << got;
  // The pattern runs into the start of the next line's time, so it also shows that nothing stands
  // between the two lines.
  EXPECT_NE(got.find("]   0 200 192.0.2.1 /\n["), std::string::npos) << got;
  EXPECT_NE(got.find("]   0 second\n[2"), std::string::npos) << got;
  EXPECT_NE(got.find("]   0 third\n[2"), std::string::npos) << got;
  EXPECT_NE(got.find("]   0 fourth\n[2"), std::string::npos) << got;
  EXPECT_NE(got.find("]   0 one\\ntwo\n[2"), std::string::npos) << got;
  EXPECT_NE(got.find("]   0 three\\nfour\n[2"), std::string::npos) << got;
  const std::string tail = "]   0 \\xff\n";
  // Keeps the subtraction below from wrapping round when the file is too short.
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ((*log)->RotationDirectory, dir_);

  (*log)->Close();
  (*log)->Write(0, "after close");
  (*log)->WriteLines(0, {"after close"});
  EXPECT_EQ(hzn_testing::ReadFile(path), got);
}

TEST_F(LogFile, NewFileMode) {
  const std::string path = dir_ + "/new.log";
  // A fixed mask makes the result independent of the caller's: 0640 under 022 stays 0640, while
  // 077 would give 0600. It is put back before the first assertion, which could leave the test
  // early.
  const mode_t old = ::umask(022);
  // With the process's own ids the chown needs no privilege.
  auto log = LogOpen(path, ::geteuid(), ::getegid());
  ::umask(old);
  ASSERT_TRUE(log.ok()) << log.error().text();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LogFile, RefusedPathsDropLines) {
  const std::string target = dir_ + "/target";
  hzn_testing::WriteFile(target, "keep", 0644);
  fs::create_symlink(target, dir_ + "/link.log");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir_ + "/dir.log");
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"missing directory", dir_ + "/none/x.log",
       "open " + dir_ + "/none/x.log: no such file or directory"},
      {"symbolic link", dir_ + "/link.log",
       "open " + dir_ + "/link.log: too many levels of symbolic links"},
      {"fifo", dir_ + "/fifo.log", "open " + dir_ + "/fifo.log: not a regular file"},
      {"directory", dir_ + "/dir.log", "open " + dir_ + "/dir.log: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The paths fail at the open, so the owner ids are not used.
    auto log = LogOpen(c.path, 0, 0);
    EXPECT_EQ(log.error().text(), c.err);
    ASSERT_NE(*log, nullptr);
    EXPECT_EQ((*log)->FileHandle, -1);
    (*log)->Write(0, "dropped");
  }
  // Neither opening nor writing may have reached the file behind the link.
  EXPECT_EQ(hzn_testing::ReadFile(target), "keep");
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
}

}  // namespace
}  // namespace kx_log
