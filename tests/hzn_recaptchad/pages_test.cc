// hzn_recaptchad with damaged pages and static files, in the sandbox. Each page and a static
// file in turn becomes a FIFO, a directory, a link to /dev/zero, a cut file, a huge (sparse) file
// or content that cannot be served; every cell is answered at once with its status, a page that
// cannot be rendered whole names itself in the error log, static files stay served whatever the
// pages are, the daemon's peak memory does not follow the size of a file, and SIGTERM ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/hzn_recaptchad/support.h"
#include "tests/support/testing.h"

namespace hzn_recaptchad_e2e {
namespace {

using hzn_testing::ReadFile;

constexpr char kWww[] = "/var/hzn/www/";
constexpr char kScript[] = "/lib/js/recaptchad.js";
constexpr char kVisitor[] = "127.0.0.2";
// Sparse: past every bound of the daemon without costing the sandbox memory or disk.
constexpr long long kHuge = 256LL << 20;
// How far the daemon's peak may rise over a test: far below the huge files, which a daemon that
// read a file whole would add to it (once per download at once for static files).
constexpr long kPeakGrowthKiB = 96 << 10;

void Sh(const std::string& line) {
  hzn_testing::RunResult r = hzn_testing::Sh(line);
  ASSERT_EQ(r.status, 0) << line << ": " << r.err;
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    ASSERT_NO_FATAL_FAILURE(PrepareHost(provider_));
    ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
    script_ = ReadFile(std::string("/var/hzn/www") + kScript);
    // Every kind of answer once, so that the peak taken here holds what serving costs anyway.
    for (const char* path : {"/", "/anything", kScript}) EXPECT_EQ(Get(kVisitor, path).status, 200);
    peak_ = PeakKiB(daemon_.Pid());
    ASSERT_GT(peak_, 0);
  }

  // SIGTERM ends the daemon with its own status, whatever the cells left behind (Stop kills it,
  // and the status says so, when it is still there after 15 s).
  void TearDown() override {
    if (daemon_.Pid() > 0) {
      EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonOut();
    }
  }

  void ExpectSmallPeak() {
    EXPECT_LT(PeakKiB(daemon_.Pid()), peak_ + kPeakGrowthKiB) << "peak at start " << peak_;
  }

  void ExpectScriptServed() {
    Answer a = Get(kVisitor, kScript);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == script_) << a.body.substr(0, 200);
  }

  // One row of pages: every damage of the table to the page's file, each answered 500 with the
  // reason, named in the error log, with the script still served; the page is whole again once
  // its file is.
  void PageRow(const std::string& file_name, const std::string& name, const std::string& path) {
    const std::string file = kWww + file_name;
    const std::string good = ReadFile(file);
    ASSERT_FALSE(good.empty());
    struct Cell {
      std::string name;
      std::function<void()> damage;
      std::string reason;  // in the answer and the log line
    };
    std::vector<Cell> cells;
    for (const hzn_testing::TNotRegular& other : hzn_testing::NotRegularAt(file)) {
      cells.push_back({other.name, [shell = other.shell] { Sh(shell); },
                       "open " + file + ": not a regular file"});
    }
    cells.push_back({"cut", [&] { hzn_testing::WriteFile(file, good.substr(0, good.size() / 2)); },
                     "template: " + file_name + ":"});
    cells.push_back({"huge",
                     [&] { Sh("truncate -s " + std::to_string(kHuge) + " " + file); },
                     "read " + file + ": larger than 4194304 bytes"});
    cells.push_back({"missing define", [&] { hzn_testing::WriteFile(file, "<p>before</p>"); },
                     "html/template: \"" + name + "\" is undefined"});
    cells.push_back({"execution error",
                     [&] {
                       hzn_testing::WriteFile(file, "{{define \"" + name +
                                                        "\"}}<p>before</p>{{template \"nosuch\" "
                                                        ".}}after{{end}}");
                     },
                     "no such template \"nosuch\""});
    for (const Cell& c : cells) {
      SCOPED_TRACE(c.name);
      ASSERT_NO_FATAL_FAILURE(Sh("rm -rf " + file));
      ASSERT_NO_FATAL_FAILURE(c.damage());
      Answer a = Get(kVisitor, path);
      EXPECT_EQ(a.status, 500);
      EXPECT_TRUE(Contains(a.body, "Internal Server Error ")) << a.body;
      EXPECT_TRUE(Contains(a.body, c.reason)) << a.body;
      EXPECT_FALSE(Contains(a.body, "before")) << a.body;
      const std::string line =
          "hznrecaptchad.RecapLanding:error - page " + file + " cannot be served: ";
      EXPECT_TRUE(WaitFor(
          [&] {
            const std::string log = ErrorLog();
            const size_t at = log.find(line);
            return at != std::string::npos &&
                   log.substr(at, log.find('\n', at) - at).find(c.reason) != std::string::npos;
          },
          std::chrono::seconds(10)))
          << ErrorLog();
      ExpectScriptServed();
      ExpectSmallPeak();
      Sh("truncate -s 0 /var/hzn/log/recaptcha_error.log");
    }
    ASSERT_NO_FATAL_FAILURE(Sh("rm -rf " + file));
    hzn_testing::WriteFile(file, good);
    Answer a = Get(kVisitor, path);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(Contains(a.body, "</html>")) << a.body;
  }

