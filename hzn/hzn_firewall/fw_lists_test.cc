// The one reader of the firewall's lists: what it takes, what costs one line or entry, and what
// makes a file unusable as a whole, without ever waiting on the path.
#include "hzn/hzn_firewall/fw_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "kx/scanner.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class Lists : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = hzn_testing::TempPath("lists");
    std::filesystem::create_directories(dir_);
    Init([this](int, const std::string& t) { log_.push_back(t); }, nullptr);
  }
  void TearDown() override {
    Init(nullptr, nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::vector<std::string> log_;
};

TEST_F(Lists, LinesTakeBomAndCrlfAndLoseOnlyAnOverlongLine) {
  const std::string path = dir_ + "/list";
  hzn_testing::WriteFile(path, "\xEF\xBB\xBF" "a\r\n" + std::string(kx::kFileLineMax, 'x') +
                                   "\nb\n" + std::string(kx::kFileLineMax - 1, 'y') + "\nc");
  std::vector<TListLine> lines;
  ASSERT_TRUE(ReadListLines(path, "fw_test", lines).ok());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Text, "a");
  EXPECT_EQ(lines[1].No, 3u);
  EXPECT_EQ(lines[1].Text, "b");
  EXPECT_EQ(lines[2].Text.size(), kx::kFileLineMax - 1);
  EXPECT_EQ(lines[3].No, 5u);
  EXPECT_EQ(lines[3].Text, "c");
  EXPECT_THAT(log_, ElementsAre("hzn_firewall.fw_test:error:" + path +
                                " line 2: skipped, longer than 65536 bytes"));
}

// A reason that quotes a megabyte of outside text is cut where the message is formed.
TEST_F(Lists, SkipMessagesCutALongReason) {
  SkipEntry("fw_test", "/l", 2, "value \"" + std::string(size_t{1} << 20, 'x') + "\"");
  SkipLine("fw_test", "/l", 3, std::string(511, 'y') + "\xc3\xa9z");
  SkipLine("fw_test", "/l", 4, "short");
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0], "hzn_firewall.fw_test:error:/l entry 2 skipped: value \"" +
                         std::string(512 - 7, 'x') + "...");
  // A UTF-8 sequence is never cut in two.
  EXPECT_EQ(log_[1], "hzn_firewall.fw_test:error:/l line 3: skipped, " + std::string(511, 'y') +
                         "...");
  EXPECT_EQ(log_[2], "hzn_firewall.fw_test:error:/l line 4: skipped, short");
}

TEST_F(Lists, JsonListsLoseOnlyAnEntryOfTheWrongType) {
  const std::string path = dir_ + "/list.json";
  std::vector<std::string> items;
  hzn_testing::WriteFile(path, "\xEF\xBB\xBF" "[7, \"FR\", null, \"DE\"]\r\n");
  ASSERT_TRUE(ReadJSONList(path, "fw_test", items).ok());
  EXPECT_THAT(items, ElementsAre("FR", "", "DE"));
  EXPECT_THAT(log_, ElementsAre("hzn_firewall.fw_test:error:" + path +
                                " entry 1 skipped: json: cannot unmarshal number into Go value of "
                                "type string"));
  hzn_testing::WriteFile(path, "null");
  ASSERT_TRUE(ReadJSONList(path, "fw_test", items).ok());
  EXPECT_TRUE(items.empty());
  for (const char* bad : {R"({"a": 1})", "[\"a\"", ""}) {
    SCOPED_TRACE(bad);
    hzn_testing::WriteFile(path, bad);
    TListRead r = ReadJSONList(path, "fw_test", items);
    EXPECT_FALSE(r.Missing);
    EXPECT_THAT(r.Unusable.text(), HasSubstr(path + " cannot be decoded ("));
  }
}

// Nothing at the path is told apart from a path that holds no regular file; neither waits.
TEST_F(Lists, OnlyRegularFilesAndLinksToThemAreRead) {
  const std::string file = dir_ + "/file", fifo = dir_ + "/fifo";
  hzn_testing::WriteFile(file, "192.0.2.1\n");
  std::filesystem::create_symlink(file, dir_ + "/to-file");
  std::filesystem::create_symlink("/dev/zero", dir_ + "/to-zero");
  std::filesystem::create_directories(dir_ + "/dir");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::vector<std::string> lines;
  ASSERT_TRUE(ReadListStrings(dir_ + "/to-file", "fw_test", lines).ok());
  EXPECT_THAT(lines, ElementsAre("192.0.2.1"));

  TListRead missing = ReadListStrings(dir_ + "/none", "fw_test", lines);
  EXPECT_TRUE(missing.Missing);
  EXPECT_THAT(missing.Unusable.text(), HasSubstr("no such file or directory"));

  const auto start = std::chrono::steady_clock::now();
  for (const char* name : {"/fifo", "/to-zero", "/dir"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ + name;
    TListRead r = ReadListStrings(path, "fw_test", lines);
    EXPECT_FALSE(r.Missing);
    EXPECT_EQ(r.Unusable.text(),
              path + " cannot be read (open " + path + ": not a regular file)");
  }
  // A FIFO without a writer would hold a blocking open for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(log_.empty());
}

// A file over the bound is refused from its size, before anything is read: a sparse file of
// 256 MiB costs nothing to make, and a reader without the bound would take it whole.
TEST_F(Lists, AFileOverTheBoundIsRefusedUnread) {
  const std::string path = dir_ + "/list";
  hzn_testing::WriteFile(path, "192.0.2.1\n");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kListMax + 1)), 0);
  const std::string why = path + " cannot be read (read " + path + ": larger than " +
                          std::to_string(kListMax) + " bytes)";
  std::vector<TListLine> lines;
  TListRead r = ReadListLines(path, "fw_test", lines);
  EXPECT_FALSE(r.Missing);
  EXPECT_EQ(r.Unusable.text(), why);
  EXPECT_TRUE(lines.empty());
  std::vector<std::string> items;
  EXPECT_EQ(ReadJSONList(path, "fw_test", items).Unusable.text(), why);
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace hzn_firewall
