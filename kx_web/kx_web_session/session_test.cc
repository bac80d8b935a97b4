/*
 * Exercises a manager that keeps web sessions as encrypted files in one directory, along with the
 * cookie parsing and formatting it rests on. The fixture gives a test its own directory, key and
 * manager, and its Request helper takes an address and a cookie line through Test and then Save
 * under the manager's mutex. Checks go past the returned session to the directory: names show
 * which files exist, and raw bytes show whether one was written again. Clean-up is run either
 * directly through gc or by the task behind Start, which contends with requests for the same
 * mutex. Where two managers share a directory, they stand for the web server and another writer.
 */
#include "kx_web/kx_web_session/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/testing.h"

namespace kx_web_session {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// In nanoseconds, the unit AddNanos takes. Being int64_t, it keeps products such as 7300 * kSecond
// from overflowing a 32-bit int.
constexpr int64_t kSecond = 1000000000;

// Sorted because directory_iterator promises no order. Entries of every kind are listed, so links,
// FIFOs and subdirectories count as well as session files.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// googletest builds a new object for each test, so no files, key or counters carry over from one
// test to the next.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kx_web_session_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The closing slash matters: tests make paths by appending a bare name to dir_.
    dir_ = root_ + "/.session/";
    fs::create_directory(dir_);
    key_path_ = root_ + "/.hznwebd.key";
    hzn_testing::WriteFile(key_path_, *kx_crypt::_genRandomBytes(32), 0600);
    opts_.SessionCookiePath = dir_;
    opts_.SessionCookieName = "recaptcha_session_id";
    opts_.SessionKeyPath = key_path_;
    // Counted in minutes, while sessions and cookies count in seconds: 120 here becomes the 7200
    // seen in the tests below.
    opts_.MaxAge = 120;
    auto m = NewWebSessionManager(opts_);
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = *m;
  }
  void TearDown() override {
    // Stopped first, so that no clean-up task works in the directory while it is removed. This
    // also runs in tests that never called Start or have already called Stop, so Stop has to bear
    // both.
    m_.Stop();
    fs::remove_all(root_);
  }

  // One request through Test and the final Save, as the server runs it.
  TWebSession Request(const std::string& ip, const std::string& cookie, std::string* set_cookie) {
    http::request<http::string_body> req;
    // An empty argument means no Cookie header at all, which is not the same as a header with an
    // empty value.
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    http::response<http::string_body> res;
    // Held from Test to Save, so a clean-up pass cannot come between them. The mutex is not
    // recursive: a caller that already holds it must not use this helper.
    std::lock_guard lock(*m_.Mutex);
    TWebSession s = m_.Test(res, req, ip);
    EXPECT_TRUE(m_.Save(s).ok());
    *set_cookie = std::string(res[http::field::set_cookie]);
    // The lookup above gives an empty string for an absent field and the first value for a
    // repeated one, so a second cookie would only show in the count.
    EXPECT_LE(res.count(http::field::set_cookie), 1u);
    return s;
  }

  // Works out the path without needing the file, so it also serves to check that no file was made
  // for an identifier.
  std::string PathOf(const std::string& id) { return *m_.sessionFilePathGenerate(id); }

  // Takes a bare file name, not an identifier, and seals the text unparsed, so a test can store
  // records that are not sessions or not even JSON.
  void WriteSessionJSON(const std::string& name, const std::string& json) {
    hzn_testing::WriteFile(dir_ + name, *m_.Encrypter.BytesToEncryptedBytes(json, "aes"), 0600);
  }

  std::string root_, dir_, key_path_;
  TKX_SessionManagerOpts opts_;
  TWebSessionManager m_;
};

