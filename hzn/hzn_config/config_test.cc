/*
 * Checks reading, validation, repair and rendering of settings on schema text and lines passed in
 * as arguments, without the fixed paths. ConfigParse fills Sections from both, Test replaces
 * values the schema refuses and completes the port list, and ConfigLines turns the result into
 * lines that ConfigParse can read again. Get and Set work on the same Sections in between. Each
 * test builds its own objects, so the tests depend on no order among themselves, while several
 * reuse one object to show what a second read keeps or leaves unsaid.
 */
#include "hzn/hzn_config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/testing.h"

namespace hzn_config {
namespace {

std::string Testdata(const std::string& name) {
  return hzn_testing::ReadFile(hzn_testing::SourcePath("hzn/hzn_config/testdata/" + name));
}

std::string Schema() { return Testdata("schema.json"); }

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed parse is
// recorded and the caller still gets the object.
THZNConfig Parsed(const std::vector<std::string>& lines) {
  THZNConfig c;
  kx::Error err = c.ConfigParse(Schema(), lines);
  EXPECT_TRUE(err.ok()) << err.text();
  return c;
}

// The reference points into c, so c must outlive it and must not be parsed again while it is in
// use. The name has to be one that GetSettingIdx finds.
const THZNConfigSetting& Setting(const THZNConfig& c, const std::string& name) {
  auto idx = c.GetSettingIdx(name);
  EXPECT_TRUE(idx.has_value()) << name;
  return c.Sections.at(idx->first).Settings.at(idx->second);
}

// A log callback that keeps what it hears, all of it at level 0.
TCallback Collect(std::vector<std::string>& said) {
  // The callback holds the vector by reference, so the vector must live as long as the config may
  // still log.
  return [&said](int level, const std::string& text) {
    EXPECT_EQ(level, 0);
    said.push_back(text);
  };
}

// Flattens the sections in stored order, each title marked with "# " so that it cannot be mistaken
// for a setting. Header and reference settings are listed too.
std::vector<std::string> Names(const THZNConfig& c) {
  std::vector<std::string> names;
  for (const auto& section : c.Sections) {
    names.push_back("# " + section.Name);
    for (const auto& s : section.Settings) names.push_back(s.Name);
  }
  return names;
}

// A line that names a setting must be whole: otherwise that setting, and every one after a cut,
// would take its default in place of the admin's value.
TEST(ConfigRead, LinePattern) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string key;
    std::string want;
    // False where the value came from the schema's default and not from a line of the file.
    bool is_set;
    std::string error;  // the end of ConfigParse's error; empty: read
  };
  // The value runs from the first =" to the last quote of the line, so ="a"b"c" yields a"b"c.
  // Blank, commented or nameless lines are no error, but a near miss on a known name is. The bytes
  // e2 82 are the euro sign of the UTF-8 case without its last byte. The NUL case passes its
  // length, 7, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"plain line", {"FW_ENABLE=\"yes\""}, "FW_ENABLE", "yes", true, ""},
      {"last duplicate wins", {"FW_ENABLE=\"yes\"", "FW_ENABLE=\"no\""}, "FW_ENABLE", "no", true,
       ""},
      {"last duplicate wins, reversed", {"FW_ENABLE=\"no\"", "FW_ENABLE=\"yes\""}, "FW_ENABLE",
       "yes", true, ""},
      {"empty value is a value", {"FW_ENABLE=\"\""}, "FW_ENABLE", "", true, ""},
      {"inner quotes stay", {"HZNWEB_CERTIFICATE=\"a\"b\"c\""}, "HZNWEB_CERTIFICATE", "a\"b\"c",
       true, ""},
      {"second equals sign stays in the value", {"HZNWEB_CERTIFICATE=\"a=b\""},
       "HZNWEB_CERTIFICATE", "a=b", true, ""},
      {"UTF-8 is kept", {"HZNWEB_CERTIFICATE=\"h\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x92\""},
       "HZNWEB_CERTIFICATE", "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x92", true, ""},
      {"values are not validated when read", {"FW_AR_RECAPTCHA_LIMIT=\"99\""},
       "FW_AR_RECAPTCHA_LIMIT", "99", true, ""},
      {"commented out", {"#FW_ENABLE=\"yes\"", "  # FW_ENABLE=\"yes\""}, "FW_ENABLE", "no",
       false, ""},
      {"other case is another name", {"fw_enable=\"yes\""}, "FW_ENABLE", "no", false, ""},
      {"lines that name no setting", {"=", "=\"\"", "\"", "==\"x\"", "just words", "  "},
       "FW_ENABLE", "no", false, ""},
      {"blanks around =", {"FW_ENABLE = \"yes\""}, "", "", false,
       "config line 1: the setting FW_ENABLE is not written as FW_ENABLE=\"value\""},
      {"blank before =", {"FW_ENABLE =\"yes\""}, "", "", false, "line 1: the setting FW_ENABLE"},
      {"blank after =", {"FW_ENABLE= \"yes\""}, "", "", false, "line 1: the setting FW_ENABLE"},
      {"no closing quote", {"FW_ENABLE=\"yes\"", "FW_INBOUND_TCP_SERVICES=\"22,8"}, "", "", false,
       "line 2: the setting FW_INBOUND_TCP_SERVICES is not written as "
       "FW_INBOUND_TCP_SERVICES=\"value\""},
      {"text after the quote", {"FW_ENABLE=\"yes\" # on"}, "", "", false, "line 1: the setting"},
      {"unquoted", {"FW_ENABLE=yes"}, "", "", false, "line 1: the setting FW_ENABLE"},
      {"leading blank", {" FW_ENABLE=\"yes\""}, "", "", false, "line 1: the setting FW_ENABLE"},
      {"shell export", {"export FW_ENABLE=\"yes\""}, "", "", false, "line 1: the setting FW_ENABLE"},
      {"a broken duplicate", {"FW_ENABLE=\"yes\"", "FW_ENABLE = \"no\""}, "", "", false,
       "line 2: the setting FW_ENABLE"},
      {"NUL bytes", {"FW_ENABLE=\"yes\"", std::string(240, '\0')}, "", "", false,
       "config line 2 holds NUL bytes"},
      {"NUL in a name", {std::string("A\0B=\"1\"", 7)}, "", "", false, "line 1 holds NUL bytes"},
      {"invalid UTF-8", {"HZNWEB_CERTIFICATE=\"\xff\xfe\""}, "", "", false,
       "config line 1 is not UTF-8"},
      {"overlong UTF-8", {"# \xc0\xaf"}, "", "", false, "line 1 is not UTF-8"},
      {"UTF-16 surrogate", {"# \xed\xa0\x80"}, "", "", false, "line 1 is not UTF-8"},
      {"cut UTF-8 sequence", {"# \xe2\x82"}, "", "", false, "line 1 is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THZNConfig config;
    kx::Error err = config.ConfigParse(Schema(), c.lines);
    // Error cases leave key and want empty, since a refused read yields no values. The object is
    // new here, so its Sections must still be empty: a bad line takes the whole read down, not
    // just its own setting.
    if (!c.error.empty()) {
      EXPECT_THAT(err.text(), testing::StartsWith("failed to load HZN config: /var/hzn/etc/"));
      EXPECT_THAT(err.text(), testing::HasSubstr(c.error));
      EXPECT_TRUE(config.Sections.empty());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(config.Get(c.key), c.want);
    // The value alone cannot tell a line that says "no" from the default "no"; IsSet can.
    EXPECT_EQ(Setting(config, c.key).IsSet, c.is_set);
    // Taking a value from the file does not count as a change; Set is what marks one.
    EXPECT_FALSE(Setting(config, c.key).Has_changed);
  }
}

// Lines that name no setting are skipped, and said once with their place, however often the
// object reads the file.
TEST(ConfigRead, SkippedLinesAreSaid) {
  THZNConfig config;
  std::vector<std::string> said;
  config.CallbackLog = Collect(said);
  const std::vector<std::string> lines = {"# General", "", "FW_ENABLE=\"yes\"", "just words",
                                          "FW_UNKNOWN=\"1\"", "=\"x\""};
  ASSERT_TRUE(config.ConfigParse(Schema(), lines).ok());
  // The second read meets the same two lines and must add nothing to what was said.
  ASSERT_TRUE(config.ConfigParse(Schema(), lines).ok());
  EXPECT_EQ(said, (std::vector<std::string>{
                      "hzn_config.ConfigRead:skipped:/var/hzn/etc/config line 4 names no setting",
                      "hzn_config.ConfigRead:skipped:/var/hzn/etc/config line 6 names no setting",
                  }));
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
}

TEST(ConfigRead, SchemaOrderAndHomeCopy) {
  // The file gives the two names different values, to show which one ends up in the copied
  // setting.
  THZNConfig config = Parsed({"HZNHOME=\"/opt/other\"", "VSRHOME=\"/opt/old\""});
  EXPECT_EQ(Names(config),
            (std::vector<std::string>{"# General", "GENERAL_HEADER", "VSRHOME", "HZNHOME",
                                      "HZN_PWSPEC", "HZNWEB_CERTIFICATE", "# Firewall",
                                      "FW_ENABLE", "FW_INBOUND_TCP_SERVICES", "FW_AR_RECAPTCHA",
                                      "FW_AR_RECAPTCHA_LIMIT", "FW_PORT_SCAN_REF", "FW_LOG_LEVEL",
                                      "# Mail Alerts", "MAIL_MAX_PER_HOUR"}));
  // The copy carries the value of the setting it was copied from.
  EXPECT_EQ(config.Sections[0].Settings[2].Value_current, "/opt/old");
  // Get answers with the fixed directory for both names, whatever is stored: the copy holds
  // "/opt/old" and Get still returns "/var/hzn".
  EXPECT_EQ(config.Get("HZNHOME"), "/var/hzn");
  EXPECT_EQ(config.Get("VSRHOME"), "/var/hzn");
  const THZNConfigSetting& limit = Setting(config, "FW_AR_RECAPTCHA_LIMIT");
  EXPECT_EQ(limit.Min, "0");
  EXPECT_EQ(limit.Max, "10");
  EXPECT_EQ(Setting(config, "FW_AR_RECAPTCHA").Comp,
            std::vector<std::string>{"FW_AR_RECAPTCHA_LIMIT"});
  EXPECT_EQ(Setting(config, "FW_ENABLE").Warning, "Restarts the firewall");
}

// The settings file holds HZNHOME once: a copy of VSRHOME only where the schema lacks HZNHOME.
TEST(ConfigRead, HomeSettingIsWrittenOnce) {
  struct Case {
    const char* name;
    std::string settings;  // the config_setting lists of sections A and B
    std::vector<std::string> names;
  };
  // The copy is placed directly behind the first VSRHOME. An HZNHOME anywhere in the schema
  // prevents it, even in a later section, so all sections have to be known before the copy is
  // made.
  const Case cases[] = {
      {"HZNHOME alone", R"([{"name":"HZNHOME","setting_type":"internal"}],[])",
       {"# A", "HZNHOME", "# B"}},
      {"VSRHOME alone", R"([{"name":"VSRHOME","setting_type":"internal"}],[])",
       {"# A", "VSRHOME", "HZNHOME", "# B"}},
      {"HZNHOME before VSRHOME", R"([{"name":"HZNHOME"}],[{"name":"VSRHOME"}])",
       {"# A", "HZNHOME", "# B", "VSRHOME"}},
      {"VSRHOME before HZNHOME", R"([{"name":"VSRHOME"}],[{"name":"HZNHOME"}])",
       {"# A", "VSRHOME", "# B", "HZNHOME"}},
      {"only the first VSRHOME", R"([{"name":"VSRHOME"}],[{"name":"VSRHOME"}])",
       {"# A", "VSRHOME", "HZNHOME", "# B", "VSRHOME"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lists = c.settings;
    // Finds the comma between the two lists: the part before it ends with the first list's
    // bracket, and the part after it starts with the second's.
    const size_t split = lists.find("],[") + 1;
    const std::string schema = R"({"section":[{"section_name":"A","config_setting":)" +
                               lists.substr(0, split) +
                               R"(},{"section_name":"B","config_setting":)" +
                               lists.substr(split + 1) + "}]}";
    THZNConfig config;
    ASSERT_TRUE(config.ConfigParse(schema, {}).ok()) << schema;
    EXPECT_EQ(Names(config), c.names);
    kx::Result<std::vector<std::string>> lines = config.ConfigLines();
    ASSERT_TRUE(lines.ok());
    // No case gives a value or a default, so the line is rendered with empty quotes. A copy made
    // beside an existing HZNHOME would raise the count to 2.
    EXPECT_EQ(std::count(lines->begin(), lines->end(), "HZNHOME=\"\"\n"), 1);
  }
}

TEST(ConfigRead, BadSchemaKeepsTheFormerSections) {
  // The first entries are broken JSON or the wrong kind of value, such as a number for min where
  // the schema uses strings. The ones at the end parse well but name no setting, and are refused
  // with the same opening text.
  const char* const schemas[] = {
      "",
      "{\"section\":[",
      "[]",
      "\"section\"",
      R"({"section":{"section_name":"A"}})",
      R"({"section":[{"section_name":7,"config_setting":[]}]})",
      R"({"section":[{"section_name":"A","config_setting":{"name":"X"}}]})",
      R"({"section":[{"section_name":"A","config_setting":[{"name":"X","min":0}]}]})",
      R"({"section":[{"section_name":"A","config_setting":[{"name":"X","value":"a"}]}]})",
      R"({"section":[{"section_name":"A","config_setting":[{"name":"X","comp":[1]}]}]})",
      R"({"section":[{"section_name":"A","config_setting":["X"]}]})",
      // Read as JSON, but no program could find a setting in them.
      "{}",
      R"({"section":[]})",
      R"({"section":[{"section_name":"A","config_setting":[]}]})",
      R"({"section":[{"section_name":"A","config_setting":[{"name":""}]}]})",
  };
  for (const char* schema : schemas) {
    SCOPED_TRACE(schema);
    // A good read comes first, and the bad schema arrives with a line that says "no". Still
    // reading "yes" proves that neither the schema nor the new line was taken over.
    THZNConfig config = Parsed({"FW_ENABLE=\"yes\""});
    kx::Error err = config.ConfigParse(schema, {"FW_ENABLE=\"no\""});
    EXPECT_THAT(err.text(),
                testing::StartsWith("failed to unmarshal HZN Config json: /var/hzn/etc/config.json"));
    EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
  }
  THZNConfig config;
  EXPECT_EQ(config.ConfigParse("{}", {}).text(),
            "failed to unmarshal HZN Config json: /var/hzn/etc/config.json lists no setting");
}

// A schema that lacks a setting the program cannot do without is refused like a broken one.
TEST(ConfigRead, RequiredSettingsMustBeInTheSchema) {
  THZNConfig config = Parsed({"FW_ENABLE=\"yes\""});
  // The error lists the absent names in the order given here and leaves out those the schema has.
  config.Required = {"FW_ENABLE", "NO_SUCH", "FW_INBOUND_TCP_SERVICES", "OTHER"};
  EXPECT_EQ(config.ConfigParse(Schema(), {"FW_ENABLE=\"no\""}).text(),
            "failed to unmarshal HZN Config json: /var/hzn/etc/config.json lacks the settings "
            "NO_SUCH, OTHER");
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
  // The refusal leaves the object usable: once the list can be met, the same call succeeds and the
  // new value is taken.
  config.Required = {"FW_ENABLE", "FW_INBOUND_TCP_SERVICES"};
  ASSERT_TRUE(config.ConfigParse(Schema(), {"FW_ENABLE=\"no\""}).ok());
  EXPECT_EQ(config.Get("FW_ENABLE"), "no");
}

TEST(ConfigRead, MissingSchemaKeysReadAsEmpty) {
  THZNConfig config;
  // The unknown key "x" is ignored, and the section without any keys still counts as a section.
  // One named setting is enough for the schema to be accepted.
  ASSERT_TRUE(config.ConfigParse(R"({"section":[{"config_setting":[{"name":"X"}]},{}],"x":1})",
                                 {"X=\"1\""})
                  .ok());
  ASSERT_EQ(config.Sections.size(), 2u);
  EXPECT_EQ(config.Sections[0].Name, "");
  EXPECT_EQ(config.Get("X"), "1");
  EXPECT_EQ(config.Sections[0].Settings[0].Setting_type, "");
}

TEST(ConfigValidate, ByType) {
  struct Case {
    std::string type;
    std::string min, max;
    std::string value;
    std::string error;  // empty: valid
  };
  // An int must be in plain decimal form: no plus sign, leading zero, blank or "-0". It may exceed
  // 32 bits, but twenty nines do not fit in 64. The minimum is checked before the maximum is even
  // read: 5 against "6" and "x" reports the minimum, while 5 against "0" and "ten" reports bad
  // data. A limit may carry the plus sign that a value may not.
  const Case cases[] = {
      {"int", "", "", "7", ""},
      {"int", "", "", "-123456789012", ""},
      {"int", "", "", "0", ""},
      {"int", "", "", "007", "must be an integer"},
      {"int", "", "", "+7", "must be an integer"},
      {"int", "", "", "-0", "must be an integer"},
      {"int", "", "", " 7", "must be an integer"},
      {"int", "", "", "7 ", "must be an integer"},
      {"int", "", "", "", "must be an integer"},
      {"int", "", "", "1e3", "must be an integer"},
      {"int", "", "", "99999999999999999999", "must be an integer"},
      {"int", "0", "10", "-1", "must be at least 0"},
      {"int", "0", "10", "0", ""},
      {"int", "0", "10", "10", ""},
      {"int", "0", "10", "11", "must be no more than 10"},
      {"int", "+5", "", "4", "must be at least 5"},
      {"int", "x", "10", "5", "bad data in config"},
      {"int", "0", "ten", "5", "bad data in config"},
      {"int", "6", "x", "5", "must be at least 6"},
      {"int", "6", "4", "5", "must be at least 6"},
      {"int", "", "-3", "-2", "must be no more than -3"},
      {"select", "", "", "low", ""},
      {"select", "", "", "LOW", "must match allowed settings"},
      {"select", "", "", "", "must match allowed settings"},
      {"string", "", "", "anything \"at\" all", ""},
      {"string", "", "", "", ""},
      {"internal", "", "", "x", ""},
      {"checkbox", "", "", "yes", ""},
      {"checkbox", "", "", "no", ""},
      {"checkbox", "", "", "Yes", "must be yes|no"},
      {"checkbox", "", "", "on", "must be yes|no"},
      {"checkbox_onoff", "", "", "on", ""},
      {"checkbox_onoff", "", "", "off", ""},
      {"checkbox_onoff", "", "", "yes", "must be on|off"},
      {"header", "", "", "x", "setting type 'header' is not recognized"},
      {"reference", "", "", "x", "setting type 'reference' is not recognized"},
      {"", "", "", "x", "setting type '' is not recognized"},
      {"Int", "", "", "1", "setting type 'Int' is not recognized"},
      {"string", "", "", "a\nFW_ENABLE=\"yes\"", "must not contain CR, LF or NUL"},
      {"string", "", "", "a\r", "must not contain CR, LF or NUL"},
      {"internal", "", "", std::string("a\0b", 3), "must not contain CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " [" + c.min + "," + c.max + "] " + c.value);
    THZNConfigSetting s;
    s.Setting_type = c.type;
    s.Min = c.min;
    s.Max = c.max;
    // The choices are set for every type but only matter to select: an int of 7 is valid although
    // it is not among them.
    s.Value = {"low", "high"};
    kx::Result<bool> r = s.Validate(c.value);
    // Error and value are read in both outcomes: a valid value has an empty error text and true, a
    // refused one has its message and false.
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.value(), c.error.empty());
  }
}

TEST(ConfigSet, AppliesInOrderAndStopsAtTheFirstFailure) {
  THZNConfig config = Parsed({});
  // The limit allows 0 to 10, so the second entry fails. The first is not rolled back and the
  // third is never reached, so a caller that gets an error must expect part of the list to be in
  // force.
  kx::Error err = config.Set({{"FW_ENABLE", "yes"},
                              {"FW_AR_RECAPTCHA_LIMIT", "11"},
                              {"FW_LOG_LEVEL", "high"}});
  EXPECT_EQ(err.text(), "must be no more than 10");
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
  EXPECT_TRUE(Setting(config, "FW_ENABLE").Has_changed);
  EXPECT_EQ(config.Get("FW_AR_RECAPTCHA_LIMIT"), "3");
  // A refused value leaves both the old value and the change mark as they were.
  EXPECT_FALSE(Setting(config, "FW_AR_RECAPTCHA_LIMIT").Has_changed);
  EXPECT_EQ(config.Get("FW_LOG_LEVEL"), "low");

  // An unknown name ends the list just like a refused value, so the valid entry behind it is not
  // applied.
  EXPECT_EQ(config.Set({{"NO_SUCH", "1"}, {"FW_LOG_LEVEL", "high"}}).text(), "setting not found");
  EXPECT_EQ(config.Get("FW_LOG_LEVEL"), "low");
  // Reference settings are passed over by Set and Get alike.
  EXPECT_EQ(config.Set({{"FW_PORT_SCAN_REF", "x"}}).text(), "setting not found");
  EXPECT_EQ(config.Get("FW_PORT_SCAN_REF"), "");
  // The line feed would let one value write a second setting into the file. Set refuses it before
  // anything is stored.
  EXPECT_EQ(config.Set({{"HZNWEB_CERTIFICATE", "a\nFW_ENABLE=\"no\""}}).text(),
            "must not contain CR, LF or NUL");
  EXPECT_EQ(config.Get("HZNWEB_CERTIFICATE"), "");
  // An empty list is a success and not an error.
  EXPECT_TRUE(config.Set({}).ok());
}

// Before any schema is read, the two home names already have their answer, and any other name
// reads as empty text instead of failing.
TEST(ConfigGet, EmptyObject) {
  THZNConfig config;
  EXPECT_EQ(config.Get("FW_ENABLE"), "");
  EXPECT_EQ(config.Get("HZNHOME"), "/var/hzn");
  EXPECT_EQ(config.Get("VSRHOME"), "/var/hzn");
  EXPECT_FALSE(config.GetSettingIdx("FW_ENABLE").has_value());
}

TEST(ConfigTest, Repairs) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string key;
    std::string want;
    bool changed;
  };
  // The port repair alone would already make Test report a change. Cases about other settings
  // therefore set the ports to "no", the exact spelling that is left alone, so that the flag
  // reflects their own repair. Adding a port appends a comma and 30001 to whatever is there, so an
  // empty value becomes ",30001". The number is looked for as plain text, so "22,130001" is left
  // as it is.
  const Case cases[] = {
      {"ports get 30001", {"FW_INBOUND_TCP_SERVICES=\"22,80\""}, "FW_INBOUND_TCP_SERVICES",
       "22,80,30001", true},
      {"no stays no", {"FW_INBOUND_TCP_SERVICES=\"no\""}, "FW_INBOUND_TCP_SERVICES", "no", false},
      {"No is not no", {"FW_INBOUND_TCP_SERVICES=\"No\""}, "FW_INBOUND_TCP_SERVICES",
       "No,30001", true},
      {"30001 already there", {"FW_INBOUND_TCP_SERVICES=\"22,30001\""},
       "FW_INBOUND_TCP_SERVICES", "22,30001", false},
      {"30001 inside a longer number", {"FW_INBOUND_TCP_SERVICES=\"22,130001\""},
       "FW_INBOUND_TCP_SERVICES", "22,130001", false},
      {"empty gets the separator first", {"FW_INBOUND_TCP_SERVICES=\"\""},
       "FW_INBOUND_TCP_SERVICES", ",30001", true},
      {"default gets 30001", {}, "FW_INBOUND_TCP_SERVICES", "22,80,443,30001", true},
      {"invalid select reset", {"FW_INBOUND_TCP_SERVICES=\"no\"", "HZN_PWSPEC=\"bogus\""},
       "HZN_PWSPEC", "none", true},
      {"select compared exactly", {"FW_INBOUND_TCP_SERVICES=\"no\"", "FW_LOG_LEVEL=\"High\""},
       "FW_LOG_LEVEL", "low", true},
      {"valid select kept", {"FW_INBOUND_TCP_SERVICES=\"no\"", "HZN_PWSPEC=\"sec501-12.0\""},
       "HZN_PWSPEC", "sec501-12.0", false},
      {"refused checkbox reset", {"FW_INBOUND_TCP_SERVICES=\"no\"", "FW_ENABLE=\"maybe\""},
       "FW_ENABLE", "no", true},
      {"refused int reset", {"FW_INBOUND_TCP_SERVICES=\"no\"", "FW_AR_RECAPTCHA_LIMIT=\"abc\""},
       "FW_AR_RECAPTCHA_LIMIT", "3", true},
      {"int over its limit reset",
       {"FW_INBOUND_TCP_SERVICES=\"no\"", "FW_AR_RECAPTCHA_LIMIT=\"11\""},
       "FW_AR_RECAPTCHA_LIMIT", "3", true},
      {"refused on/off reset",
       {"FW_INBOUND_TCP_SERVICES=\"no\"", "FW_AR_RECAPTCHA=\"sometimes\""}, "FW_AR_RECAPTCHA",
       "off", true},
      {"valid values kept",
       {"FW_INBOUND_TCP_SERVICES=\"no\"", "FW_ENABLE=\"yes\"", "FW_AR_RECAPTCHA_LIMIT=\"0\"",
        "FW_AR_RECAPTCHA=\"on\"", "HZNWEB_CERTIFICATE=\"any text\""},
       "FW_AR_RECAPTCHA_LIMIT", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THZNConfig config = Parsed(c.lines);
    // The result carries an error and a flag apart from each other: the flag says whether a value
    // was altered, which is different from the call having succeeded.
    kx::Result<bool> changed = config.Test();
    EXPECT_TRUE(changed.ok());
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(config.Get(c.key), c.want);
  }
}

// Every value of the file that the schema refuses is said with the value used in its place.
TEST(ConfigTest, RefusedValuesAreSaid) {
  THZNConfig config;
  std::vector<std::string> said;
  config.CallbackLog = Collect(said);
  const std::vector<std::string> lines = {"# Firewall", "FW_AR_RECAPTCHA=\"sometimes\"",
                                          "FW_AR_RECAPTCHA_LIMIT=\"abc\"", "FW_ENABLE=\"maybe\"",
                                          "HZN_PWSPEC=\"bogus\"", "FW_LOG_LEVEL=\"low\""};
  ASSERT_TRUE(config.ConfigParse(Schema(), lines).ok());
  ASSERT_TRUE(*config.Test());
  const std::string at = "hzn_config.Test:refused:/var/hzn/etc/config line ";
  // The schema lists these settings in another order than the file does, so the order of messages
  // is left open. The matcher still demands exactly these four.
  EXPECT_THAT(said, testing::UnorderedElementsAre(
                        at + "2: FW_AR_RECAPTCHA=\"sometimes\" (must be on|off), \"off\" used in "
                             "its place",
                        at + "3: FW_AR_RECAPTCHA_LIMIT=\"abc\" (must be an integer), \"3\" used "
                             "in its place",
                        at + "4: FW_ENABLE=\"maybe\" (must be yes|no), \"no\" used in its place",
                        at + "5: HZN_PWSPEC=\"bogus\" (must match allowed settings), \"none\" "
                             "used in its place"));
  EXPECT_EQ(config.Get("FW_AR_RECAPTCHA_LIMIT"), "3");
  // A second look at the same object says nothing twice.
  ASSERT_TRUE(config.ConfigParse(Schema(), lines).ok());
  (void)config.Test();
  // The second parse brought the refused values back and the second repair met them again, yet the
  // count stays at four.
  EXPECT_EQ(said.size(), 4u);
}

// A default that the schema refuses leaves its own value as it was and says so; the other
// repairs still apply.
TEST(ConfigTest, SelectWhoseDefaultIsNoChoiceStays) {
  // S has a default outside its own choices and cannot be repaired, while T can. Having S first
  // shows that the failure does not end the pass.
  const std::string schema = R"({"section":[{"section_name":"A","config_setting":[
    {"name":"S","value":["a","b"],"value_default":"c","setting_type":"select"},
    {"name":"T","value":["a","b"],"value_default":"a","setting_type":"select"}]}]})";
  THZNConfig config;
  std::vector<std::string> debug, said;
  config.CallbackDebug = [&](int, const std::string& text) { debug.push_back(text); };
  config.CallbackLog = [&](int, const std::string& text) { said.push_back(text); };
  ASSERT_TRUE(config.ConfigParse(schema, {"S=\"x\"", "T=\"x\""}).ok());
  kx::Result<bool> changed = config.Test();
  // True because of T alone, as S keeps its value.
  EXPECT_TRUE(*changed);
  EXPECT_EQ(config.Get("S"), "x");
  EXPECT_EQ(config.Get("T"), "a");
  // Trying the refused default for S leaves its error in the debug output, apart from the message
  // in the log.
  EXPECT_THAT(debug, testing::Contains("hzn_config.Test:set:must match allowed settings"));
  EXPECT_THAT(said, testing::Contains(
                        "hzn_config.Test:refused:/var/hzn/etc/config line 1: S=\"x\" (must match "
                        "allowed settings), its default \"c\" is refused too (must match allowed "
                        "settings), the value stays"));
}

