// hzn_recaptchad as a process, in the sandbox: start-up checks and statuses, the TLS policy as
// clients see it, the routes from several caller addresses against the real ipset, and one
// visitor in a real browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>


#include "kx_web/kx_web_server/server.h"
#include "kx_web/kx_web_server/testing_client.h"
#include "kx_web/kx_web_session/session.h"
#include "tests/hzn_recaptchad/support.h"
#include "tests/support/testing.h"

namespace hzn_recaptchad_e2e {
namespace {

using hzn_testing::ReadFile;

constexpr char kPid[] = "/var/hzn/data/hznrecaptchad.pid";

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// How long a call took. Tests that ask whether a request waited on something else compare with
// the same request alone, since on a loaded machine even a lone request takes a while.
std::chrono::nanoseconds Took(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start;
}

class RecaptchadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    ASSERT_NO_FATAL_FAILURE(PrepareHost(provider_));
  }

  // Runs one more instance to its end.
  hzn_testing::RunResult RunOnce() {
    return hzn_testing::Run({hzn_testing::ProgramPath("hzn_recaptchad")}, "",
                            std::chrono::seconds(60));
  }

  // The web console's side of the shared session directory.
  kx::Result<kx_web_session::TWebSessionManager> Console() {
    kx_web_session::TKX_SessionManagerOpts opts;
    opts.SessionCookiePath = "/var/hzn/etc/.session/";
    opts.SessionCookieName = "hznwebd_session_id";
    opts.SessionKeyPath = "/var/hzn/etc/.hznwebd.key";
    opts.MaxAge = 120;
    return kx_web_session::NewWebSessionManager(opts);
  }

  std::string AllLogs() {
    return DaemonOut() + DaemonLog() + ErrorLog() + ReadFile("/var/hzn/log/recaptcha_access.log");
  }

  Process provider_;
  Process daemon_;
};

TEST_F(RecaptchadTest, StartsServesAndEndsOnSigterm) {
  // A stand-in hznd running as its program path.
  hzn_testing::WriteFile("/var/hzn/bin/hznd", "sleep 600\n", 0755);
  Process hznd;
  hznd.Start({"/bin/sh", "/var/hzn/bin/hznd"}, "/tmp/hznd.out");

  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  const std::string lines =
      "01: pid_exists_hznd: true\n"
      "02: hznd running\n"
      "03: pid_exists_hznrecaptchad: false\n"
      "04: running_count_hznrecaptcha: 1\n";
  EXPECT_EQ(DaemonOut(), lines);
  EXPECT_EQ(ReadFile(kPid), std::to_string(daemon_.Pid()));

  // Logs belong to the console's account; the certificate pair was made for the console too.
  hzn_testing::RunResult id = hzn_testing::Run({"id", "-u", "venlow"});
  for (const char* log : {"/var/hzn/log/hzn_recaptchad.log", "/var/hzn/log/recaptcha_access.log",
                          "/var/hzn/log/recaptcha_error.log"}) {
    SCOPED_TRACE(log);
    EXPECT_EQ(std::to_string(Stat(log).st_uid) + "\n", id.out);
    EXPECT_EQ(Stat(log).st_mode & 0777, 0640u);
  }
  EXPECT_EQ(Stat("/var/hzn/etc/.ssl").st_mode & 0777, 0700u);
  EXPECT_EQ(Stat("/var/hzn/etc/.ssl/hznweb.crt").st_mode & 0777, 0600u);
  EXPECT_EQ(Stat("/var/hzn/etc/.ssl/hznweb.key").st_mode & 0777, 0600u);
  // The repair pass of the settings added the console's port and wrote the file back.
  EXPECT_TRUE(
      Contains(ReadFile("/var/hzn/etc/config"), "FW_INBOUND_TCP_SERVICES=\"22,80,443,30001\""));

  const std::string pid = std::to_string(daemon_.Pid());
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  EXPECT_EQ(DaemonOut(), lines + "0");
  EXPECT_EQ(ReadFile(kPid), pid);  // left in place
  hznd.Stop(SIGKILL);
}

TEST_F(RecaptchadTest, StartupRefusals) {
  // Without hznd's pid file: status 200, and the own pid file is left as it was.
  ::unlink("/var/hzn/data/hznd.pid");
  hzn_testing::WriteFile(kPid, "4242");
  hzn_testing::RunResult r = RunOnce();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.out,
            "01: pid_exists_hznd: false\n"
            "02: hznd not running\n"
            "03: pid_exists_hznrecaptchad: true\n"
            "04: running_count_hznrecaptcha: 1\n"
            "05: hznd not detected, exiting\n");
  EXPECT_EQ(ReadFile(kPid), "4242");
  // Without a shell to count with, the counts are said as not known, never as none running.
  r = hzn_testing::Run({hzn_testing::ProgramPath("hzn_recaptchad")}, "", std::chrono::seconds(60),
                       {{"PATH", "/nonexistent"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Contains(r.out, "\n02: hznd running count not known: Execution failed: sh - "))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "\n04: running_count_hznrecaptcha: ec: 0 (Execution failed: sh - "))
      << r.out;
  hzn_testing::WriteFile("/var/hzn/data/hznd.pid", "1");

  // The pid file of a crashed instance is replaced.
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  EXPECT_TRUE(
      Contains(DaemonOut(), "04: running_count_hznrecaptcha: 1\n06: removing orphaned pid\n"))
      << DaemonOut();
  EXPECT_EQ(ReadFile(kPid), std::to_string(daemon_.Pid()));

  // Beside a running instance: status 201, the pid file untouched.
  r = RunOnce();
  EXPECT_EQ(r.status, 201) << r.out;
  EXPECT_TRUE(Contains(r.out,
                       "04: running_count_hznrecaptcha: 2\n"
                       "06: another instance of hznrecaptchad is already running"))
      << r.out;
  EXPECT_EQ(r.out.back(), 'g');  // no line end
  EXPECT_EQ(ReadFile(kPid), std::to_string(daemon_.Pid()));
  EXPECT_EQ(daemon_.Stop(SIGINT), 0);

  // A pid file that cannot be written: status 202; a link is never followed.
  struct Case {
    const char* name;
    std::vector<std::string> make;
    std::string why;
  };
  const Case cases[] = {
      {"directory", {"mkdir", kPid}, "is a directory"},
      {"dangling link", {"ln", "-s", "/tmp/victim", kPid}, "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hzn_testing::Sh(std::string("rm -rf ") + kPid);
    ASSERT_EQ(hzn_testing::Run(c.make).status, 0);
    r = RunOnce();
    EXPECT_EQ(r.status, 202);
    EXPECT_TRUE(Contains(
        r.out, std::string("07: Could not create pid: open ") + kPid + ": " + c.why + "\n"))
        << r.out;
  }
  EXPECT_NE(hzn_testing::Run({"test", "-e", "/tmp/victim"}).status, 0);
  hzn_testing::Sh(std::string("rm -rf ") + kPid);

  // Without the settings file there is no certificate name, so the server cannot start: the
  // daemon says why and ends instead of waiting without serving.
  ::unlink("/var/hzn/etc/config");
  r = RunOnce();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out,
                       "config init:error:File not found: /var/hzn/etc/config"
                       "Failed to init config: File not found: /var/hzn/etc/config"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Server SSL path and name must be defined")) << r.out;

  // Without the console's account the daemon still serves; its logs stay root's.
  WriteSettings(DefaultSettings());
  ASSERT_EQ(hzn_testing::Run({"userdel", "venlow"}).status, 0);
  ::unlink("/var/hzn/log/hzn_recaptchad.log");
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  EXPECT_TRUE(Contains(DaemonOut(), "user: unknown user venlow")) << DaemonOut();
  EXPECT_EQ(Stat("/var/hzn/log/hzn_recaptchad.log").st_uid, 0u);
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "3");
  EXPECT_EQ(daemon_.Stop(SIGQUIT), 0);
}

