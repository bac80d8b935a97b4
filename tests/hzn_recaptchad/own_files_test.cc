// hzn_recaptchad with its own files damaged, in the sandbox: the certificate, its key, the
// session key and a live session's file, each replaced by a FIFO, a directory, a link to
// /dev/zero, a cut copy, a huge sparse file or wrong content. A start that cannot use a file ends
// by itself with status 1 and names the file; no file is read whole past its bound, so the
// daemon's peak memory stays far below the huge file; a stop signal ends the daemon within
// seconds. And the provider's secret, handed to curl, never lies on disk.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kx/go.h"
#include "kx_crypt/crypt.h"
#include "kx_web/kx_web_session/session.h"
#include "tests/hzn_recaptchad/support.h"
#include "tests/support/testing.h"

namespace hzn_recaptchad_e2e {
namespace {

using hzn_testing::ReadFile;
namespace fs = std::filesystem;

constexpr char kCrt[] = "/var/hzn/etc/.ssl/hznweb.crt";
constexpr char kKey[] = "/var/hzn/etc/.ssl/hznweb.key";
constexpr char kSessionKey[] = "/var/hzn/etc/.hznwebd.key";
constexpr char kSessions[] = "/var/hzn/etc/.session/";
constexpr char kOut[] = "/tmp/recaptchad.out";

// Every huge file is a sparse 1 GiB: reading one whole would show in the peak at once.
constexpr off_t kHuge = off_t{1} << 30;
// The daemon's peak resident memory in any cell, sanitizers included: a generous ceiling a
// quarter of the huge file's size.
constexpr long kPeakMaxKB = 256 * 1024;
// How long a stop signal may take to end the daemon. A sound daemon takes a fraction of a second;
// at worst it lets a start under way settle for 2 s and its log lines reach their files for
// another 2 s. Twice that and more, for a loaded machine.
constexpr auto kStopLimit = std::chrono::seconds(10);
// How long a start may take to end by itself, or to reach the setting up of its server.
constexpr auto kStartLimit = std::chrono::seconds(30);

struct TRun {
  bool ended = false;  // within the limit
  int status = -1;     // exit status, or 128 + signal
  long peak_kb = -1;   // peak resident memory (wait4)
  std::chrono::nanoseconds took{0};
};

// Waits for a child of this process, at most `limit` (then kills it), with its peak memory.
TRun Reap(pid_t pid, std::chrono::steady_clock::time_point since, std::chrono::nanoseconds limit) {
  TRun r;
  int status = 0;
  rusage ru{};
  const auto deadline = since + limit;
  pid_t got = 0;
  while ((got = ::wait4(pid, &status, WNOHANG, &ru)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &ru);
      r.took = std::chrono::steady_clock::now() - since;
      r.status = 128 + SIGKILL;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.took = std::chrono::steady_clock::now() - since;
  r.ended = got == pid;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_kb = ru.ru_maxrss;
  return r;
}

pid_t SpawnDaemon() {
  ::unlink("/var/hzn/log/recaptcha_error.log");
  return hzn_testing::Spawn({hzn_testing::ProgramPath("hzn_recaptchad")},
                            hzn_testing::Environment(), kOut);
}

// The daemon run to its own end.
TRun RunToEnd() {
  const auto start = std::chrono::steady_clock::now();
  return Reap(SpawnDaemon(), start, kStartLimit);
}

// The daemon started, and sent SIGTERM once its server is being set up (the stage at which it
// reads its own files), or earlier should it end before: how long it took to end after that.
TRun StoppedDuringStart() {
  const pid_t pid = SpawnDaemon();
  WaitFor(
      [&] {
        siginfo_t ended{};
        return Contains(ErrorLog(), "startup/server: server is starting") ||
               (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid == pid);
      },
      kStartLimit);
  const auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  return Reap(pid, sent, kStopLimit);
}

// The daemon's peak resident memory while it runs.
long PeakKB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

void Sh(const std::string& line) {
  hzn_testing::RunResult r = hzn_testing::Sh(line);
  ASSERT_EQ(r.status, 0) << line << ": " << r.err;
}

void MakeHuge(const std::string& path) {
  ASSERT_NO_FATAL_FAILURE(Sh("rm -rf " + path + " && truncate -s " + std::to_string(kHuge) + " " +
                             path));
}

// One cell of a row whose file the start reads: how the file is damaged, and what the start says.
struct TStartCell {
  std::string name;
  std::function<void()> damage;
  std::string says;
};

// Runs each cell twice: to its own end (status 1 and the message, well within kStartLimit, at a
// peak far below the huge file), and sent SIGTERM while it sets its server up, which must end it
// within kStopLimit: by its own failure (1), or by the signal ("0") should the start stall past
// the moment a stop signal lets it settle. `restore` puts the good file back after each cell.
void RunStartCells(const std::vector<TStartCell>& cells, const std::function<void()>& restore) {
  for (const TStartCell& c : cells) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.damage());
    TRun r = RunToEnd();
    EXPECT_TRUE(r.ended) << "still running after " << kStartLimit.count() << " s";
    EXPECT_EQ(r.status, 1) << DaemonOut();
    EXPECT_TRUE(Contains(DaemonOut(), c.says)) << DaemonOut();
    EXPECT_GT(r.peak_kb, 0);
    EXPECT_LT(r.peak_kb, kPeakMaxKB);

    TRun stopped = StoppedDuringStart();
    EXPECT_TRUE(stopped.ended) << "still running " << kStopLimit.count() << " s after SIGTERM";
    EXPECT_TRUE(stopped.status == 0 || stopped.status == 1) << stopped.status << DaemonOut();
    if (stopped.status == 0) {
      EXPECT_TRUE(DaemonOut().ends_with("0")) << DaemonOut();
    }
    std::printf("%s: start ended with %d in %.0f ms at %ld kB peak; SIGTERM ended it in %.0f ms\n",
                c.name.c_str(), r.status, r.took.count() / 1e6, r.peak_kb,
                stopped.took.count() / 1e6);
    ASSERT_NO_FATAL_FAILURE(restore());
  }
}

// The three kinds of what is not a regular file, at path.
std::vector<TStartCell> NotRegularCells(const std::string& path, const std::string& says) {
  std::vector<TStartCell> cells;
  for (const hzn_testing::TNotRegular& n : hzn_testing::NotRegularAt(path)) {
    cells.push_back({n.name, [shell = n.shell] { ASSERT_NO_FATAL_FAILURE(Sh(shell)); }, says});
  }
  return cells;
}

class OwnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    ASSERT_NO_FATAL_FAILURE(PrepareTree());
  }

  // A certificate pair under the console's name, and a key of another pair.
  void MakePair() {
    ASSERT_NO_FATAL_FAILURE(Sh("mkdir -p /var/hzn/etc/.ssl"));
    for (const std::string base : {"/var/hzn/etc/.ssl/hznweb", "/tmp/other"}) {
      ASSERT_EQ(hzn_testing::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                  "-keyout", base + ".key", "-out", base + ".crt", "-subj",
                                  "/CN=127.0.0.1", "-days", "2"})
                    .status,
                0);
    }
  }

  // The certificate's or the key's row; the wrong content of a key is the key of another pair.
  void PairRow(const std::string& path, const std::string& what) {
    ASSERT_NO_FATAL_FAILURE(MakePair());
    const std::string good = ReadFile(path);
    const std::string wrong =
        path == kKey ? ReadFile("/tmp/other.key") : std::string("not a certificate\n");
    const std::string says = "tls: load " + what + " " + path + ": ";
    std::vector<TStartCell> cells =
        NotRegularCells(path, says + "open " + path + ": not a regular file");
    auto cut = [&] { hzn_testing::WriteFile(path, good.substr(0, good.size() / 2), 0600); };
    cells.push_back({"cut", cut, says});
    cells.push_back({"huge", [&] { MakeHuge(path); },
                     says + "read " + path + ": larger than 1048576 bytes"});
    cells.push_back({"wrong content", [&] { hzn_testing::WriteFile(path, wrong, 0600); }, says});
    RunStartCells(cells, [&] {
      ASSERT_NO_FATAL_FAILURE(Sh("rm -rf " + path));
      hzn_testing::WriteFile(path, good, 0600);
    });
  }

  Process daemon_;
};

