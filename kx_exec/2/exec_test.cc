#include "kx_exec/2/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kx/go.h"
#include "kx_exec/exec.h"
#include "tests/support/testing.h"

namespace kx_exec2 {
namespace {

using namespace std::chrono_literals;

TEST(ExecStack, OutcomeOfOneCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> cmd;
    int64_t exit_code;
    std::string err;  // empty: none expected; else a part of Err
    std::string out;
  };
  const Case cases[] = {
      {"success", {"sh", "-c", "echo hi"}, 0, "", "hi\n"},
      {"exit status", {"sh", "-c", "exit 3"}, 3, "exit status 3", ""},
      {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, -1, "signal: terminated", ""},
      {"missing program", {"hzn-no-such-program"}, 0, "executable file not found", ""},
      {"not executable", {"/etc/hostname"}, 0, "/etc/hostname", ""},
      {"output kept on failure", {"sh", "-c", "echo partial; exit 1"}, 1, "exit status 1",
       "partial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmdResult r = ExecStack({c.cmd});
    EXPECT_EQ(r.ExitCode, c.exit_code);
    if (c.err.empty()) EXPECT_TRUE(r.Err.ok()) << r.Err.text();
    else EXPECT_NE(r.Err.text().find(c.err), std::string::npos) << r.Err.text();
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_FALSE(r.Killed);
    ASSERT_EQ(r.Cmds.size(), 1u);
  }
}

TEST(ExecStack, CommandTextsJoinProgramAndArguments) {
  CmdResult r = ExecStack({{"sh", "-c", "exit 3"}, {"true"}});
  EXPECT_EQ(r.Cmds, (std::vector<std::string>{"sh -c exit 3", "true"}));
  EXPECT_GT(r.Duration.count(), 0);
}

TEST(ExecStack, PipelineJoinsOutputAndCollectsEveryStandardError) {
  CmdResult r = ExecStack({{"sh", "-c", "echo first >&2; printf 'a\\nb\\nc\\n'"},
                           {"sh", "-c", "wc -l; echo second >&2"}});
  EXPECT_TRUE(r.Err.ok()) << r.Err.text();
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "3\n");
  EXPECT_EQ(r.Stderr, "first\nsecond\n");
}

TEST(ExecStack, LargeOutputThroughEveryJoint) {
  // More than any pipe holds, on both outputs at once: the reader must never wait on one pipe
  // while a child blocks on the other.
  CmdResult r = ExecStack({{"head", "-c", "3000000", "/dev/zero"},
                           {"sh", "-c", "tee /dev/stderr"},
                           {"cat"}});
  EXPECT_TRUE(r.Err.ok()) << r.Err.text();
  EXPECT_EQ(r.Stdout.size(), 3000000u);
  EXPECT_EQ(r.Stderr.size(), 3000000u);
}

TEST(ExecStack, FailingMiddleCommandEndsTheRunAndLeavesNoProcess) {
  // The last command notes its pid before it sleeps, renamed into place whole; the middle one
  // fails only after that.
  char dir[] = "/tmp/kx_exec2_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pid_file = std::string(dir) + "/pid";
  CmdResult r = ExecStack(
      {{"sh", "-c", "echo a"},
       {"sh", "-c", "cat; until [ -s " + pid_file + " ]; do sleep 0.01; done; echo middle >&2; exit 5"},
       {"sh", "-c", "echo $$ > " + pid_file + ".new && mv " + pid_file + ".new " + pid_file +
                        "; exec sleep 30"}});
  EXPECT_LT(r.Duration, 10s);
  EXPECT_EQ(r.ExitCode, 5);
  EXPECT_EQ(r.Err.text(), "exit status 5");
  EXPECT_EQ(r.Stderr, "middle\n");
  std::string pid_text = hzn_testing::ReadFile(pid_file);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_NE(::kill(std::stoi(pid_text), 0), 0) << "the last command still runs";
  std::filesystem::remove_all(dir);
}

TEST(ExecStack, StartFailureBehindARunningCommand) {
  CmdResult r = ExecStack({{"sleep", "30"}, {"hzn-no-such-program"}});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.Err.text().find("hzn-no-such-program"), std::string::npos);
  EXPECT_LT(r.Duration, 10s);
}