// However a second instance is started (a relative path from the program's folder or another
// one, a link or a copy in another folder) and whether ps works or not, it sees the first: it
// ends with status 201 and leaves the first's pid file as it is, also when that file was emptied
// in place, and the first serves on. A copy runs another program file than the first, and an
// empty file names no process: there only the file's lock tells of the first. With the first
// gone, a start where ps fails replaces the pid file it left.
TEST_F(RecaptchadTest, SecondInstanceByAnotherPathLeavesTheFirstAlone) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  const std::string pid = std::to_string(daemon_.Pid());
  ASSERT_EQ(ReadFile(kPid), pid);
  const std::string program = hzn_testing::ProgramPath("hzn_recaptchad");
  const std::string folder = program.substr(0, program.rfind('/'));
  ASSERT_EQ(hzn_testing::Sh("mkdir -p /tmp/elsewhere && ln -sf " + program +
                            " /tmp/elsewhere/recaptcha && cp " + program +
                            " /tmp/elsewhere/copy")
                .status,
            0);
  hzn_testing::WriteFile("/tmp/failing-ps/ps", "#!/bin/sh\nexit 1\n", 0755);
  const std::string failing_ps = "PATH=/tmp/failing-ps:$PATH ";
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"relative path from its own folder", "cd " + folder + " && ./hzn_recaptchad"},
      {"relative path from another folder", "cd /tmp && .." + folder + "/hzn_recaptchad"},
      {"a link in another folder", "cd /tmp/elsewhere && ./recaptcha"},
      {"a copy in another folder", "/tmp/elsewhere/copy"},
      {"ps failing", "cd " + folder + " && " + failing_ps + "./hzn_recaptchad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hzn_testing::RunResult r = hzn_testing::Sh(c.line, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 201) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("06: another instance of hznrecaptchad is already running"))
        << r.out;
    EXPECT_EQ(ReadFile(kPid), pid);
  }
  // The first's pid file emptied in place still carries the first's lock.
  ASSERT_EQ(hzn_testing::Sh(std::string(": > ") + kPid).status, 0);
  hzn_testing::RunResult r = hzn_testing::Sh(cases[0].line, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 201) << r.out << r.err;
  EXPECT_EQ(ReadFile(kPid), "");
  ASSERT_EQ(hzn_testing::Sh("printf %s " + pid + " > " + kPid).status, 0);
  // A pid file put anew in place of the first's (as an editor saves it) carries no lock; the
  // live process it names, running this program, still counts.
  ASSERT_EQ(hzn_testing::Sh(std::string("cp ") + kPid + " /tmp/pid.copy && mv /tmp/pid.copy " + kPid)
                .status,
            0);
  r = hzn_testing::Sh(cases[0].line, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 201) << r.out << r.err;
  EXPECT_EQ(ReadFile(kPid), pid);
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "3");
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);

  const std::map<std::string, std::string> env = {
      {"PATH", "/tmp/failing-ps:" + hzn_testing::Environment()["PATH"]}};
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_, env));
  EXPECT_TRUE(Contains(DaemonOut(), "06: removing orphaned pid\n")) << DaemonOut();
  EXPECT_EQ(ReadFile(kPid), std::to_string(daemon_.Pid()));
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
}

// A settings file or schema that cannot be read whole: the daemon says what is wrong with which
// file, leaves the file as it is and does not serve from defaults; it ends with status 1.
class RecaptchadDamagedSettings : public RecaptchadTest {
 protected:
  struct Case {
    std::string name;
    std::string shell;  // makes the damage to the files WriteSettings wrote
    std::string said;
  };
  static constexpr char kConfig[] = "/var/hzn/etc/config";
  static constexpr char kSchema[] = "/var/hzn/etc/config.json";

  void ServeNothing(const std::vector<Case>& cases) {
    const std::string schema = ReadFile(kSchema);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      hzn_testing::Sh(std::string("rm -rf ") + kConfig + " " + kSchema);
      hzn_testing::WriteFile(kSchema, schema);
      WriteSettings(DefaultSettings());
      ASSERT_EQ(hzn_testing::Sh(c.shell).status, 0) << c.shell;
      const std::string before = hzn_testing::Snapshot("/var/hzn/etc");
      hzn_testing::RunResult r = RunOnce();
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(Contains(r.out, "config init:error:")) << r.out;
      EXPECT_TRUE(Contains(r.out, c.said)) << r.out;
      EXPECT_EQ(hzn_testing::Snapshot("/var/hzn/etc"), before);
    }
  }
};

TEST_F(RecaptchadDamagedSettings, ContentServesNothing) {
  const std::string cfg = kConfig, json = kSchema;
  ServeNothing({
      {"config cut mid-quote", "printf 'HZNWEB_CERTIFICATE=\"hznweb\"\\nFW_AR_RECAPTCHA_LIMIT=\"3' > " + cfg,
       "/var/hzn/etc/config line 2 is cut off (no line end) in the setting FW_AR_RECAPTCHA_LIMIT"},
      {"config NUL bytes", "printf 'HZNWEB_CERTIFICATE=\"hznweb\"\\n\\0\\0\\n' > " + cfg,
       "/var/hzn/etc/config line 2 holds NUL bytes"},
      {"config empty", ": > " + cfg, "/var/hzn/etc/config is empty"},
      {"config.json {}", "echo '{}' > " + json, "/var/hzn/etc/config.json lists no setting"},
      {"config.json missing", "rm " + json, "open /var/hzn/etc/config.json"},
  });
}

TEST_F(RecaptchadDamagedSettings, NotARegularFileServesNothing) {
  std::vector<Case> cases;
  for (const std::string path : {kConfig, kSchema}) {
    for (const auto& n : hzn_testing::NotRegularAt(path))
      cases.push_back({n.name, n.shell, path + ": not a regular file"});
  }
  ServeNothing(cases);
}

