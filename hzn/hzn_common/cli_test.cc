#include "hzn/hzn_common/cli.h"

#include <gtest/gtest.h>

namespace hzn_common {
namespace {

using Params = std::map<std::string, std::string>;

std::vector<std::string> alt(const TArg& a) {
  std::vector<std::string> out;
  for (const auto& v : a.ParamsAlt) {
    EXPECT_EQ(v.kind, kx::json::Value::Kind::String);
    out.push_back(v.s);
  }
  return out;
}

TEST(CLIParse, Grammar) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string flag;
    Params params;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"single flag", {"/bin/prog", "-start"}, "start", {}, {}},
      {"two dashes", {"/bin/prog", "--restart"}, "restart", {}, {}},
      {"three dashes", {"/bin/prog", "---x"}, "-x", {}, {}},
      {"scan without values", {"prog", "-scan"}, "scan", {{"components", "all"}}, {}},
      {"scan with values", {"prog", "--scan", "a", "b"}, "scan", {{"components", "a,b"}},
       {"a", "b"}},
      {"scan keeps empty items", {"prog", "-s", "a", "", "b"}, "s", {{"components", "a,,b"}},
       {"a", "", "b"}},
      {"update without values", {"prog", "-u"}, "u", {{"components", "all"}, {"mode", "fix"}},
       {}},
      {"update with a value", {"prog", "-u", "x"}, "u", {{"components", "x"}}, {"x"}},
      {"denylist one value", {"prog", "-bl", "192.0.2.1"}, "bl", {{"ip", "192.0.2.1"}},
       {"192.0.2.1"}},
      {"denylist-add two values",
       {"prog", "-denylist-add", "192.0.2.1", "scanner"},
       "denylist-add",
       {{"ip", "192.0.2.1"}, {"reason", "scanner"}, {"user", "system"}},
       {"192.0.2.1", "scanner"}},
      {"accesslist three values",
       {"prog", "-accesslist", "192.0.2.1", "office", "bob"},
       "accesslist",
       {{"ip", "192.0.2.1"}, {"reason", "office"}, {"user", "bob"}},
       {"192.0.2.1", "office", "bob"}},
      {"remove ignores extra values",
       {"prog", "-denylist-remove", "192.0.2.1", "x"},
       "denylist-remove",
       {{"ip", "192.0.2.1"}},
       {"192.0.2.1", "x"}},
      {"rule-reset", {"prog", "-rule-reset", "1001"}, "rule-reset",
       {{"rule_ids", "1001"}, {"opt", "reset"}}, {"1001"}},
      {"rule-disable-vhost",
       {"prog", "-rule-disable-vhost", "example.com", "1,2"},
       "rule-disable-vhost",
       {{"vhost", "example.com"}, {"rule_ids", "1,2"}, {"opt", "disable"}},
       {"example.com", "1,2"}},
      {"waf-enable-vhost", {"prog", "-waf-enable-vhost", "h"}, "waf-enable-vhost",
       {{"vhost", "h"}, {"opt", "enable"}}, {"h"}},
      {"geo", {"prog", "-geo-denylist-add", "CN,RU"}, "geo-denylist-add", {{"codes", "CN,RU"}},
       {"CN,RU"}},
      {"domain", {"prog", "-malware-denylist", "bad.example"}, "malware-denylist",
       {{"domain", "bad.example"}}, {"bad.example"}},
      {"security-events default", {"prog", "-security-events"}, "security-events",
       {{"count", "20"}}, {}},
      {"security-events count", {"prog", "-security-events", "5", "6"}, "security-events",
       {{"count", "5"}}, {"5", "6"}},
      {"upgrade-channel", {"prog", "-upgrade-channel", "beta"}, "upgrade-channel",
       {{"upgrade-channel-name", "beta"}}, {"beta"}},
      {"file-out", {"prog", "-file-out", "hzn_scan"}, "file-out", {{"file_type", "hzn_scan"}},
       {"hzn_scan"}},
      {"debug", {"prog", "-debug", "3"}, "debug", {{"level", "3"}}, {"3"}},
      {"known flag without table", {"prog", "-status", "x"}, "status", {}, {"x"}},
      {"lone dash and empty are values", {"prog", "-list", "-", ""}, "list", {}, {"-", ""}},
      {"no flag", {"/bin/prog"}, "", {}, {"/bin/prog"}},
      {"no flag, values", {"/bin/prog", "x", "y"}, "", {}, {"/bin/prog", "x", "y"}},
      {"nothing at all", {}, "", {}, {}},
      {"flag names are case-sensitive", {"prog", "-Debug"}, "Debug", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CLIParse(c.args);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Flag, c.flag);
    EXPECT_EQ(got[0].Params, c.params);
    EXPECT_EQ(alt(got[0]), c.values);
    EXPECT_TRUE(got[0].ParamsWeb.empty());
    EXPECT_FALSE(got[0].IsCLI);
  }
}