  Process provider_;
  Process daemon_;
  std::string script_;
  long peak_ = 0;
};

TEST_F(PagesTest, ConsentPageCells) {
  PageRow("recaptchad_gdpr.gohtml", "recaptchad_gdpr", "/");
}

TEST_F(PagesTest, CheckPageCells) {
  PageRow("recaptchad_check.gohtml", "recaptchad_check", "/anything");
}

// The static row: what is no regular file, or lies outside its directory, is not found; a huge
// file is sent in pieces to several visitors at once; a file cut while it is sent ends the
// answer short, never padded; a download in progress does not hold up SIGTERM.
TEST_F(PagesTest, StaticFileCells) {
  const std::string dir = std::string(kWww) + "lib/js/";
  const std::string file = std::string("/var/hzn/www") + kScript;
  const std::string url = std::string("https://127.0.0.1:29999") + kScript;

  struct Cell {
    std::string name;
    std::string shell;
    std::string reason;
  };
  std::vector<Cell> cells;
  for (const hzn_testing::TNotRegular& other : hzn_testing::NotRegularAt(file)) {
    cells.push_back({other.name, other.shell, "open " + file + ": not a regular file"});
  }
  cells.push_back({"link out of its directory",
                   "rm -f " + file + " && ln -s " + kWww + "recaptchad_gdpr.gohtml " + file,
                   "open " + file + ": leads outside " + dir});
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Sh(c.shell));
    Answer a = Get(kVisitor, kScript);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Javascript not found: " + c.reason);
    ExpectSmallPeak();
    ASSERT_NO_FATAL_FAILURE(Sh("rm -rf " + file));
    hzn_testing::WriteFile(file, script_);
    ExpectScriptServed();
  }

  {
    SCOPED_TRACE("huge");
    ASSERT_NO_FATAL_FAILURE(Sh("truncate -s " + std::to_string(kHuge) + " " + file));
    Answer head = Get(kVisitor, kScript, {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(kHuge));
    // Three visitors at once, each taking the first 4 MiB and leaving.
    hzn_testing::RunResult r = hzn_testing::Sh(
        "for i in 1 2 3; do (curl -sSk --max-time 60 --interface 127.0.0.$((i + 2)) " + url +
            " | head -c 4194304 | wc -c) & done; wait",
        std::chrono::seconds(90));
    EXPECT_EQ(r.out, "4194304\n4194304\n4194304\n") << r.err;
    ExpectSmallPeak();
  }

  {
    SCOPED_TRACE("cut while it is sent");
    const std::string partial = hzn_testing::TempPath("partial");
    hzn_testing::RunResult got;
    std::thread download([&] {
      got = hzn_testing::Run({"curl", "-sk", "--limit-rate", "4M", "--max-time", "60",
                              "--interface", "127.0.0.6", "-o", partial, url},
                             "", std::chrono::seconds(90));
    });
    const bool started = WaitFor([&] { return ReadFile(partial).size() >= (1 << 20); },
                                 std::chrono::seconds(30));
    Sh("truncate -s 0 " + file);
    download.join();
    ASSERT_TRUE(started);
    EXPECT_NE(got.status, 0);
    EXPECT_LT(ReadFile(partial).size(), static_cast<size_t>(kHuge));
    EXPECT_TRUE(WaitFor(
        [&] {
          return Contains(ErrorLog(), "server/conn: " + file + ": ended after ") &&
                 Contains(ErrorLog(), " of " + std::to_string(kHuge) +
                                          " bytes; the answer was cut off\n");
        },
        std::chrono::seconds(10)))
        << ErrorLog();
    hzn_testing::WriteFile(file, script_);
    ExpectScriptServed();
  }

  // Pages that cannot be rendered take nothing from the static files.
  Sh(std::string("rm -f ") + kWww + "recaptchad_check.gohtml " + kWww + "recaptchad_gdpr.gohtml");
  EXPECT_EQ(Get(kVisitor, "/").status, 500);
  ExpectScriptServed();
  EXPECT_EQ(Get(kVisitor, "/lib/css/recaptchad.css").status, 200);
  EXPECT_EQ(Get(kVisitor, "/lib/img/shield.svg").status, 200);

  {
    SCOPED_TRACE("SIGTERM during a download");
    ASSERT_NO_FATAL_FAILURE(Sh("truncate -s " + std::to_string(kHuge) + " " + file));
    const std::string partial = hzn_testing::TempPath("sigterm");
    std::thread download([&] {
      (void)hzn_testing::Run({"curl", "-sk", "--limit-rate", "1M", "--max-time", "60",
                              "--interface", "127.0.0.7", "-o", partial, url},
                             "", std::chrono::seconds(90));
    });
    const bool started = WaitFor([&] { return !ReadFile(partial).empty(); },
                                 std::chrono::seconds(30));
    EXPECT_TRUE(started);
    ExpectSmallPeak();
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonOut();
    download.join();
  }
}

}  // namespace
}  // namespace hzn_recaptchad_e2e