TEST_F(OwnFilesTest, Certificate) {
  PairRow(kCrt, "certificate");
}

TEST_F(OwnFilesTest, Key) {
  PairRow(kKey, "key");
}

// The certificate directory is full at the first start. Each start that cannot write the pair
// says which file and why, on a line of its own, and leaves no part of the pair behind; with room
// again, a start makes the pair, also in place of what an older start left (a whole certificate
// beside an empty key), and serves; the next start serves with the same pair.
TEST_F(OwnFilesTest, CertificateDirectoryFullThenRoom) {
  const std::string dir = "/var/hzn/etc/.ssl";
  ASSERT_NO_FATAL_FAILURE(Sh("rm -rf " + dir + " && mkdir -p " + dir));
  ASSERT_EQ(::mount("hzn-ssl", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  const std::string filler = dir + "/filler";
  auto listing = [&] { return hzn_testing::Sh("ls -A " + dir).out; };

  struct Cell {
    const char* name;
    size_t pages_free;  // a file of the pair takes one page
    std::string fails;
  };
  const Cell cells[] = {
      {"no room", 0, kKey},
      {"room for the key only", 1, kCrt},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    ::unlink(filler.c_str());
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
    ASSERT_GT(st.f_bavail, c.pages_free);
    hzn_testing::WriteFile(filler, std::string((st.f_bavail - c.pages_free) * st.f_bsize, 'f'),
                           0600);
    TRun r = RunToEnd();
    EXPECT_EQ(r.status, 1) << DaemonOut();
    EXPECT_TRUE(Contains(DaemonOut(), "\nFailed to generate cert: write " + c.fails +
                                          ": no space left on device\n"))
        << DaemonOut();
    EXPECT_EQ(listing(), "filler\n");
  }

  ::unlink(filler.c_str());
  ASSERT_EQ(hzn_testing::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                              "-keyout", "/tmp/older.key", "-out", "/tmp/older.crt", "-subj",
                              "/CN=127.0.0.1", "-days", "2"})
                .status,
            0);
  const std::string older = ReadFile("/tmp/older.crt");
  hzn_testing::WriteFile(kCrt, older, 0600);
  hzn_testing::WriteFile(kKey, "", 0600);

  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "3");
  const std::string crt = ReadFile(kCrt);
  EXPECT_NE(crt, older);
  EXPECT_EQ(ReadFile(kKey).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(listing(), "hznweb.crt\nhznweb.key\n");
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);

  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "3");
  EXPECT_EQ(ReadFile(kCrt), crt);
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
}

