#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "hznrecaptchad/recaptchad.h"
#include "kx/go.h"
#include "kx_common/common.h"

namespace hznrecaptchad {

namespace {

struct TAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

kx::Result<TAccount> lookupAccount(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return TAccount{pw.pw_uid, pw.pw_gid};
    if (err == 0 || err == ENOENT || err == ESRCH) return kx::Err("user: unknown user " + name);
    return kx::Err("user: lookup username " + name + ": " + kx::ErrnoText(err));
  }
}

}  // namespace

namespace {
// Whether standard output ends with a line end; the start-up writes it from one task at a time.
std::atomic<bool> g_at_line_start{true};
}  // namespace

void Say(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  g_at_line_start = text.back() == '\n';
}

void SayLine(std::string_view text) {
  std::string line = g_at_line_start ? "" : "\n";
  line += text;
  line += '\n';
  Say(line);
}

void TRecaptchad::ServerInit() {
  // Without the account the logs stay root's, which only makes them harder to read for the
  // console; serving is not at stake.
  TAccount account;
  kx::Result<TAccount> found = lookupAccount(kAccount);
  if (found.ok()) {
    account = *found;
  } else {
    SayLine(found.error().text());
  }

  namespace web = kx_web_server;
  web::TKX_WebServerOpts opts;
  opts.WebRootPath = kWebRootPath;
  opts.LogPath = "/var/hzn/log/";
  opts.LogPrefix = "recaptcha_";
  opts.LogUser = account.uid;
  opts.LogGroup = account.gid;
  opts.SSLPath = "/var/hzn/etc/.ssl/";
  opts.SSLServer = Config.Get(kSettingCertificate);
  opts.SSLClient = {"hznrecaptcha_client"};
  opts.Addr = ":29999";
  opts.IsTLS = true;
  opts.IsMutualTLS = false;
  opts.IsWebsocket = false;
  opts.UseACL = true;
  opts.ACL = {};
  opts.UseSession = true;
  auto bind = [this](void (TRecaptchad::*route)(kx_web_session::TWebSession&, web::TResponseWriter&,
                                                const web::TRequest&)) {
    return [this, route](kx_web_session::TWebSession& s, web::TResponseWriter& w,
                         const web::TRequest& r) { (this->*route)(s, w, r); };
  };
  // "/unshun" waits on the CAPTCHA provider and on ipset; the pages and the count never wait.
  // Checks that hang on the provider may hold half the handler threads, never more: the others
  // stay for the visitors whose first request needs one (a fresh session's identifier takes a
  // program run). A check ends within the verify time limit, hence the retry time.
  opts.Handlers = {
      {.Url = "/", .Handler = bind(&TRecaptchad::RecapLanding), .IsNonBlocking = true},
      {.Url = "/unshun",
       .Handler = bind(&TRecaptchad::UnshunHandle),
       .MaxInFlight = web::kHandlerThreads / 2,
       .RetryAfter = TVerifyOpts{}.Timeout},
      {.Url = "/shun_count", .Handler = bind(&TRecaptchad::ShunCountHandle), .IsNonBlocking = true},
  };
  opts.SessionManagerOpts.SessionCookiePath = std::string(kx_web_session::kConsoleSessionPath);
  opts.SessionManagerOpts.SessionCookieName = "recaptcha_session_id";
  opts.SessionManagerOpts.SessionKeyPath = std::string(kx_web_session::kConsoleSessionKeyPath);
  opts.SessionManagerOpts.MaxAge = 120;
  // The session clean-up names the files it leaves in place in the daemon's log.
  opts.SessionManagerOpts.CallbackLog = [this](int, const std::string& text) { log(text); };

  kx::Result<std::shared_ptr<kx_log::TKXLog>> opened =
      kx_log::LogOpen(kLogPath, account.uid, account.gid);
  RecapLog = opened.value();
  if (!opened.ok()) SayLine(opened.error().text());

  RecapStore = {};
  RecapScheduler.JobCreate(
      kx_common::UUIDGenerate(), "nightly_recaptcha_clear", [this] { ScheduleCallBack(); }, nullptr,
      {}, false, true, "every 1 day at 00:00");

  kx::Error server_err = RecapServer.Init(opts);
  // A file damaged since the first read is neither used nor rewritten: the values of that read
  // stay in force, and the log says why.
  if (kx::Error err = Config.Init(hzn_config::kConfigPath,
                                  [this](int, const std::string& text) { log(text); })) {
    log("hznrecaptchad.ServerInit:error - Failed to initialize hzn_config: " + err.text());
  }
  // On a line of its own: the start that cannot serve says so next, and an admin must see which
  // file failed and why.
  if (server_err) SayLine(server_err.text());
}

}  // namespace hznrecaptchad
