/*
 * Runs Log against real files in temporary directories and Context against a waiting thread. The
 * log cases cover the file's mode, concurrent printing, printing after close and refused opens.
 * The context case checks that one cancel reaches a blocked waiter, a timed wait and the
 * descriptor.
 */
#include "cmd/hznindexd/common/log.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/hznindexd/common/context.h"
#include "tests/support/testing.h"

namespace hznindexd_common {
namespace {

using namespace std::chrono_literals;

TEST(Log, LinesCarryDateAndTimeAndNeverMix) {
  const std::string dir = hzn_testing::TempPath("hznindexd_log_test");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/hznindexd.log";
  auto log = Log::Open(path);
  ASSERT_TRUE(log.ok()) << log.error().text();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 07777, kDerivedMode);

  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (*log)->Print("task " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : tasks) t.join();
  (*log)->Close();
  (*log)->Print("after close");

  const std::string text = hzn_testing::ReadFile(path);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} task \d line \d+)");
  size_t count = 0, pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1, ++count)
    EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), line)) << text.substr(pos, nl - pos);
  // Four tasks of 200 lines give 800; the message printed after Close would make it 801.
  EXPECT_EQ(count, 800u);
  // The scan ends behind the last newline, so equality rules out an unterminated tail.
  EXPECT_EQ(pos, text.size());
}

TEST(Log, OpenFailsInAMissingDirectoryAndThroughALink) {
  EXPECT_FALSE(Log::Open("/nonexistent-dir/hznindexd.log").ok());
  const std::string dir = hzn_testing::TempPath("hznindexd_log_link");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The link's target does not exist, so an open that followed the link would create it, which the
  // last check would notice.
  std::filesystem::create_symlink(dir + "/elsewhere", dir + "/hznindexd.log");
  EXPECT_FALSE(Log::Open(dir + "/hznindexd.log").ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/elsewhere"));
}

TEST(Context, CancelWakesWaitersAndTheDescriptor) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::thread waiter([&] { ctx.Wait(); });
  // Gives the waiter time to block first, though the test passes in either order.
  std::this_thread::sleep_for(20ms);
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  // The hour is never waited out, as the context is already cancelled.
  EXPECT_TRUE(ctx.WaitFor(1h));
  uint64_t v = 0;
  EXPECT_EQ(::read(ctx.Fd(), &v, sizeof v), static_cast<ssize_t>(sizeof v));
  ctx.Cancel();  // a second stop request changes nothing
}

}  // namespace
}  // namespace hznindexd_common