TEST_F(Sessions, ManagerRefusals) {
  struct Case {
    const char* name;
    std::string key, dir, err;
  };
  // The table holds only paths and expected texts; the files it names are made after it, before
  // the loop runs.
  const Case cases[] = {
      {"missing key", root_ + "/nokey", dir_,
       "NewWebSessionManager.key_read: open " + root_ + "/nokey: no such file or directory"},
      {"missing directory", key_path_, root_ + "/nodir/",
       "NewWebSessionManager.readdir: open " + root_ + "/nodir/: no such file or directory"},
      // The key's bytes are the key: one line end more is a key no cipher takes.
      {"key with a line end", root_ + "/key33", dir_,
       "NewWebSessionManager.key_read: " + root_ + "/key33: crypto/aes: invalid key size 33"},
      {"key of 20 bytes", root_ + "/key20", dir_,
       "NewWebSessionManager.key_read: " + root_ + "/key20: crypto/aes: invalid key size 20"},
      {"key over the bound", root_ + "/keybig", dir_,
       "NewWebSessionManager.key_read: read " + root_ + "/keybig: larger than 4096 bytes"},
      {"key that is a FIFO", root_ + "/keyfifo", dir_,
       "NewWebSessionManager.key_read: open " + root_ + "/keyfifo: not a regular file"},
  };
  const std::string key = hzn_testing::ReadFile(key_path_);
  hzn_testing::WriteFile(root_ + "/key33", key + "\n", 0600);
  hzn_testing::WriteFile(root_ + "/key20", key.substr(0, 20), 0600);
  // One byte over the 4096 that the expected error names.
  hzn_testing::WriteFile(root_ + "/keybig", std::string(4097, 'k'), 0600);
  // A plain blocking open of a FIFO for reading waits for a writer, so a manager that opened it
  // that way would hang here instead of returning the error.
  ASSERT_EQ(::mkfifo((root_ + "/keyfifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKX_SessionManagerOpts o = opts_;
    o.SessionKeyPath = c.key;
    o.SessionCookiePath = c.dir;
    EXPECT_EQ(NewWebSessionManager(o).error().text(), c.err);
  }
  // A missing directory is reported and not created on the way.
  EXPECT_FALSE(fs::exists(root_ + "/nodir"));
  // The key lengths the cipher takes.
  for (size_t n : {16, 24, 32}) {
    SCOPED_TRACE(n);
    // Prefixes of the 32-byte key, giving the AES-128, AES-192 and AES-256 sizes in turn.
    hzn_testing::WriteFile(root_ + "/key", key.substr(0, n), 0600);
    TKX_SessionManagerOpts o = opts_;
    o.SessionKeyPath = root_ + "/key";
    EXPECT_TRUE(NewWebSessionManager(o).ok());
  }
}

TEST_F(Sessions, FileName) {
  // The key is random at every run while this name is constant, so the name depends on the
  // identifier and not on the key. Changing how it is derived would leave stored sessions
  // unreachable.
  EXPECT_EQ(PathOf("abc"), dir_ + "kAFQmDzST7DWlj99KOFcg==");
}

TEST_F(Sessions, CreateAndFind) {
  std::string set;
  const TWebSession first = Request("192.0.2.1", "", &set);
  ASSERT_FALSE(first.SessionID.empty());
  EXPECT_EQ(set, "recaptcha_session_id=" + first.SessionID + "; Path=/; Max-Age=7200; HttpOnly; Secure");
  // Comparing the whole listing also shows that Save leaves no temporary file behind.
  EXPECT_EQ(DirNames(dir_), std::vector<std::string>{fs::path(PathOf(first.SessionID)).filename()});
  EXPECT_EQ(first.MaxAge, 7200);
  ASSERT_EQ(first.Cookies.size(), 1u);
  EXPECT_EQ(first.Cookies[0].Path, "/");

  auto stored = m_.loadSessionFromFile(PathOf(first.SessionID));
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->SourceIP, "192.0.2.1");
  // Exact equality: the time has to survive being written as text and read back without losing its
  // fraction.
  EXPECT_EQ(stored->LastAccessed, first.LastAccessed);

  const std::string before = hzn_testing::ReadFile(PathOf(first.SessionID));
  const TWebSession again =
      Request("192.0.2.1", "other=1; recaptcha_session_id=" + first.SessionID, &set);
  EXPECT_EQ(set, "");
  EXPECT_EQ(again.SessionID, first.SessionID);
  // A visit does not move LastAccessed, so the 7200 seconds run from the creation of the session
  // and not from its last use, whatever the name suggests.
  EXPECT_EQ(again.LastAccessed, first.LastAccessed);
  // The cookie as received replaces the issued one.
  ASSERT_EQ(again.Cookies.size(), 1u);
  // A Cookie header carries only names and values, so the Path of "/" set at creation is gone
  // after the first return.
  EXPECT_EQ(again.Cookies[0].Path, "");
  EXPECT_EQ(again.Cookies[0].Value, first.SessionID);
  EXPECT_NE(hzn_testing::ReadFile(PathOf(first.SessionID)), before) << "fresh IV at every save";
  EXPECT_EQ(DirNames(dir_).size(), 1u);
}

// A returning visitor's request, as the server runs it: nothing is written unless the session
// changed, and the file, not memory, decides what the session is.
TEST_F(Sessions, SaveChangedWritesOnlyChanges) {
  std::string set;
  const TWebSession first = Request("192.0.2.1", "", &set);
  const std::string path = PathOf(first.SessionID);
  http::request<http::string_body> req;
  req.set(http::field::cookie, "recaptcha_session_id=" + first.SessionID);
  // Runs one visit with the handler's changes in between. When TestExisting finds nothing, an
  // empty session comes back, so callers read an empty SessionID as no session.
  auto visit = [&](const std::function<void(TWebSession&)>& handler) {
    std::lock_guard lock(*m_.Mutex);
    std::optional<TWebSession> s = m_.TestExisting(req, "192.0.2.1");
    if (!s) return TWebSession();
    handler(*s);
    EXPECT_TRUE(m_.SaveChanged(*s).ok());
    return *s;
  };
  auto nothing = [](TWebSession&) {};

  // The cookie as received replaces the issued one: a change.
  const std::string issued = hzn_testing::ReadFile(path);
  EXPECT_EQ(visit(nothing).SessionID, first.SessionID);
  // Bytes tell a write from none: every save seals with a new IV, so even unchanged contents would
  // give a different file.
  const std::string settled = hzn_testing::ReadFile(path);
  EXPECT_NE(settled, issued);
  EXPECT_EQ(m_.loadSessionFromFile(path)->Cookies.at(0).Path, "");
  visit(nothing);
  EXPECT_EQ(hzn_testing::ReadFile(path), settled) << "unchanged session written again";

  visit([](TWebSession& s) { s.Set("seen", "1"); });
  EXPECT_EQ(m_.loadSessionFromFile(path)->Get("seen").Value, "1");

  // Another writer replaces the record: the next request reads it.
  auto other = NewWebSessionManager(opts_);
  ASSERT_TRUE(other.ok());
  // Made with the same identifier, so it maps to the same path, but in a manager whose memory is
  // separate from that of m_.
  TWebSession restored = other->Create(first.SessionID, "192.0.2.1");
  const std::string mark(200, 'y');  // a file of another size, whatever the clock's grain
  restored.Set("restored", mark);
  ASSERT_TRUE(other->Save(restored).ok());
  EXPECT_EQ(visit(nothing).Get("restored").Value, mark);

  // A file removed behind the manager's back is no session of the caller any more.
  ASSERT_TRUE(fs::remove(path));
  // m_ served this session a moment ago, yet the missing file alone is enough for TestExisting to
  // refuse it.
  EXPECT_EQ(visit(nothing).SessionID, "");
}

// A cookie that names no session of the caller's address never selects or overwrites a file:
// the server answers it with an identifier of its own.
TEST_F(Sessions, ForeignIdentifiersReplaced) {
  std::string set;
  const TWebSession owner = Request("192.0.2.1", "", &set);
  const std::string owner_file = hzn_testing::ReadFile(PathOf(owner.SessionID));

  struct Case {
    const char* name;
    std::string ip;
    std::string cookie;
  };
  const Case cases[] = {
      {"other address", "192.0.2.2", "recaptcha_session_id=" + owner.SessionID},
      {"client-chosen id", "192.0.2.1", "recaptcha_session_id=chosen-by-client"},
      {"bad escape", "192.0.2.1", "recaptcha_session_id=%zz"},
      {"empty value", "192.0.2.1", "recaptcha_session_id="},
      {"invalid value bytes", "192.0.2.1", "recaptcha_session_id=a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TWebSession s = Request(c.ip, c.cookie, &set);
    EXPECT_NE(s.SessionID, owner.SessionID);
    EXPECT_EQ(set, "recaptcha_session_id=" + s.SessionID + "; Path=/; Max-Age=7200; HttpOnly; Secure");
    EXPECT_EQ(s.SourceIP, c.ip);
    auto stored = m_.loadSessionFromFile(PathOf(s.SessionID));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->SourceIP, c.ip);
    // Unchanged bytes rule out even a save of the same contents by the wrong caller.
    EXPECT_EQ(hzn_testing::ReadFile(PathOf(owner.SessionID)), owner_file);
  }
  EXPECT_FALSE(fs::exists(PathOf("chosen-by-client")));
  EXPECT_FALSE(fs::exists(PathOf("")));
}

// Requests that never return the cookie make only so many session files: a few per address and
// minute, and none past the cap on the manager's own files, which each clean-up pass counts anew.
// Past the bounds a request is served with a session that has no file and sets no cookie.
TEST_F(Sessions, NewSessionsAreBounded) {
  // Both bounds are lowered so that a few requests reach them: three for one address, then five
  // for all together.
  m_.NewSessionsPerAddressMinute = 3;
  m_.MaxOwnSessions = 5;
  std::string set;
  std::string first_id;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const TWebSession s = Request("192.0.2.1", "", &set);
    if (i == 0) first_id = s.SessionID;
    // Requests 0 to 2 use up the allowance of three; 3 and 4 are still answered, but with
    // transient sessions.
    EXPECT_EQ(s.Transient, i >= 3);
    EXPECT_EQ(set.empty(), i >= 3) << set;
  }
  EXPECT_EQ(DirNames(dir_).size(), 3u);
  EXPECT_FALSE(fs::exists(PathOf("")));
  // A returning visitor keeps his session past the bounds.
  const TWebSession back = Request("192.0.2.1", "recaptcha_session_id=" + first_id, &set);
  EXPECT_FALSE(back.Transient);
  EXPECT_EQ(back.SessionID, first_id);

  // Other addresses have allowances of their own, up to the cap on all.
  EXPECT_FALSE(Request("192.0.2.2", "", &set).Transient);
  EXPECT_FALSE(Request("192.0.2.3", "", &set).Transient);
  // This address has made no session yet, but 3 + 1 + 1 files already reach the cap of five.
  EXPECT_TRUE(Request("192.0.2.4", "", &set).Transient);
  EXPECT_EQ(DirNames(dir_).size(), 5u);

  // The console's sessions do not count; an own file gone makes room after the next pass.
  auto console = NewWebSessionManager(opts_);
  ASSERT_TRUE(console.ok());
  ASSERT_TRUE(console->Save(console->Create("console-1", "198.51.100.4")).ok());
  ASSERT_TRUE(fs::remove(PathOf(first_id)));
  // Removing a file frees nothing by itself; the manager goes on with its count of five until gc
  // counts again.
  EXPECT_TRUE(Request("192.0.2.4", "", &set).Transient);
  m_.gc();
  // The pass found four own files, so this request makes the fifth and the next one is refused
  // again.
  EXPECT_FALSE(Request("192.0.2.4", "", &set).Transient);
  EXPECT_TRUE(Request("192.0.2.5", "", &set).Transient);
  // Five own files and the console's one.
  EXPECT_EQ(DirNames(dir_).size(), 6u);
}