TEST(ConfigLines, GoldenAfterRepairOfAnEmptyFile) {
  // With no lines at all, every value comes from the schema, and the repair adds 30001 to the
  // ports. The golden file is thus the layout of the defaults after repair.
  THZNConfig config = Parsed({});
  ASSERT_TRUE(*config.Test());
  kx::Result<std::vector<std::string>> lines = config.ConfigLines();
  ASSERT_TRUE(lines.ok()) << lines.error().text();
  std::string text;
  for (const std::string& line : *lines) {
    // Rendered lines carry their own line end, so they are joined without a separator. A line
    // lacking one would run into the next setting.
    ASSERT_TRUE(line.ends_with('\n'));
    text += line;
  }
  EXPECT_EQ(text, Testdata("config.golden"));
}

TEST(ConfigLines, RoundTrip) {
  THZNConfig config = Parsed({});
  // Quotes, an equals sign, a backslash, a dollar sign and backticks are written as they are,
  // without escapes. Reading them back works because the value ends at the last quote of the line.
  ASSERT_TRUE(config.Set({{"FW_ENABLE", "yes"},
                          {"HZNWEB_CERTIFICATE", "we \"quote\" = here \\ $x `y`"},
                          {"FW_AR_RECAPTCHA_LIMIT", "10"},
                          {"MAIL_MAX_PER_HOUR", "-4"}})
                  .ok());
  kx::Result<std::vector<std::string>> lines = config.ConfigLines();
  ASSERT_TRUE(lines.ok());
  std::vector<std::string> split;
  // Copies each line so that its line end can be taken off: ConfigParse expects lines without one.
  for (std::string line : *lines) {
    line.pop_back();
    split.push_back(line);
  }
  THZNConfig again = Parsed(split);
  for (const auto& section : config.Sections) {
    for (const auto& s : section.Settings) {
      if (s.Setting_type == "reference") continue;
      SCOPED_TRACE(s.Name);
      EXPECT_EQ(Setting(again, s.Name).Value_current, s.Value_current);
      // Everything else is written even when its value is empty, so it reads back as set. A header
      // leaves no line that would set it.
      EXPECT_EQ(Setting(again, s.Name).IsSet, s.Setting_type != "header");
    }
  }
}

