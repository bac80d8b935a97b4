/*
 * Checks the access list against real files: the tests write them into a fresh scratch folder,
 * load them with FromFile and compare what GetSlice returns.
 */
#include "kx_web/2/acl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kx/scanner.h"
#include "tests/support/testing.h"

namespace kx_web2 {
namespace {

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/kx_web2_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AclTest, FromFileAndGetSlice) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"blank line and trailing blanks", "192.0.2.1\n\n192.0.2.1  \n", {"", "192.0.2.1"}},
      {"sorted by bytes, trimmed, CRLF", "\t198.51.100.7\r\n192.0.2.10\n192.0.2.9 \nb\nB\n",
       {"192.0.2.10", "192.0.2.9", "198.51.100.7", "B", "b"}},
      {"no comment syntax", "# admins\n192.0.2.1\n", {"# admins", "192.0.2.1"}},
      {"last line without newline", "192.0.2.1\n2001:db8::1", {"192.0.2.1", "2001:db8::1"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hzn_testing::WriteFile(dir_ + "/acl", c.content);
    ACL acl;
    ASSERT_EQ(acl.FromFile(dir_ + "/acl"), kx::Error());
    EXPECT_EQ(acl.GetSlice(), c.want);
  }
}

// Each load starts from an empty list: a failed one leaves nothing of an earlier load behind.
TEST_F(AclTest, FailedLoadLeavesTheListEmpty) {
  ACL acl;
  hzn_testing::WriteFile(dir_ + "/acl", "192.0.2.1\n");
  ASSERT_EQ(acl.FromFile(dir_ + "/acl"), kx::Error());
  ASSERT_EQ(acl.GetSlice().size(), 1u);

  EXPECT_EQ(acl.FromFile(dir_ + "/missing").text(),
            "open " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(acl.GetSlice().empty());

  // FromFile inserts entries only once the whole file has been read, so the good first line is
  // lost with the overlong one.
  hzn_testing::WriteFile(dir_ + "/long", "192.0.2.1\n" + std::string(70000, 'x') + "\n");
  EXPECT_EQ(acl.FromFile(dir_ + "/long").text(), kx::kErrTooLong);
  EXPECT_TRUE(acl.GetSlice().empty());
}

}  // namespace
}  // namespace kx_web2
