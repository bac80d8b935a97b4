#include <gtest/gtest.h>

#include <filesystem>

#include "kx_index/entry.h"
#include "kx_index/index.h"
#include "tests/support/testing.h"

namespace kx_index {
namespace {

// An index that cannot be removed on a header mismatch must be reported, not overwritten by a
// fresh header in front of its old entries. Here the file is a mount point of its own: it stays
// writable, but it cannot be removed.
TEST(IndexSandboxTest, FailedRemovalOnMismatchIsReported) {
  hzn_testing::RequireSandbox();
  const std::string dir = "/var/hzn/data/index";
  const std::string path = dir + "/19840608.idx";
  std::filesystem::create_directories(dir);
  {
    TIndex idx;
    ASSERT_TRUE(
        idx.Init(path, dir + "/19840608.json", "string", nullptr, 10, true, true, StandardFields())
            .ok());
    idx.EntryBufferQueue(4, 400, std::string(kStandardEntryLength, 'e'));
    ASSERT_TRUE(idx.EntryBufferWrite(true).ok());
  }
  const std::string before = hzn_testing::ReadFile(path);
  auto pinned = hzn_testing::Sh("mount --bind " + path + " " + path);
  ASSERT_EQ(pinned.status, 0) << pinned.err;

  std::vector<std::string> logs;
  TIndex idx;
  kx::Error err = idx.Init(
      path, dir + "/other.json", "string",
      [&](int, const std::string& text) { logs.push_back(text); }, 10, true, true,
      StandardFields());
  EXPECT_EQ(err.text(), "remove " + path + ": device or resource busy");
  EXPECT_FALSE(idx.IsReady);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "kx_index.Init: header mismatch, recreating:" + path);
  EXPECT_EQ(logs[1], "kx_index.Init: failed to remove index: " + path + ": " + err.text());
  EXPECT_EQ(hzn_testing::ReadFile(path), before);
  (void)hzn_testing::Sh("umount " + path);
}

}  // namespace
}  // namespace kx_index