TEST(ConfigLines, RefusesLineBreaksAndNul) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string schema_default;
  };
  // The two ways past Set: reading a file does not validate its values, and neither does taking a
  // default from the schema. The rendering step has to catch both. The second text is escaped
  // twice, so that the JSON still holds \n and \" as escapes, and only parsing turns them into a
  // line feed and quotes.
  const Case cases[] = {
      {"CR read from the file", {"HZNWEB_CERTIFICATE=\"a\rb\""}, ""},
      {"LF in a schema default", {}, "a\\nFW_ENABLE=\\\"yes\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string schema = Schema();
    if (!c.schema_default.empty()) {
      // Many settings may have an empty default, so the search text includes the words before it
      // to hit the intended one.
      const std::string from = R"("Certificate name", "value_default": "")";
      size_t at = schema.find(from);
      ASSERT_NE(at, std::string::npos);
      schema.replace(at, from.size(), R"("", "value_default": ")" + c.schema_default + "\"");
    }
    THZNConfig config;
    // Parsing must succeed here; the refusal belongs to ConfigLines.
    ASSERT_TRUE(config.ConfigParse(schema, c.lines).ok());
    kx::Result<std::vector<std::string>> lines = config.ConfigLines();
    EXPECT_EQ(lines.error().text(),
              "hzn_config.ConfigWrite:invalid value:HZNWEB_CERTIFICATE holds CR, LF or NUL; "
              "settings file not written");
    // One bad value withholds all lines, so a caller cannot write a partial file by mistake.
    EXPECT_TRUE(lines->empty());
  }
}

