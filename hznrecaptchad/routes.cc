#include <errno.h>
#include <limits.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "hzn/hzn_state/hznd.h"
#include "hznrecaptchad/recaptchad.h"
#include "kx/go.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_web/kx_web_template/template.h"

namespace hznrecaptchad {

namespace web = kx_web_server;

namespace {

// A static file of the web root: a sub-path matching `pattern` reads the file named by the
// pattern's first group from `dir`.
struct TStaticKind {
  const char* pattern;
  const char* dir;
  const char* content_type;
  const char* missing;  // body of the 404, before the read error
};

// js and css are not anchored at the end on purpose: source maps (a.js.map) are served too.
constexpr std::array<TStaticKind, 4> kStatic = {{
    {R"(.*lib/js/(.*\.js))", "lib/js/", "text/javascript; charset=utf-8", "Javascript not found: "},
    {R"(.*lib/css/(.*\.css))", "lib/css/", "text/css; charset=utf-8", "css not found: "},
    {R"(.*lib/img/(.*\.png)$)", "lib/img/", "image/png; charset=utf-8", "img not found: "},
    {R"(.*lib/img/(.*\.svg)$)", "lib/img/", "image/svg+xml; charset=utf-8", "img not found: "},
}};

const std::array<std::unique_ptr<RE2>, 4>& staticPatterns() {
  static const std::array<std::unique_ptr<RE2>, 4> compiled = [] {
    std::array<std::unique_ptr<RE2>, 4> out;
    for (size_t i = 0; i < kStatic.size(); ++i) out[i] = std::make_unique<RE2>(kStatic[i].pattern);
    return out;
  }();
  return compiled;
}

std::string callerOf(const std::string& remote_addr) {
  return remote_addr.substr(0, remote_addr.find(':'));
}

// Opens the static file `name` of `dir` to be sent, only when it is a regular file that lies in
// `dir` once links are followed: a link may lead to another file there, never out of it. The
// file is sent from the descriptor in pieces, so its size costs no memory.
kx::Result<web::TResponseWriter::TFileBody> openStatic(const std::string& dir,
                                                       const std::string& name) {
  const std::string path = dir + name;
  struct stat st {};
  kx::Result<int> opened = kx_file::FileOpenRegular(path, &st);
  if (!opened.ok()) return opened.error();
  auto fd = std::make_shared<const kx_file::TFd>(*opened);
  // Where the descriptor really leads, links and all, as the kernel resolved them on opening.
  std::array<char, PATH_MAX + 1> real{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd->get());
  const ssize_t n = ::readlink(link.c_str(), real.data(), PATH_MAX);
  if (n <= 0) return kx::Err(kx::PathErrorText("open", path, n < 0 ? errno : ENOENT));
  char* real_dir = ::realpath(dir.c_str(), nullptr);
  if (real_dir == nullptr) return kx::Err(kx::PathErrorText("open", path, errno));
  const std::string inside = std::string(real_dir) + "/";
  ::free(real_dir);
  if (std::string_view(real.data(), static_cast<size_t>(n)).substr(0, inside.size()) != inside) {
    return kx::Err("open " + path + ": leads outside " + dir);
  }
  return web::TResponseWriter::TFileBody{std::move(fd), static_cast<uint64_t>(st.st_size), path};
}

kx::json::Value text(std::string s) {
  kx::json::Value v;
  v.kind = kx::json::Value::Kind::String;
  v.s = std::move(s);
  return v;
}

void noCache(boost::beast::http::fields& h) {
  h.set("Cache-Control", "no-cache, no-store, must-revalidate");
  h.set("Pragma", "no-cache");
  h.set("Expires", "0");
}

}  // namespace

kx::Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  const std::string prefix = "strconv.Atoi: parsing \"" + std::string(s) + "\": ";
  if (!syntax) return kx::Err(prefix + "invalid syntax");
  std::optional<int64_t> n = kx::ParseInt(s);
  if (!n) return kx::Err(prefix + "value out of range");
  return *n;
}

void TRecaptchad::log(const std::string& line) {
  if (RecapLog) RecapLog->Write(0, line);
}

