#include "kx_exec/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/testing.h"

namespace kx_exec {
namespace {

namespace fs = std::filesystem;

// The shell ExecRaw runs lines through in this process.
std::string raw_shell() { return Shell().empty() ? "sh" : Shell(); }

// A scratch directory, and PATH / working directory changes undone at the end of a test.
class ExecHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx_exec_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string Make(const std::string& name, const std::string& body, mode_t mode) {
    std::string p = dir_ + "/" + name;
    hzn_testing::WriteFile(p, body, mode);
    return p;
  }
  void Link(const std::string& dir, const std::string& name, const std::string& target) {
    fs::create_directories(dir);
    fs::create_symlink(target, dir + "/" + name);
  }

  std::string dir_;
  std::string old_path_;
  fs::path old_cwd_;
};

TEST(Exec, Outcomes) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int64_t exit_code;
    std::string err_s;
    std::string out_b;
    std::vector<std::string> out_s;
  };
  const Case cases[] = {
      {"missing program", "kx-no-such-program", {}, 0,
       "Execution failed: kx-no-such-program - exec: \"kx-no-such-program\": executable file not "
       "found in $PATH",
       "", {}},
      {"missing path", "/nonexistent/prog", {"x"}, 0,
       "Execution failed: /nonexistent/prog - exec: \"/nonexistent/prog\": stat /nonexistent/prog: "
       "no such file or directory",
       "", {}},
      {"exit 1 with two lines", "sh", {"-c", "echo one; echo two; exit 1"}, 1,
       "Execution failed: sh - exit status 1", "one\ntwo\n", {}},
      {"killed by a signal", "sh", {"-c", "kill -KILL $$"}, -1,
       "Execution failed: sh - signal: killed", "", {}},
      {"126 fixed text", "sh", {"-c", "exit 126"}, 126, "sh - (exit status 126) is not executable",
       "", {}},
      {"127 fixed text", "sh", {"-c", "exit 127"}, 127,
       "sh - (exit status 127) is not found/no permission", "", {}},
      {"128 fixed text", "sh", {"-c", "exit 128"}, 128, "sh - (exit status 128) invalid exit code",
       "", {}},
      {"255 fixed text", "sh", {"-c", "exit 255"}, 255, "sh - (exit status 255) invalid exit code",
       "", {}},
      {"CR LF ends", "printf", {"a\r\nb"}, 0, "", "a\r\nb", {"a", "b"}},
      {"empty last line kept", "printf", {"a\n\n"}, 0, "", "a\n\n", {"a", ""}},
      {"silent success", "true", {}, 0, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCmdResult r = Exec(c.program, c.args);
    EXPECT_EQ(r.Cmd, c.program);
    EXPECT_EQ(r.Params, c.args);
    EXPECT_EQ(r.ExitCode, c.exit_code);
    EXPECT_EQ(r.Err_s, c.err_s);
    EXPECT_EQ(r.Out_b, c.out_b);
    EXPECT_EQ(r.Out_s, c.out_s);
    EXPECT_EQ(r.Out, c.err_s.empty() ? c.out_b : "");
    EXPECT_EQ(r.Failed(), !c.err_s.empty());
  }
}