TEST_F(RecaptchadTest, TLSPolicyAsClientsSeeIt) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  auto sclient = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:29999"};
    argv.insert(argv.end(), args.begin(), args.end());
    return hzn_testing::Run(argv, "", std::chrono::seconds(20));
  };
  auto cipher = [](const hzn_testing::RunResult& r) {
    size_t at = r.out.find("Cipher is ");
    if (at == std::string::npos) return std::string();
    return r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
  };

  struct Refused {
    const char* name;
    std::vector<std::string> args;
  };
  const Refused refused[] = {
      // The client's own floor is lowered so that only the server can refuse.
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}},
      {"TLS 1.3 with X25519 only", {"-tls1_3", "-groups", "X25519"}},
      {"TLS 1.2 ECDHE with X25519 only",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "X25519"}},
      {"TLS 1.2 AES-128 suite only", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    hzn_testing::RunResult r = sclient(c.args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(cipher(r).empty() || cipher(r) == "(NONE)") << r.out;
    EXPECT_TRUE(Contains(r.err, "alert")) << r.err;  // the server said no
  }

  // The server's order decides, whatever order the client offers.
  std::vector<std::string> order = {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA",
                                    "AES256-GCM-SHA384", "AES256-SHA"};
  for (size_t i = 0; i < order.size(); ++i) {
    std::string offered;
    for (size_t j = order.size(); j-- > i;) offered += (offered.empty() ? "" : ":") + order[j];
    SCOPED_TRACE(offered);
    hzn_testing::RunResult r =
        sclient({"-tls1_2", "-cipher", offered + "@SECLEVEL=0", "-alpn", "h2,http/1.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cipher(r), order[i]);
    EXPECT_FALSE(Contains(r.out, "ALPN protocol: h2")) << r.out;
  }
  hzn_testing::RunResult r = sclient({"-groups", "P-256"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "New, TLSv1.3")) << r.out;

  // Plain HTTP on the TLS port.
  hzn_testing::RunResult plain =
      hzn_testing::Run({"curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:29999/"});
  EXPECT_TRUE(Contains(plain.out, "HTTP/1.0 400 Bad Request\r\n")) << plain.out;
  EXPECT_TRUE(Contains(plain.out, "\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"));
}

TEST_F(RecaptchadTest, RoutesFromSeveralCallers) {
  std::map<std::string, std::string> settings = DefaultSettings();
  settings["FW_AR_RECAPTCHA_LIMIT"] = "2";
  WriteSettings(settings);
  for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.6"}) Block(ip);
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));

  // Pages and static files.
  Answer a = Get("127.0.0.2", "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(Contains(a.body, "data-page=\"consent\"")) << a.body;
  EXPECT_EQ(a.Header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Contains(a.Header("Set-Cookie"), "recaptcha_session_id=")) << a.head;
  EXPECT_EQ(a.Header("Connection"), "");
  a = Get("127.0.0.2", "/shop/cart?item=1");
  EXPECT_TRUE(Contains(a.body, "data-page=\"check\"")) << a.body;
  EXPECT_TRUE(Contains(a.body, std::string("<span id=\"hzn-sitekey\">") + kSiteKey + "</span>"));
  EXPECT_TRUE(
      Contains(a.body, "<span id=\"hzn-widget-url\">https://127.0.0.1:8443/widget.js</span>"));
  struct Static {
    const char* path;
    const char* type;
    const char* file;
  };
  const Static files[] = {
      {"/lib/js/recaptchad.js", "text/javascript; charset=utf-8", "lib/js/recaptchad.js"},
      {"/lib/css/recaptchad.css", "text/css; charset=utf-8", "lib/css/recaptchad.css"},
      {"/shop/lib/img/shield.svg", "image/svg+xml; charset=utf-8", "lib/img/shield.svg"},
  };
  for (const Static& f : files) {
    SCOPED_TRACE(f.path);
    a = Get("127.0.0.3", f.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), f.type);
    EXPECT_EQ(a.body, ReadFile(std::string("/var/hzn/www/") + f.file));
  }
  a = Get("127.0.0.3", "/lib/js/missing.js");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body,
            "Javascript not found: open /var/hzn/www/lib/js/missing.js: no such file or "
            "directory");

  // A solved challenge: the caller leaves the set and its connection is closed.
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "2");
  a = Unshun("127.0.0.2", "solved-a1");
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_EQ(a.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_FALSE(Blocked("127.0.0.2"));
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "1");
  std::vector<VerifyRequest> asked = VerifyRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].secret, kSecret);
  EXPECT_EQ(asked[0].response, "solved-a1");
  EXPECT_EQ(asked[0].remoteip, "127.0.0.2");
  // Once let go, the caller's old connections end after each answer.
  EXPECT_EQ(Get("127.0.0.2", "/").Header("Connection"), "close");

  // A challenge the provider does not confirm: nothing happens.
  a = Unshun("127.0.0.3", "guessed");
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(Blocked("127.0.0.3"));
  EXPECT_EQ(Get("127.0.0.3", "/shun_count").body, "2");
  EXPECT_TRUE(Contains(DaemonLog(),
                       "refused to unshun ip 127.0.0.3 , captcha not verified: not a "
                       "solved challenge [invalid-input-response]"))
      << DaemonLog();

  // A forwarding header speaks for nobody: the socket peer is the caller.
  a = Unshun("127.0.0.5", "solved-b2",
             {"-H", "X-Forwarded-For: 127.0.0.4", "-H", "X-Real-IP: 127.0.0.4"});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body,
            "hznrecaptchad.UnshunHandle:error - Failed to delete ip from set "
            "KX-ACTIVE-RESPONSE\n");
  EXPECT_TRUE(Blocked("127.0.0.4"));
  EXPECT_EQ(VerifyRequests().back().remoteip, "127.0.0.5");
  // A failed deletion does not use up an unblock.
  EXPECT_EQ(Get("127.0.0.5", "/shun_count", {"-H", "X-Forwarded-For: 127.0.0.2"}).body, "2");

  // The limit: two unblocks, then 403 while the address stays in the set.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Unshun("127.0.0.6", "solved-c" + std::to_string(i)).status, 200);
    EXPECT_FALSE(Blocked("127.0.0.6"));
    Block("127.0.0.6");
  }
  const size_t asked_before = VerifyRequests().size();
  EXPECT_EQ(Unshun("127.0.0.6", "solved-c9").status, 403);
  EXPECT_TRUE(Blocked("127.0.0.6"));
  EXPECT_EQ(Get("127.0.0.6", "/shun_count").body, "0");
  EXPECT_EQ(VerifyRequests().size(), asked_before);  // no provider call once at the limit
  EXPECT_TRUE(Contains(DaemonLog(),
                       "hznrecaptchad.UnshunHandle:info - refused to unshun ip "
                       "127.0.0.6 , due to unshun limit restrictions."));

  // A provider that does not answer in time counts as no confirmation. This one confirms after
  // ten seconds, so a refusal shows the wait was cut short without timing it.
  EXPECT_EQ(Unshun("127.0.0.4", "slow-d1").status, 403);
  EXPECT_TRUE(Blocked("127.0.0.4"));
  EXPECT_TRUE(Contains(DaemonLog(),
                       "refused to unshun ip 127.0.0.4 , captcha not verified: "
                       "verify request failed: curl: (28)"))
      << DaemonLog();

  EXPECT_TRUE(
      Contains(ReadFile("/var/hzn/log/recaptcha_access.log"), "   0 200 127.0.0.5 /unshun\n"));
  EXPECT_FALSE(Contains(AllLogs(), kSecret));
  EXPECT_EQ(daemon_.Stop(), 0);
}

