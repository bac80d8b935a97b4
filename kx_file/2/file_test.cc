/*
 * Runs the line reader on real files in a fresh temporary directory, checking what a too-long line
 * leaves and where the size bound falls.
 */
#include "kx_file/2/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kx/scanner.h"
#include "tests/support/testing.h"

namespace kx_file2 {
namespace {

TEST(FileReadStrings, LinesUpToTheTooLongOne) {
  char tmpl[] = "/tmp/kx_file2_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/lines";
  // The 70000-byte line overruns the 65,536-byte limit, so c is not returned.
  hzn_testing::WriteFile(path, "a\r\nb\n" + std::string(70000, 'x') + "\nc\n");
  kx::Result<std::vector<std::string>> got = FileReadStrings(path);
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.error().text(), kx::kErrTooLong);
  std::filesystem::remove_all(tmpl);
}

TEST(FileReadStrings, Bound) {
  char tmpl[] = "/tmp/kx_file2_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/lines";
  hzn_testing::WriteFile(path, "");
  // Resizing writes no data: the reported size, one byte over, is refused before any read.
  std::filesystem::resize_file(path, kx_file::kDefaultReadMax + 1);
  EXPECT_EQ(FileReadStrings(path).error().text(), "read " + path + ": larger than 67108864 bytes");
  hzn_testing::WriteFile(path, "a\nb\n");
  // The file holds 4 bytes, so a bound of 3 refuses it and 4 passes.
  EXPECT_EQ(FileReadStrings(path, 3).error().text(), "read " + path + ": larger than 3 bytes");
  EXPECT_EQ(*FileReadStrings(path, 4), (std::vector<std::string>{"a", "b"}));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kx_file2
