// Init and InitQuick against the fixed paths /var/hzn/etc/config and /var/hzn/etc/config.json.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "hzn/hzn_config/config.h"
#include "tests/support/testing.h"

namespace hzn_config {
namespace {

std::string Testdata(const std::string& name) {
  return hzn_testing::ReadFile(hzn_testing::SourcePath("hzn/hzn_config/testdata/" + name));
}

class ConfigInitTest : public testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    std::filesystem::remove_all("/var/hzn/etc");
    hzn_testing::WriteFile(kSchemaPath, Testdata("schema.json"));
  }
  static std::string Config() { return hzn_testing::ReadFile(kConfigPath); }
  static void SetConfig(const std::string& text) { hzn_testing::WriteFile(kConfigPath, text); }
};

TEST_F(ConfigInitTest, MissingFileIsNotCreated) {
  THZNConfig config;
  EXPECT_EQ(config.Init(kConfigPath).text(), "File not found: /var/hzn/etc/config");
  EXPECT_EQ(config.InitQuick(kConfigPath).text(), "File not found: /var/hzn/etc/config");
  EXPECT_FALSE(std::filesystem::exists(kConfigPath));
  EXPECT_TRUE(config.Sections.empty());
}

TEST_F(ConfigInitTest, EmptyFileGetsTheWholeLayout) {
  SetConfig("");
  THZNConfig config;
  std::vector<std::string> debug;
  ASSERT_TRUE(config.Init(kConfigPath, nullptr,
                          [&](int, const std::string& text) { debug.push_back(text); })
                  .ok());
  EXPECT_EQ(Config(), Testdata("config.golden"));
  EXPECT_EQ(config.FilePath, kConfigPath);
  EXPECT_EQ(config.Get("FW_INBOUND_TCP_SERVICES"), "22,80,443,30001");
  EXPECT_THAT(debug, testing::Contains("hzn_config.Merge:added:FW_ENABLE"));
}

TEST_F(ConfigInitTest, CompleteFileIsLeftAlone) {
  // A comment of the admin's own shows whether the file was rewritten.
  const std::string text = Testdata("config.golden") + "# kept\nFW_ENABLE=\"yes\"\n";
  SetConfig(text);
  THZNConfig config;
  ASSERT_TRUE(config.Init(kConfigPath).ok());
  EXPECT_EQ(Config(), text);
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
}

TEST_F(ConfigInitTest, Repairs) {
  struct Case {
    const char* name;
    std::string from, to;
  };
  const Case cases[] = {
      {"ports get 30001", "FW_INBOUND_TCP_SERVICES=\"22,80,443,30001\"",
       "FW_INBOUND_TCP_SERVICES=\"22,80\""},
      {"invalid select reset", "HZN_PWSPEC=\"none\"", "HZN_PWSPEC=\"bogus\""},
      {"missing setting added", "FW_ENABLE=\"no\"\n", ""},
      {"missing title added", "# Firewall\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Testdata("config.golden");
    text.replace(text.find(c.from), c.from.size(), c.to);
    SetConfig(text + "# dropped by a rewrite\n");
    THZNConfig config;
    ASSERT_TRUE(config.Init(kConfigPath).ok());
    std::string want = Testdata("config.golden");
    if (std::string(c.name) == "ports get 30001") {
      want.replace(want.find("22,80,443,30001"), 15, "22,80,30001");
    }
    EXPECT_EQ(Config(), want);
  }
}

TEST_F(ConfigInitTest, InitQuickNeverWrites) {
  const std::string text = "HZN_PWSPEC=\"bogus\"\nFW_INBOUND_TCP_SERVICES=\"22\"\n";
  SetConfig(text);
  THZNConfig config;
  ASSERT_TRUE(config.InitQuick(kConfigPath).ok());
  EXPECT_EQ(Config(), text);
  EXPECT_EQ(config.Get("HZN_PWSPEC"), "bogus");
  EXPECT_EQ(config.Get("FW_INBOUND_TCP_SERVICES"), "22");
  EXPECT_EQ(config.Get("FW_ENABLE"), "no");
}

TEST_F(ConfigInitTest, ReadErrors) {
  THZNConfig config;
  SetConfig("FW_ENABLE=\"yes\"\n");
  ASSERT_TRUE(config.InitQuick(kConfigPath).ok());

  hzn_testing::WriteFile(kSchemaPath, "{\"section\":[{\"section_name\":1}]}");
  EXPECT_EQ(config.Init(kConfigPath).text(), "failed to unmarshal HZN Config json");
  std::filesystem::remove(kSchemaPath);
  EXPECT_EQ(config.Init(kConfigPath).text(), "failed to load HZN config json");
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");

  hzn_testing::WriteFile(kSchemaPath, Testdata("schema.json"));
  SetConfig("FW_ENABLE=\"no\"\n" + std::string(70000, 'x') + "\n");
  EXPECT_EQ(config.Init(kConfigPath).text(), "failed to load HZN config");
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
  EXPECT_EQ(Config().size(), 70000u + 16);

  std::filesystem::remove(kConfigPath);
  std::filesystem::create_directory(kConfigPath);
  EXPECT_EQ(config.Init(kConfigPath).text(), "failed to load HZN config");
}

TEST_F(ConfigInitTest, FailedWriteKeepsTheOldFile) {
  const std::string text = "FW_ENABLE=\"yes\"\n";
  SetConfig(text);
  ASSERT_EQ(hzn_testing::Sh("mount --bind /var/hzn/etc /var/hzn/etc && "
                            "mount -o remount,bind,ro /var/hzn/etc")
                .status,
            0);
  THZNConfig config;
  kx::Error err = config.Init(kConfigPath);
  EXPECT_THAT(err.text(), testing::HasSubstr("read-only file system"));
  EXPECT_EQ(Config(), text);
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
  EXPECT_EQ(hzn_testing::Sh("umount /var/hzn/etc").status, 0);
}

TEST_F(ConfigInitTest, LineBreakInADefaultIsNeverWritten) {
  std::string schema = Testdata("schema.json");
  const std::string from = R"("value_default": "22,80,443")";
  schema.replace(schema.find(from), from.size(), R"("value_default": "22\nFW_ENABLE=\"yes\"")");
  hzn_testing::WriteFile(kSchemaPath, schema);
  const std::string text = Testdata("config.golden");
  std::string without = text;
  const std::string line = "FW_INBOUND_TCP_SERVICES=\"22,80,443,30001\"\n";
  without.erase(without.find(line), line.size());
  SetConfig(without);
  THZNConfig config;
  EXPECT_EQ(config.Init(kConfigPath).text(),
            "hzn_config.ConfigWrite:invalid value:FW_INBOUND_TCP_SERVICES holds CR, LF or NUL; "
            "settings file not written");
  EXPECT_EQ(Config(), without);
}

}  // namespace
}  // namespace hzn_config
