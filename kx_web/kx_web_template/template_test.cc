/*
 * Each test parses a short template text, or a file it has just made, runs one named template
 * against JSON data and compares the output or the error text. The larger tests are tables of
 * cases run in one loop, where SCOPED_TRACE puts the case's name into a failure message. Parse and
 * execution errors are tested apart, because a text can parse well and still fail when it runs.
 * The tests of ParseFiles work in a fresh directory under /tmp and remove it at the end.
 */
#include "kx_web/kx_web_template/template.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testing.h"

namespace kx_web_template {
namespace {

// Uses EXPECT because ASSERT returns without a value and so compiles only in void functions. Bad
// JSON therefore marks the test as failed, but the caller goes on with whatever `v` holds.
kx::json::Value Data(const std::string& json) {
  kx::json::Value v;
  kx::Error err = kx::json::Unmarshal(json, v);
  EXPECT_TRUE(err.ok()) << err.text();
  return v;
}

// The loop executes only "p", so text outside the defines, such as the x and y of the first case,
// belongs to "t.gohtml" and must not show up in the output.
TEST(WebTemplateTest, Renders) {
  struct Case {
    const char* name;
    std::string text;
    std::string data;
    std::string want;
  };
  // Two cases need tracing. In the trim case the markers eat the blanks around the comment and the
  // string action, but not those inside the string: a, b, " c " and d give "ab c d". In the
  // functions case eq is true when .S equals any later argument, so "y" prints 1; `and` fails on
  // the missing .N and prints b; ne is false and prints nothing, which gives "1b".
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
    // ASSERT leaves the whole test, so the cases after a text that does not parse are not run;
    // going on would use a template that is not there.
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

  // A field of a string is an error, unlike a missing field of an object, which prints nothing.
  kx::Result<TTemplate> f = TTemplate::Parse("t.gohtml", R"({{define "p"}}{{.S.X}}{{end}})");
  ASSERT_TRUE(f.ok());
  err = f->ExecuteTemplate(out, "p", Data(R"({"S":"text"})"));
  EXPECT_NE(err.text().find("can't evaluate field X in type string"), std::string::npos);

  // The template calls itself without a condition. Parsing accepts this, so the depth limit has to
  // end it during execution.
  kx::Result<TTemplate> loop = TTemplate::Parse("t.gohtml", R"({{define "p"}}{{template "p"}}{{end}})");
  ASSERT_TRUE(loop.ok());
  err = loop->ExecuteTemplate(out, "p", Data("{}"));
  EXPECT_NE(err.text().find("exceeded maximum template depth"), std::string::npos);
}

// Each level calls the one below twice: the output or the work doubles with every level.
std::string Doubling(int levels, const std::string& leaf) {
  // With levels = 2 and leaf "ab", l2 calls l1 twice and each l1 calls l0 twice, so p prints
  // "head" and four leaves: "headabababab". In general there are 2^levels leaves.
  std::string text = "{{define \"l0\"}}" + leaf + "{{end}}";
  for (int i = 1; i <= levels; ++i) {
    const std::string below = "{{template \"l" + std::to_string(i - 1) + "\"}}";
    text += "{{define \"l" + std::to_string(i) + "\"}}" + below + below + "{{end}}";
  }
  return text + "{{define \"p\"}}head{{template \"l" + std::to_string(levels) + "\"}}{{end}}";
}

TEST(WebTemplateTest, ExecutionStopsAtItsBounds) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Unbounded, the first case would print 2^20 leaves of 1024 bytes, 1 GiB against a bound of 16
  // MiB. In the second, the 1024 "<" of S take four bytes each once escaped. The third prints
  // nothing beyond "head" but asks for 2^40 leaf calls, so only the step bound can stop it.
  const Case cases[] = {
      {"output doubling past the bound", Doubling(20, std::string(1024, 'x')),
       "output larger than " + std::to_string(kMaxOutputBytes) + " bytes"},
      {"an action's text past the bound", Doubling(20, "{{$.S}}"),
       "output larger than " + std::to_string(kMaxOutputBytes) + " bytes"},
      {"work doubling with no output", Doubling(40, ""),
       "ran more than " + std::to_string(kMaxSteps) + " steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::Result<TTemplate> t = TTemplate::Parse("t.gohtml", c.text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    // Starting with text in `out` shows that execution appends, and that the output bound counts
    // only what this execution adds; hence the 4 extra bytes allowed below.
    std::string out = "kept";
    kx::Error err =
        t->ExecuteTemplate(out, "p", Data("{\"S\":\"" + std::string(1024, '<') + "\"}"));
    EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(out.rfind("kepthead", 0), 0u);
    EXPECT_LE(out.size(), 4 + kMaxOutputBytes);
  }
  // A page that stays within the bounds is whole, however it is split into templates.
  kx::Result<TTemplate> t = TTemplate::Parse("t.gohtml", Doubling(10, "ab"));
  ASSERT_TRUE(t.ok());
  std::string out;
  ASSERT_TRUE(t->ExecuteTemplate(out, "p", Data("{}")).ok());
  // "head" is 4 bytes, and 2^10 leaves of "ab" make 2048.
  EXPECT_EQ(out.size(), 4 + 2048u);
}

TEST(WebTemplateTest, ParseFilesReadsOnlyBoundedRegularFiles) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/kx_tmpl_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(mkfifo((d + "/fifo.gohtml").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((d + "/dir.gohtml").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/zero", (d + "/zero.gohtml").c_str()), 0);
  // Sparse: past the bound without using the disk.
  hzn_testing::WriteFile(d + "/huge.gohtml", "{{define \"p\"}}");
  // One byte more than the bound is the smallest size that must be refused. The define is left
  // open, so a parser that did get the content would give a different error.
  ASSERT_EQ(truncate((d + "/huge.gohtml").c_str(), kMaxFileBytes + 1), 0);
  struct Case {
    const char* file;
    std::string want;
  };
  const Case cases[] = {
      {"fifo.gohtml", "open " + d + "/fifo.gohtml: not a regular file"},
      {"dir.gohtml", "open " + d + "/dir.gohtml: not a regular file"},
      {"zero.gohtml", "open " + d + "/zero.gohtml: not a regular file"},
      {"huge.gohtml",
       "read " + d + "/huge.gohtml: larger than " + std::to_string(kMaxFileBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // EXPECT lets the loop go on after a mismatch, so the directory is still removed below.
    EXPECT_EQ(TTemplate::ParseFiles(d + "/" + c.file).error().text(), c.want);
  }
  hzn_testing::Sh("rm -rf '" + d + "'");
}

TEST(WebTemplateTest, ParseFilesNamesTheFileAndReportsOpenErrors) {
  char dir[] = "/tmp/kx_tmpl_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/page.gohtml";
  hzn_testing::WriteFile(path, "top {{.X}}\n{{define \"page\"}}p{{end}}");
  kx::Result<TTemplate> t = TTemplate::ParseFiles(path);
  ASSERT_TRUE(t.ok()) << t.error().text();
  // The top-level text is filed under the base name, without the directory.
  EXPECT_TRUE(t->Defined("page.gohtml"));
  std::string out;
  EXPECT_TRUE(t->ExecuteTemplate(out, "page", Data("{}")).ok());
  EXPECT_EQ(out, "p");

  kx::Result<TTemplate> missing = TTemplate::ParseFiles(std::string(dir) + "/none.gohtml");
  EXPECT_EQ(missing.error().text(),
            "open " + std::string(dir) + "/none.gohtml: no such file or directory");
  // rmdir removes only an empty directory, so the file has to go first.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kx_web_template
