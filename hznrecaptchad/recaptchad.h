#pragma once
// The CAPTCHA unblock daemon: its one state record and its three routes. The firewall sends the
// web traffic of actively blocked addresses to this daemon; "/" serves the pages of the web root
// (a consent page for the bare root, the check page for any other path, and their static files),
// "/shun_count" tells the caller how many self-unblocks it has left, and "/unshun" removes the
// caller's own address from the active-response set once the CAPTCHA provider has confirmed the
// widget's answer, a limited number of times per address.
//
// The caller is always the socket peer: forwarding headers are never consulted, since anyone can
// write them.
//
// Concurrency: the record is filled during start-up, before serving starts. Afterwards the
// server runs the routes one at a time under the session manager's lock, and only they (and the
// nightly clearing, under the same lock if anything ever ran it) touch RecapStore, so the table
// has no lock of its own. "/unshun" releases that lock only while it waits on the CAPTCHA
// provider, touching nothing of the record meanwhile. The settings are only read after start-up.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "hzn/hzn_config/config.h"
#include "kx/error.h"
#include "kx_log/log.h"
#include "kx_scheduler2/scheduler.h"
#include "kx_web/kx_web_server/server.h"
#include "kx_web/kx_web_session/session.h"
#include "kx_web/kx_web_template/template.h"

namespace hznrecaptchad {

inline constexpr char kWebRootPath[] = "/var/hzn/www/";
inline constexpr char kLogPath[] = "/var/hzn/log/hzn_recaptchad.log";
inline constexpr char kPidPath[] = "/var/hzn/data/hznrecaptchad.pid";
inline constexpr char kAccount[] = "venlow";

// Settings. The limit is the product's own; the others connect the pages and the daemon to the
// CAPTCHA provider: the widget's site key and script address for the page, and the secret, the
// verify endpoint and, when that endpoint's certificate is not signed by an authority of the
// host's store, the CA file to check it with.
inline constexpr char kSettingLimit[] = "FW_AR_RECAPTCHA_LIMIT";
inline constexpr char kSettingCertificate[] = "HZNWEB_CERTIFICATE";
inline constexpr char kSettingSecret[] = "FW_AR_RECAPTCHA_SECRET";
inline constexpr char kSettingVerifyURL[] = "FW_AR_RECAPTCHA_VERIFY_URL";
inline constexpr char kSettingVerifyCA[] = "FW_AR_RECAPTCHA_VERIFY_CA";
inline constexpr char kSettingSiteKey[] = "FW_AR_RECAPTCHA_SITEKEY";
inline constexpr char kSettingWidgetURL[] = "FW_AR_RECAPTCHA_WIDGET_URL";

// The form field (body or query) in which the page posts the widget's answer to "/unshun".
inline constexpr char kTokenField[] = "g-recaptcha-response";

// What a verification needs to reach the provider.
struct TVerifyOpts {
  std::string URL;     // https only
  std::string Secret;  // never logged, never on a command line
  std::string CAFile;  // empty: the host's trust store
  std::chrono::seconds Timeout{5};
};

// Asks the provider's verify endpoint, through curl with certificate verification and a time
// limit, whether `token` is a solved challenge of the visitor at `ip`. Empty when confirmed,
// otherwise why not (the text holds neither the secret nor the token).
kx::Error VerifyToken(const TVerifyOpts& opts, const std::string& token, const std::string& ip);

// strconv.Atoi: a decimal integer, or "strconv.Atoi: parsing \"x\": invalid syntax" /
// "...: value out of range".
kx::Result<int64_t> Atoi(std::string_view s);

// Writes a start-up line to standard output at once.
void Say(std::string_view text);
// Writes a message on a line of its own: after a line end when the output so far does not end
// with one, and with a line end of its own.
void SayLine(std::string_view text);

class TRecaptchad {
 public:
  hzn_config::THZNConfig Config;
  kx_web_server::TKX_WebServer RecapServer;
  std::shared_ptr<kx_log::TKXLog> RecapLog;  // the daemon's own log; lines are dropped when unset
  kx_scheduler2::TScheduler RecapScheduler;
  std::map<std::string, int64_t> RecapStore;  // granted unblocks per caller address

  // Wires the HTTPS server with the three routes, opens the daemon's log, registers the nightly
  // clearing job and reads the settings again with repair. Prints every failure itself.
  void ServerInit();

  void RecapLanding(kx_web_session::TWebSession& session, kx_web_server::TResponseWriter& w,
                    const kx_web_server::TRequest& r);
  void ShunCountHandle(kx_web_session::TWebSession& session, kx_web_server::TResponseWriter& w,
                       const kx_web_server::TRequest& r);
  void UnshunHandle(kx_web_session::TWebSession& session, kx_web_server::TResponseWriter& w,
                    const kx_web_server::TRequest& r);
  // Body of the job "nightly_recaptcha_clear": every address gets its full limit again.
  void ScheduleCallBack();

 private:
  void log(const std::string& text);
  // Answers 500 for a page that cannot be rendered whole, with a line naming it in the error log.
  void pageFailed(kx_web_server::TResponseWriter& w, const std::string& path, const kx::Error& why);
  // The page template at `path`, parsed again whenever the file changed (or cannot be looked
  // at), so an edited page is live at once and a missing or broken one fails every request.
  kx::Result<kx_web_template::TTemplate> page(const std::string& path);

  struct TParsedPage {
    struct stat seen {};
    kx_web_template::TTemplate tmpl;
  };
  std::map<std::string, TParsedPage> pages_;  // used by the routes only, one at a time
  std::set<std::string> verifying_;  // callers whose CAPTCHA answer the provider is checking
};

}  // namespace hznrecaptchad