TEST(Exec, MissingProgramLeavesEverythingEmpty) {
  TCmdResult r = Exec("kx-no-such-program", {"a"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Failed()) << "a program that never ran is no success";
  EXPECT_TRUE(r.Out_b.empty() && r.Err_b.empty() && r.Out.empty() && r.Out_s.empty());
}

TEST(Exec, ShellLineWithMissingCommand) {
  TCmdResult r = ExecRaw("kx-no-such-command-either");
  EXPECT_EQ(r.Cmd, raw_shell());
  EXPECT_EQ(r.Params, (std::vector<std::string>{"-c", "kx-no-such-command-either"}));
  EXPECT_EQ(r.ExitCode, 127);
  EXPECT_EQ(r.Err_s, raw_shell() + " - (exit status 127) is not found/no permission");
  EXPECT_NE(r.Err_b.find("kx-no-such-command-either"), std::string::npos);
}

TEST(Exec, LongLineEndsTheLinesButNotTheText) {
  TCmdResult r = ExecRaw("echo first; head -c 300000 /dev/zero | tr '\\0' x; echo; echo last");
  ASSERT_EQ(r.ExitCode, 0) << r.Err_s;
  EXPECT_EQ(r.Out_s, std::vector<std::string>{"first"});
  EXPECT_EQ(r.Out, "first\n" + std::string(300000, 'x') + "\nlast\n");
  EXPECT_EQ(r.Out_b, r.Out);
}

// A child that fills standard error while we would be waiting on standard output must not hang.
TEST(Exec, BothPipesDrainedTogether) {
  TCmdResult r = Exec("sh", {"-c", "head -c 1000000 /dev/zero >&2; echo done; head -c 300000 /dev/zero"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err_s;
  EXPECT_EQ(r.Err_b.size(), 1000000u);
  EXPECT_EQ(r.Out_b.size(), 5u + 300000u);
}

// A bound on the output: just the bound is an ordinary run, one byte more or a flood on either
// stream ends the child at once, with what was read so far kept.
TEST(Exec, OutputBoundEndsTheChild) {
  struct Case {
    const char* name;
    std::string line;
    bool over;
    size_t out, err;  // bytes kept
  };
  const Case cases[] = {
      {"exactly the bound", "head -c 1000 /dev/zero", false, 1000, 0},
      {"one byte more", "head -c 1001 /dev/zero", true, 1000, 0},
      {"endless output", "yes", true, 1000, 0},
      {"endless standard error", "yes >&2", true, 0, 1000},
      {"both streams up to the bound", "head -c 1000 /dev/zero; head -c 1000 /dev/zero >&2", false,
       1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCmdResult r = Exec("sh", {"-c", c.line}, {.MaxOutput = 1000});
    EXPECT_EQ(r.ExitCode, c.over ? -1 : 0);
    EXPECT_EQ(r.Err_s, c.over ? "Execution failed: sh - killed: output over 1000 bytes" : "");
    EXPECT_EQ(r.Out_b.size(), c.out);
    EXPECT_EQ(r.Err_b.size(), c.err);
    EXPECT_EQ(r.Out.size(), c.over ? 0 : c.out);
    EXPECT_EQ(OutputOverBound(r, {.MaxOutput = 1000}), c.over);
  }
}

// Input larger than a pipe holds goes in while output larger than a pipe holds comes out; a
// child that takes part of it, or none, is no failure, and its broken pipe never reaches us.
TEST(Exec, InputThroughAPipe) {
  std::string big(1 << 20, 'i');
  for (size_t k = 0; k < big.size(); k += 100) big[k] = '\n';
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"all read back", "cat", {}, big},
      {"on both outputs", "tee", {"/dev/stderr"}, big},
      {"part read", "head", {"-c", "5"}, big.substr(0, 5)},
      {"none read", "true", {}, ""},
      {"input closed, child goes on", "sh", {"-c", "exec 0<&-; sleep 0.2; echo done"}, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCmdResult r = Exec(c.program, c.args, {.Input = big});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err_s, "");
    EXPECT_TRUE(r.Out_b == c.out) << r.Out_b.size();
    sigset_t pending;
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  }
  EXPECT_TRUE(Exec("tee", {"/dev/stderr"}, {.Input = big}).Err_b == big);
  // A child that never reads nor ends is bounded by the time limit.
  TCmdResult stuck = Exec("sleep", {"30"}, {.Limit = std::chrono::milliseconds(300), .Input = big});
  EXPECT_EQ(stuck.Err_s, "Execution failed: sleep - killed: timeout: 300ms");
}

// Ending a child for a bound or its time limit ends what it started, also when the child itself
// has closed its output and only waits.
TEST_F(ExecHost, BoundsEndTheChildsProcessGroup) {
  // The bounds are plain fields rather than options in the table: g++ 12 at -O3 takes a table of
  // records holding a string (the options' Input) for read before it is set, which it is not.
  struct Case {
    const char* name;
    std::string line;  // %s: the seconds of the shell's own child, by which the test finds it
    size_t max_output;
    std::chrono::milliseconds limit;
    std::string why;
  };
  const Case cases[] = {
      {"output bound", "sleep %s & yes", 4096, {}, "output over 4096 bytes"},
      {"time limit", "sleep %s & wait", 0, std::chrono::milliseconds(300), "timeout: 300ms"},
      {"time limit, output closed", "sleep %s >/dev/null 2>&1 & exec >&- 2>&-; wait", 0,
       std::chrono::milliseconds(300), "timeout: 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TExecOptions options{.MaxOutput = c.max_output, .Limit = c.limit};
    const std::string seconds = hzn_testing::MarkedSleepSeconds();
    std::string line = c.line;
    line.replace(line.find("%s"), 2, seconds);
    const auto start = std::chrono::steady_clock::now();
    TCmdResult r = ExecRaw(line, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.ExitCode, -1);
    EXPECT_EQ(r.Err_s, "Execution failed: " + raw_shell() + " - killed: " + c.why);
    // However far the shell got before it was ended (on a loaded machine, maybe not as far as
    // starting its child), nothing it started is left running.
    EXPECT_TRUE(hzn_testing::ProcessesEnded(seconds, std::chrono::seconds(2)));
    EXPECT_EQ(OutputOverBound(r, options), options.MaxOutput > 0);
  }
}

// Every child is bounded, so every child leads a group of its own, which the runner can end whole.
TEST(Exec, EveryChildLeadsItsOwnProcessGroup) {
  const std::string line = "cut -d ' ' -f 5 /proc/$$/stat; echo $$";
  for (const TExecOptions& options : {TExecOptions{}, TExecOptions{.MaxOutput = 100}}) {
    TCmdResult r = ExecRaw(line, options);
    ASSERT_EQ(r.Out_s.size(), 2u) << r.Err_s;
    EXPECT_EQ(r.Out_s[0], r.Out_s[1]);
  }
}

// A run that names no bound gets the defaults: shortened here, since the real time limit is a
// minute; the real output bound is tried as it stands.
TEST(Exec, DefaultBounds) {
  {
    struct Shortened {
      Shortened() { _set_default_bounds(std::chrono::milliseconds(300), 1000); }
      ~Shortened() { _set_default_bounds({}, 0); }
    } shortened;
    const std::string sh = raw_shell();
    struct Case {
      const char* name;
      std::function<TCmdResult()> run;
      std::string err_s;
    };
    const Case cases[] = {
        {"no limit named", [] { return Exec("sleep", {"30"}); },
         "Execution failed: sleep - killed: timeout: 300ms"},
        {"only an output bound named", [] { return Exec("sleep", {"30"}, {.MaxOutput = 50}); },
         "Execution failed: sleep - killed: timeout: 300ms"},
        {"no bound named", [] { return Exec("yes", {}); },
         "Execution failed: yes - killed: output over 1000 bytes"},
        {"shell line", [] { return ExecRaw("sleep 30"); },
         "Execution failed: " + sh + " - killed: timeout: 300ms"},
        {"on a task of its own", [] { return ExecAsync("yes", {}).get(); },
         "Execution failed: yes - killed: output over 1000 bytes"},
        {"its own bounds",
         [] {
           return Exec("sh", {"-c", "sleep 0.5; head -c 1500 /dev/zero"},
                       {.MaxOutput = 2000, .Limit = std::chrono::seconds(20)});
         },
         ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto start = std::chrono::steady_clock::now();
      TCmdResult r = c.run();
      EXPECT_EQ(r.Err_s, c.err_s);
      EXPECT_EQ(r.ExitCode, c.err_s.empty() ? 0 : -1);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_TRUE(OutputOverBound(Exec("yes", {}), {}));
  }
  TCmdResult r = Exec("head", {"-c", std::to_string(kDefaultMaxOutput + 1), "/dev/zero"});
  EXPECT_EQ(r.Err_s, "Execution failed: head - killed: output over 67108864 bytes");
  EXPECT_EQ(r.Out_b.size(), kDefaultMaxOutput);
}

TEST(Exec, SeveralTasksAtOnce) {
  std::vector<std::thread> tasks;
  std::vector<std::string> got(8 * 10);
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([t, &got] {
      for (int k = 0; k < 10; ++k) {
        std::string n = std::to_string(t * 10 + k);
        got[t * 10 + k] = Exec("sh", {"-c", "echo \"$1\"", "sh", n}).Out;
      }
    });
  }
  for (auto& task : tasks) task.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i) + "\n");
}

TEST(ExecAsync, ProgramsRunSideBySide) {
  // Three programs that each wait for the other two to have started: they can only end as they
  // should if all three run at once. One run after another leaves the first waiting in vain; it
  // gives up after two hundred looks (ten seconds or more) with a status of its own, so no timing
  // is compared.
  char tmpl[] = "/tmp/kx_exec_async.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const char* meet =
      "touch \"$1/$0\"; i=0\n"
      "while [ \"$(ls \"$1\" | wc -l)\" -lt 3 ]; do\n"
      "  i=$((i+1)); [ $i -gt 200 ] && exit 99; sleep 0.05\n"
      "done\n"
      "echo $0; exit $0\n";
  std::vector<std::future<TCmdResult>> runs;
  for (const char* n : {"1", "2", "3"}) runs.push_back(ExecAsync("sh", {"-c", meet, n, dir}));
  for (int n = 1; n <= 3; ++n) {
    TCmdResult r = runs[n - 1].get();
    EXPECT_EQ(r.ExitCode, n);
    EXPECT_EQ(r.Out_b, std::to_string(n) + "\n");
    EXPECT_EQ(r.Err_s, "Execution failed: sh - exit status " + std::to_string(n));
  }
  fs::remove_all(dir);
}

TEST(Exec, ChildStartsClean) {
  // Block one signal, ignore another and leave a descriptor open without close-on-exec: the child
  // must see none of it, and read standard input from the null device.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ign {}, old_term {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ign, &old_term), 0);
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(dup2(leaked, 57), 57);

  TCmdResult status = Exec("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  TCmdResult fds = Exec("sh", {"-c", "[ -e /proc/$$/fd/57 ] && echo leaked || echo clean; readlink /proc/$$/fd/0"});

  close(57);
  close(leaked);
  sigaction(SIGTERM, &old_term, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_EQ(status.ExitCode, 0) << status.Err_s;
  EXPECT_EQ(status.Out_s, (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
  ASSERT_EQ(fds.ExitCode, 0) << fds.Err_s;
  EXPECT_EQ(fds.Out_s, (std::vector<std::string>{"clean", "/dev/null"}));
}

TEST_F(ExecHost, LookupAndStartFailures) {
  std::string plain = Make("plain", "data\n", 0644);
  std::string noshebang = Make("noshebang", "\x7f" "ELF-not-really\n", 0755);
  struct Case {
    const char* name;
    std::string program;
    std::string err_s;
  };
  const Case cases[] = {
      {"not executable", plain, "Execution failed: " + plain + " - exec: \"" + plain + "\": permission denied"},
      {"a directory", dir_, "Execution failed: " + dir_ + " - exec: \"" + dir_ + "\": is a directory"},
      {"not startable", noshebang,
       "Execution failed: " + noshebang + " - fork/exec " + noshebang + ": exec format error"},
      {"name quoted", "no\tsuch", "Execution failed: no\tsuch - exec: \"no\\tsuch\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCmdResult r = Exec(c.program, {});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err_s, c.err_s);
    EXPECT_TRUE(r.Failed());
  }
}

TEST_F(ExecHost, RelativePathEntryRefused) {
  Make("kx-rel-tool", "#!/bin/sh\necho ran\n", 0755);
  fs::current_path(dir_);
  for (const char* path : {".:/usr/bin:/bin", ":/usr/bin:/bin", "./:/usr/bin"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);
    TCmdResult r = Exec("kx-rel-tool", {});
    EXPECT_EQ(r.Err_s, "Execution failed: kx-rel-tool - exec: \"kx-rel-tool\": cannot run executable "
                       "found relative to current directory");
    EXPECT_TRUE(r.Out_b.empty());
  }
  // The same program through an absolute entry runs, found under its cleaned path.
  setenv("PATH", ("/nonexistent:" + dir_ + "//").c_str(), 1);
  kx::Result<std::string> found = _look_path("kx-rel-tool");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, dir_ + "/kx-rel-tool");
  EXPECT_EQ(Exec("kx-rel-tool", {}).Out, "ran\n");
}

TEST(Exec, SearchPathKeepsAbsoluteEntriesOnly) {
  struct Case {
    const char* name;
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"trailing colon", "/usr/local/bin:/usr/bin:/bin:", "/usr/local/bin:/usr/bin:/bin"},
      {"leading and doubled colons", ":/usr/bin::/bin", "/usr/bin:/bin"},
      {"relative entries", ".:./bin:bin:~/bin:/usr/bin/", "/usr/bin/"},
      {"only relative entries", ".:bin", kNoSearchPath},
      {"empty", "", kNoSearchPath},
      {"unset", nullptr, kNoSearchPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_search_path(c.path), c.want);
  }
}

// The working directory holds stand-ins that note each start; the search path has an empty or a
// relative entry. No route starts one: not the runner, not a path that `which` prints, not a
// shell line, not a program that looks up another itself.
TEST_F(ExecHost, NoRouteRunsAProgramFromTheCurrentDirectory) {
  const std::string record = dir_ + "/ran";
  for (const char* name : {"kx-planted", "grep", "dpkg-query"})
    Make(name, "#!/bin/sh\necho \"$0 $*\" >> " + record + "\n", 0755);
  fs::current_path(dir_);
  const std::string refused = "cannot run executable found relative to current directory";
  for (const char* path : {"/usr/local/bin:/usr/bin:/bin:", ":/usr/bin:/bin", ".:/usr/bin:/bin"}) {
    SCOPED_TRACE(path);
    setenv("PATH", path, 1);

    // The runner: the name found only here is refused by its name; one found further on too
    // is taken from there.
    TCmdResult direct = Exec("kx-planted", {});
    EXPECT_EQ(direct.Err_s, "Execution failed: kx-planted - exec: \"kx-planted\": " + refused);
    kx::Result<std::string> grep = _look_path("grep");
    EXPECT_TRUE(grep.ok() && grep->starts_with("/")) << (grep.ok() ? *grep : grep.error().text());

    // What `which` prints: it finds the same programs, and a relative path is never run.
    TCmdResult which = Exec("which", {"kx-planted"});
    EXPECT_EQ(which.ExitCode, 1) << which.Out_b;
    EXPECT_EQ(which.Out_b, "");
    which = Exec("which", {"grep"});
    if (grep.ok()) {
      EXPECT_EQ(which.Out, *grep + "\n");
    }
    EXPECT_EQ(Exec("./kx-planted", {}).Err_s,
              "Execution failed: ./kx-planted - exec: \"./kx-planted\": " + refused);

    // A shell line.
    TCmdResult line = ExecRaw("echo found | grep found; kx-planted");
    EXPECT_EQ(line.ExitCode, 127);
    EXPECT_EQ(line.Out_b, "found\n");

    // Programs that look up others: timeout its command, dpkg its dpkg-query.
    TCmdResult timeout = Exec("timeout", {"10", "kx-planted"});
    EXPECT_EQ(timeout.ExitCode, 127) << timeout.Err_b;
    TCmdResult dpkg = Exec("dpkg", {"-l", "dpkg"});
    EXPECT_EQ(dpkg.ExitCode, 0) << dpkg.Err_s << dpkg.Err_b;
    EXPECT_NE(dpkg.Out.find("ii  dpkg "), std::string::npos) << dpkg.Out_b;

    EXPECT_EQ(hzn_testing::ReadFile(record), "");
    fs::remove(record);
  }

  // Nothing left at all, or no PATH: a child finds nothing by name, where bash would otherwise
  // search the current directory and dash an empty PATH.
  const std::string bash = fs::canonical("/bin/bash");
  for (const char* path : std::initializer_list<const char*>{".", "", nullptr}) {
    SCOPED_TRACE(path ? path : "unset");
    if (path) setenv("PATH", path, 1);
    else
      unsetenv("PATH");
    for (const std::string& shell : {bash, std::string(fs::canonical("/bin/dash"))}) {
      TCmdResult r = Exec(shell, {"-c", "kx-planted"});
      EXPECT_EQ(r.ExitCode, 127) << shell << ": " << r.Err_b;
    }
    EXPECT_EQ(Exec(bash, {"-c", "echo \"$PATH\""}).Out, std::string(kNoSearchPath) + "\n");
    EXPECT_EQ(hzn_testing::ReadFile(record), "");
  }
}

// The child's environment is the caller's, with PATH in it once and cleaned.
TEST_F(ExecHost, ChildEnvironmentIsTheCallersWithTheCleanedPath) {
  setenv("PATH", ":/usr/bin:.:/bin:", 1);
  setenv("KX_EXEC_TEST_KEPT", "a=b:.", 1);
  TCmdResult r = Exec("env", {});
  unsetenv("KX_EXEC_TEST_KEPT");
  ASSERT_EQ(r.ExitCode, 0) << r.Err_s;
  std::vector<std::string> path, kept;
  for (const auto& line : r.Out_s) {
    if (line.starts_with("PATH=")) path.push_back(line);
    if (line.starts_with("KX_EXEC_TEST_KEPT=")) kept.push_back(line);
  }
  EXPECT_EQ(path, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(kept, std::vector<std::string>{"KX_EXEC_TEST_KEPT=a=b:."});
}

TEST(Exec, BytesToStringSlice) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  };
  const std::string fits(262143, 'f');  // with its newline exactly the buffer
  const Case cases[] = {
      {"empty", "", {}},
      {"unterminated last line", "a\nb", {"a", "b"}},
      {"CR only before LF", "a\rb\r\n", {"a\rb"}},
      {"blank lines", "\n\n", {"", ""}},
      {"line filling the buffer", fits + "\nz\n", {fits, "z"}},
      {"line one byte over", "a\n" + fits + "f\nz\n", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_bytes_to_string_slice(c.in), c.want);
  }
}

TEST(ShellChoice, FromResolvedPaths) {
  auto which = [](int64_t code, std::string out) {
    return [code, out] {
      TCmdResult r;
      r.ExitCode = code;
      r.Out = out;
      return r;
    };
  };
  struct Case {
    const char* name;
    std::string resolved;
    std::function<TCmdResult()> which_bash;
    std::string want;
  };
  const Case cases[] = {
      {"bash host", "/usr/bin/bash", nullptr, "/usr/bin/bash"},
      {"dash host with bash", "/usr/bin/dash", which(0, "/usr/bin/bash\n"), "/usr/bin/bash"},
      {"dash host without bash", "/usr/bin/dash", which(1, ""), ""},
      {"other shell", "/usr/bin/busybox", nullptr, ""},
      {"nothing resolved", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null which_bash fails the test if it is called where it must not be.
    EXPECT_EQ(_choose_shell(c.resolved, c.which_bash), c.want);
  }
}

// The whole probe against hosts made of symlinks: PATH holds only the tools the probe needs.
TEST_F(ExecHost, ProbeOnDashAndBashHosts) {
  for (const char* tool : {"which", "readlink"}) {
    kx::Result<std::string> real = _look_path(tool);
    ASSERT_TRUE(real.ok()) << real.error().text();
    for (const char* host : {"/dash", "/bash", "/dash-only"}) Link(dir_ + host, tool, *real);
  }
  std::string dash = fs::canonical("/bin/dash");
  std::string bash = fs::canonical("/bin/bash");
  Link(dir_ + "/dash", "sh", dash);
  Link(dir_ + "/dash", "bash", bash);
  Link(dir_ + "/bash", "sh", bash);
  Link(dir_ + "/dash-only", "sh", dash);

  struct Case {
    const char* host;
    std::string want;
  };
  const Case cases[] = {
      {"/dash", dir_ + "/dash/bash"},
      {"/bash", bash},
      {"/dash-only", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    setenv("PATH", (dir_ + c.host).c_str(), 1);
    EXPECT_EQ(_probe_shell(), c.want);
  }
}

TEST(Exec, InitChoosesOnceAndExecRawUsesIt) {
  Init();
  std::string chosen = Shell();
  EXPECT_EQ(chosen, _probe_shell());
  Init();
  EXPECT_EQ(Shell(), chosen);
  TCmdResult r = ExecRaw("echo \"$0\"");
  ASSERT_EQ(r.ExitCode, 0) << r.Err_s;
  EXPECT_EQ(r.Cmd, raw_shell());
  EXPECT_EQ(r.Out, raw_shell() + "\n");
}

}  // namespace
}  // namespace kx_exec