// A session key the cipher cannot use ends the start: with it no session could be saved, and a
// clean-up pass would take every file of the shared directory, the console's too, for
// undecodable. The console's session stays.
TEST_F(OwnFilesTest, SessionKey) {
  const std::string key = ReadFile(kSessionKey);
  ASSERT_EQ(key.size(), 32u);
  const std::string console = std::string(kSessions) + "console-session";
  hzn_testing::WriteFile(console, "a session of the console", 0600);
  const std::string path = kSessionKey;
  const std::string says = "NewWebSessionManager.key_read: ";
  std::vector<TStartCell> cells =
      NotRegularCells(path, says + "open " + path + ": not a regular file");
  cells.push_back({"cut", [&] { hzn_testing::WriteFile(path, key.substr(0, 31), 0600); },
                   says + path + ": crypto/aes: invalid key size 31"});
  cells.push_back({"huge", [&] { MakeHuge(path); },
                   says + "read " + path + ": larger than 4096 bytes"});
  cells.push_back({"one more line end", [&] { hzn_testing::WriteFile(path, key + "\n", 0600); },
                   says + path + ": crypto/aes: invalid key size 33"});
  RunStartCells(cells, [&] {
    ASSERT_NO_FATAL_FAILURE(Sh("rm -rf " + path));
    hzn_testing::WriteFile(path, key, 0600);
  });
  EXPECT_EQ(ReadFile(console), "a session of the console");
}