TEST_F(RecaptchadTest, RefusesWithoutSecretTrustOrIpset) {
  Block("127.0.0.7");
  struct Case {
    const char* name;
    std::string setting, value;
    std::map<std::string, std::string> env;
    int status;
    std::string log;
  };
  const std::string path_without_ipset = "/tmp/bin";
  hzn_testing::Sh(
      "mkdir -p /tmp/bin && for p in curl sh bash ps grep wc uuidgen which readlink; do "
      "ln -sf \"$(command -v $p)\" /tmp/bin/$p; done");
  const Case cases[] = {
      {"no secret",
       "FW_AR_RECAPTCHA_SECRET",
       "",
       {},
       403,
       "hznrecaptchad.UnshunHandle:error - refused to unshun ip 127.0.0.7 , "
       "FW_AR_RECAPTCHA_SECRET is not set, so no captcha answer can be verified."},
      {"provider not trusted",
       "FW_AR_RECAPTCHA_VERIFY_CA",
       "",
       {},
       403,
       "captcha not verified: verify request failed: curl: (60) SSL certificate problem"},
      {"wrong secret",
       "FW_AR_RECAPTCHA_SECRET",
       "not-the-secret",
       {},
       403,
       "captcha not verified: not a solved challenge [invalid-input-secret]"},
      {"no ipset",
       "",
       "",
       {{"PATH", path_without_ipset}},
       503,
       "hznrecaptchad.UnshunHandle:error - Failed to delete ip from set KX-ACTIVE-RESPONSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> settings = DefaultSettings();
    if (!c.setting.empty()) settings[c.setting] = c.value;
    WriteSettings(settings);
    ::unlink("/var/hzn/log/hzn_recaptchad.log");
    ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_, c.env));
    EXPECT_EQ(Unshun("127.0.0.7", "solved-e1").status, c.status);
    EXPECT_TRUE(Blocked("127.0.0.7"));
    EXPECT_EQ(Get("127.0.0.7", "/shun_count").body, "3");
    EXPECT_TRUE(Contains(DaemonLog(), c.log)) << DaemonLog();
    EXPECT_FALSE(Contains(AllLogs(), kSecret));
    EXPECT_EQ(daemon_.Stop(), 0);
  }
}

// Only the provider's 200 answer is its verdict: a redirect or any other status that curl's
// --fail lets through is no confirmation, whatever its body says. The answer's keys still match
// without regard to case.
TEST_F(RecaptchadTest, OnlyAVerifyAnswerWithStatus200Counts) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  struct Case {
    const char* name;
    std::string token;
    int status;
    std::string log;
  };
  const Case cases[] = {
      {"redirect", "status302-a", 403,
       "refused to unshun ip 127.0.0.10 , captcha not verified: verify answer with HTTP status "
       "302"},
      {"created", "status201-b", 403,
       "refused to unshun ip 127.0.0.10 , captcha not verified: verify answer with HTTP status "
       "201"},
      {"not found", "status404-c", 403,
       "refused to unshun ip 127.0.0.10 , captcha not verified: verify request failed: curl: (22)"},
      {"key in another case", "upper-d", 200,
       "hznrecaptchad.UnshunHandle: Ip succesfully unshunned: 127.0.0.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block("127.0.0.10");
    EXPECT_EQ(Unshun("127.0.0.10", c.token).status, c.status);
    EXPECT_EQ(Blocked("127.0.0.10"), c.status != 200);
    EXPECT_TRUE(Contains(DaemonLog(), c.log)) << DaemonLog();
  }
  EXPECT_EQ(VerifyRequests().size(), std::size(cases));
  EXPECT_EQ(Get("127.0.0.10", "/shun_count").body, "2");
  EXPECT_EQ(daemon_.Stop(), 0);
}

// What a provider or a visitor sends reaches the logs as one line each, shown as it was sent:
// a line end cannot forge a second line, and terminal escapes, bidi overrides and bytes that
// are no UTF-8 are written as escapes.
TEST_F(RecaptchadTest, OutsideTextReachesTheLogsEscaped) {
  Block("127.0.0.11");
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  EXPECT_EQ(Unshun("127.0.0.11", "forge-1").status, 403);
  EXPECT_TRUE(Blocked("127.0.0.11"));
  const std::string log = DaemonLog();
  EXPECT_TRUE(Contains(log,
                       "refused to unshun ip 127.0.0.11 , captcha not verified: not a solved "
                       R"(challenge [x\n[2026-01-01 00:00:00]   0 hznrecaptchad.UnshunHandle: Ip )"
                       R"(succesfully unshunned: 6.6.6.6 \x1b[2K\u202e])" "\n"))
      << log;
  EXPECT_FALSE(Contains(log, "\n[2026-01-01 00:00:00]")) << log;
  EXPECT_FALSE(Contains(log, "\x1b")) << log;

  // The request target as the visitor sent it: a right-to-left override and a stray byte.
  const std::string raw =
      "import socket,ssl\n"
      "ctx=ssl.create_default_context()\nctx.check_hostname=False\nctx.verify_mode=ssl.CERT_NONE\n"
      "s=ctx.wrap_socket(socket.create_connection(('127.0.0.1',29999),"
      "source_address=('127.0.0.12',0)))\n"
      "s.sendall(b'GET /shop/\\xe2\\x80\\xaegnp.exe\\xff?q=\\xc3\\xa9 HTTP/1.1\\r\\nHost: x\\r\\n"
      "Connection: close\\r\\n\\r\\n')\n"
      "print(s.recv(100).split(b' ')[1].decode())\n";
  hzn_testing::RunResult r =
      hzn_testing::Run({"/usr/bin/python3", "-c", raw}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.out, "200\n") << r.err;
  const std::string line = "   0 200 127.0.0.12 /shop/\\u202egnp.exe\\xff?q=\u00e9\n";
  EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile("/var/hzn/log/recaptcha_access.log"), line); },
                      std::chrono::seconds(10)))
      << ReadFile("/var/hzn/log/recaptcha_access.log");
  EXPECT_FALSE(Contains(ReadFile("/var/hzn/log/recaptcha_access.log"), "\u202e"));
  EXPECT_EQ(daemon_.Stop(), 0);
}

