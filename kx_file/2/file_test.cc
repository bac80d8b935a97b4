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
  hzn_testing::WriteFile(path, "a\r\nb\n" + std::string(70000, 'x') + "\nc\n");
  kx::Result<std::vector<std::string>> got = FileReadStrings(path);
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.error().text(), kx::kErrTooLong);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kx_file2
