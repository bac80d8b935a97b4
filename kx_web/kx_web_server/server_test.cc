#include "kx_web/kx_web_server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kx/shortfall.h"
#include "kx_file/file.h"
#include "kx_web/kx_web_server/testing_client.h"
#include "tests/support/testing.h"

namespace kx_web_server {
namespace {

using hzn_testing::RunResult;

std::string MakeTempDir() {
  char dir[] = "/tmp/kx_web_server_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A handler that shows what it was handed.
void Echo(kx_web_session::TWebSession&, TResponseWriter& w, const TRequest& r) {
  std::string host = r.RemoteAddr.substr(0, r.RemoteAddr.rfind(':'));
  std::string out = "path=" + r.Path + " remote=" + host + " token=" + r.FormValue("token") +
                    " cookies=";
  for (const auto& c : r.Cookies()) out += c.Name + ":" + c.Value + ",";
  w.Header().set("Content-Type", "text/plain");
  w.Write(out);
}

class WebServerTest : public ::testing::Test {
 protected:
  long Queued() { return testing::ListenQueued(hzn_testing::ReadFile("/proc/net/tcp"), port_); }

  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_EQ(::mkdir((root_ + "/log").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/session").c_str(), 0755), 0);
  }
  void TearDown() override {
    server_.Stop();
    hzn_testing::Sh("rm -rf '" + root_ + "'");
  }

  TKX_WebServerOpts Options() {
    TKX_WebServerOpts o;
    o.WebRootPath = root_ + "/www/";
    o.LogPath = root_ + "/log/";
    o.LogPrefix = "recaptcha_";
    o.LogUser = ::getuid();
    o.LogGroup = ::getgid();
    o.SSLPath = root_ + "/ssl/";
    o.SSLServer = "server";
    o.SSLClient = {"client"};
    o.Addr = "127.0.0.1:0";
    o.UseACL = true;
    o.UseSession = true;
    o.Handlers = {
        {"/", Echo, false, false, false},
        {"/page",
         [](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest&) {
           w.Write("<html><body>hi</body></html>");
         },
         false, false, false, true},
        {"/close",
         [](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest&) {
           w.Header().set("Connection", "close");
           w.Write("bye");
         },
         false, false, false},
        {"/boom",
         [](kx_web_session::TWebSession&, TResponseWriter&, const TRequest&) {
           throw std::runtime_error("kaboom");
         },
         false, false, false, true},
        {"", Echo, false, false, false},
    };
    o.SessionManagerOpts.SessionCookiePath = root_ + "/session/";
    o.SessionManagerOpts.SessionCookieName = "recaptcha_session_id";
    o.SessionManagerOpts.SessionKeyPath = root_ + "/session.key";
    o.SessionManagerOpts.MaxAge = 120;
    return o;
  }

  void StartServer(const TKX_WebServerOpts& o) {
    kx::Error err = server_.Init(o);
    ASSERT_TRUE(err.ok()) << err.text();
    err = server_.Start();
    ASSERT_TRUE(err.ok()) << err.text();
    for (int i = 0; i < 200 && server_.ListeningPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(server_.ListeningPort(), 0);
    port_ = std::to_string(server_.ListeningPort());
  }

  std::string URL(const std::string& path) { return "https://127.0.0.1:" + port_ + path; }

  RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sk", "-i", "--max-time", "10", "--path-as-is"};
    argv.insert(argv.end(), args.begin(), args.end());
    return hzn_testing::Run(argv);
  }

  RunResult SClient(std::vector<std::string> args) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + port_, "-servername", "localhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    return hzn_testing::Run(argv, "", std::chrono::seconds(15));
  }

  std::string root_;
  std::string port_;
  TKX_WebServer server_;
};

TEST_F(WebServerTest, InitFailuresStopEarly) {
  TKX_WebServerOpts o = Options();
  o.SSLServer = "";
  EXPECT_EQ(server_.Init(o).text(), "Server SSL path and name must be defined");
  EXPECT_FALSE(kx_file::FileExists(root_ + "/ssl"));
  // A server whose Init failed refuses to start, without blocking.
  EXPECT_FALSE(server_.Start().ok());

  o = Options();
  o.LogPath = "";
  EXPECT_EQ(server_.Init(o).text(), "Failed to open logs: no log path defined");

  o = Options();
  o.LogPath = root_ + "/none/";
  EXPECT_TRUE(Contains(server_.Init(o).text(), "Failed to open log (access): open " + root_ +
                                                   "/none/recaptcha_access.log"));

  o = Options();
  o.SessionManagerOpts.SessionCookiePath = root_ + "/nosession/";
  EXPECT_TRUE(Contains(server_.Init(o).text(), "NewWebSessionManager.readdir"));
}

TEST_F(WebServerTest, ProvisionsCertificatePairAndSessionKey) {
  TKX_WebServerOpts o = Options();
  ASSERT_TRUE(server_.Init(o).ok());
  const std::string crt = root_ + "/ssl/server.crt";
  const std::string key = root_ + "/ssl/server.key";
  EXPECT_EQ(ModeOf(root_ + "/ssl"), 0700u);
  EXPECT_EQ(ModeOf(crt), 0600u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/session.key"), 0600u);
  EXPECT_EQ(hzn_testing::ReadFile(root_ + "/session.key").size(), 32u);
  std::string key_pem = hzn_testing::ReadFile(key);
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

  std::string crt_pem = hzn_testing::ReadFile(crt);
  BIO* bio = BIO_new_mem_buf(crt_pem.data(), static_cast<int>(crt_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 730);
  EXPECT_EQ(secs, 0);
  char buf[256];
  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_serialNumber, buf, sizeof buf), 0);
  int serial = std::stoi(buf);
  EXPECT_GE(serial, 10000);
  EXPECT_LT(serial, 10000 + 89999);
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_organizationName, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "QuillsandOrganization");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ca(cert), 1);
  X509_free(cert);
  server_.Stop();