TEST(ExecStack, RefusesWhatCannotBeRun) {
  for (const auto& cmds : {std::vector<std::vector<std::string>>{},
                           std::vector<std::vector<std::string>>{{}},
                           std::vector<std::vector<std::string>>{{"true"}, {""}}}) {
    CmdResult r = ExecStack(cmds);
    EXPECT_EQ(r.Err.text(), "exec: no command");
    EXPECT_EQ(r.ExitCode, 0);
  }
}

TEST(ExecStack, TimeLimitKillsTheRun) {
  CmdResult r = ExecStack({{"sh", "-c", "echo started; exec sleep 30"}}, {.Limit = 300ms});
  EXPECT_LT(r.Duration, 10s);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err.text(), "kx_exec2.ExecStack:timeout:300ms (sh)");
  EXPECT_TRUE(r.Killed);
  EXPECT_EQ(r.Stdout, "started\n");
}

// The output bound holds for each stream and wherever in the pipeline the flood comes from; a run
// that writes just the bound is no failure.
TEST(ExecStack, OutputBoundKillsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> cmds;
    const char* over;  // the program named when over the bound; null: within it
    size_t out, err;   // bytes kept
  };
  const Case cases[] = {
      {"exactly the bound", {{"head", "-c", "1000", "/dev/zero"}}, nullptr, 1000, 0},
      {"one byte more", {{"head", "-c", "1001", "/dev/zero"}}, "head", 1000, 0},
      {"endless output through a joint", {{"yes"}, {"cat"}}, "yes", 1000, 0},
      {"endless standard error", {{"sh", "-c", "yes >&2"}}, "sh", 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmdResult r = ExecStack(c.cmds, {.MaxOutput = 1000});
    EXPECT_LT(r.Duration, 10s);
    EXPECT_EQ(r.Killed, c.over != nullptr);
    EXPECT_EQ(r.ExitCode, c.over ? -1 : 0);
    EXPECT_EQ(r.Err.text(),
              c.over ? "kx_exec2.ExecStack:output:over 1000 bytes (" + std::string(c.over) + ")" : "");
    EXPECT_EQ(r.Stdout.size(), c.out);
    EXPECT_EQ(r.Stderr.size(), c.err);
  }
}

// The first command's input comes through a pipe, in parallel with the output; a command that
// takes part of it, or none, is no failure, and its broken pipe never reaches us.
TEST(ExecStack, InputOfTheFirstCommand) {
  const std::string big(1 << 20, 'i');
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> cmds;
    std::string out;
  };
  const Case cases[] = {
      {"all through a joint", {{"cat"}, {"cat"}}, big},
      {"counted behind a joint", {{"cat"}, {"wc", "-c"}}, "1048576\n"},
      {"part read", {{"head", "-c", "5"}}, "iiiii"},
      {"none read", {{"true"}}, ""},
      {"none read, the next goes on", {{"true"}, {"sh", "-c", "sleep 0.2; echo done"}}, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CmdResult r = ExecStack(c.cmds, {.Input = big});
    EXPECT_TRUE(r.Err.ok()) << r.Err.text();
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_TRUE(r.Stdout == c.out) << r.Stdout.size();
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  }
  CmdResult stuck = ExecStack({{"sleep", "30"}}, {.Limit = 300ms, .Input = big});
  EXPECT_EQ(stuck.Err.text(), "kx_exec2.ExecStack:timeout:300ms (sleep)");
}

