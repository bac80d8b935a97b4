/*
 * Runs the daemon's request handlers as plain member calls, with no listening server, against a
 * scratch web root, log and settings table. A fixture builds that world per test; tests write
 * pages or settings, call a route, then compare the response object, the log text and the
 * per-caller count. Settings must be in place before a route is called, because the handlers read
 * them on each request. None of the unblock requests made here gets as far as the ipset deletion:
 * they stop at a refusal or an error, so the firewall set is not touched.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hznrecaptchad/recaptchad.h"
#include "tests/support/testing.h"

namespace hznrecaptchad {
namespace {

using kx_web_server::TRequest;
using kx_web_server::TResponseWriter;

// The defaults matter to the tests: a limit of 3 is why an unused caller is told "3", and the
// empty secret and endpoint mean that no captcha can be verified until a test sets both.
constexpr char kSchema[] = R"({"section": [{"section_name": "Firewall", "config_setting": [
  {"name": "FW_AR_RECAPTCHA_LIMIT", "value_default": "3", "setting_type": "int"},
  {"name": "FW_AR_RECAPTCHA_SECRET", "value_default": "", "setting_type": "string"},
  {"name": "FW_AR_RECAPTCHA_VERIFY_URL", "value_default": "", "setting_type": "string"},
  {"name": "FW_AR_RECAPTCHA_VERIFY_CA", "value_default": "", "setting_type": "string"},
  {"name": "FW_AR_RECAPTCHA_SITEKEY", "value_default": "", "setting_type": "string"},
  {"name": "FW_AR_RECAPTCHA_WIDGET_URL", "value_default": "", "setting_type": "string"}]}]})";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// gtest builds a new fixture for each test, so the caller counts, the page cache and the settings
// in d_ do not carry over from one test to the next.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, since mkdtemp puts the directory's real
    // name over the XXXXXX in place.
    char dir[] = "/tmp/hznrecaptchad_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // The closing slash is needed: the handler appends names such as "lib/js/" and
    // "recaptchad_check" straight to this path.
    d_.RecapServer.Opts.WebRootPath = root_ + "/www/";
    // Opened for the user who runs the test, where the daemon would use its own account.
    auto log = kx_log::LogOpen(root_ + "/recaptchad.log", getuid(), getgid());
    ASSERT_TRUE(log.ok()) << log.error().text();
    d_.RecapLog = *log;
    Settings({});
  }
  void TearDown() override { hzn_testing::Sh("rm -rf '" + root_ + "'"); }

  // Each call starts again from the schema's defaults and applies only the given lines. The "no
  // endpoint" case depends on this, as the case before it has set the endpoint.
  void Settings(const std::vector<std::string>& lines) {
    kx::Error err = d_.Config.ConfigParse(kSchema, lines);
    ASSERT_TRUE(err.ok()) << err.text();
  }
  void Page(const std::string& rel, const std::string& data) {
    hzn_testing::WriteFile(root_ + "/www/" + rel, data);
  }
  std::string Log() { return hzn_testing::ReadFile(root_ + "/recaptchad.log"); }

  using Route = void (TRecaptchad::*)(kx_web_session::TWebSession&, TResponseWriter&,
                                      const TRequest&);
  // Builds just the parts of a request that the routes read. An empty token leaves the form field
  // out altogether, which is how the "no token" case is made.
  TResponseWriter Call(Route route, const std::string& path,
                       const std::string& remote = "127.0.0.2:40000",
                       const std::string& token = "") {
    TRequest r;
    r.Path = path;
    r.RequestURI = path;
    r.RemoteAddr = remote;
    if (!token.empty()) r.Form[kTokenField] = {token};
    kx_web_session::TWebSession session;
    TResponseWriter w;
    (d_.*route)(session, w, r);
    return w;
  }
  TResponseWriter Landing(const std::string& path) {
    return Call(&TRecaptchad::RecapLanding, path);
  }
  // The body as it goes out: the bytes written, or those of the file sent in their place.
  static std::string Sent(const TResponseWriter& w) {
    // Static files are handed over as an open descriptor, so Body() does not hold their bytes.
    // pread at offset 0 leaves the file position alone, and the size check catches a short read.
    if (!w.File()) return w.Body();
    std::string data(w.File()->size, '\0');
    EXPECT_EQ(::pread(w.File()->fd->get(), data.data(), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    return data;
  }
  // The answer is the limit minus the unblocks already used, so "3" under the default limit means
  // that none was used. Asking also creates a zero entry for the caller in RecapStore.
  std::string Count(const std::string& remote = "127.0.0.2:40000") {
    return Call(&TRecaptchad::ShunCountHandle, "/shun_count", remote).Body();
  }

  std::string root_;
  TRecaptchad d_;
};

TEST_F(RoutesTest, LandingServesPagesAndStaticFiles) {
  // The x stands outside the define: only the named template is executed, so the expected body is
  // "consent" without it.
  Page("recaptchad_gdpr.gohtml", R"(x{{define "recaptchad_gdpr"}}consent{{end}})");
  Page("recaptchad_check.gohtml",
       R"({{define "recaptchad_check"}}check {{.SiteKey}} {{.WidgetURL}}{{end}})");
  Page("lib/js/app.js", "js();");
  Page("lib/js/app.js.map", "{map}");
  Page("lib/css/site.css", "body{}");
  Page("lib/img/logo.svg", "<svg/>");
  Page("lib/img/logo.png", "\x89PNG");
  // The <, > and & in these values show that the page's output is escaped for HTML.
  Settings({R"(FW_AR_RECAPTCHA_SITEKEY="key<1>")",
            R"(FW_AR_RECAPTCHA_WIDGET_URL="https://w/a.js?x=1&y")"});

  struct Case {
    const char* path;
    int status;
    std::string type;
    std::string body;
  };
  const std::string check = "check key&lt;1&gt; https://w/a.js?x=1&amp;y";
  const std::string dir = root_ + "/www/";
  // The blank paths trim to nothing and get the consent page; a path that matches no static
  // pattern, such as x.gif, gets the check page. In "/deep/lib/js/app.js.map" the pattern matches
  // up to ".js" and is replaced by its group "app.js"; the unmatched ".map" stays, so
  // lib/js/app.js.map is read. The type is empty for pages and for 404s because the handler sets
  // it only once a static file is open.
  const Case cases[] = {
      {"/", 200, "", "consent"},
      {"", 200, "", "consent"},
      {"/ ", 200, "", "consent"},
      {"/anything", 200, "", check},
      {"/unshun/", 200, "", check},
      {"/favicon.ico", 200, "", check},
      {"/lib/img/x.gif", 200, "", check},
      {"/lib/js/app.js", 200, "text/javascript; charset=utf-8", "js();"},
      {"/deep/lib/js/app.js.map", 200, "text/javascript; charset=utf-8", "{map}"},
      {"/lib/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/lib/img/logo.svg", 200, "image/svg+xml; charset=utf-8", "<svg/>"},
      {"/lib/img/logo.png", 200, "image/png; charset=utf-8", "\x89PNG"},
      {"/lib/js/nope.js", 404, "",
       "Javascript not found: open " + dir + "lib/js/nope.js: no such file or directory"},
      {"/lib/css/nope.css", 404, "",
       "css not found: open " + dir + "lib/css/nope.css: no such file or directory"},
      {"/lib/img/nope.svg", 404, "",
       "img not found: open " + dir + "lib/img/nope.svg: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TResponseWriter w = Landing(c.path);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(std::string(w.SentHeader()["Content-Type"]), c.type);
    EXPECT_EQ(Sent(w), c.body);
    // These headers are set before the handler picks a branch, so they are expected on the 404
    // answers too.
    EXPECT_EQ(std::string(w.SentHeader()["Strict-Transport-Security"]),
              "max-age=31536000; includeSubDomains");
    EXPECT_EQ(std::string(w.SentHeader()["X-Frame-Options"]), "DENY");
    EXPECT_EQ(std::string(w.SentHeader()["Cache-Control"]), "no-cache, no-store, must-revalidate");
  }
}

TEST_F(RoutesTest, BrokenPageFailsAloneAndWhole) {
  Page("recaptchad_gdpr.gohtml", R"({{define "recaptchad_gdpr"}}consent{{end}})");
  Page("lib/js/app.js", "js();");
  // The check template is missing: its page fails, static files and the other page do not.
  TResponseWriter w = Landing("/anything");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body(), "Internal Server Error open " + root_ +
                          "/www/recaptchad_check.gohtml: no such file or directory\n");
  w = Landing("/lib/js/app.js");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(Sent(w), "js();");
  EXPECT_EQ(Landing("/").Body(), "consent");

  // The action left open is on the second line, hence the ":2:" expected in the error. The
  // rewritten file no longer matches the cached stat data, so it is parsed again.
  Page("recaptchad_gdpr.gohtml", "{{define \"recaptchad_gdpr\"}}\n{{.A");
  w = Landing("/");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_TRUE(Contains(w.Body(), "Internal Server Error template: recaptchad_gdpr.gohtml:2:"))
      << w.Body();

  // A page that parses but cannot be rendered whole is no success either, whatever it wrote
  // before the error.
  struct Case {
    const char* name;
    std::string page;
    std::string error;
  };
  // The first page parses but lacks the named template; the other two fail after "<p>before</p>"
  // has been rendered. As the page is rendered into a string first, that text must not appear in
  // the 500 answer.
  const Case cases[] = {
      {"no define", "<p>consent</p>", "html/template: \"recaptchad_gdpr\" is undefined"},
      {"call of a missing template",
       R"({{define "recaptchad_gdpr"}}<p>before</p>{{template "nosuch" .}}after{{end}})",
       "no such template \"nosuch\""},
      {"failing action", R"({{define "recaptchad_gdpr"}}<p>before</p>{{.SiteKey.X}}{{end}})",
       "can't evaluate field X in type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page("recaptchad_gdpr.gohtml", c.page);
    w = Landing("/");
    EXPECT_EQ(w.Status(), 500);
    EXPECT_TRUE(Contains(w.Body(), "Internal Server Error ")) << w.Body();
    EXPECT_TRUE(Contains(w.Body(), c.error)) << w.Body();
    EXPECT_FALSE(Contains(w.Body(), "before")) << w.Body();
  }
}

TEST_F(RoutesTest, StaticFilesStayInTheirDirectory) {
  Page("recaptchad_check.gohtml", R"({{define "recaptchad_check"}}check{{end}})");
  Page("lib/js/app.js", "js();");
  Page("lib/css/site.css", "body{}");
  Page("other.js", "secret();");
  const std::string js = root_ + "/www/lib/js/";
  ASSERT_EQ(::symlink("app.js", (js + "same.js").c_str()), 0);
  // Resolves from lib/js to www/other.js: inside the web root, yet outside the directory of
  // scripts.
  ASSERT_EQ(::symlink("../../other.js", (js + "up.js").c_str()), 0);
  // A link to another static directory is refused as well, because the resolved path is compared
  // with lib/js/ and not with the web root.
  ASSERT_EQ(::symlink((root_ + "/www/lib/css/site.css").c_str(), (js + "css.js").c_str()), 0);
  ASSERT_EQ(::mkdir((js + "sub").c_str(), 0700), 0);
  // Points back to lib/js itself, so sub/back/app.js resolves to lib/js/app.js and is served.
  ASSERT_EQ(::symlink("..", (js + "sub/back").c_str()), 0);
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/lib/js/same.js", 200, "js();"},
      {"/lib/js/sub/back/app.js", 200, "js();"},
      {"/lib/js/up.js", 404, "Javascript not found: open " + js + "up.js: leads outside " + js},
      {"/lib/js/css.js", 404, "Javascript not found: open " + js + "css.js: leads outside " + js},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TResponseWriter w = Landing(c.path);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(Sent(w), c.body);
  }
}

TEST_F(RoutesTest, EditedPagesAreLiveAtOnce) {
  Page("recaptchad_gdpr.gohtml", R"({{define "recaptchad_gdpr"}}one{{end}})");
  EXPECT_EQ(Landing("/").Body(), "one");
  // The file is unchanged, so this answer comes from the cached template and must equal the first.
  EXPECT_EQ(Landing("/").Body(), "one");
  // The new text also has another length, so the change shows in the file's size even if the
  // timestamps were too coarse to tell the two writes apart.
  Page("recaptchad_gdpr.gohtml", R"({{define "recaptchad_gdpr"}}second{{end}})");
  EXPECT_EQ(Landing("/").Body(), "second");
  // With the file gone, stat and the parse both fail and the cache entry is dropped; the old page
  // must not live on from memory.
  ASSERT_EQ(::unlink((root_ + "/www/recaptchad_gdpr.gohtml").c_str()), 0);
  EXPECT_EQ(Landing("/").Status(), 500);
  Page("recaptchad_gdpr.gohtml", R"({{define "recaptchad_gdpr"}}third{{end}})");
  EXPECT_EQ(Landing("/").Body(), "third");
}

TEST_F(RoutesTest, CountsAndRefusalsBeforeAnyDeletion) {
  EXPECT_EQ(Count(), "3");
  // With a limit of 0 the test "0 < 0" fails at once, so the caller is refused before the verify
  // settings are looked at, token or not.
  Settings({R"(FW_AR_RECAPTCHA_LIMIT="0")"});
  EXPECT_EQ(Count(), "0");
  TResponseWriter w = Call(&TRecaptchad::UnshunHandle, "/unshun", "127.0.0.2:40000", "solved-1");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "");
  EXPECT_TRUE(Contains(Log(),
                       "   0 hznrecaptchad.UnshunHandle:info - refused to unshun ip "
                       "127.0.0.2 , due to unshun limit restrictions.\n"))
      << Log();

  Settings({R"(FW_AR_RECAPTCHA_LIMIT="many")"});
  w = Call(&TRecaptchad::ShunCountHandle, "/shun_count");
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "hznrecaptchad.ShunCountHandle:error - Failed to convert recaptcha limit.\n");
  EXPECT_TRUE(Contains(Log(),
                       "ShunCountHandle:error - Failed to convert recaptcha limit: "
                       "strconv.Atoi: parsing \"many\": invalid syntax\n"));
  // The unshun route answers a bad limit without logging it, unlike the count route, so the log
  // must stay as it is here.
  const std::string before = Log();
  w = Call(&TRecaptchad::UnshunHandle, "/unshun");
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "hznrecaptchad.UnshunHandle:error - Failed to convert recaptcha limit.\n");
  EXPECT_EQ(Log(), before);

  // The limit is still "many", yet the address error is expected: the address is split and checked
  // before the limit is read.
  w = Call(&TRecaptchad::UnshunHandle, "/unshun", "nocolon");
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "hznrecaptchad.UnshunHandle:error - Failed to parse ip from [nocolon]\n");
}

TEST_F(RoutesTest, UnverifiedCallersAreRefusedAndKeepTheirCount) {
  const std::string secret = "s3cr3t-value";
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::string token;
    std::string log;
  };
  // The log grows from case to case, so each case looks for a text of its own. Port 1 on loopback
  // is expected to refuse the connection, which curl reports as 7; its code 1 means an unsupported
  // protocol, here plain http.
  const Case cases[] = {
      {"no secret",
       {R"(FW_AR_RECAPTCHA_VERIFY_URL="https://127.0.0.1:1/verify")"},
       "solved-1",
       "UnshunHandle:error - refused to unshun ip 127.0.0.2 , FW_AR_RECAPTCHA_SECRET is not set"},
      {"no endpoint",
       {"FW_AR_RECAPTCHA_SECRET=\"" + secret + "\""},
       "solved-1",
       "refused to unshun ip 127.0.0.2 , FW_AR_RECAPTCHA_VERIFY_URL is not set"},
      {"no token",
       {"FW_AR_RECAPTCHA_SECRET=\"" + secret + "\"",
        R"(FW_AR_RECAPTCHA_VERIFY_URL="https://127.0.0.1:1/verify")"},
       "",
       "captcha not verified: the request carries no g-recaptcha-response"},
      {"endpoint unreachable",
       {"FW_AR_RECAPTCHA_SECRET=\"" + secret + "\"",
        R"(FW_AR_RECAPTCHA_VERIFY_URL="https://127.0.0.1:1/verify")"},
       "solved-1",
       "captcha not verified: verify request failed: curl: (7)"},
      {"plain http endpoint",
       {"FW_AR_RECAPTCHA_SECRET=\"" + secret + "\"",
        R"(FW_AR_RECAPTCHA_VERIFY_URL="http://127.0.0.1:1/verify")"},
       "solved-1",
       "captcha not verified: verify request failed: curl: (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.settings);
    TResponseWriter w = Call(&TRecaptchad::UnshunHandle, "/unshun", "127.0.0.2:40000", c.token);
    EXPECT_EQ(w.Status(), 403);
    EXPECT_TRUE(Contains(Log(), c.log)) << Log();
    // A refusal costs the caller nothing: the count goes up only after a deletion that succeeded.
    EXPECT_EQ(Count(), "3");
  }
  // Checked after the loop, so it covers what all the cases logged, the failed curl runs included.
  EXPECT_FALSE(Contains(Log(), secret));
  // No secret file is left behind.
  EXPECT_EQ(hzn_testing::Sh("ls /tmp | grep -c hznrecaptchad-verify").out, "0\n");
}

TEST_F(RoutesTest, ClearingGivesBackTheFullLimit) {
  // Set by hand, since a real increment needs a successful ipset deletion. 3 - 3 leaves 0 for this
  // address, while the other one has a count of its own.
  d_.RecapStore["127.0.0.2"] = 3;
  EXPECT_EQ(Count(), "0");
  EXPECT_EQ(Count("127.0.0.9:1"), "3");
  d_.ScheduleCallBack();
  // Has to come before the next Count(), which would itself put an entry back into the table.
  EXPECT_TRUE(d_.RecapStore.empty());
  EXPECT_EQ(Count(), "3");
}

// Blanks are not trimmed, and an empty text is a syntax error, not zero. The last number consists
// of digits only, so it passes the syntax check and fails as too large for 64 signed bits.
TEST(AtoiTest, GoTexts) {
  EXPECT_EQ(*Atoi("-12"), -12);
  EXPECT_EQ(*Atoi("+7"), 7);
  EXPECT_EQ(Atoi("").error().text(), "strconv.Atoi: parsing \"\": invalid syntax");
  EXPECT_EQ(Atoi(" 1").error().text(), "strconv.Atoi: parsing \" 1\": invalid syntax");
  EXPECT_EQ(Atoi("99999999999999999999").error().text(),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
}

}  // namespace
}  // namespace hznrecaptchad