  // Both files present: nothing is generated, and the directory is made private again.
  ASSERT_EQ(::chmod((root_ + "/ssl").c_str(), 0755), 0);
  ASSERT_TRUE(server_.Init(o).ok());
  EXPECT_EQ(hzn_testing::ReadFile(crt), crt_pem);
  EXPECT_EQ(ModeOf(root_ + "/ssl"), 0700u);
  server_.Stop();

  // Only the certificate present: both are made anew.
  ASSERT_EQ(::unlink(key.c_str()), 0);
  ASSERT_TRUE(server_.Init(o).ok());
  EXPECT_NE(hzn_testing::ReadFile(crt), crt_pem);
  EXPECT_EQ(ModeOf(key), 0600u);
}

TEST_F(WebServerTest, CertificateFilesAreNeverFollowedThroughLinks) {
  std::string dir = root_ + "/ssl";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string target = root_ + "/victim";
  hzn_testing::WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/server.crt").c_str()), 0);
  kx::Error why;
  EXPECT_FALSE(CertificateGenerate("server", dir + "/server", true, &why));
  EXPECT_EQ(why.text(), "open " + dir + "/server.crt: not a regular file");
  EXPECT_EQ(hzn_testing::ReadFile(target), "keep");
  char to[256] = {};
  EXPECT_GT(::readlink((dir + "/server.crt").c_str(), to, sizeof to - 1), 0);
  EXPECT_EQ(std::string(to), target);
  EXPECT_FALSE(kx_file::FileExists(dir + "/server.key"));
  EXPECT_FALSE(CertificateGenerate("other", dir + "/x", true));
  EXPECT_FALSE(CertificateGenerate("server", dir + "/server", false));
}

// What a write of the pair that failed or was cut short leaves (a part missing or empty) is made
// anew; a pair whose files both hold something is the admin's and is never replaced, also when it
// does not load.
TEST_F(WebServerTest, OnlyAPairWithAPartMissingOrEmptyIsMadeAnew) {
  const std::string dir = root_ + "/ssl";
  const std::string crt = dir + "/server.crt";
  const std::string key = dir + "/server.key";
  ASSERT_TRUE(server_.Init(Options()).ok());
  server_.Stop();
  const std::string good_crt = hzn_testing::ReadFile(crt);
  const std::string good_key = hzn_testing::ReadFile(key);
  struct Case {
    const char* name;
    const char* crt;  // nullptr: missing
    const char* key;
    bool made;
  };
  const std::string cut = good_key.substr(0, good_key.size() / 2);
  const Case cases[] = {
      {"certificate whole, key empty", "whole", "", true},
      {"certificate whole, key missing", "whole", nullptr, true},
      {"certificate empty, key whole", "", "whole", true},
      {"certificate missing, key whole", nullptr, "whole", true},
      {"both empty", "", "", true},
      {"certificate whole, key cut", "whole", "cut", false},
      {"certificate whole, key of another kind", "whole", "not a key\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(crt.c_str());
    ::unlink(key.c_str());
    auto put = [&](const std::string& path, const char* what, const std::string& whole) {
      if (what == nullptr) return;
      const std::string v = what;
      hzn_testing::WriteFile(path, v == "whole" ? whole : v == "cut" ? cut : v, 0600);
    };
    put(crt, c.crt, good_crt);
    put(key, c.key, good_key);
    const std::string before_crt = c.crt ? hzn_testing::ReadFile(crt) : "";
    const std::string before_key = c.key ? hzn_testing::ReadFile(key) : "";
    ASSERT_TRUE(server_.Init(Options()).ok());
    server_.Stop();
    if (c.made) {
      EXPECT_NE(hzn_testing::ReadFile(crt), good_crt);
      EXPECT_NE(hzn_testing::ReadFile(key), good_key);
      EXPECT_EQ(hzn_testing::ReadFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
      EXPECT_EQ(ModeOf(crt), 0600u);
      EXPECT_EQ(ModeOf(key), 0600u);
    } else {
      EXPECT_EQ(hzn_testing::ReadFile(crt), before_crt);
      EXPECT_EQ(hzn_testing::ReadFile(key), before_key);
    }
    // Nothing of a write is left beside the pair.
    EXPECT_EQ(hzn_testing::Sh("ls -A '" + dir + "'").out, "server.crt\nserver.key\n");
  }
}

TEST_F(WebServerTest, ServesRoutesWithSessions) {
  StartServer(Options());

  RunResult page = Curl({URL("/page")});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.out;
  EXPECT_TRUE(Contains(page.out, "Content-Type: text/html; charset=utf-8\r\n")) << page.out;
  EXPECT_TRUE(Contains(page.out, "Strict-Transport-Security: max-age=63072000; includeSubDomains\r\n"));
  EXPECT_TRUE(Contains(page.out, "Set-Cookie: recaptcha_session_id="));
  EXPECT_TRUE(Contains(page.out, "; Path=/; Max-Age=7200; HttpOnly; Secure\r\n")) << page.out;
  EXPECT_TRUE(Contains(page.out, "\r\n\r\n<html><body>hi</body></html>"));
  EXPECT_EQ(hzn_testing::Sh("ls '" + root_ + "/session' | wc -l").out, "1\n");

  // The caller is the socket peer, whatever a header claims; body values come before the query's.
  RunResult echo = Curl({"-H", "X-Forwarded-For: 203.0.113.9", "-H",
                         "Cookie: a=1; bad name=2; q=\"v\"; c=x\\y", "-d", "token=body",
                         URL("/x/y?token=query")});
  EXPECT_TRUE(Contains(echo.out, "path=/x/y remote=127.0.0.1 token=body cookies=a:1,q:v,"))
      << echo.out;

  // A throwing handler answers 500, and the session lock is free for the next request.
  RunResult boom = Curl({URL("/boom")});
  EXPECT_EQ(boom.out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << boom.out;
  RunResult after = Curl({URL("/page")});
  EXPECT_EQ(after.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after.out;

  // Keep-alive: the second request rides on the first connection.
  RunResult reuse = hzn_testing::Run({"curl", "-sk", "-o", "/dev/null", "-o", "/dev/null", "-w",
                                      "%{num_connects} ", URL("/page"), URL("/page")});
  EXPECT_EQ(reuse.out, "1 0 ");

  RunResult close = Curl({URL("/close")});
  EXPECT_TRUE(Contains(close.out, "Connection: close\r\n")) << close.out;

  RunResult h2 = hzn_testing::Run({"curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_version}",
                      URL("/page")});
  EXPECT_EQ(h2.out, "1.1");

  server_.Stop();
  std::string access = hzn_testing::ReadFile(root_ + "/log/recaptcha_access.log");
  EXPECT_TRUE(Contains(access, "]   0 200 127.0.0.1 /page\n")) << access;
  EXPECT_TRUE(Contains(access, "]   0 200 127.0.0.1 /x/y?token=query\n")) << access;
  EXPECT_TRUE(Contains(access, "]   0 200 127.0.0.1 /boom\n")) << access;
  std::string errors = hzn_testing::ReadFile(root_ + "/log/recaptcha_error.log");
  for (const char* line :
       {"startup/server: server is starting", "startup/server: validating certificates",
        "startup/server: starting channel listener", "startup/server: setting handler: /page",
        "_init_mux:error:empty handler, skipping", "startup/server: listening for connections",
        "server/mux/handler: handler failed: kaboom"}) {
    EXPECT_TRUE(Contains(errors, std::string("   0 ") + line + "\n")) << line << "\n" << errors;
  }
}

// A handler that cannot start a thread it needs ends the program, never only its own request:
// whether it runs on the I/O thread or on a handler thread, the server does not go on without it.
TEST_F(WebServerTest, AHandlerThatCannotStartAThreadEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto no_thread = [](kx_web_session::TWebSession&, TResponseWriter&, const TRequest&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  for (const bool io_thread : {true, false}) {
    SCOPED_TRACE(io_thread ? "I/O thread" : "handler thread");
    TKX_WebServerOpts o = Options();
    o.Handlers.insert(o.Handlers.begin(), {"/nothread", no_thread, false, false, false, io_thread});
    EXPECT_EXIT(
        {
          kx::InstallShortfallEnd("server");
          StartServer(o);
          Curl({URL("/nothread")});
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kx::kShortfallExit),
        "^server: cannot start a thread \\(resource temporarily unavailable\\), ending now\n$");
  }
}

// Handlers run one at a time, whether they run on the I/O thread or the handler thread, with
// sessions (under the session lock) and without (under the server's own).
TEST_F(WebServerTest, HandlersRunOneAtATime) {
  for (bool sessions : {true, false}) {
    SCOPED_TRACE(sessions ? "with sessions" : "without sessions");
    std::atomic<int> active{0};
    std::atomic<bool> overlap{false};
    std::mutex mu;
    std::thread::id slow_thread, quick_thread;
    // The slow handler has begun, has ended; the quick one found it ended.
    std::atomic<bool> slow_in{false}, slow_done{false}, quick_after_slow{false};
    TKX_WebServerOpts o = Options();
    o.UseSession = sessions;
    o.Handlers = {
        {"/slow",
         [&](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest&) {
           if (active++ != 0) overlap = true;
           slow_in = true;
           std::this_thread::sleep_for(std::chrono::milliseconds(600));
           {
             std::lock_guard lock(mu);
             slow_thread = std::this_thread::get_id();
           }
           slow_done = true;
           --active;
           w.Write("slow");
         },
         false, false, false, false},
        {"/quick",
         [&](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest&) {
           if (active++ != 0) overlap = true;
           quick_after_slow = slow_done.load();
           {
             std::lock_guard lock(mu);
             quick_thread = std::this_thread::get_id();
           }
           --active;
           w.Write("quick");
         },
         false, false, false, true},
    };
    StartServer(o);
    // A returning visitor: the quick route then needs no fresh session.
    RunResult first = Curl({URL("/quick")});
    std::string cookie;
    const size_t at = first.out.find("recaptcha_session_id=");
    if (at != std::string::npos) cookie = first.out.substr(at, first.out.find(';', at) - at);
    EXPECT_EQ(sessions, !cookie.empty()) << first.out;
    const std::vector<std::string> quick = {"-H", "Cookie: " + cookie, URL("/quick")};

    std::thread slow([&] { EXPECT_TRUE(Contains(Curl({URL("/slow")}).out, "\r\n\r\nslow")); });
    // The quick request goes once the slow handler is under way, however long curl took to start.
    for (int i = 0; i < 2000 && !slow_in; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(slow_in);
    EXPECT_TRUE(Contains(Curl(quick).out, "\r\n\r\nquick"));
    // It waited for the slow handler.
    EXPECT_TRUE(quick_after_slow);
    slow.join();
    EXPECT_FALSE(overlap);

    // Without anything to wait for, the quick route runs on the connection's thread, not on the
    // handler thread where the slow one ran.
    EXPECT_TRUE(Contains(Curl(quick).out, "\r\n\r\nquick"));
    {
      std::lock_guard lock(mu);
      EXPECT_NE(quick_thread, slow_thread);
    }
    server_.Stop();
  }
}

// A handler that waits on a peer outside the lock holds up no other request meanwhile, and has
// the lock again when it goes on.
TEST_F(WebServerTest, UnlockedWaitLetsOtherHandlersRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, released = false, locked_after = false;
  TKX_WebServerOpts o = Options();
  o.Handlers = {
      {"/wait",
       [&](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest& r) {
         r.Unlocked([&] {
           std::unique_lock lock(mu);
           waiting = true;
           cv.notify_all();
           cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
         });
         std::mutex& session_mu = *server_.SessionManager->Mutex;
         std::thread probe([&] {
           const bool free = session_mu.try_lock();
           if (free) session_mu.unlock();
           locked_after = !free;
         });
         probe.join();
         w.Write("waited");
       }},
      {"/quick", [](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest&) {
         w.Write("quick");
       }},
  };
  StartServer(o);
  std::thread wait([&] { EXPECT_TRUE(Contains(Curl({URL("/wait")}).out, "\r\n\r\nwaited")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting; }));
  }
  // Served while the other handler still waits.
  EXPECT_TRUE(Contains(Curl({URL("/quick")}).out, "\r\n\r\nquick"));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(released);
    released = true;
  }
  cv.notify_all();
  wait.join();
  EXPECT_TRUE(locked_after);
}

// A route bounded in its requests at once turns the next one away at once, without a handler
// thread, and takes requests again as soon as one of those in flight has been answered.
TEST_F(WebServerTest, RouteBoundTurnsAwayRequestsBeyondIt) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
  TKX_WebServerOpts o = Options();
  o.Handlers = {
      {.Url = "/wait",
       .Handler =
           [&](kx_web_session::TWebSession&, TResponseWriter& w, const TRequest& r) {
             r.Unlocked([&] {
               std::unique_lock lock(mu);
               ++waiting;
               cv.notify_all();
               cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
             });
             w.Write("waited");
           },
       .MaxInFlight = 2,
       .RetryAfter = std::chrono::seconds(7)},
      {.Url = "/quick",
       .Handler = [](kx_web_session::TWebSession&, TResponseWriter& w,
                     const TRequest&) { w.Write("quick"); }},
  };
  StartServer(o);
  std::vector<std::thread> held;
  for (int i = 0; i < 2; ++i)
    held.emplace_back([&] { EXPECT_TRUE(Contains(Curl({URL("/wait")}).out, "\r\n\r\nwaited")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting == 2; }));
  }
  const std::string busy = Curl({URL("/wait")}).out;
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_TRUE(Contains(busy, "\r\nRetry-After: 7\r\n")) << busy;
  EXPECT_TRUE(Contains(Curl({URL("/quick")}).out, "\r\n\r\nquick"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waiting, 2);
    released = true;
  }
  cv.notify_all();
  for (auto& t : held) t.join();
  EXPECT_TRUE(Contains(Curl({URL("/wait")}).out, "\r\n\r\nwaited"));
  server_.FlushLogs();
  EXPECT_TRUE(Contains(hzn_testing::ReadFile(root_ + "/log/recaptcha_error.log"),
                       "server/mux/handler: /wait is busy with 2 requests, refused 127.0.0.1 "
                       "with 503"));
  EXPECT_TRUE(Contains(hzn_testing::ReadFile(root_ + "/log/recaptcha_access.log"),
                       "503 127.0.0.1 /wait"));
}

// A start that cannot serve says so instead of leaving a server that never listens.
TEST_F(WebServerTest, StartFailsWhenThePairOrThePortIsUnusable) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  struct Case {
    const char* name;
    std::string crt;  // written over the generated certificate when not empty
    std::string addr;
    std::string err;
    std::string log;
  };
  const Case cases[] = {
      {"port taken", "", "127.0.0.1:" + port,
       "listen tcp4 127.0.0.1:" + port + ": bind: Address already in use",
       "ListenAndServeTLS:Listen: &net.OpError{Op:\"listen\", Net:\"tcp4\", Addr:\"127.0.0.1:" +
           port + "\", Err:\"bind: address already in use\"}"},
      {"certificate unreadable", "garbage\n", "127.0.0.1:0",
       "tls: load certificate " + root_ + "/ssl/server.crt", "ListenAndServeTLS: tls: load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKX_WebServerOpts o = Options();
    o.Addr = c.addr;
    ASSERT_TRUE(server_.Init(o).ok());
    if (!c.crt.empty()) hzn_testing::WriteFile(root_ + "/ssl/server.crt", c.crt, 0600);
    kx::Error err = server_.Start();
    EXPECT_TRUE(Contains(err.text(), c.err)) << err.text();
    server_.Stop();
    EXPECT_TRUE(Contains(hzn_testing::ReadFile(root_ + "/log/recaptcha_error.log"), c.log));
  }
  ::close(taken);
}

// The pair is read into memory and handed to OpenSSL from there: a certificate file with a
// chain serves the whole chain, leaf first.
TEST_F(WebServerTest, ServesTheChainOfTheCertificateFile) {
  const std::string ssl = root_ + "/ssl/";
  ASSERT_EQ(::mkdir(ssl.c_str(), 0700), 0);
  auto openssl = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = hzn_testing::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", ssl + "ca.key", "-out", ssl + "ca.crt", "-subj", "/CN=chain CA", "-days",
           "2"});
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", ssl + "server.key", "-out",
           ssl + "server.csr", "-subj", "/CN=localhost"});
  openssl({"x509", "-req", "-in", ssl + "server.csr", "-CA", ssl + "ca.crt", "-CAkey",
           ssl + "ca.key", "-CAcreateserial", "-out", ssl + "leaf.crt", "-days", "2"});
  hzn_testing::WriteFile(ssl + "server.crt", hzn_testing::ReadFile(ssl + "leaf.crt") +
                                                 hzn_testing::ReadFile(ssl + "ca.crt"));
  StartServer(Options());
  RunResult r = SClient({"-showcerts"});
  size_t certs = 0;
  for (size_t at = 0; (at = r.out.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at) {
    ++certs;
  }
  EXPECT_EQ(certs, 2u) << r.out;
  EXPECT_TRUE(Contains(r.out, "0 s:CN = localhost")) << r.out;
  EXPECT_TRUE(Contains(r.out, "1 s:CN = chain CA")) << r.out;
}

