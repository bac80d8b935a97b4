// hbcheck as a process against its fixed log /var/hzn/log/hbping.log, with beats set relative to
// the current time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/testing.h"

namespace {

constexpr char kLog[] = "/var/hzn/log/hbping.log";

// A regular expression of output lines, written with \n for their line ends.
std::string Lines(std::string_view re) {
  std::string out;
  out.reserve(re.size());
  for (size_t at = 0; at < re.size(); ++at) {
    if (re.substr(at, 2) == "\\n") {
      out += '\n';
      ++at;
    } else {
      out += re[at];
    }
  }
  return out;
}

// Seconds since 1970, taken just after a second begins so that the program, started right
// away, still sees the same whole-second ages.
int64_t FreshSecond() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto next = ceil<seconds>(now);
  if (next - now < milliseconds(800)) std::this_thread::sleep_until(next + milliseconds(5));
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class HbcheckTest : public testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    std::filesystem::remove_all("/var/hzn/log");
  }
  static hzn_testing::RunResult Check(std::vector<std::string> args = {"-d"}) {
    args.insert(args.begin(), hzn_testing::ProgramPath("hbcheck"));
    return hzn_testing::Run(args);
  }
  // The program run with its wall clock stopped at `now`: the limits are inclusive to the
  // second, which a run on a loaded machine may not finish within.
  static hzn_testing::RunResult CheckAt(int64_t now, std::vector<std::string> args) {
    args.insert(args.begin(), hzn_testing::ProgramPath("hbcheck"));
    const time_t t = now;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const char* asan = std::getenv("ASAN_OPTIONS");
    return hzn_testing::Run(
        args, "", std::chrono::seconds(30),
        {{"TZ", "UTC"},
         {"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"},
         {"FAKETIME", stamp},
         // The preloaded library comes before the sanitizer runtime in a sanitized build.
         {"ASAN_OPTIONS",
          std::string(asan && *asan ? asan + std::string(":") : "") + "verify_asan_link_order=0"}});
  }
  static std::string Usage() {
    return "Usage of " + hzn_testing::ProgramPath("hbcheck") + ":\n  -d\tdebug mode\n";
  }
};