TEST_F(RecaptchadTest, SharesTheSessionDirectoryWithTheConsole) {
  // A console session with a member of its own, and a file that is no session at all.
  kx::Result<kx_web_session::TWebSessionManager> console = Console();
  ASSERT_TRUE(console.ok()) << console.error().text();
  kx_web_session::TWebSession session = console->Create("console-session-1", "192.0.2.10");
  session.extra["user"] = kx::json::Raw{"\"admin\""};
  ASSERT_TRUE(console->Save(session).ok());
  const std::string console_file = console->sessionFilePathGenerate("console-session-1").value();
  hzn_testing::WriteFile("/var/hzn/etc/.session/junk", "not a session");
  const std::string key = ReadFile("/var/hzn/etc/.hznwebd.key");

  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  EXPECT_TRUE(WaitFor(
      [] {
        return hzn_testing::Run({"test", "-e", "/var/hzn/etc/.session/junk"}).status != 0;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(ReadFile("/var/hzn/etc/.hznwebd.key"), key);
  kx::Result<kx_web_session::TWebSession> kept = console->loadSessionFromFile(console_file);
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(kept->SourceIP, "192.0.2.10");
  ASSERT_EQ(kept->extra.count("user"), 1u);
  EXPECT_EQ(kept->extra.at("user").text, "\"admin\"");

  // A visitor gets a session of his own, kept across his requests.
  Answer a = Get("127.0.0.8", "/");
  std::string cookie = a.Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(Contains(cookie, "recaptcha_session_id=")) << a.head;
  const std::string id = cookie.substr(cookie.find('=') + 1);
  const std::string mine = console->sessionFilePathGenerate(id).value();
  kx::Result<kx_web_session::TWebSession> visitor = console->loadSessionFromFile(mine);
  ASSERT_TRUE(visitor.ok()) << visitor.error().text();
  EXPECT_EQ(visitor->SourceIP, "127.0.0.8");
  a = Get("127.0.0.8", "/shun_count", {"-H", "Cookie: " + cookie});
  EXPECT_EQ(a.Header("Set-Cookie"), "");
  // Someone else's identifier is never taken over.
  a = Get("127.0.0.9", "/shun_count", {"-H", "Cookie: recaptcha_session_id=console-session-1"});
  EXPECT_TRUE(Contains(a.Header("Set-Cookie"), "recaptcha_session_id=")) << a.head;
  EXPECT_FALSE(Contains(a.Header("Set-Cookie"), "console-session-1"));
  kept = console->loadSessionFromFile(console_file);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->SourceIP, "192.0.2.10");
  EXPECT_EQ(daemon_.Stop(), 0);
}

// Whatever a visitor sends, the daemon answers or refuses it and goes on serving.
TEST_F(RecaptchadTest, OversizedRequestsNeverEndTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  std::string many_headers = "Host: x";
  for (int i = 0; i < 300; ++i) {
    many_headers += "\r\nX-Big" + std::to_string(i) + ": " + std::string(4000, 'a');
  }
  std::string small_headers = "Host: x";
  for (int i = 0; i < 20000; ++i) small_headers += "\r\nX-" + std::to_string(i) + ": 1";
  std::string many_cookies = "Cookie: ";
  for (int i = 0; i < 10000; ++i) many_cookies += "c=v; ";
  const std::string big_body(2 << 20, 'b');
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"header value of 100,000 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header name of 70,000 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"head over 1 MiB", "GET / HTTP/1.1\r\n" + many_headers + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"body over 1 MiB",
       "POST /unshun HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big_body.size()) +
           "\r\n\r\n" + big_body,
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"declared body of 1 TB",
       "POST /unshun HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      // The served ones ask for the connection to end after the answer, so that the client ends
      // there instead of waiting out its limit on a kept-alive connection.
      {"20,000 small headers",
       "GET / HTTP/1.1\r\nConnection: close\r\n" + small_headers + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"path of 70,000 bytes",
       "GET /" + std::string(70000, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"cookie of 60,000 bytes",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: c=" + std::string(60000, 'c') +
           "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"10,000 cookies",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + many_cookies + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hzn_testing::RunResult r = hzn_testing::Run(
        {"openssl", "s_client", "-connect", "127.0.0.1:29999", "-quiet", "-ign_eof"}, c.request,
        std::chrono::seconds(20));
    EXPECT_EQ(r.out.substr(0, c.status.size()), c.status) << r.out.substr(0, 300);
    ASSERT_TRUE(daemon_.Running()) << DaemonOut();
  }
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "3");
  daemon_.Stop();
  const std::string errors = ErrorLog();
  for (const char* line :
       {"server/conn: refused a request from 127.0.0.1 with 431: header limit exceeded\n",
        "server/conn: refused a request from 127.0.0.1 with 413: body limit exceeded\n",
        "server/conn: refused a request from 127.0.0.1 with 400: bad field\n"}) {
    EXPECT_TRUE(Contains(errors, line)) << line << errors;
  }
}

// A flood of slow visitors, twice as many as the connections the daemon holds at once, each
// sending a head of about 1 MiB and then a body of 1 MiB short of its last byte: the daemon holds
// only its bound of them, the others wait in the listen queue, its memory stays within what the
// bound allows, the error log says once that the bound was reached, and once the flood ends a
// visitor is served.
TEST_F(RecaptchadTest, SlowFloodIsHeldWithinTheBoundAndEnds) {
  // Freed memory is used again at once, so that the peak shows what is held.
  std::string asan = hzn_testing::Environment()["ASAN_OPTIONS"];
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=0";
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_, {{"ASAN_OPTIONS", asan}}));
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "3");
  const long before = PeakKiB(daemon_.Pid());
  ASSERT_GT(before, 0);

  constexpr size_t kHeld = kx_web_server::kConnectionsMax;
  // A short head and the largest body, short of its last byte, which the daemon holds until the
  // request's 120 s read time-out. Large heads cost what the web server's own test shows at a
  // small bound: here, 32 of them at once take a sanitized daemon on a loaded machine past the
  // 5 s that a head may take, and every visitor is cut.
  constexpr size_t kBody = 1 << 20;
  const std::string head = "POST /unshun HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, 'b');
  const auto flood_start = std::chrono::steady_clock::now();

  std::mutex mu;
  std::condition_variable cv;
  size_t holding = 0;
  bool release = false;
  std::vector<std::thread> flood;
  for (size_t i = 0; i < 2 * kHeld; ++i) {
    flood.emplace_back([&] {
      // Those beyond the bound wait in their handshake until the flood is released. One that the
      // daemon cuts before it is held comes back, as a browser would. The waits are far beyond
      // what the flood takes on an idle machine (some seconds).
      for (bool again = false;; again = true) {
        if (again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
          std::lock_guard lock(mu);
          if (release) return;
        }
        kx_web_server::testing::Client c("29999", 400);
        if (!c.ok() || !c.Write(head)) continue;
        if (c.ReadHead() != "HTTP/1.1 100 Continue\r\n\r\n" || !c.Write(body)) continue;
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return;
      }
    });
  }
  auto queued = [] {
    return kx_web_server::testing::ListenQueued(ReadFile("/proc/net/tcp"), "29999");
  };
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(300), [&] { return holding >= kHeld; }))
        << holding;
  }
  EXPECT_TRUE(WaitFor([&] { return queued() == static_cast<long>(kHeld); },
                      std::chrono::seconds(120)))
      << queued();
  const std::string line = "kx_web_server.accept:error:" + std::to_string(kHeld) +
                           " connections held, the most allowed at once; new connections wait "
                           "until one ends\n";
  EXPECT_TRUE(WaitFor([&] { return Contains(ErrorLog(), line); }, std::chrono::seconds(10)))
      << ErrorLog();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(holding, kHeld);
    release = true;
  }
  cv.notify_all();
  for (auto& t : flood) t.join();
  // The flood is over: a visitor is served.
  EXPECT_EQ(Get("127.0.0.3", "/shun_count").body, "3");
  const long peak = PeakKiB(daemon_.Pid());
  std::printf("daemon peak RSS (VmHWM): %ld kB before a flood of %zu slow visitors, %ld kB after\n",
              before, 2 * kHeld, peak);
  // What the held connections may cost: a body of 1 MiB each with its buffers, and some more
  // with the sanitizers' shadow and red zones; twice as many held would cost more than this.
  EXPECT_LT(peak - before, static_cast<long>(kHeld) * 2 * 1024);
  // Said once a minute at most, however many waited since.
  const std::string errors = ErrorLog();
  size_t said = 0;
  for (size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) ++said;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
      std::chrono::steady_clock::now() - flood_start);
  EXPECT_LE(said, static_cast<size_t>(minutes.count()) + 1) << errors;
  EXPECT_TRUE(daemon_.Running());
  EXPECT_EQ(daemon_.Stop(), 0);
}