kx::Result<kx_web_template::TTemplate> TRecaptchad::page(const std::string& path) {
  struct stat st {};
  const bool seen = ::stat(path.c_str(), &st) == 0;
  auto cached = pages_.find(path);
  if (seen && cached != pages_.end()) {
    const struct stat& was = cached->second.seen;
    if (was.st_dev == st.st_dev && was.st_ino == st.st_ino && was.st_size == st.st_size &&
        was.st_mtim.tv_sec == st.st_mtim.tv_sec && was.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
        was.st_ctim.tv_sec == st.st_ctim.tv_sec && was.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
      return cached->second.tmpl;
    }
  }
  kx::Result<kx_web_template::TTemplate> parsed = kx_web_template::TTemplate::ParseFiles(path);
  if (parsed.ok() && seen) {
    pages_[path] = TParsedPage{st, *parsed};
  } else {
    pages_.erase(path);
  }
  return parsed;
}

void TRecaptchad::pageFailed(web::TResponseWriter& w, const std::string& path,
                             const kx::Error& why) {
  RecapServer.ChanLogError.Send("hznrecaptchad.RecapLanding:error - page " + path +
                                " cannot be served: " + why.text());
  web::Error(w, "Internal Server Error " + why.text(), 500);
}

void TRecaptchad::RecapLanding(kx_web_session::TWebSession&, web::TResponseWriter& w,
                               const web::TRequest& r) {
  const std::string sub = r.Path.empty() ? std::string() : r.Path.substr(1);
  const bool root = kx::TrimSpace(sub).empty();

  auto& h = w.Header();
  h.set("X-Frame-Options", "DENY");
  h.set("X-XSS-Protection", "1; mode=block");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  noCache(h);
  // A caller that this daemon let go reaches it only over a connection opened while it was
  // blocked; ending each such connection after one answer sends its next request to the site.
  auto done = RecapStore.find(callerOf(r.RemoteAddr));
  if (done != RecapStore.end() && done->second > 0) h.set("Connection", "close");

  // Static files first: the page's scripts, style sheets and images are served whatever state the
  // templates are in, so a broken page still shows with its look and its widget.
  const std::string& webroot = RecapServer.Opts.WebRootPath;
  for (size_t i = 0; i < kStatic.size(); ++i) {
    const RE2& re = *staticPatterns()[i];
    if (!RE2::PartialMatch(sub, re)) continue;
    std::string file = sub;
    RE2::GlobalReplace(&file, re, "\\1");
    kx::Result<web::TResponseWriter::TFileBody> body =
        openStatic(webroot + kStatic[i].dir, file);
    if (!body.ok()) {
      w.WriteHeader(404);
      w.Write(kStatic[i].missing + body.error().text());
      return;
    }
    h.set("Content-Type", kStatic[i].content_type);
    w.WriteHeader(200);
    w.WriteFile(std::move(*body));
    return;
  }

  const std::string name = root ? "recaptchad_gdpr" : "recaptchad_check";
  const std::string path = webroot + name + ".gohtml";
  kx::Result<kx_web_template::TTemplate> tmpl = page(path);
  if (!tmpl.ok()) {
    pageFailed(w, path, tmpl.error());
    return;
  }
  // The pages take the widget's settings; the template escapes them for HTML text, and the
  // page's script reads them from there.
  kx::json::Value data;
  data.kind = kx::json::Value::Kind::Object;
  data.o["SiteKey"] = text(Config.Get(kSettingSiteKey));
  data.o["WidgetURL"] = text(Config.Get(kSettingWidgetURL));
  // Rendered whole before anything is sent: a page cut off by an error is never a success.
  std::string out;
  if (kx::Error err = tmpl->ExecuteTemplate(out, name, data)) {
    pageFailed(w, path, err);
    return;
  }
  w.WriteHeader(200);
  w.Write(out);
}