std::string SessionPath(const std::string& id) {
  std::string name = kx_crypt::Base64Encode(kx_crypt::MD5(id));
  std::erase(name, '/');
  return kSessions + name;
}

// Damaged files at the names of live sessions. A request that presents such a session's cookie
// is served with a fresh session, and reads nothing past the bound; the clean-up pass at start
// removes what it read whole and could not decode, and leaves what it could not read, saying so.
TEST_F(OwnFilesTest, SessionFiles) {
  const std::string from = "127.0.0.5";
  const kx_crypt::TSymmetricKeyEncrypter cipher(ReadFile(kSessionKey));
  auto blob = [&](const std::string& id) {
    return *cipher.BytesToEncryptedBytes(
        R"({"source_ip":")" + from + R"(","session_id":")" + id + R"(","cookies":[],)" +
            R"("last_accessed":")" + kx::FormatTime(kx::Now(), kx::kRFC3339Nano) +
            R"(","max_age":7200})",
        "aes");
  };
  struct Cell {
    std::string id;
    std::function<void(const std::string& path)> make;
    bool kept;
    std::string why;  // of a file left in place
  };
  auto shell = [](const std::string& make) {
    return [make](const std::string& path) { ASSERT_NO_FATAL_FAILURE(Sh(make + " " + path)); };
  };
  std::vector<Cell> cells = {
      {"live-fifo", shell("mkfifo"), true, ": not a regular file"},
      {"live-directory", shell("mkdir"), true, ": not a regular file"},
      {"live-dev-zero-link", shell("ln -s /dev/zero"), true, ": too many levels of symbolic links"},
  };
  cells.push_back({"live-cut",
                   [&](const std::string& path) {
                     const std::string b = blob("live-cut");
                     hzn_testing::WriteFile(path, b.substr(0, b.size() / 2), 0600);
                   },
                   false, ""});
  cells.push_back({"live-huge", [](const std::string& path) { MakeHuge(path); }, true,
                   ": larger than 1048576 bytes"});
  cells.push_back({"live-wrong-key",
                   [&](const std::string& path) {
                     kx_crypt::TSymmetricKeyEncrypter other(*kx_crypt::_genRandomBytes(32));
                     hzn_testing::WriteFile(
                         path, *other.BytesToEncryptedBytes(R"({"source_ip":"127.0.0.5"})", "aes"),
                         0600);
                   },
                   false, ""});
  for (const Cell& c : cells) ASSERT_NO_FATAL_FAILURE(c.make(SessionPath(c.id)));
  // A sound session beside them, found by its cookie.
  hzn_testing::WriteFile(SessionPath("live-ok"), blob("live-ok"), 0600);

  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.id);
    const std::string path = SessionPath(c.id);
    Answer a = Get(from, "/", {"-H", "Cookie: recaptcha_session_id=" + c.id});
    EXPECT_EQ(a.status, 200) << a.head;
    const std::string cookie = a.Header("Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("recaptcha_session_id=")) << a.head;
    EXPECT_FALSE(Contains(cookie, c.id)) << "a fresh session, not the damaged one";
    if (c.kept) {
      EXPECT_TRUE(WaitFor([&] { return Contains(DaemonLog(), path + c.why); },
                          std::chrono::seconds(10)))
          << DaemonLog();
      EXPECT_TRUE(Contains(DaemonLog(), "left in place")) << DaemonLog() << ErrorLog();
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "left in place";
      if (c.id == "live-huge") {
        EXPECT_EQ(st.st_size, kHuge);
      }
    } else {
      EXPECT_TRUE(WaitFor([&] { return !fs::exists(fs::symlink_status(path)); },
                          std::chrono::seconds(10)))
          << "read whole, undecodable, removed";
    }
  }
  Answer ok = Get(from, "/", {"-H", "Cookie: recaptcha_session_id=live-ok"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Set-Cookie"), "") << "the sound session is found";
  EXPECT_TRUE(fs::exists(SessionPath("live-ok")));

  const long peak = PeakKB(daemon_.Pid());
  std::printf("daemon peak RSS (VmHWM) beside six damaged session files: %ld kB\n", peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakMaxKB);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopLimit);
  EXPECT_TRUE(DaemonOut().ends_with("0")) << DaemonOut();
}