TEST_F(Sessions, StoredForm) {
  TWebSession s;
  s.SourceIP = "192.0.2.7";
  s.SessionID = "abc";
  // The fraction of 120000000 ns is stored as .12, with its trailing zeros cut.
  s.LastAccessed = kx::InUTC(kx::Unix(1714550887, 120000000));
  s.MaxAge = 7200;
  s.ConnectionID = "not stored";
  // Set marks the cookie Secure and HttpOnly and gives it the session's age, so MaxAge has to be
  // assigned before this call.
  s.Set("recaptcha_session_id", "abc");
  // Compared as one string, so the order of members, the zero time in Expires and the null in
  // Unparsed are all part of the stored form, and ConnectionID has to be absent.
  EXPECT_EQ(s.ToBytes(),
            R"({"source_ip":"192.0.2.7","session_id":"abc","cookies":[{"Name":"recaptcha_session_id",)"
            R"("Value":"abc","Path":"","Domain":"","Expires":"0001-01-01T00:00:00Z","RawExpires":"",)"
            R"("MaxAge":7200,"Secure":true,"HttpOnly":true,"SameSite":0,"Raw":"","Unparsed":null}],)"
            R"("last_accessed":"2024-05-01T08:08:07.12Z","max_age":7200})");
}

// One clean-up pass over a directory shared with the console.
TEST_F(Sessions, CleanUp) {
  const kx::Time now = kx::Now();
  auto saveAged = [&](const std::string& id, int64_t age_seconds, int64_t max_age) {
    TWebSession s = m_.Create(id, "192.0.2.9");
    s.LastAccessed = kx::AddNanos(now, -age_seconds * kSecond);
    s.MaxAge = max_age;
    TCookie gone;
    gone.Name = "gone";
    // Below -1, so the cookie counts as expired and the pass has to take it out of a session that
    // itself stays.
    gone.MaxAge = -2;
    s.Add(gone);
    s.Set("kept", "1");
    ASSERT_TRUE(m_.Save(s).ok());
  };
  saveAged("fresh", 10, 7200);
  saveAged("nearly-two-hours", 7100, 7200);
  saveAged("over-two-hours", 7300, 7200);  // a minute count would keep it for five days
  saveAged("default-age", 7300, 0);        // 0 on file reads as the manager's 7200 s
  // A console session with members of its own, inside the record and inside a cookie.
  const std::string console_json =
      R"({"source_ip":"198.51.100.4","session_id":"console-1","user":{"name":"admin","perms":[1,2]},)"
      R"("csrf":"tok","cookies":[{"Name":"hznweb","Value":"v","MaxAge":0,"Partitioned":true,"Quoted":false},)"
      R"({"Name":"old","MaxAge":-5}],"last_accessed":")" +
      kx::FormatTime(now, kx::kRFC3339Nano) + R"(","max_age":7200})";
  const std::string console_name = fs::path(PathOf("console-1")).filename();
  WriteSessionJSON(console_name, console_json);
  hzn_testing::WriteFile(dir_ + "plain.txt", "not a session", 0644);
  hzn_testing::WriteFile(dir_ + "empty", "", 0644);
  WriteSessionJSON("not-json", "hello world");
  // Decrypts and parses, but is not an object, so it is no session either and has to go.
  WriteSessionJSON("json-array", "[1,2,3]");
  {
    kx_crypt::TSymmetricKeyEncrypter other(*kx_crypt::_genRandomBytes(32));
    hzn_testing::WriteFile(dir_ + "other-key",
                           *other.BytesToEncryptedBytes(R"({"session_id":"x"})", "aes"), 0644);
  }
  // What the pass cannot read whole tells nothing about itself, and stays: a link (never
  // followed), a FIFO, a directory, a file over the bound.
  const std::string outside = root_ + "/outside";
  hzn_testing::WriteFile(outside, "not a session", 0644);
  fs::create_symlink(outside, dir_ + "link");
  ASSERT_EQ(::mkfifo((dir_ + "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ + "directory");
  hzn_testing::WriteFile(dir_ + "big", "", 0600);
  // Grows the file to 1048577 bytes, one over the bound, without writing them.
  ASSERT_EQ(::truncate((dir_ + "big").c_str(), kSessionFileMax + 1), 0);
  std::vector<std::string> said;
  m_.CallbackLog = [&](int level, const std::string& text) {
    EXPECT_EQ(level, 0);
    said.push_back(text);
  };

  m_.gc();

  // Of the four aged sessions, those of 10 and 7100 seconds stay, and the two of 7300 seconds are
  // past 7200 and go.
  std::vector<std::string> want = {fs::path(PathOf("fresh")).filename(),
                                   fs::path(PathOf("nearly-two-hours")).filename(),
                                   console_name, "big", "directory", "fifo", "link"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(DirNames(dir_), want);
  EXPECT_EQ(hzn_testing::ReadFile(outside), "not a session");
  const std::string left =
      "TWebSessionManager.gc:error - left in place, as it could not be read whole: ";
  // Already in sorted order, with "open" before "read"; what was logged is sorted below because
  // the pass meets the files in no fixed order.
  const std::vector<std::string> want_said = {
      left + "open " + dir_ + "directory: not a regular file",
      left + "open " + dir_ + "fifo: not a regular file",
      left + "open " + dir_ + "link: too many levels of symbolic links",
      left + "read " + dir_ + "big: larger than 1048576 bytes",
  };
  std::vector<std::string> sorted_said = said;
  std::sort(sorted_said.begin(), sorted_said.end());
  EXPECT_EQ(sorted_said, want_said);
  // Said once, not at every pass.
  m_.gc();
  EXPECT_EQ(said.size(), want_said.size());

  auto fresh = m_.loadSessionFromFile(PathOf("fresh"));
  ASSERT_TRUE(fresh.ok());
  // One cookie is left of the two that were saved, so the pass rewrote the file of a live session
  // and did not merely keep it.
  ASSERT_EQ(fresh->Cookies.size(), 1u);
  EXPECT_EQ(fresh->Cookies[0].Name, "kept");

  auto console = m_.loadSessionFromFile(PathOf("console-1"));
  ASSERT_TRUE(console.ok()) << console.error().text();
  // Dropping the expired cookie forced a rewrite of this record. The raw JSON shows that the
  // members the console added came through it, nested ones included.
  const std::string text = *m_.Encrypter.BytesToDecryptedBytes(
      hzn_testing::ReadFile(PathOf("console-1")), "aes");
  std::map<std::string, kx::json::Value> members;
  ASSERT_TRUE(kx::json::Unmarshal(text, members).ok()) << text;
  EXPECT_EQ(members["csrf"].s, "tok");
  EXPECT_EQ(members["user"].o["name"].s, "admin");
  EXPECT_EQ(members["user"].o["perms"].a.size(), 2u);
  ASSERT_EQ(members["cookies"].a.size(), 1u) << "the expired cookie is dropped";
  EXPECT_TRUE(members["cookies"].a[0].o["Partitioned"].b);
  // A value of false would not tell a kept member from a missing one, so its kind is checked
  // instead.
  EXPECT_EQ(members["cookies"].a[0].o["Quoted"].kind, kx::json::Value::Kind::Bool);
  EXPECT_EQ(members["session_id"].s, "console-1");
  EXPECT_EQ(members["max_age"].n, 7200);
}

TEST_F(Sessions, SaveRefusesLinks) {
  const std::string outside = root_ + "/outside";
  hzn_testing::WriteFile(outside, "precious", 0644);
  fs::create_symlink(outside, PathOf("linked"));
  TWebSession s = m_.Create("linked", "192.0.2.1");
  const kx::Error err = m_.Save(s);
  // Refusal comes from the open itself, which does not follow a link in the last part of the path;
  // the target is therefore never opened for writing.
  EXPECT_EQ(err.text(), "TWebSessionManager.Save.FileWriteStringNoBackup: open " + PathOf("linked") +
                            ": too many levels of symbolic links");
  EXPECT_EQ(hzn_testing::ReadFile(outside), "precious");
}

// A session file is root's alone, as the key that seals it: made 0600 whatever the umask, and a
// file an earlier version made wider is narrowed at its next save. Its owner stays.
TEST_F(Sessions, SaveKeepsOwnerAndMakesFilesPrivate) {
  struct Case {
    const char* name;
    mode_t mask;
    mode_t before;  // 0: a new file
  };
  const Case cases[] = {
      {"new, umask 000", 0000, 0},
      {"new, umask 022", 0022, 0},
      {"earlier 0644", 0022, 0644},
      {"earlier 0666", 0000, 0666},
      {"already 0600", 0022, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is taken from the element's address, which works only while c is a reference into
    // the array; a copy would break it.
    const std::string id = std::string("owned") + std::to_string(&c - cases);
    TWebSession s = m_.Create(id, "192.0.2.1");
    const std::string path = PathOf(id);
    if (c.before) {
      ASSERT_TRUE(m_.Save(s).ok());
      ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
      // Only root can give a file away, so without that the owner is neither changed here nor
      // checked below.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
      }
    }
    // The umask belongs to the whole process. It is put back before the result is asserted, since
    // a failed ASSERT returns at once and would leave it changed for later tests.
    const mode_t mask = ::umask(c.mask);
    const kx::Error err = m_.Save(s);
    ::umask(mask);
    ASSERT_TRUE(err.ok()) << err.text();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (c.before && ::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 4321u);
    }
  }
}

TEST_F(Sessions, ExpiryInSeconds) {
  const kx::Time t0 = kx::Now();
  struct Case {
    const char* name;
    int64_t max_age;
    int64_t elapsed;
    bool expired;
  };
  // The limit itself still counts as live: 7200 seconds pass and 7201 do not. A MaxAge of 0 stands
  // for 60 seconds here, unlike a 0 read from a file, which takes the manager's age.
  const Case cases[] = {
      {"within", 7200, 7199, false},
      {"at the limit", 7200, 7200, false},
      {"past the limit", 7200, 7201, true},
      {"zero means a minute", 0, 60, false},
      {"zero past a minute", 0, 61, true},
      {"created in the future", 7200, -100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TWebSession s;
    s.LastAccessed = t0;
    s.MaxAge = c.max_age;
    EXPECT_EQ(s.IsExpiredAt(kx::AddNanos(t0, c.elapsed * kSecond)), c.expired);
  }
  EXPECT_TRUE(TWebSession().IsExpired()) << "an unset creation time is long past";
}

// An expired file still lies in the directory until the next clean-up pass; a request never
// takes it up meanwhile, whether the manager wrote it or finds it on disk.
TEST_F(Sessions, ExpiredSessionIsAbsent) {
  const kx::Time now = kx::Now();
  // Against a MaxAge of 7200 seconds, 14400 is expired and 3600 is live.
  for (const auto& [id, age] : {std::pair{"four-hours", 4 * 3600}, {"one-hour", 3600}}) {
    TWebSession s = m_.Create(id, "192.0.2.1");
    s.LastAccessed = kx::AddNanos(now, -int64_t{age} * kSecond);
    ASSERT_EQ(s.MaxAge, 7200);
    ASSERT_TRUE(m_.Save(s).ok());
  }
  auto other = NewWebSessionManager(opts_);
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* name;
    TWebSessionManager* m;
  };
  // m_ saved both sessions and may hold them in memory; the other manager can know them only from
  // the directory.
  const Case cases[] = {{"remembered", &m_}, {"read from the file", &*other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stale = hzn_testing::ReadFile(PathOf("four-hours"));
    http::request<http::string_body> req;
    req.set(http::field::cookie, "recaptcha_session_id=four-hours");
    http::response<http::string_body> res;
    // Held for the whole round, so Test, TestExisting and Get must not lock it themselves.
    std::lock_guard lock(*c.m->Mutex);
    EXPECT_FALSE(c.m->TestExisting(req, "192.0.2.1"));
    const TWebSession s = c.m->Test(res, req, "192.0.2.1");
    EXPECT_NE(s.SessionID, "four-hours");
    EXPECT_EQ(std::string(res[http::field::set_cookie]),
              "recaptcha_session_id=" + s.SessionID + "; Path=/; Max-Age=7200; HttpOnly; Secure");
    EXPECT_FALSE(s.IsExpired());
    // Asked for an expired identifier, Get gives a session with a current time rather than the old
    // one.
    EXPECT_FALSE(c.m->Get("four-hours", "192.0.2.1").IsExpired());
    EXPECT_EQ(hzn_testing::ReadFile(PathOf("four-hours")), stale);

    req.set(http::field::cookie, "recaptcha_session_id=one-hour");
    const std::optional<TWebSession> live = c.m->TestExisting(req, "192.0.2.1");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->SessionID, "one-hour");
    // The time an hour back shows that Get found the stored session; a new one would carry the
    // present time.
    EXPECT_EQ(c.m->Get("one-hour", "192.0.2.1").LastAccessed, live->LastAccessed);
  }
}

TEST_F(Sessions, CleanUpTaskRunsAtStart) {
  hzn_testing::WriteFile(dir_ + "garbage", "x", 0644);
  m_.Start();
  // Waits up to 100 times 50 ms, about five seconds, and leaves as soon as the file is gone.
  for (int i = 0; i < 100 && fs::exists(dir_ + "garbage"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(dir_ + "garbage"));
  m_.Stop();
}

// A clean-up pass over a full directory takes the handlers' lock file by file, never for the whole
// pass: a request that comes while it works is served before it ends.
TEST_F(Sessions, RequestIsServedDuringACleanUpPass) {
  // Expired sessions, each removed by the pass: the files left say whether it has ended.
  constexpr int kFiles = 16000;
  // One real save supplies the sealed bytes, three hours old against a limit of two, and the loop
  // copies them. The copies' names match no identifier, so the pass has to judge files by what
  // they hold.
  TWebSession expired = m_.Create("expired", "192.0.2.9");
  expired.LastAccessed = kx::AddNanos(kx::Now(), -3 * 3600 * kSecond);
  ASSERT_TRUE(m_.Save(expired).ok());
  const std::string blob = hzn_testing::ReadFile(PathOf("expired"));
  for (int i = 0; i < kFiles; ++i)
    hzn_testing::WriteFile(dir_ + "expired-" + std::to_string(i), blob, 0600);
  const auto count = [&] {
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  };

  std::mutex& mu = *m_.Mutex;
  const auto start = std::chrono::steady_clock::now();
  m_.Start();
  // The request comes once the pass has taken the lock.
  while (mu.try_lock()) {
    // Released before the assertion, which would otherwise return with the mutex locked and leave
    // the clean-up task stuck.
    mu.unlock();
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    std::this_thread::yield();
  }
  const auto asked = std::chrono::steady_clock::now();
  std::ptrdiff_t left = 0;
  {
    std::lock_guard lock(mu);
    // Counted under the lock, so the pass cannot remove files meanwhile. Had it kept the lock to
    // its end, none would be left by now.
    left = count();
  }
  const auto served = std::chrono::steady_clock::now();
  // Waits for the pass to finish, so that its full length can stand beside the waiting time in the
  // failure message.
  while (count() > 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto ended = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  const auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  EXPECT_GT(left, 0) << "served after " << ms(served - asked) << " ms, when the pass of "
                     << ms(ended - start) << " ms had ended";
}

TEST(Cookies, Read) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string filter;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // An empty filter takes every cookie. A name keeps all cookies of that name in the order
  // received, so choosing the first is up to the caller. A malformed pair is skipped by itself,
  // and those after it are still read.
  const Case cases[] = {
      {"plain", {"a=1; b=2"}, "", {{"a", "1"}, {"b", "2"}}},
      {"filtered, first wins", {"a=1; s=x; s=y"}, "s", {{"s", "x"}, {"s", "y"}}},
      {"spaces and empty parts", {"  a=1 ;; ;b=2  "}, "", {{"a", "1"}, {"b", "2"}}},
      {"quoted value with blank", {"a=\"q v\""}, "", {{"a", "q v"}}},
      {"quotes stripped", {"a=\"qv\""}, "", {{"a", "qv"}}},
      {"invalid name", {"a b=1; c=2"}, "", {{"c", "2"}}},
      {"invalid value byte", {"a=x\\y; c=2"}, "", {{"c", "2"}}},
      {"no equals", {"flag; c=2"}, "", {{"flag", ""}, {"c", "2"}}},
      {"several lines", {"a=1", "b=2"}, "", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields h;
    // Uses insert because set would replace the line before it, and the last case needs two Cookie
    // headers.
    for (const auto& l : c.lines) h.insert(http::field::cookie, l);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& k : ReadCookies(h, c.filter)) got.emplace_back(k.Name, k.Value);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Cookies, StringAndEscaping) {
  TCookie c;
  c.Name = "n";
  c.Value = "a b";
  c.MaxAge = -1;
  c.SameSite = 2;
  // The blank makes the value quoted, and a negative MaxAge is written as Max-Age=0, which tells a
  // browser to drop the cookie.
  EXPECT_EQ(c.String(), "n=\"a b\"; Max-Age=0; SameSite=Lax");
  c.Name = "bad name";
  // An invalid name gives an empty string, not a cookie line with the name left out.
  EXPECT_EQ(c.String(), "");

  EXPECT_EQ(QueryEscape("a b/c~d-e_f.g"), "a+b%2Fc~d-e_f.g");
  // A lower-case hex digit is read too, though QueryEscape writes upper case.
  EXPECT_EQ(*QueryUnescape("a+b%2fc"), "a b/c");
  EXPECT_EQ(QueryUnescape("ab%zz").error().text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("ab%4").error().text(), "invalid URL escape \"%4\"");
}

TEST(Session, CookieList) {
  TWebSession s;
  s.MaxAge = 7200;
  s.Set("a", "1");
  s.Set("a", "2");
  TCookie b;
  b.Name = "b";
  b.Value = "x";
  s.Add(b);
  b.Value = "y";
  s.Add(b);
  // Four calls leave two cookies: both Set and Add replace a cookie of the same name.
  ASSERT_EQ(s.Cookies.size(), 2u);
  EXPECT_EQ(s.Get("a").Value, "2");
  EXPECT_EQ(s.Get("a").MaxAge, 7200);
  EXPECT_TRUE(s.Get("a").Secure && s.Get("a").HttpOnly);
  EXPECT_EQ(s.Get("b").Value, "y");
  // A missing name gives back a cookie with that name and no value, so callers have to test the
  // value and not the name.
  EXPECT_EQ(s.Get("none").Name, "none");
  EXPECT_EQ(s.Get("none").Value, "");
  s.Delete("a");
  ASSERT_EQ(s.Cookies.size(), 1u);
  struct Case {
    int64_t max_age;
    bool expired;
  };
  // Only values below -1 count as expired; 0 and -1 do not, although String writes -1 as
  // Max-Age=0.
  for (const Case c : {Case{0, false}, Case{-1, false}, Case{-2, true}, Case{5, false}}) {
    TCookie k;
    k.MaxAge = c.max_age;
    EXPECT_EQ(TWebSession::CookieIsExpired(k), c.expired) << c.max_age;
  }
}

}  // namespace
}  // namespace kx_web_session