void TRecaptchad::ShunCountHandle(kx_web_session::TWebSession&, web::TResponseWriter& w,
                                  const web::TRequest& r) {
  const std::string ip = callerOf(r.RemoteAddr);
  const int64_t count = RecapStore.try_emplace(ip, 0).first->second;
  kx::Result<int64_t> limit = Atoi(Config.Get(kSettingLimit));
  if (!limit.ok()) {
    log("hznrecaptchad.ShunCountHandle:error - Failed to convert recaptcha limit: " +
        limit.error().text());
    web::Error(w, "hznrecaptchad.ShunCountHandle:error - Failed to convert recaptcha limit.", 503);
    return;
  }
  w.Write(std::to_string(*limit - count));
}

void TRecaptchad::UnshunHandle(kx_web_session::TWebSession&, web::TResponseWriter& w,
                               const web::TRequest& r) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t colon = r.RemoteAddr.find(':', start);
    parts.push_back(r.RemoteAddr.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string ip = parts.front();
  RecapStore.try_emplace(ip, 0);
  if (parts.size() < 2) {
    const std::string msg =
        "hznrecaptchad.UnshunHandle:error - Failed to parse ip from " + kx::FormatList(parts);
    log(msg);
    web::Error(w, msg, 503);
    return;
  }
  kx::Result<int64_t> limit = Atoi(Config.Get(kSettingLimit));
  if (!limit.ok()) {
    web::Error(w, "hznrecaptchad.UnshunHandle:error - Failed to convert recaptcha limit.", 503);
    return;
  }
  // Asked before the provider is, and again once it answered: other requests ran meanwhile, and
  // may have used up the caller's unblocks (or the nightly clearing replaced the table).
  auto at_limit = [&] {
    if (RecapStore.try_emplace(ip, 0).first->second < *limit) return false;
    log("hznrecaptchad.UnshunHandle:info - refused to unshun ip " + ip +
        " , due to unshun limit restrictions.");
    w.WriteHeader(403);
    return true;
  };
  if (at_limit()) return;

  // Nothing happens for a caller until the provider confirms that it solved the challenge.
  TVerifyOpts verify;
  verify.URL = Config.Get(kSettingVerifyURL);
  verify.Secret = Config.Get(kSettingSecret);
  verify.CAFile = Config.Get(kSettingVerifyCA);
  if (verify.Secret.empty() || verify.URL.empty()) {
    log("hznrecaptchad.UnshunHandle:error - refused to unshun ip " + ip + " , " +
        (verify.Secret.empty() ? kSettingSecret : kSettingVerifyURL) +
        " is not set, so no captcha answer can be verified.");
    w.WriteHeader(403);
    return;
  }
  // One check per caller at a time, so that one caller's requests hold at most one handler
  // thread while they wait on the provider.
  if (!verifying_.insert(ip).second) {
    log("hznrecaptchad.UnshunHandle:info - refused to unshun ip " + ip +
        " , a captcha check for it is still running.");
    w.WriteHeader(403);
    return;
  }
  // The provider may take seconds: other visitors are served meanwhile.
  kx::Error not_verified;
  try {
    r.Unlocked([&] { not_verified = VerifyToken(verify, r.FormValue(kTokenField), ip); });
  } catch (...) {
    verifying_.erase(ip);
    throw;
  }
  verifying_.erase(ip);
  if (not_verified) {
    log("hznrecaptchad.UnshunHandle:info - refused to unshun ip " + ip +
        " , captcha not verified: " + not_verified.text());
    w.WriteHeader(403);
    return;
  }
  if (at_limit()) return;

  kx_exec::TCmdResult res = kx_exec::Exec("ipset", {"del", hzn_state::kActiveResponseSet, ip});
  // Failed() and not the exit code alone: an ipset that never ran has deleted nothing.
  if (res.Failed()) {
    const std::string msg =
        std::string("hznrecaptchad.UnshunHandle:error - Failed to delete ip from set ") +
        hzn_state::kActiveResponseSet;
    log(msg);
    web::Error(w, msg, 503);
    return;
  }
  log("hznrecaptchad.UnshunHandle: Ip succesfully unshunned: " + ip);
  ++RecapStore[ip];
  noCache(w.Header());
  // The caller is out of the set: its next connection must reach the site, not this daemon.
  w.Header().set("Connection", "close");
  w.WriteHeader(200);
}

void TRecaptchad::ScheduleCallBack() { RecapStore = {}; }

}  // namespace hznrecaptchad