std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// Whether a process of the sandbox other than `but` shows the text on its command line.
bool OnACommandLine(const std::string& text, pid_t but) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(but)) continue;
    if (Contains(ReadFile(e.path() / "cmdline"), text)) return true;
  }
  return false;
}

// The files holding `text` wherever the daemon could write: the product tree (its settings,
// state, sessions, logs and scratch directory), its temporary directory /tmp, /run, its home and
// the rest of /var, all private file systems of the sandbox. -xdev keeps the search on them: the
// source and build trees and the test data are bound into the sandbox, possibly under /tmp, and
// hold the secret in this test's own code and binaries. The settings file and the provider's
// record hold it by design.
std::string FilesWith(const std::string& text) {
  hzn_testing::RunResult r = hzn_testing::Run(
      {"find", "/var/hzn", "/tmp", "/run", "/root", "/var", "/var/ossec", "-xdev", "-type", "f",
       "!", "-path", "/var/hzn/etc/config", "!", "-path", kVerifyRecord,
       "-exec", "grep", "-lF", "--", text, "{}", "+"});
  // grep's status 1 (nothing found) is find's 1 too; anything on the error stream is a search
  // that did not look everywhere.
  EXPECT_EQ(r.err, "");
  return r.out;
}

// The provider's secret reaches it through curl, neither on a command line nor in a file; a
// SIGTERM while a check waits on the provider leaves nothing of it behind.
TEST(OwnFilesSecret, NeverOnDisk) {
  hzn_testing::RequireSandbox();
  // The search finds the secret in any file of those places.
  for (const std::string dir :
       {"/var/hzn/tmp", "/var/hzn/data", "/tmp", "/run", "/root", "/var/tmp", "/var/ossec"}) {
    hzn_testing::WriteFile(dir + "/planted", std::string("x=") + kSecret + "\n");
    EXPECT_EQ(FilesWith(kSecret), dir + "/planted\n");
    ::unlink((dir + "/planted").c_str());
  }
  Process provider, daemon;
  ASSERT_NO_FATAL_FAILURE(PrepareHost(provider));
  // Its temporary directory is the sandbox's own /tmp, whatever TMPDIR the suite runs with.
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon, {{"TMPDIR", "/tmp"}}));
  const std::string ip = "127.0.0.7";
  Block(ip);
  std::thread check([&] { Unshun(ip, "hang-secret"); });
  ASSERT_TRUE(WaitFor([] { return VerifyRequests().size() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(VerifyRequests()[0].secret, kSecret);
  EXPECT_EQ(VerifyRequests()[0].remoteip, ip);
  // The provider's own command line and record hold the secret, and so does the settings file.
  EXPECT_FALSE(OnACommandLine(kSecret, provider.Pid()));
  EXPECT_EQ(FilesWith(kSecret), "");

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, kStopLimit);
  check.join();
  EXPECT_EQ(FilesWith(kSecret), "");
  EXPECT_EQ(Glob("/tmp/hznrecaptchad-verify-*"), std::vector<std::string>{});
  EXPECT_TRUE(Blocked(ip));
}

}  // namespace
}  // namespace hzn_recaptchad_e2e
