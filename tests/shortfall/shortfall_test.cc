// Each program on a host where no thread can start: its stack limit is set larger than any address
// space, so every thread's stack (which takes the limit's size) fails to map and every thread start
// fails with EAGAIN, as when a host is out of threads or memory, while the program and the programs
// it runs start as usual. The program ends with a line of its own and status 71, not with the C++
// runtime's abort, and leaves nothing written behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/shortfall.h"
#include "tests/support/testing.h"

namespace {

const std::vector<std::string> kNoThreadStarts = {"/usr/bin/prlimit", "--stack=1125899906842624"};

struct Case {
  const char* program;
  std::vector<std::string> args;
};

class ProgramShortfallTest : public ::testing::Test {
 protected:
  void SetUp() override { hzn_testing::RequireSandbox(); }
};

TEST_F(ProgramShortfallTest, AProgramThatCannotStartAThreadSaysSoAndEnds) {
  // The CAPTCHA daemon starts only beside the product's daemon.
  hzn_testing::WriteFile("/var/hzn/data/hznd.pid", "1");
  const Case cases[] = {
      {"hzn_firewall", {"-start"}},
      {"hzn_recaptchad", {}},
      {"hzn_indexdiag", {}},
      {"hznindexd", {}},
      {"hznvuln", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string before = hzn_testing::Snapshot("/var/hzn");
    std::vector<std::string> argv = kNoThreadStarts;
    argv.push_back(hzn_testing::ProgramPath(c.program));
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const hzn_testing::RunResult r = hzn_testing::Run(argv);
    EXPECT_EQ(r.status, kx::kShortfallExit) << r.out << r.err;
    EXPECT_EQ(r.err, std::string(c.program) +
                         ": cannot start a thread (resource temporarily unavailable), ending now\n")
        << r.out;
    EXPECT_EQ(hzn_testing::Snapshot("/var/hzn"), before);
  }
}

// The heartbeat checker starts no thread: the same limit changes nothing for it.
TEST_F(ProgramShortfallTest, TheHeartbeatCheckerNeedsNoThread) {
  std::vector<std::string> argv = kNoThreadStarts;
  argv.push_back(hzn_testing::ProgramPath("hbcheck"));
  const hzn_testing::RunResult r = hzn_testing::Run(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