// A start that cannot serve ends the daemon with a reason, in its output and in the error log.
TEST_F(RecaptchadTest, StartFailuresEndTheDaemon) {
  // A pair of the console's name that exists, so nothing is generated over it.
  const std::string ssl = "/var/hzn/etc/.ssl/";
  ASSERT_EQ(hzn_testing::Run({"mkdir", "-p", ssl}).status, 0);
  auto pair = [](const std::string& base) {
    return hzn_testing::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             base + ".key", "-out", base + ".crt", "-subj", "/CN=127.0.0.1",
                             "-days", "2"})
        .status;
  };
  ASSERT_EQ(pair(ssl + "hznweb"), 0);
  ASSERT_EQ(pair("/tmp/other"), 0);
  const std::string crt = ReadFile(ssl + "hznweb.crt"), key = ReadFile(ssl + "hznweb.key");

  struct Case {
    const char* name;
    std::string crt, key;
    bool port_taken;
    std::string why;  // printed
    std::string log;  // in the error log
  };
  const Case cases[] = {
      {"certificate that is no certificate", "not a certificate\n", key, false,
       "tls: load certificate /var/hzn/etc/.ssl/hznweb.crt",
       "ListenAndServeTLS: tls: load certificate /var/hzn/etc/.ssl/hznweb.crt"},
      {"key of another pair", crt, ReadFile("/tmp/other.key"), false,
       "tls: load key /var/hzn/etc/.ssl/hznweb.key",
       "ListenAndServeTLS: tls: load key /var/hzn/etc/.ssl/hznweb.key"},
      {"port taken", crt, key, true, "listen tcp4 0.0.0.0:29999: bind: Address already in use",
       "ListenAndServeTLS:Listen: &net.OpError{Op:\"listen\", Net:\"tcp4\", "
       "Addr:\"0.0.0.0:29999\", Err:\"bind: address already in use\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hzn_testing::WriteFile(ssl + "hznweb.crt", c.crt, 0600);
    hzn_testing::WriteFile(ssl + "hznweb.key", c.key, 0600);
    Process holder;
    if (c.port_taken) {
      holder.Start({"/usr/bin/python3", "-c",
                    "import socket,time\n"
                    "s=socket.socket()\ns.bind(('0.0.0.0',29999))\ns.listen()\n"
                    "print('ready',flush=True)\ntime.sleep(600)\n"},
                   "/tmp/holder.out");
      ASSERT_TRUE(WaitFor([] { return Contains(ReadFile("/tmp/holder.out"), "ready"); },
                          std::chrono::seconds(10)));
    }
    ::unlink("/var/hzn/log/recaptcha_error.log");
    hzn_testing::RunResult r = hzn_testing::Run({hzn_testing::ProgramPath("hzn_recaptchad")}, "",
                                                std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, c.why)) << r.out;
    EXPECT_TRUE(Contains(ErrorLog(), c.log)) << ErrorLog();
    if (c.port_taken) holder.Stop(SIGKILL);
  }
}

