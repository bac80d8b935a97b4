#include "kx_web/kx_web_template/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/testing.h"

namespace kx_web_template {
namespace {

kx::json::Value Data(const std::string& json) {
  kx::json::Value v;
  kx::Error err = kx::json::Unmarshal(json, v);
  EXPECT_TRUE(err.ok()) << err.text();
  return v;
}

TEST(WebTemplateTest, Renders) {
  struct Case {
    const char* name;
    std::string text;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"plain text and define", R"(x{{define "p"}}<b>hi</b>{{end}}y)", "{}", "<b>hi</b>"},
      {"field escaped for HTML text",
       R"({{define "p"}}<p>{{.Name}}</p>{{end}})",
       R"({"Name":"<a href='x'>&\"+\u0000"})",
       "<p>&lt;a href=&#39;x&#39;&gt;&amp;&#34;&#43;\xEF\xBF\xBD</p>"},
      {"missing field prints nothing", R"({{define "p"}}[{{.Nope}}][{{.A.B}}]{{end}})", "{}", "[][]"},
      {"nested field and root", R"({{define "p"}}{{.A.B}}{{with .A}}{{$.C}}{{.B}}{{end}}{{end}})",
       R"({"A":{"B":"b"},"C":"c"})", "bcb"},
      {"numbers and bools", R"({{define "p"}}{{.N}} {{.F}} {{.T}}{{end}})",
       R"({"N":3,"F":1.5,"T":true})", "3 1.5 true"},
      {"if else if else",
       R"({{define "p"}}{{if .A}}a{{else if .B}}b{{else}}c{{end}}{{if not .A}}!{{end}}{{end}})",
       R"({"B":"x"})", "b!"},
      {"if false branch on empty list", R"({{define "p"}}{{if .L}}y{{else}}n{{end}}{{end}})",
       R"({"L":[]})", "n"},
      {"range with else", R"({{define "p"}}{{range .L}}<{{.}}>{{else}}none{{end}}{{end}})",
       R"({"L":["a","b&"]})", "<a><b&amp;>"},
      {"range over empty takes else", R"({{define "p"}}{{range .L}}x{{else}}none{{end}}{{end}})",
       "{}", "none"},
      {"template call passes dot",
       R"({{define "head"}}<h1>{{.T}}</h1>{{end}}{{define "p"}}{{template "head" .}}{{template "head"}}{{end}})",
       R"({"T":"t"})", "<h1>t</h1><h1></h1>"},
      {"block defines and calls", R"({{define "p"}}[{{block "b" .}}in{{end}}]{{end}})", "{}", "[in]"},
      {"trim markers and comments",
       "{{define \"p\"}}a  \n {{- /* note */ -}} \n b {{- \" c \" -}}  d{{end}}", "{}", "ab c d"},
      {"functions", R"({{define "p"}}{{if eq .S "x" "y"}}1{{end}}{{if and .S .N}}a{{else}}b{{end}}{{if ne .S "y"}}c{{end}}{{end}})",
       R"({"S":"y"})", "1b"},
      {"pipe feeds last argument", R"({{define "p"}}{{.L | len}}{{if .S | not}}e{{end}}{{end}})",
       R"({"L":[1,2]})", "2e"},
      {"braces inside a string", R"({{define "p"}}{{"}}"}}{{end}})", "{}", "}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::Result<TTemplate> t = TTemplate::Parse("t.gohtml", c.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    std::string out;
    kx::Error err = t->ExecuteTemplate(out, "p", Data(c.data));
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(out, c.want);
  }
}

TEST(WebTemplateTest, ParseErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"unclosed define", "{{define \"p\"}}\nx", "template: t.gohtml:2: unexpected EOF"},
      {"stray end", "a\n\n{{end}}", "template: t.gohtml:3: unexpected {{end}}"},
      {"unclosed action", "{{.A", "template: t.gohtml:1: unclosed action"},
      {"unknown function", "\n{{frob .A}}", "template: t.gohtml:2: function \"frob\" not defined"},
      {"empty action", "{{}}", "template: t.gohtml:1: missing value for command"},
      {"if without value", "{{if}}{{end}}", "template: t.gohtml:1: missing value for if"},
      {"else outside if", "{{else}}", "template: t.gohtml:1: unexpected {{else}}"},
      {"define inside if", "{{if .A}}{{define \"x\"}}{{end}}{{end}}",
       "template: t.gohtml:1: unexpected <define> in command"},
      {"unclosed comment", "{{/* x", "template: t.gohtml:1: unclosed comment"},
      {"unterminated string", "{{\"abc}}", "template: t.gohtml:1: unterminated quoted string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::Result<TTemplate> t = TTemplate::Parse("t.gohtml", c.text);
    EXPECT_EQ(t.error().text(), c.want);
  }
}

TEST(WebTemplateTest, ExecutionErrorsKeepEarlierOutput) {
  kx::Result<TTemplate> t =
      TTemplate::Parse("t.gohtml", R"({{define "p"}}before{{template "gone"}}after{{end}})");
  ASSERT_TRUE(t.ok());
  std::string out;
  kx::Error err = t->ExecuteTemplate(out, "p", Data("{}"));
  EXPECT_EQ(out, "before");
  EXPECT_NE(err.text().find("no such template \"gone\""), std::string::npos) << err.text();

  out.clear();
  err = t->ExecuteTemplate(out, "other", Data("{}"));
  EXPECT_EQ(err.text(), "html/template: \"other\" is undefined");

  kx::Result<TTemplate> f = TTemplate::Parse("t.gohtml", R"({{define "p"}}{{.S.X}}{{end}})");
  ASSERT_TRUE(f.ok());
  err = f->ExecuteTemplate(out, "p", Data(R"({"S":"text"})"));
  EXPECT_NE(err.text().find("can't evaluate field X in type string"), std::string::npos);

  kx::Result<TTemplate> loop = TTemplate::Parse("t.gohtml", R"({{define "p"}}{{template "p"}}{{end}})");
  ASSERT_TRUE(loop.ok());
  err = loop->ExecuteTemplate(out, "p", Data("{}"));
  EXPECT_NE(err.text().find("exceeded maximum template depth"), std::string::npos);
}

TEST(WebTemplateTest, ParseFilesNamesTheFileAndReportsOpenErrors) {
  char dir[] = "/tmp/kx_tmpl_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/page.gohtml";
  hzn_testing::WriteFile(path, "top {{.X}}\n{{define \"page\"}}p{{end}}");
  kx::Result<TTemplate> t = TTemplate::ParseFiles(path);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_TRUE(t->Defined("page.gohtml"));
  std::string out;
  EXPECT_TRUE(t->ExecuteTemplate(out, "page", Data("{}")).ok());
  EXPECT_EQ(out, "p");

  kx::Result<TTemplate> missing = TTemplate::ParseFiles(std::string(dir) + "/none.gohtml");
  EXPECT_EQ(missing.error().text(),
            "open " + std::string(dir) + "/none.gohtml: no such file or directory");
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kx_web_template
