/*
 * Writes an encrypted users file, loads it, and compares the users and the tables built from them;
 * a damaged file then has to fail.
 */
#include "hzn/hzn_auth/auth.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"
#include "tests/support/users_file.h"

namespace hzn_auth {
namespace {

TEST(UsersGroups, FromFileBuildsTheTables) {
  hzn_testing::RequireSandbox();
  const std::string dat = hzn_testing::TempPath("users") + ".dat";
  const std::string key = hzn_testing::TempPath("users") + ".key";
  hzn_testing::WriteUsersFile(
      dat, key,
      hzn_testing::UsersJSON(R"({"id":"u1","username":"alice","group_id":"g1","is_webauthn":true,)"
                             R"("webauth_id":"AQI=","webauth_tokens":["t"]},)"
                             R"({"id":"u2","username":"bob"},{"id":"u3","username":"alice"})"));
  UsersGroups ug;
  // A leftover entry, which the exact comparison of umap below would expose if FromFile did not
  // clear first.
  ug.umap["stale"] = 9;
  ASSERT_TRUE(ug.FromFile(dat, key).ok());
  ASSERT_EQ(ug.Users.size(), 3u);
  EXPECT_TRUE(ug.Users[0].IsWebauthnUser);
  EXPECT_EQ(ug.Users[0].WebAuthID, "AQI=");
  // A later user of the same name wins; the tables hold the whole group tree.
  EXPECT_EQ(ug.umap, (std::map<std::string, size_t>{{"alice", 2}, {"bob", 1}}));
  EXPECT_EQ(ug.gmapId.size(), 3u);
  ASSERT_TRUE(ug.gmapName.count("Admins"));
  EXPECT_EQ(ug.gmapName["Admins"].Permissions.at(0).Permissions.at(1).Flag, "fw.edit");
  EXPECT_TRUE(ug.gmapId["g1"].Permissions.at(0).Permissions.at(1).IsCLI);

  // Fifteen filler bytes replace the good file. The load must fail and still leave umap empty,
  // since the tables are cleared before the file is read.
  hzn_testing::WriteFile(dat, std::string(15, 'x'), 0600);
  EXPECT_FALSE(ug.FromFile(dat, key).ok());
  EXPECT_TRUE(ug.umap.empty());
}

}  // namespace
}  // namespace hzn_auth
