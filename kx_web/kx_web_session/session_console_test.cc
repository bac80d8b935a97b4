// The session directory and key shared with the web console, at their fixed places.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "kx_web/kx_web_session/session.h"
#include "tests/support/testing.h"

namespace kx_web_session {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// Has to differ from the account the test runs as: otherwise the owner check after gc could not
// tell a file kept in place from one made anew. The chown to it needs privilege.
constexpr uid_t kConsoleUid = 1001;

// Uses lstat, so a link put in the file's place would report its own owner and mode. On failure
// the expectation is recorded and a zeroed struct is returned.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ConsoleSessions, SharedDirectory) {
  hzn_testing::RequireSandbox();
  const std::string dir(kConsoleSessionPath);
  const std::string key_path(kConsoleSessionKeyPath);
  // The console's side: its key, its directory and its session files, owned by its account.
  const std::string key = *kx_crypt::_genRandomBytes(32);
  hzn_testing::WriteFile(key_path, key, 0600);
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // Built from the same bytes as the key file, so it opens whatever the manager seals, and the
  // reverse.
  const kx_crypt::TSymmetricKeyEncrypter console(key);
  const std::string live_json =
      R"({"source_ip":"203.0.113.5","session_id":"console-live","user":"admin","csrf":"t0k",)"
      R"("cookies":[{"Name":"hznweb_session_id","Value":"console-live","MaxAge":7200}],)"
      R"("last_accessed":")" + kx::FormatTime(kx::Now(), kx::kRFC3339Nano) + R"(","max_age":7200})";
  const std::string expired_json =
      R"({"source_ip":"203.0.113.6","session_id":"console-old","user":"admin",)"
      R"("last_accessed":"2020-01-01T00:00:00Z","max_age":7200})";

  TKX_SessionManagerOpts opts;
  opts.SessionCookiePath = dir;
  opts.SessionCookieName = "recaptcha_session_id";
  opts.SessionKeyPath = key_path;
  opts.MaxAge = 120;
  auto m = NewWebSessionManager(opts);
  ASSERT_TRUE(m.ok()) << m.error().text();

  // The manager derives the path from the identifier, so the files can only be laid down once it
  // exists.
  const std::string live = *m->sessionFilePathGenerate("console-live");
  const std::string old = *m->sessionFilePathGenerate("console-old");
  hzn_testing::WriteFile(live, *console.BytesToEncryptedBytes(live_json, "aes"), 0600);
  hzn_testing::WriteFile(old, *console.BytesToEncryptedBytes(expired_json, "aes"), 0600);
  // Plain concatenation: kConsoleSessionPath has to end in a slash, or this file would land beside
  // the directory and outlive the pass.
  hzn_testing::WriteFile(dir + "broken", "garbage", 0600);
  for (const auto& p : {live, old, dir + "broken"}) ASSERT_EQ(::chown(p.c_str(), kConsoleUid, kConsoleUid), 0);

  m->gc();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(dir + "broken"));
  ASSERT_TRUE(fs::exists(live));
  const struct stat st = StatOf(live);
  EXPECT_EQ(st.st_uid, kConsoleUid) << "the console must still own its file";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = *console.BytesToDecryptedBytes(hzn_testing::ReadFile(live), "aes");
  // Parsed as plain JSON members rather than as a session, so that csrf and user can be looked up
  // by name.
  std::map<std::string, kx::json::Value> members;
  ASSERT_TRUE(kx::json::Unmarshal(text, members).ok()) << text;
  EXPECT_EQ(members["user"].s, "admin");
  EXPECT_EQ(members["csrf"].s, "t0k");

  // A visitor presenting the console's identifier gets a session of its own.
  const std::string before = hzn_testing::ReadFile(live);
  http::request<http::string_body> req;
  req.set(http::field::cookie, "recaptcha_session_id=console-live");
  http::response<http::string_body> res;
  std::lock_guard lock(*m->Mutex);
  const TWebSession s = m->Test(res, req, "192.0.2.44");
  ASSERT_TRUE(m->Save(s).ok());
  EXPECT_NE(s.SessionID, "console-live");
  // Equal bytes mean that Save did not touch the console's file at all, since sealing the same
  // text again would change them.
  EXPECT_EQ(hzn_testing::ReadFile(live), before);
  EXPECT_TRUE(fs::exists(*m->sessionFilePathGenerate(s.SessionID)));
}

}  // namespace
}  // namespace kx_web_session