// Lines reach the logs in the order each sender queued them, also when the senders outrun the
// log task, and FlushLogs writes what was queued without stopping the server.
TEST_F(WebServerTest, LogQueuesKeepOrderAndFlush) {
  StartServer(Options());
  constexpr int kLines = 6000;
  auto send = [&](const std::string& name) {
    for (int i = 0; i < kLines; ++i) server_.ChanLogAccess.Send(name + " " + std::to_string(i));
  };
  std::thread a(send, "a"), b(send, "b");
  a.join();
  b.join();
  server_.ChanLogError.Send("last error line");
  server_.FlushLogs();
  const std::string access = hzn_testing::ReadFile(root_ + "/log/recaptcha_access.log");
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    int next = 0;
    std::istringstream lines(access);
    for (std::string line; std::getline(lines, line);) {
      const std::string mark = std::string("]   0 ") + name + " ";
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      ASSERT_EQ(line.substr(at + mark.size()), std::to_string(next)) << line;
      ++next;
    }
    EXPECT_EQ(next, kLines);
  }
  EXPECT_TRUE(Contains(hzn_testing::ReadFile(root_ + "/log/recaptcha_error.log"),
                       "]   0 last error line\n"));
}

TEST_F(WebServerTest, RouterCleansAndRefusesPaths) {
  StartServer(Options());
  struct Case {
    const char* name;
    std::string path;
    std::string status;
    std::string location;
  };
  const Case cases[] = {
      {"dot segment", "/a/./b//c?x=1", "HTTP/1.1 301 Moved Permanently", "Location: /a/b/c?x=1\r\n"},
      {"doubled slash", "//evil.example/", "HTTP/1.1 301 Moved Permanently",
       "Location: /evil.example/\r\n"},
      {"escaped slashes clean too", "/a%2F%2Fb", "HTTP/1.1 301 Moved Permanently",
       "Location: /a/b\r\n"},
      {"dot-dot refused", "/a/../page", "HTTP/1.1 400 Bad Request", ""},
      {"escaped dot-dot refused", "/%2e%2e/etc/passwd", "HTTP/1.1 400 Bad Request", ""},
      {"NUL refused", "/a%00b", "HTTP/1.1 400 Bad Request", ""},
      {"bad escape", "/a%zz", "HTTP/1.1 400 Bad Request", ""},
      {"exact route only", "/page/", "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Curl({URL(c.path)});
    EXPECT_EQ(r.out.rfind(c.status + "\r\n", 0), 0u) << r.out;
    if (!c.location.empty()) {
      EXPECT_TRUE(Contains(r.out, c.location)) << r.out;
    }
  }
  RunResult r = Curl({URL("/a/./b")});
  EXPECT_TRUE(Contains(r.out, "\r\n\r\n<a href=\"/a/b\">Moved Permanently</a>.\n\n")) << r.out;
}

// Requests whose head or body is too large, or which the HTTP layer cannot take, end with a 4xx
// answer and a line in the error log; the server goes on serving. Large but valid ones are served.
TEST_F(WebServerTest, OversizedRequestsAreRefused) {
  StartServer(Options());
  auto raw = [&](const std::string& head) {
    return hzn_testing::Run(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + port_, "-quiet", "-ign_eof"},
        "GET " + head + "\r\n\r\n", std::chrono::seconds(20));
  };
  std::string many_headers = "/page HTTP/1.1\r\nHost: x";
  for (int i = 0; i < 300; ++i) {
    many_headers += "\r\nX-Big" + std::to_string(i) + ": " + std::string(4000, 'a');
  }
  std::string many_cookies = "Cookie: ";
  for (int i = 0; i < 10000; ++i) many_cookies += "c=v; ";
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {"header value over 64 KiB", "/page HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(100000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"header name over 64 KiB", "/page HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": 1",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"head over 1 MiB", many_headers, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"malformed header line", "/page HTTP/1.1\r\nHost: x\r\nno colon here",
       "HTTP/1.1 400 Bad Request\r\n"},
      // The served ones ask for the connection to end after the answer, so that the client ends
      // there instead of waiting out its limit on a kept-alive connection.
      {"long path", "/" + std::string(70000, 'p') + " HTTP/1.1\r\nHost: x\r\nConnection: close",
       "HTTP/1.1 200 OK\r\n"},
      {"long cookie",
       "/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\nCookie: c=" + std::string(60000, 'c'),
       "HTTP/1.1 200 OK\r\n"},
      {"many cookies", "/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + many_cookies,
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = raw(c.head);
    EXPECT_EQ(r.out.substr(0, c.status.size()), c.status) << r.out.substr(0, 200);
  }
  hzn_testing::WriteFile(root_ + "/body", std::string(2 << 20, 'b'));
  RunResult body = Curl({"--data-binary", "@" + root_ + "/body", URL("/page")});
  EXPECT_EQ(body.out.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << body.out;
  // The server is still there.
  RunResult page = Curl({URL("/page")});
  EXPECT_EQ(page.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.out;
  server_.Stop();
  const std::string errors = hzn_testing::ReadFile(root_ + "/log/recaptcha_error.log");
  for (const char* line : {"server/conn: refused a request from 127.0.0.1 with 431: header limit exceeded\n",
                           "server/conn: refused a request from 127.0.0.1 with 400: bad field\n",
                           "server/conn: refused a request from 127.0.0.1 with 413: body limit exceeded\n"}) {
    EXPECT_TRUE(Contains(errors, line)) << line << errors;
  }
}

TEST_F(WebServerTest, AccessList) {
  TKX_WebServerOpts o = Options();
  o.ACL = {"10.0.0.0/8"};
  StartServer(o);
  // 127.0.0.1 always passes; 127.0.0.2 is another loopback caller outside the list.
  RunResult ok = Curl({URL("/page")});
  EXPECT_EQ(ok.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok.out;
  RunResult refused = Curl({"--interface", "127.0.0.2", URL("/page?q=1")});
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused.out;
  EXPECT_TRUE(Contains(refused.out, "Strict-Transport-Security: max-age=63072000; includeSubDomains"));
  EXPECT_TRUE(Contains(refused.out, "\r\n\r\n403 - Forbidden")) << refused.out;
  EXPECT_FALSE(Contains(refused.out, "Set-Cookie")) << refused.out;
  server_.Stop();
  EXPECT_TRUE(Contains(hzn_testing::ReadFile(root_ + "/log/recaptcha_access.log"),
                       "]   0 403 127.0.0.2 /page?q=1\n"));
  EXPECT_TRUE(Contains(hzn_testing::ReadFile(root_ + "/log/recaptcha_error.log"),
                       "]   0 not in acl: 127.0.0.2\n"));
}

TEST(WebServerACLTest, Entries) {
  struct Case {
    const char* name;
    std::vector<std::string> acl;
    std::string host;
    bool pass;
  };
  const Case cases[] = {
      {"empty list passes all", {}, "198.51.100.1", true},
      {"loopback passes any list", {"10.0.0.0/8"}, "127.0.0.1", true},
      {"inside network", {"10.0.0.0/8"}, "10.1.2.3", true},
      {"outside network", {"10.0.0.0/8"}, "11.0.0.1", false},
      {"exact address", {"junk", "192.0.2.7"}, "192.0.2.7", true},
      {"network with host bits", {"192.0.2.77/24"}, "192.0.2.1", true},
      {"ipv6 network", {"2001:db8::/32"}, "2001:db8::1", true},
      {"mapped address", {"10.0.0.0/8"}, "::ffff:10.0.0.1", true},
      {"no address", {"10.0.0.0/8"}, "", false},
      {"bad prefix skipped", {"10.0.0.0/33"}, "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKX_WebServer server;
    server.Opts.ACL = c.acl;
    EXPECT_EQ(server.ACL_Test(c.host), c.pass);
  }
}

int ConnectRaw(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(WebServerTest, PlainHTTPGetsTheHTTPSText) {
  StartServer(Options());
  int fd = ConnectRaw(port_);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(ReadAll(fd),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  ::close(fd);

  RunResult curl = hzn_testing::Run({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + port_ + "/"});
  EXPECT_EQ(curl.out, "Client sent an HTTP request to an HTTPS server.\n");
}

TEST_F(WebServerTest, SilentClientIsDroppedAfterTheHandshakeTimeout) {
  StartServer(Options());
  int fd = ConnectRaw(port_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(fd), "");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LE(waited, std::chrono::seconds(10));
  ::close(fd);
}

bool WaitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr char kBoundLine[] =
    "]   0 kx_web_server.accept:error:3 connections held, the most allowed at once; new "
    "connections wait until one ends\n";

// A visitor that sends a request head and then only part of the body, holding its connection
// for as long as the server lets it read.
std::unique_ptr<testing::Client> SlowVisitor(const std::string& port) {
  auto c = std::make_unique<testing::Client>(port);
  EXPECT_TRUE(c->ok());
  EXPECT_TRUE(c->Write("POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  return c;
}

// Beyond the connections held at once, new ones wait in the listen queue until one ends; the
// error log says once that the bound was reached, also when it is reached again within the
// minute; once the slow ones end, every waiting connection is served.
TEST_F(WebServerTest, ConnectionsBeyondTheBoundWaitUntilOneEnds) {
  TKX_WebServerOpts o = Options();
  o.ConnectionsMax = 3;
  StartServer(o);
  const std::string log = root_ + "/log/recaptcha_error.log";
  auto said = [&] {
    server_.FlushLogs();
    return Count(hzn_testing::ReadFile(log), kBoundLine);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<testing::Client>> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(SlowVisitor(port_));
    // Visitors beyond the bound: their connections are taken by the kernel and wait there.
    std::vector<std::thread> handshakes;
    for (int i = 0; i < 2; ++i) {
      handshakes.emplace_back([&] {
        // It waits for as long as the slow visitors hold on, which a loaded machine prolongs.
        auto c = std::make_unique<testing::Client>(port_, 120);
        if (c->ok() && c->Write("GET /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) {
          EXPECT_TRUE(c->ReadAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
        } else {
          ADD_FAILURE() << "a waiting visitor was not served";
        }
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return Queued() == 2; })) << Queued();
    EXPECT_TRUE(WaitUntil([&] { return said() == 1; })) << hzn_testing::ReadFile(log);
    // One slow visitor gone: one waiting visitor is taken in, the other waits on.
    slow.pop_back();
    EXPECT_TRUE(WaitUntil([&] { return Queued() == 1; })) << Queued();
    slow.clear();
    for (auto& t : handshakes) t.join();
    EXPECT_EQ(Queued(), 0);
    RunResult page = Curl({URL("/page")});
    EXPECT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\n")) << page.out;
  }
  EXPECT_EQ(said(), 1);
}

// At the bound, a connection idle between requests makes room for a new one: the new visitor is
// served at once, and the bound is not said to be reached.
TEST_F(WebServerTest, IdleConnectionMakesRoomAtTheBound) {
  TKX_WebServerOpts o = Options();
  o.ConnectionsMax = 3;
  StartServer(o);
  auto slow = SlowVisitor(port_);
  auto slow2 = SlowVisitor(port_);
  testing::Client idle(port_);
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.Write("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.ReadAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
  RunResult page = Curl({URL("/page")});
  EXPECT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\n")) << page.out;
  EXPECT_EQ(idle.Read(1), "");  // closed to make room
  server_.FlushLogs();
  EXPECT_FALSE(Contains(hzn_testing::ReadFile(root_ + "/log/recaptcha_error.log"),
                        "kx_web_server.accept:error:"));
}

struct TLSCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  std::string shows;  // text the client prints about the session
};

const TLSCase kTLSCases[] = {
    {"TLS 1.1 refused", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, false, ""},
    {"TLS 1.2 takes the server's first suite",
     {"-tls1_2", "-cipher",
      "AES256-SHA:AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384"},
     true, "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
    {"second suite", {"-tls1_2", "-cipher", "AES256-SHA:AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA"},
     true, "Cipher is ECDHE-RSA-AES256-SHA"},
    {"third suite", {"-tls1_2", "-cipher", "AES256-SHA:AES256-GCM-SHA384"}, true,
     "Cipher is AES256-GCM-SHA384"},
    {"fourth suite", {"-tls1_2", "-cipher", "AES256-SHA"}, true, "Cipher is AES256-SHA"},
    {"other TLS 1.2 suites refused", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, false,
     ""},
    {"TLS 1.2 curve by server preference", {"-tls1_2", "-groups", "P-256:P-384:P-521"}, true,
     "Server Temp Key: ECDH, secp521r1"},
    {"X25519-only client refused", {"-groups", "X25519"}, false, ""},
    {"X25519-only client refused on TLS 1.3", {"-tls1_3", "-groups", "X25519"}, false, ""},
    {"X25519-only ECDHE client refused on TLS 1.2",
     {"-tls1_2", "-groups", "X25519", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA"},
     false, ""},
    {"X25519-only client on TLS 1.2 falls back to RSA key exchange",
     {"-tls1_2", "-groups", "X25519"}, true, "Cipher is AES256-GCM-SHA384"},
    {"TLS 1.3 with a NIST curve", {"-tls1_3", "-groups", "X25519:P-256"}, true,
     "New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256"},
    {"HTTP/2 only refused", {"-alpn", "h2"}, false, ""},
    {"HTTP/1.1 chosen", {"-alpn", "h2,http/1.1"}, true, "ALPN protocol: http/1.1"},
};

void CheckTLS(const std::function<RunResult(std::vector<std::string>)>& sclient) {
  for (const auto& c : kTLSCases) {
    SCOPED_TRACE(c.name);
    RunResult r = sclient(c.args);
    std::string all = r.out + r.err;
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << all;
      EXPECT_TRUE(Contains(all, c.shows)) << all;
    } else {
      EXPECT_NE(r.status, 0) << all;
      EXPECT_TRUE(!Contains(all, "Cipher is ") || Contains(all, "Cipher is (NONE)")) << all;
    }
  }
}

TEST_F(WebServerTest, TLSPolicy) {
  StartServer(Options());
  CheckTLS([this](std::vector<std::string> a) { return SClient(std::move(a)); });
}

// The host's OpenSSL configuration may have been loaded by something else in the process before
// the server starts; the policy must hold all the same.
TEST_F(WebServerTest, TLSPolicyIgnoresHostConfiguration) {
  std::string conf = root_ + "/openssl.cnf";
  hzn_testing::WriteFile(conf,
                         "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                         "[sys]\nMinProtocol = TLSv1.3\nCipherString = AES128-SHA\n"
                         "Groups = X25519\nOptions = -ServerPreference\n");
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  ::unsetenv("OPENSSL_CONF");
  SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
  bool loaded = SSL_CTX_get_min_proto_version(probe) == TLS1_3_VERSION;
  SSL_CTX_free(probe);
  if (!loaded) GTEST_SKIP() << "OpenSSL was initialised earlier in this process; run this test alone";
  StartServer(Options());
  CheckTLS([this](std::vector<std::string> a) { return SClient(std::move(a)); });
}

}  // namespace
}  // namespace kx_web_server
