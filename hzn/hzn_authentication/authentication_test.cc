#include "hzn/hzn_authentication/authentication.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "hzn/hzn_common/hzn_global/global.h"
#include "hzn/hzn_typedef/users_file.h"
#include "kx/go.h"
#include "tests/support/testing.h"
#include "tests/support/users_file.h"

namespace hzn_authentication {
namespace {

using hzn_typedef::TAuthUser;

std::string Ago(int days) {
  return kx::FormatTime(kx::AddNanos(kx::Now(), -int64_t(days) * 86400 * 1000000000),
                        kx::kRFC3339);
}

std::string User(const std::string& name, const std::string& extra) {
  return R"({"id":"id-)" + name + R"(","username":")" + name + R"(","password":")" +
         hzn_testing::PasswordDigest("pw-" + name) + R"(",)" + extra + "}";
}

class AuthenticateTest : public testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    std::filesystem::remove_all("/var/hzn/etc");
    std::filesystem::remove_all("/var/hzn/data");
    hzn_testing::WriteFile("/var/hzn/etc/config.json",
                           hzn_testing::ReadFile(hzn_testing::SourcePath(
                               "hzn/hzn_config/testdata/schema.json")));
    Policy("none");
    audit_path_ = hzn_testing::TempPath("audit") + ".log";
    auto log = kx_log::LogOpen(audit_path_, 0, 0);
    ASSERT_TRUE(log.ok());
    hzn_global::SetAuditLog(*log);
    Users(hzn_testing::UsersJSON(
        User("alice", R"("group_id":"g1","email":"a@example.org","is_default":true,)"
                      R"("password_time":")" + Ago(10) + "\"") + "," +
        User("root", R"("group_id":"g1","is_admin":true,"password_time":")" + Ago(10) + "\"") +
        "," + User("carol", R"("group_id":"g1","is_blocked":true)") + "," +
        User("dave", R"("group_id":"g2")") + "," + User("erin", R"("group_id":"g9")") + "," +
        User("old", R"("group_id":"g1","password_time":")" + Ago(91) + "\"") + "," +
        User("young", R"("group_id":"g1","password_time":")" + Ago(89) + "\"") + "," +
        User("fresh", R"("group_id":"g1","is_default":true)") + "," +
        User("system", R"("group_id":"g1","is_default":true)")));
  }
  void TearDown() override { hzn_global::SetAuditLog(nullptr); }

  static void Users(const std::string& json) {
    hzn_testing::WriteUsersFile(hzn_typedef::kUsersFilePath, hzn_typedef::kUsersKeyPath, json);
  }
  static void Policy(const std::string& policy) {
    hzn_testing::WriteFile("/var/hzn/etc/config", "HZN_PWSPEC=\"" + policy + "\"\n", 0600);
  }
  // The audit lines written since the last call, each without the log's time and level prefix.
  std::vector<std::string> AuditLines() {
    const std::string all = hzn_testing::ReadFile(audit_path_);
    std::vector<std::string> lines;
    for (size_t at = seen_; at < all.size();) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      lines.push_back(line.substr(line.find("quillsand: ")));
      at = end + 1;
    }
    seen_ = all.size();
    return lines;
  }

  std::string audit_path_;
  size_t seen_ = 0;
};