TEST(CLIParse, SeveralFlagsInOrder) {
  auto got = CLIParse({"prog", "ignored", "-web", "-u", "a", "b", "-q"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Flag, "web");
  EXPECT_TRUE(alt(got[0]).empty());
  EXPECT_EQ(got[1].Flag, "u");
  EXPECT_EQ(alt(got[1]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[2].Flag, "q");
}

TEST(CLIParse, GrammarErrorGivesOnlyHelp) {
  const std::vector<std::vector<std::string>> cases = {
      {"prog", "-denylist-add", "a", "b", "c", "d"},
      {"prog", "-start", "-debug"},
      {"prog", "-denylist-remove"},
      {"prog", "-rule-enable"},
      {"prog", "-rule-enable-vhost", "h"},
      {"prog", "-start", "-file-out", "a", "b", "-stop"},
      {"prog", "-bl"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto got = CLIParse(args);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Flag, "h");
    EXPECT_TRUE(got[0].Params.empty());
    EXPECT_TRUE(got[0].ParamsAlt.empty());
  }
  EXPECT_EQ(_cli_to_map("upgrade-channel", {}).error().text(), "invalid request");
  EXPECT_TRUE(_cli_to_map("aws_credentials", {"a", "b", "c"}).ok());
}

TEST(CLIParse, ArgcArgv) {
  const char* argv[] = {"/bin/prog", "-scan", "ossec"};
  auto got = CLIParse(3, argv);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Params.at("components"), "ossec");
}

TEST(TArg, SecretNeverInTheRecordsPrintableMembers) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  auto got = CLIParse({"prog", "-aws_credentials", "AKIDEXAMPLE", secret, "-start"});
  ASSERT_EQ(got.size(), 2u);
  const TArg& aws = got[0];
  EXPECT_EQ(aws.Params.at("id"), "AKIDEXAMPLE");
  EXPECT_EQ(aws.Params.at("secret"), kSecretMask);
  EXPECT_EQ(alt(aws), (std::vector<std::string>{std::string(kSecretMask), std::string(kSecretMask)}));
  EXPECT_EQ(aws.SecretValues, (std::vector<std::string>{"AKIDEXAMPLE", secret}));
  EXPECT_EQ(_cli_to_map("aws_credentials", {"AKIDEXAMPLE", secret})->at("secret"), secret);

  const std::string json = kx::json::Marshal(got);
  EXPECT_EQ(json.find(secret), std::string::npos) << json;
  EXPECT_EQ(json.find("wJalr"), std::string::npos);
  EXPECT_EQ(testing::PrintToString(aws.Params).find(secret), std::string::npos);

  // An unexpected number of values: still nothing of them in the printable members.
  auto odd = CLIParse({"prog", "-aws_credentials", secret});
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(odd[0].Params.empty());
  EXPECT_EQ(kx::json::Marshal(odd[0]).find(secret), std::string::npos);
  EXPECT_EQ(odd[0].SecretValues, std::vector<std::string>{secret});
}

TEST(TArg, JSONForm) {
  TArg a;
  a.Flag = "hznindexd-blocklist";
  a.Params = {{"source_type", "hznindexd"}, {"is_single", "true"}, {"data", "{\"a\":\"<b>\"}"}};
  EXPECT_EQ(kx::json::Marshal(a),
            R"({"flag":"hznindexd-blocklist","params":{"data":"{\"a\":\"\u003cb\u003e\"}",)"
            R"("is_single":"true","source_type":"hznindexd"},"params_alt":null,)"
            R"("params_web":null,"is_cli":false})");
  auto parsed = CLIParse({"prog", "-status"});
  EXPECT_EQ(kx::json::Marshal(parsed[0]),
            R"({"flag":"status","params":{},"params_alt":null,"params_web":null,"is_cli":false})");
  TArg back;
  ASSERT_TRUE(kx::json::Unmarshal(R"({"FLAG":"scan","params":{"components":"all"},)"
                                  R"("params_alt":["a",1],"is_cli":true})",
                                  back)
                  .ok());
  EXPECT_EQ(back.Flag, "scan");
  EXPECT_EQ(back.Params.at("components"), "all");
  ASSERT_EQ(back.ParamsAlt.size(), 2u);
  EXPECT_EQ(back.ParamsAlt[1].n, 1);
  EXPECT_TRUE(back.IsCLI);
}

}  // namespace
}  // namespace hzn_common