// The object has a JSON form of its own, with keys such as Sections and Setting_type, apart from
// the schema's section and config_setting. Loading it restores stored values directly, without
// schema or settings file.
TEST(ConfigJson, SavedStateFormUsesFieldNames) {
  THZNConfig config;
  const std::string json =
      R"({"Id":4,"Name":"n","FilePath":"/x","Sections":[{"Name":"A","Settings":[)"
      R"({"Name":"X","Setting_type":"string","Value_current":"1","IsSet":true}]}]})";
  ASSERT_TRUE(kx::json::Unmarshal(json, config).ok());
  EXPECT_EQ(config.Id, 4);
  EXPECT_EQ(config.Get("X"), "1");
  EXPECT_TRUE(Setting(config, "X").IsSet);
  std::string out = kx::json::Marshal(config);
  // Has_changed was absent from the input and is written all the same, as false. The match also
  // pins the order of these three keys.
  EXPECT_THAT(out, testing::HasSubstr(R"("Value_current":"1","IsSet":true,"Has_changed":false)"));
  // The key/value type differs from the form above: its keys are lower case, and "value" lands in
  // the field ValueNew.
  THZNConfigSettingKV kv;
  ASSERT_TRUE(kx::json::Unmarshal(R"({"name":"A","value":"b"})", kv).ok());
  EXPECT_EQ(kv.ValueNew, "b");
}

}  // namespace
}  // namespace hzn_config