TEST_F(HbcheckTest, AgesAgainstTheTable) {
  struct Case {
    const char* name;
    std::string loop;
    int64_t ago;
    int status;
    std::string out;  // a regular expression of the -d output
  };
  const Case cases[] = {
      {"nightly at its limit", "scheduler:nightly", 120000, 0,
       R"(scheduler:nightly {48} : 120000 : ok   : 33h20m0s\n)"},
      {"nightly one second late", "scheduler:nightly", 120001, 1,
       R"(scheduler:nightly {48} : 120001 : late : 33h20m1s\n)"},
      {"30 second loop at 45 s", "scheduler:stateloop 30 second", 45, 0,
       R"(scheduler:stateloop 30 second {36} :    45 : ok   : 45s\n)"},
      {"stateloop at 45 s", "scheduler:stateloop", 45, 1,
       R"(scheduler:stateloop {46} :    45 : late : 45s\n)"},
      {"alert watcher at 30 s", "logwatch:/var/ossec/logs/alerts/alerts.json", 30, 0,
       R"(logwatch:/var/ossec/logs/alerts/alerts\.json {22} :    30 : ok   : 30s\n)"},
      {"alert watcher at 31 s", "logwatch:/var/ossec/logs/alerts/alerts.json", 31, 1,
       R"(logwatch:/var/ossec/logs/alerts/alerts\.json {22} :    31 : late : 31s\n)"},
      {"unknown loop skipped", "backup", 5 * 86400, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without -d the status alone tells.
    for (bool debug : {true, false}) {
      const int64_t now = time(nullptr);
      hzn_testing::WriteFile(kLog, c.loop + "=" + std::to_string(now - c.ago) + "\n");
      hzn_testing::RunResult r =
          CheckAt(now, debug ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
      EXPECT_EQ(r.status, c.status);
      EXPECT_THAT(r.out, testing::MatchesRegex(debug ? Lines(c.out) : ""));
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(HbcheckTest, OneLateLineAmongMany) {
  const int64_t now = FreshSecond();
  auto at = [&](int64_t ago) { return std::to_string(now - ago); };
  hzn_testing::WriteFile(kLog, "stateloop=" + at(1) + "\n"
                               "garbage\x01\xff\xfe\n"
                               "scheduler:heartbeat=" + at(2) + "=3\n"
                               "  logwatch:alerts=" + at(3) + "  \r\n"
                               "stateloop=" + at(100) + "\n"
                               "scheduler:nightly=" + at(-50) + "\n");
  hzn_testing::RunResult r = Check();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, testing::MatchesRegex(Lines(
                         R"(stateloop {56} :     1 : ok   : 1\.[0-9]+s\n)"
                         R"(logwatch:alerts {50} :     3 : ok   : 3\.[0-9]+s\n)"
                         R"(stateloop {56} :   100 : late : 1m40\.[0-9]+s\n)"
                         R"(scheduler:nightly {48} :   -49 : ok   : -49\.[0-9]+s\n)")));
}

// Every kind of damage to the log, with and without -d. A log that cannot be read ends with 100
// and says on standard error which file and why, within the run's time limit (a FIFO or a huge
// file must not hold it). Damage inside lines only costs those lines: the others still count.
TEST_F(HbcheckTest, DamagedLog) {
  const std::string late = "stateloop=1\n";  // a beat long past: status 1 while it is read
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    std::string err;  // what standard error holds after "hbcheck: "; empty: nothing
  };
  const std::string log = kLog;
  const Case cases[] = {
      {"missing log", [] {}, 0, ""},
      {"empty log", [] { hzn_testing::WriteFile(kLog, ""); }, 0, ""},
      {"binary garbage",
       [] { hzn_testing::WriteFile(kLog, std::string("\0\xff=\n\x7f\x80\n", 7)); }, 0, ""},
      {"cut inside a line", [&] { hzn_testing::WriteFile(kLog, late + "scheduler:nightly="); }, 1, ""},
      {"NUL bytes over a line",
       [&] { hzn_testing::WriteFile(kLog, std::string(240, '\0') + "\n" + late); }, 1, ""},
      {"directory", [] { std::filesystem::create_directories(kLog); }, 100,
       "open " + log + ": not a regular file"},
      {"FIFO", [] { ASSERT_EQ(mkfifo(kLog, 0644), 0); }, 100, "open " + log + ": not a regular file"},
      {"link to a device", [] { std::filesystem::create_symlink("/dev/zero", kLog); }, 100,
       "open " + log + ": not a regular file"},
      {"link loop", [] { std::filesystem::create_symlink(kLog, kLog); }, 100,
       "stat " + log + ": too many levels of symbolic links"},
      {"below a regular file",
       [&] {
         std::filesystem::remove_all("/var/hzn/log");
         hzn_testing::WriteFile("/var/hzn/log", late);
       },
       100, "stat " + log + ": not a directory"},
      {"1 GB sparse file",
       [&] {
         hzn_testing::WriteFile(kLog, late);
         std::filesystem::resize_file(kLog, 1ull << 30);
       },
       100, "read " + log + ": larger than 1048576 bytes"},
      {"line over 64 KiB", [&] { hzn_testing::WriteFile(kLog, late + std::string(70000, 'x') + "\n"); },
       100, "read " + log + ": bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool debug : {true, false}) {
      SCOPED_TRACE(debug ? "-d" : "without -d");
      std::filesystem::remove_all("/var/hzn/log");
      std::filesystem::create_directories("/var/hzn/log");
      c.make();
      hzn_testing::RunResult r = Check(debug ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err.empty() ? "" : "hbcheck: " + c.err + "\n");
      if (c.status == 100 || !debug) {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// A log this process may not read: the checker runs as an unprivileged user, since root reads
// whatever the mode says.
TEST_F(HbcheckTest, UnreadableLog) {
  hzn_testing::WriteFile(kLog, "stateloop=1\n", 0);
  hzn_testing::RunResult r = hzn_testing::Run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       hzn_testing::ProgramPath("hbcheck")});
  EXPECT_EQ(r.status, 100);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hbcheck: open " + std::string(kLog) + ": permission denied\n");
}

TEST_F(HbcheckTest, CommandLine) {
  hzn_testing::WriteFile(kLog, "stateloop=1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-d", "--verbose"}, 2, "flag provided but not defined: -verbose\n" + Usage()},
      {{"-d=maybe"}, 2, "invalid boolean value \"maybe\" for -d: parse error\n" + Usage()},
      {{"-h"}, 0, Usage()},
      {{"-help"}, 0, Usage()},
      {{"-d", "-h"}, 0, Usage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    hzn_testing::RunResult r = Check(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The log is read only once the flags parsed: a stale loop then shows.
  EXPECT_EQ(Check({"-d=false", "extra"}).status, 1);
}

}  // namespace