// A client that sends hundreds of requests without ever returning the session cookie makes only
// a few session files, and neither it nor the clean-up pass over a full session directory keeps
// other visitors waiting: a visitor is answered while the pass, and the flood, are still at work.
// No time is compared, so a loaded machine, which slows the pass and the flood as much as the
// visitor, changes nothing.
TEST_F(RecaptchadTest, CookielessFloodStaysBounded) {
  const std::string dir = "/var/hzn/etc/.session";
  // The console's sessions: enough files that a clean-up pass takes a while. They carry a time
  // an hour back, so each file the pass has rewritten stands out.
  kx::Result<kx_web_session::TWebSessionManager> console = Console();
  ASSERT_TRUE(console.ok()) << console.error().text();
  constexpr int kConsoleFiles = 6000;
  for (int i = 0; i < kConsoleFiles; ++i) {
    kx_web_session::TWebSession s = console->Create("console-" + std::to_string(i), "192.0.2.10");
    ASSERT_TRUE(console->Save(s).ok());
  }
  const struct timespec hour_back[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  std::vector<std::string> console_files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    console_files.push_back(entry.path());
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), hour_back, 0), 0) << entry.path();
  }
  ASSERT_EQ(console_files.size(), static_cast<size_t>(kConsoleFiles));
  auto rewritten = [&console_files] {
    int n = 0;
    const time_t recent = ::time(nullptr) - 1800;
    for (const std::string& path : console_files) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && st.st_mtime > recent) ++n;
    }
    return n;
  };
  auto files = [&dir] {
    const auto it = std::filesystem::directory_iterator(dir);
    return static_cast<int>(std::distance(begin(it), end(it)));
  };

  daemon_.Start({hzn_testing::ProgramPath("hzn_recaptchad")}, "/tmp/recaptchad.out");
  ASSERT_TRUE(WaitFor([] { return Contains(ErrorLog(), "listening for connections"); },
                      std::chrono::seconds(30)))
      << DaemonOut();
  // Asked once the first pass has begun, answered before it is through.
  ASSERT_TRUE(WaitFor([&] { return rewritten() > 0; }, std::chrono::seconds(60))) << DaemonOut();
  ASSERT_LT(rewritten(), kConsoleFiles) << "the pass ended before a visitor could ask";
  EXPECT_EQ(Get("127.0.0.3", "/").status, 200);
  EXPECT_LT(rewritten(), kConsoleFiles) << "the visitor was answered only once the pass was through";

  std::string config;
  static constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) {
    config += "url = \"https://127.0.0.1:29999/flood/" + std::to_string(i) + "\"\n";
    config += "output = \"/dev/null\"\n";
  }
  hzn_testing::WriteFile("/tmp/flood.curl", config);
  const int before_flood = files();
  std::atomic<bool> flood_done{false};
  std::thread flood([&flood_done] {
    hzn_testing::RunResult r = hzn_testing::Run(
        {"curl", "-sk", "--interface", "127.0.0.2", "--parallel", "--parallel-max", "8", "-w",
         "%{http_code}\n", "-K", "/tmp/flood.curl"},
        "", std::chrono::seconds(300));
    flood_done = true;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kFlood) << r.err;
    EXPECT_FALSE(Contains(r.out, "000")) << r.out;
  });
  // Once the flood has made its first session, a visitor is answered while the flood is still
  // sending: one request against a thousand, so a loaded machine, which slows both alike, leaves
  // room enough. The visitor's later requests are answered too, whether or not the flood is done.
  EXPECT_TRUE(WaitFor([&] { return files() > before_flood; }, std::chrono::seconds(60)));
  EXPECT_EQ(Get("127.0.0.4", "/shun_count").status, 200);
  EXPECT_FALSE(flood_done) << "the visitor was answered only once the flood was through";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get("127.0.0.4", "/shun_count").status, 200);
  flood.join();

  // Only a few of the files are the flooding address's: ten a minute, and the flood may span the
  // turn of one minute.
  int flooder = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    kx::Result<kx_web_session::TWebSession> s = console->loadSessionFromFile(entry.path());
    if (s.ok() && s->SourceIP == "127.0.0.2") ++flooder;
  }
  EXPECT_GE(flooder, 1);
  EXPECT_LE(flooder, 20);
  EXPECT_TRUE(daemon_.Running());
  EXPECT_EQ(daemon_.Stop(), 0);
}

// A verification that takes its time holds up no one but its own caller: what others ask while
// the provider has yet to answer the first caller is answered before that answer comes.
TEST_F(RecaptchadTest, SlowVerificationStallsNoOtherVisitor) {
  for (const char* ip : {"127.0.0.2", "127.0.0.4"}) Block(ip);
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    const auto start = std::chrono::steady_clock::now();
    // Four seconds: as long as the daemon's five-second verify limit leaves room for.
    Answer a = Unshun("127.0.0.2", "wait4-a");
    slow_done = true;
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  });
  ASSERT_TRUE(WaitFor([] { return VerifyRequests().size() == 1; }, std::chrono::seconds(3)));

  struct Call {
    const char* name;
    std::function<Answer()> call;
    int status;
    bool during_check;
  };
  const Call calls[] = {
      {"another caller's unblock", [] { return Unshun("127.0.0.4", "solved-b"); }, 200, true},
      // The same caller again while its check runs: refused, without a second provider call.
      {"same caller again", [] { return Unshun("127.0.0.2", "solved-c"); }, 403, true},
      {"page", [] { return Get("127.0.0.3", "/"); }, 200, true},
      {"count", [] { return Get("127.0.0.3", "/shun_count"); }, 200, false},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    Answer a = c.call();
    EXPECT_EQ(a.status, c.status) << a.head << a.body;
    if (c.during_check) {
      EXPECT_FALSE(slow_done);
    }
  }
  EXPECT_FALSE(Blocked("127.0.0.4"));
  slow.join();
  EXPECT_FALSE(Blocked("127.0.0.2"));
  EXPECT_EQ(Get("127.0.0.2", "/shun_count").body, "2");
  EXPECT_EQ(VerifyRequests().size(), 2u);
  EXPECT_TRUE(Contains(DaemonLog(),
                       "hznrecaptchad.UnshunHandle:info - refused to unshun ip 127.0.0.2 , a "
                       "captcha check for it is still running."))
      << DaemonLog();
  EXPECT_EQ(daemon_.Stop(), 0);
}

// The provider's answer is read up to 64 KiB whatever its framing: a longer one is no verdict,
// even one that says success, and reading it costs the daemon no memory to speak of.
TEST_F(RecaptchadTest, VerifyAnswerIsBoundedWhateverItsFraming) {
  std::map<std::string, std::string> settings = DefaultSettings();
  settings["FW_AR_RECAPTCHA_LIMIT"] = "10";  // the most the schema allows
  WriteSettings(settings);
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  const std::string ip = "127.0.0.12";
  const std::string refused = "refused to unshun ip " + ip + " , captcha not verified: verify ";
  struct Case {
    std::string framing;
    std::string why;  // of a refusal: curl refuses a declared length itself
  };
  const Case cases[] = {
      {"length", "request failed: curl: (63) Maximum file size exceeded"},
      {"chunked", "answer over 65536 bytes"},
      {"close", "answer over 65536 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const int size : {65536, 65537, 10 << 20}) {
      SCOPED_TRACE(c.framing + " " + std::to_string(size));
      const bool within = size <= 65536;
      Block(ip);
      const size_t seen = DaemonLog().size();
      const std::string token = "big-" + c.framing + "-" + std::to_string(size) + "-" +
                                std::to_string(n++);
      EXPECT_EQ(Unshun(ip, token).status, within ? 200 : 403);
      EXPECT_EQ(Blocked(ip), !within);
      const std::string log = DaemonLog().substr(seen);
      EXPECT_TRUE(Contains(log, within ? "Ip succesfully unshunned: " + ip : refused + c.why))
          << log;
    }
  }

  // The daemon's peak memory, before and after an answer of 400 MiB that only the connection's
  // end delimits.
  auto peak_kb = [this] { return PeakKiB(daemon_.Pid()); };
  const long before = peak_kb();
  ASSERT_GT(before, 0);
  Block(ip);
  EXPECT_EQ(Unshun(ip, "big-close-419430400-huge").status, 403);
  EXPECT_TRUE(Blocked(ip));
  const long after = peak_kb();
  std::printf("daemon peak RSS (VmHWM) around a 400 MiB close-delimited answer: %ld kB before, "
              "%ld kB after\n",
              before, after);
  // What one bounded answer may add, far below the answer itself.
  EXPECT_LT(after - before, 32 * 1024);
  EXPECT_EQ(daemon_.Stop(), 0);
}