TEST_F(AuthenticateTest, Outcomes) {
  struct Case {
    std::string name, password;
    bool authenticated;
    std::string err, audit;
  };
  const Case cases[] = {
      {"alice", "pw-alice", true, "", "alice - 192.0.2.1 - authenticate - ok - user authenticated"},
      {"root", "pw-root", true, "",
       "root - 192.0.2.1 - authenticate - ok - administrative user authenticated"},
      {"alice", hzn_testing::PasswordDigest("pw-alice"), false, "",
       "alice - 192.0.2.1 - authenticate - fail - invalid credentials"},
      {"Alice", "pw-alice", false, "", "Alice - 192.0.2.1 - authenticate - fail - unknown user"},
      {"carol", "pw-carol", false, "", "carol - 192.0.2.1 - authenticate - ok - user authenticated"},
      {"dave", "pw-dave", false, "", "dave - 192.0.2.1 - authenticate - ok - user authenticated"},
      {"erin", "pw-erin", false, "authenticate:error:unknown group",
       "erin - 192.0.2.1 - authenticate - error - user belongs to an unknown group"},
      {"system", "pw-system", true, "", ""},
      {"x\nquillsand: y", "p", false, "",
       "x\\nquillsand: y - 192.0.2.1 - authenticate - fail - unknown user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.password);
    TAuthUser u;
    u.Email = "stale";
    EXPECT_EQ(Authenticate(c.name, c.password, "192.0.2.1", u).text(), c.err);
    EXPECT_EQ(u.IsAuthenticated, c.authenticated);
    EXPECT_EQ(u.Username, c.name);
    if (c.authenticated) {
      EXPECT_EQ(u.Permissions.Id, "g1");
      EXPECT_EQ(u.TestMap, (std::map<std::string, std::map<std::string, uint8_t>>{
                               {"fw", {{"fw.edit", 0}, {"fw.view", 0}}}}));
      EXPECT_EQ(u.TestMapFlat.size(), 2u);
    } else {
      EXPECT_TRUE(u.Permissions.Id.empty());
      EXPECT_TRUE(u.TestMap.empty());
      EXPECT_NE(u.Email, "stale");
    }
    auto lines = AuditLines();
    if (c.audit.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"quillsand: " + c.audit});
    }
  }
  TAuthUser carol;
  ASSERT_TRUE(Authenticate("carol", "pw-carol", "192.0.2.1", carol).ok());
  EXPECT_TRUE(carol.IsBlocked);
  EXPECT_EQ(carol.Id, "id-carol");
  TAuthUser alice;
  ASSERT_TRUE(Authenticate("alice", "pw-alice", "192.0.2.1", alice).ok());
  EXPECT_EQ(alice.Email, "a@example.org");
  EXPECT_TRUE(alice.IsDefault);
}

TEST_F(AuthenticateTest, WithoutUnprivilegedGroupAnEmptyGroupIsNotAllowed) {
  Users(R"({"users":[)" + User("nogroup", R"("group_id":"")") +
        R"(],"groups":{"g1":{"id":"g1","name":"Admins"}}})");
  TAuthUser u;
  ASSERT_TRUE(Authenticate("nogroup", "pw-nogroup", "::1", u).ok());
  EXPECT_FALSE(u.IsAuthenticated);
  EXPECT_EQ(u.Id, "id-nogroup");
}

TEST_F(AuthenticateTest, PasswordPolicy) {
  struct Case {
    std::string policy, user;
    bool force;
  };
  const Case cases[] = {
      {"sec501-12.0", "old", true},    {"sec501-12.0", "young", false},
      {"sec501-12.0", "fresh", true},  {"default", "old", false},
      {"default", "fresh", false},     {"none", "fresh", true},
      {"none", "old", false},          {"none", "system", false},
      {"none", "alice", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + " / " + c.user);
    Policy(c.policy);
    TAuthUser u;
    ASSERT_TRUE(Authenticate(c.user, "pw-" + c.user, "192.0.2.1", u).ok());
    EXPECT_TRUE(u.IsAuthenticated);
    EXPECT_EQ(u.ForcePWChange, c.force);
  }
  // Without settings no policy applies.
  std::filesystem::remove("/var/hzn/etc/config");
  TAuthUser u;
  ASSERT_TRUE(Authenticate("fresh", "pw-fresh", "192.0.2.1", u).ok());
  EXPECT_FALSE(u.ForcePWChange);
}

TEST_F(AuthenticateTest, TrustedFormSkipsOnlyThePassword) {
  TAuthUser sys;
  ASSERT_TRUE(AuthenticateTrusted("system", "127.0.0.1", sys).ok());
  TAuthUser checked;
  ASSERT_TRUE(Authenticate("system", "pw-system", "127.0.0.1", checked).ok());
  EXPECT_TRUE(sys.IsAuthenticated);
  EXPECT_EQ(kx::json::Marshal(sys), kx::json::Marshal(checked));
  EXPECT_TRUE(AuditLines().empty());

  TAuthUser nobody;
  ASSERT_TRUE(AuthenticateTrusted("nobody", "127.0.0.1", nobody).ok());
  EXPECT_FALSE(nobody.IsAuthenticated);
  EXPECT_EQ(AuditLines(), std::vector<std::string>{
                              "quillsand: nobody - 127.0.0.1 - authenticate - fail - unknown user"});
}

TEST_F(AuthenticateTest, UnreadableUsersFileIsAnErrorWithoutAudit) {
  chmod(hzn_typedef::kUsersKeyPath, 0644);
  TAuthUser u;
  kx::Error e = Authenticate("alice", "pw-alice", "192.0.2.1", u);
  EXPECT_EQ(e.text().rfind("TWebUsersGroups.FromFile:error:refused /var/hzn/data/.hzn.key", 0), 0u)
      << e.text();
  EXPECT_FALSE(u.IsAuthenticated);
  EXPECT_TRUE(AuditLines().empty());
}

}  // namespace
}  // namespace hzn_authentication