// A run that names no bound gets the defaults: shortened here, since the real time limit is a
// minute; the real output bound is tried as it stands.
TEST(ExecStack, DefaultBounds) {
  {
    struct Shortened {
      Shortened() { kx_exec::_set_default_bounds(300ms, 1000); }
      ~Shortened() { kx_exec::_set_default_bounds({}, 0); }
    } shortened;
    // The bounds are plain fields rather than options in the table: g++ 12 at -O3 takes a table
    // of records holding a string (the options' Input) for read before it is set, which it is not.
    struct Case {
      const char* name;
      std::vector<std::vector<std::string>> cmds;
      std::chrono::nanoseconds limit;
      size_t max_output;
      std::string err;
    };
    const Case cases[] = {
        {"no limit named", {{"sleep", "30"}}, {}, 0, "kx_exec2.ExecStack:timeout:300ms (sleep)"},
        {"no bound named", {{"yes"}}, {}, 0, "kx_exec2.ExecStack:output:over 1000 bytes (yes)"},
        {"waiting on the second", {{"true"}, {"sleep", "30"}}, {}, 0,
         "kx_exec2.ExecStack:timeout:300ms (sleep)"},
        {"its own bounds", {{"sh", "-c", "sleep 0.5; head -c 1500 /dev/zero"}}, 20s, 2000, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      CmdResult r = ExecStack(c.cmds, {.Limit = c.limit, .MaxOutput = c.max_output});
      EXPECT_EQ(r.Err.text(), c.err);
      EXPECT_EQ(r.Killed, !c.err.empty());
      EXPECT_LT(r.Duration, 10s);
    }
  }
  CmdResult r = ExecStack({{"head", "-c", std::to_string(kx_exec::kDefaultMaxOutput + 1), "/dev/zero"}});
  EXPECT_EQ(r.Err.text(), "kx_exec2.ExecStack:output:over 67108864 bytes (head)");
  EXPECT_EQ(r.Stdout.size(), kx_exec::kDefaultMaxOutput);
}

TEST(ExecStack, EndingARunEndsWhatItsCommandsStarted) {
  const std::string seconds = hzn_testing::MarkedSleepSeconds();
  CmdResult r = ExecStack({{"sh", "-c", "sleep " + seconds + " & wait"}}, {.Limit = 500ms});
  EXPECT_TRUE(r.Killed);
  EXPECT_TRUE(hzn_testing::ProcessesEnded(seconds, 2s));
}

TEST(ExecStack, CancelDescriptorKillsTheRun) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
  });
  CmdResult r = ExecStack({{"sleep", "30"}}, {.CancelFd = p[0]});
  later.join();
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_LT(r.Duration, 10s);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Err.text(), "kx_exec2.ExecStack:cancelled (sleep)");
  EXPECT_TRUE(r.Killed);
}

TEST(ExecStack, ChildrenInheritNoDescriptorsBlockedOrIgnoredSignals) {
  // What a daemon does to itself: an inheritable descriptor, blocked stop signals, SIGPIPE ignored.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);

  // The descriptors of the shell, which it keeps while it waits for ls.
  CmdResult fds = ExecStack({{"sh", "-c", "ls /proc/$$/fd"}});
  // The signal masks of the started program itself: a shell changes its own around each wait.
  CmdResult sigs = ExecStack({{"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(fds.Err.ok()) << fds.Err.text();
  EXPECT_EQ(fds.Stdout, "0\n1\n2\n");
  ASSERT_TRUE(sigs.Err.ok()) << sigs.Err.text();
  const std::string want_blocked = "SigBlk:\t0000000000000000\nSigIgn:\t";
  ASSERT_EQ(sigs.Stdout.substr(0, want_blocked.size()), want_blocked);
  // No signal at all stays ignored: neither SIGPIPE nor the two real-time signals that the C
  // library's spawn would otherwise leave ignored.
  const unsigned long long ignored =
      std::stoull(sigs.Stdout.substr(want_blocked.size()), nullptr, 16);
  EXPECT_EQ(ignored, 0u) << sigs.Stdout;
}

}  // namespace
}  // namespace kx_exec2