// Checks that hang on the provider never take every handler thread: beyond a bound, a further
// check is turned away at once with 503 and a Retry-After, and a new visitor, whose fresh session
// needs a handler thread, is served about as fast as with no check hanging.
TEST_F(RecaptchadTest, HangingChecksLeaveRoomForNewVisitors) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  // No cookie: every call is a new visitor.
  auto new_visitor = [] {
    return Took([] { EXPECT_EQ(Get("127.0.0.3", "/").status, 200); });
  };
  std::chrono::nanoseconds alone{0};
  for (int i = 0; i < 3; ++i) alone = std::max(alone, new_visitor());

  constexpr int kChecks = 12;
  constexpr size_t kHanging = 4;  // half the daemon's handler threads
  std::vector<Answer> answers(kChecks);
  std::atomic<int> turned_away{0}, ended{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < kChecks; ++i) {
    const std::string ip = "127.0.0." + std::to_string(40 + i);
    Block(ip);
    checks.emplace_back([&, i, ip] {
      answers[i] = Unshun(ip, "hang-" + std::to_string(i));
      ++(answers[i].status == 503 ? turned_away : ended);
    });
  }
  // Measured as soon as the provider holds as many checks as the bound lets through, while they
  // have most of the verify time limit still to hang.
  EXPECT_TRUE(
      WaitFor([&] { return VerifyRequests().size() >= kHanging; }, std::chrono::seconds(4)));
  const auto during = new_visitor();
  // Served while every check let through still hangs.
  EXPECT_EQ(ended, 0);
  std::printf("new visitor's GET /: %.1f ms alone, %.1f ms beside %d hanging checks\n",
              alone.count() / 1e6, during.count() / 1e6, kChecks);
  EXPECT_LT(during, 5 * alone);
  for (auto& t : checks) t.join();

  EXPECT_EQ(VerifyRequests().size(), kHanging);
  for (const Answer& a : answers) {
    if (a.status != 503) continue;
    EXPECT_EQ(a.Header("Retry-After"), "5") << a.head;
  }
  EXPECT_EQ(turned_away, kChecks - static_cast<int>(kHanging));
  EXPECT_EQ(ended, static_cast<int>(kHanging));  // refused once the verify time limit passed
  EXPECT_TRUE(Contains(ErrorLog(), "server/mux/handler: /unshun is busy with 4 requests, refused "
                                   "127.0.0."))
      << ErrorLog();
  EXPECT_EQ(daemon_.Stop(), 0);
}

// Visitors that reset their connection in the middle of a long answer are the daemon's daily
// fare: it serves on, and writes to a vanished peer never end it.
TEST_F(RecaptchadTest, ClientResetMidAnswerLeavesTheDaemonServing) {
  hzn_testing::WriteFile("/var/hzn/www/lib/js/big.js", std::string(4 << 20, 'x'));
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  const std::string reset =
      "import socket,ssl,struct\n"
      "ctx=ssl.create_default_context()\nctx.check_hostname=False\nctx.verify_mode=ssl.CERT_NONE\n"
      "for i in range(3):\n"
      "  s=ctx.wrap_socket(socket.create_connection(('127.0.0.1',29999)))\n"
      "  s.sendall(b'GET /lib/js/big.js HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "  s.recv(1000)\n"
      "  s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
      "  s.close()\n"
      "print('done')\n";
  hzn_testing::RunResult r =
      hzn_testing::Run({"/usr/bin/python3", "-c", reset}, "", std::chrono::seconds(90));
  ASSERT_EQ(r.out, "done\n") << r.err;
  EXPECT_TRUE(WaitFor([] { return Get("127.0.0.2", "/shun_count").body == "3"; },
                      std::chrono::seconds(5)));
  ASSERT_TRUE(daemon_.Running()) << DaemonOut();
  // Nothing the daemon writes to a closed pipe or socket may end it.
  const std::string status = ReadFile("/proc/" + std::to_string(daemon_.Pid()) + "/status");
  const size_t at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << status;
  const uint64_t ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_TRUE(ignored & (uint64_t{1} << (SIGPIPE - 1))) << status.substr(at, 30);
  EXPECT_EQ(daemon_.Stop(), 0);
}

// A blocked visitor in a real browser: the firewall's redirect sends his request for the site to
// the daemon, the stand-in widget solves itself, the page posts the answer, and the browser ends
// up on the page he asked for, served by the site.
TEST_F(RecaptchadTest, BrowserVisitorSolvesTheCheckAndReachesTheSite) {
  ASSERT_EQ(hzn_testing::Run({"sh", "-c", "command -v chromium"}).status, 0)
      << "chromium is needed (apt-get install chromium)";
  Process site;
  site.Start({"/usr/bin/python3", hzn_testing::SourcePath("tests/hzn_recaptchad/standin.py"),
              "site", "--port", "443", "--cert", std::string(kPki) + "/srv.crt", "--key",
              std::string(kPki) + "/srv.key"},
             "/tmp/site.out");
  ASSERT_TRUE(WaitFor([] { return Contains(ReadFile("/tmp/site.out"), "ready"); },
                      std::chrono::seconds(10)));
  // What the firewall's NAT chain does for locally made connections.
  ASSERT_EQ(hzn_testing::Run({"iptables", "-t",  "nat",      "-A",          "OUTPUT",
                              "-p",       "tcp", "-d",       "127.0.0.1",   "--dport",
                              "443",      "-m",  "set",      "--match-set", kSet,
                              "src",      "-j",  "REDIRECT", "--to-ports",  "29999"})
                .status,
            0);
  Block("127.0.0.1");
  ASSERT_NO_FATAL_FAILURE(StartDaemon(daemon_));
  ASSERT_TRUE(Contains(hzn_testing::Run({"curl", "-sk", "https://127.0.0.1/shop/cart?item=1"}).out,
                       "data-page=\"check\""));

  Process browser;
  browser.Start(
      {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
       "--no-first-run", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--user-data-dir=/tmp/chromium", "--ignore-certificate-errors",
       "--remote-debugging-port=9222", "https://127.0.0.1/shop/cart?item=1"},
      "/tmp/chromium.out");
  // The debugging endpoint lists the page with its address and title.
  auto page = [] {
    return hzn_testing::Run({"curl", "-s", "--max-time", "2", "http://127.0.0.1:9222/json/list"})
        .out;
  };
  EXPECT_TRUE(WaitFor([] { return !Blocked("127.0.0.1"); }, std::chrono::seconds(60)))
      << ReadFile("/var/hzn/log/recaptcha_access.log");
  EXPECT_TRUE(
      WaitFor([&] { return Contains(page(), "Welcome to the site"); }, std::chrono::seconds(30)))
      << page();
  EXPECT_TRUE(Contains(page(), "\"url\": \"https://127.0.0.1/shop/cart?item=1\"")) << page();
  std::vector<VerifyRequest> asked = VerifyRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].remoteip, "127.0.0.1");
  EXPECT_TRUE(Contains(DaemonLog(), "Ip succesfully unshunned: 127.0.0.1"));
  browser.Stop(SIGKILL);
  site.Stop(SIGKILL);
  EXPECT_EQ(daemon_.Stop(), 0);
}

}  // namespace
}  // namespace hzn_recaptchad_e2e
