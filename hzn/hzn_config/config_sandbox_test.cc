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

// Takes a name relative to the testdata directory. Expectations are read from the same golden file
// that most inputs are made from, so a change to that file moves both together.
std::string Testdata(const std::string& name) {
  return hzn_testing::ReadFile(hzn_testing::SourcePath("hzn/hzn_config/testdata/" + name));
}

// These tests work on the fixed absolute paths rather than a temporary directory. Each starts with
// the schema in place and no settings file, so a test that needs one calls SetConfig first.
class ConfigInitTest : public testing::Test {
 protected:
  // The sandbox check has to come before remove_all, which deletes the whole directory at its real
  // path. The schema is written after it because the deletion takes the schema along.
  void SetUp() override {
    hzn_testing::RequireSandbox();
    std::filesystem::remove_all("/var/hzn/etc");
    hzn_testing::WriteFile(kSchemaPath, Testdata("schema.json"));
  }
  static std::string Config() { return hzn_testing::ReadFile(kConfigPath); }
  static void SetConfig(const std::string& text) { hzn_testing::WriteFile(kConfigPath, text); }
};

// Both entry points report the missing file, and neither one creates it or fills Sections from the
// schema, although the schema is there.
TEST_F(ConfigInitTest, MissingFileIsNotCreated) {
  THZNConfig config;
  EXPECT_EQ(config.Init(kConfigPath).text(), "File not found: /var/hzn/etc/config");
  EXPECT_EQ(config.InitQuick(kConfigPath).text(), "File not found: /var/hzn/etc/config");
  EXPECT_FALSE(std::filesystem::exists(kConfigPath));
  EXPECT_TRUE(config.Sections.empty());
}

// The one value in the old file equals the schema's default, so the rewritten file can be compared
// with the golden text as a whole. The old comment line is gone after the rewrite.
TEST_F(ConfigInitTest, MissingSettingsGetTheWholeLayout) {
  SetConfig("# an old file of one setting\nFW_LOG_LEVEL=\"low\"\n");
  THZNConfig config;
  std::vector<std::string> debug;
  // The second argument is the log callback, left null here; the third is the debug callback,
  // which hears about each setting that was added.
  ASSERT_TRUE(config.Init(kConfigPath, nullptr,
                          [&](int, const std::string& text) { debug.push_back(text); })
                  .ok());
  EXPECT_EQ(Config(), Testdata("config.golden"));
  EXPECT_EQ(config.FilePath, kConfigPath);
  EXPECT_EQ(config.Get("FW_INBOUND_TCP_SERVICES"), "22,80,443,30001");
  EXPECT_THAT(debug, testing::Contains("hzn_config.Merge:added:FW_ENABLE"));
}

// The added FW_ENABLE="yes" repeats a name the golden text already sets to "no". The last one wins
// on reading, and the duplicate alone is no reason to rewrite the file.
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
  // Each case spoils one spot of the golden text and adds a comment line that a rewrite drops.
  // Comparing the whole file therefore shows both the repair and that the file was written anew.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Testdata("config.golden");
    // The text in from must occur in the golden file: otherwise find returns npos and replace
    // throws std::out_of_range.
    text.replace(text.find(c.from), c.from.size(), c.to);
    SetConfig(text + "# dropped by a rewrite\n");
    THZNConfig config;
    ASSERT_TRUE(config.Init(kConfigPath).ok());
    std::string want = Testdata("config.golden");
    // This repair adds to the value instead of restoring the default: "22,80" becomes
    // "22,80,30001", and 443 does not come back. The 15 is the length of "22,80,443,30001".
    if (std::string(c.name) == "ports get 30001") {
      want.replace(want.find("22,80,443,30001"), 15, "22,80,30001");
    }
    EXPECT_EQ(Config(), want);
  }
}

// Init would repair both lines of this file. InitQuick hands out the values as they stand, and a
// setting absent from the file still reads as its default, in memory only.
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

// A settings file or schema that cannot be read whole is an error that names it (and the line);
// the file stays as it is, and the object keeps the values of its last good read instead of
// taking the schema's defaults. The cases go in three tests, so that they run side by side.
class DamagedFilesAreNeitherUsedNorRewritten : public ConfigInitTest {
 protected:
  struct Case {
    std::string name;
    std::string config_shell;  // shell line that damages the files, after a good read; empty: NUL
    std::string error;         // in the error text
  };
  // The ports line as it stands in the golden file; Admin searches for it to put other ports in
  // its place.
  static constexpr char kPorts[] = "FW_INBOUND_TCP_SERVICES=\"22,80,443,30001\"";

  // The settings as an admin left them: other ports, the firewall on.
  static std::string Admin() {
    std::string admin = Testdata("config.golden");
    const std::string ports = kPorts;
    admin.replace(admin.find(ports), ports.size(), "FW_INBOUND_TCP_SERVICES=\"22,8443,30001\"");
    // Both values differ from the defaults, so falling back to the schema would show. The ports
    // already include 30001, which leaves the first Init nothing to repair. The 14 is the length
    // of FW_ENABLE="no".
    admin.replace(admin.find("FW_ENABLE=\"no\""), 14, "FW_ENABLE=\"yes\"");
    return admin;
  }

  // Runs every case through Init and InitQuick. Each round rebuilds the directory, makes one good
  // read, damages the files and reads again with the same object, so there are earlier values to
  // keep.
  void Each(const std::vector<Case>& cases) {
    const std::string admin = Admin();
    std::string nul = admin;
    const size_t line = nul.find("FW_INBOUND");
    // Only the text up to the line end is overwritten, so the NUL bytes stay on one line and the
    // lines after it keep their numbers.
    nul.replace(line, nul.find('\n', line) - line, std::string(240, '\0'));
    const std::string schema = Testdata("schema.json");
    for (const Case& c : cases) {
      for (bool quick : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (quick ? " (InitQuick)" : " (Init)"));
        std::filesystem::remove_all("/var/hzn/etc");
        hzn_testing::WriteFile(kSchemaPath, schema);
        SetConfig(admin);
        THZNConfig config;
        // Needed for the schema that parses but lists other settings: without required names
        // nothing would mark it as the wrong one.
        config.Required = {"FW_ENABLE", "FW_INBOUND_TCP_SERVICES"};
        ASSERT_TRUE(config.Init(kConfigPath).ok());
        ASSERT_EQ(Config(), admin);
        if (c.config_shell.empty()) {
          SetConfig(nul);
        } else {
          ASSERT_EQ(hzn_testing::Sh(c.config_shell).status, 0) << c.config_shell;
        }
        // Taken after the damage and before the second read, so a difference can only come from
        // that read.
        const std::string before = hzn_testing::Snapshot("/var/hzn/etc");
        kx::Error err = quick ? config.InitQuick(kConfigPath) : config.Init(kConfigPath);
        EXPECT_THAT(err.text(), testing::HasSubstr(c.error));
        EXPECT_EQ(hzn_testing::Snapshot("/var/hzn/etc"), before);
        // The values of the last good read, not the defaults.
        EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
        EXPECT_EQ(config.Get("FW_INBOUND_TCP_SERVICES"), "22,8443,30001");
      }
    }
  }
};

TEST_F(DamagedFilesAreNeitherUsedNorRewritten, Settings) {
  const std::string cfg = kConfigPath;
  // Keeps four characters of the value, so the file ends in "22,8" with neither a closing quote
  // nor a line end.
  const size_t cut = Admin().find("22,8443") + 4;
  Each({
      {"cut mid-quote", "head -c " + std::to_string(cut) + " " + cfg + " > /tmp/c && mv /tmp/c " + cfg,
       "failed to load HZN config: /var/hzn/etc/config line 21 is cut off (no line end) in the "
       "setting FW_INBOUND_TCP_SERVICES"},
      {"NUL bytes", "", "/var/hzn/etc/config line 21 holds NUL bytes"},
      {"invalid UTF-8", "printf 'HZN_PWSPEC=\"\\377\"\\n' >> " + cfg,
       "/var/hzn/etc/config line 28 is not UTF-8"},
      {"cut inside a name", "printf 'FW_LOG' >> " + cfg,
       "/var/hzn/etc/config line 28 is cut off (no line end)"},
      {"empty", ": > " + cfg, "/var/hzn/etc/config is empty"},
      {"blank lines only", "printf '\\n \\n\\n' > " + cfg, "/var/hzn/etc/config is empty"},
      {"overlong line", "head -c 70000 /dev/zero | tr '\\0' x >> " + cfg,
       "/var/hzn/etc/config line 28 is longer than 65536 bytes"},
      {"over the bound", "head -c 2000000 /dev/zero | tr '\\0' '\\n' >> " + cfg,
       "larger than 1048576 bytes"},
      {"missing", "rm " + cfg, "File not found: /var/hzn/etc/config"},
  });
}

TEST_F(DamagedFilesAreNeitherUsedNorRewritten, Schema) {
  const std::string json = kSchemaPath;
  // The settings file is intact in all of these. Where the expected text ends in a colon and a
  // blank, the JSON reader's own message follows and is not pinned.
  Each({
      {"schema missing", "rm " + json,
       "failed to load HZN config json: open /var/hzn/etc/config.json"},
      {"schema {}", "echo '{}' > " + json,
       "failed to unmarshal HZN Config json: /var/hzn/etc/config.json lists no setting"},
      {"schema cut", "head -c 700 " + json + " > /tmp/s && mv /tmp/s " + json,
       "failed to unmarshal HZN Config json: /var/hzn/etc/config.json: "},
      {"schema empty", ": > " + json, "failed to unmarshal HZN Config json: /var/hzn/etc/config.json"},
      {"schema of other settings",
       "echo '{\"section\":[{\"section_name\":\"Mail\",\"config_setting\":[{\"name\":"
       "\"MAIL_TO\"}]}]}' > " + json,
       "/var/hzn/etc/config.json lacks the settings FW_ENABLE, FW_INBOUND_TCP_SERVICES"},
  });
}

TEST_F(DamagedFilesAreNeitherUsedNorRewritten, NotARegularFile) {
  std::vector<Case> cases;
  for (const std::string path : {kConfigPath, kSchemaPath}) {
    // The expected text begins with the path, which shows which of the two files was refused.
    for (const auto& n : hzn_testing::NotRegularAt(path))
      cases.push_back({n.name, n.shell, path + ": not a regular file"});
  }
  Each(cases);
}

TEST_F(ConfigInitTest, RefusedValueIsSaidAndRepaired) {
  std::string text = Testdata("config.golden");
  text.replace(text.find("FW_AR_RECAPTCHA_LIMIT=\"3\""), 25, "FW_AR_RECAPTCHA_LIMIT=\"abc\"");
  SetConfig(text + "stray words\n");
  THZNConfig config;
  std::vector<std::string> said;
  ASSERT_TRUE(
      config.Init(kConfigPath, [&](int, const std::string& line) { said.push_back(line); }).ok());
  // Order matters in this comparison: skipped lines are reported while reading, refused values
  // afterwards by the repair.
  EXPECT_EQ(said, (std::vector<std::string>{
                      "hzn_config.ConfigRead:skipped:/var/hzn/etc/config line 28 names no "
                      "setting",
                      "hzn_config.Test:refused:/var/hzn/etc/config line 23: "
                      "FW_AR_RECAPTCHA_LIMIT=\"abc\" (must be an integer), \"3\" used in its "
                      "place",
                  }));
  EXPECT_EQ(Config(), Testdata("config.golden"));
}

TEST_F(ConfigInitTest, FailedWriteKeepsTheOldFile) {
  const std::string text = "FW_ENABLE=\"yes\"\n";
  SetConfig(text);
  // Binding the directory onto itself makes it a mount of its own, so it alone can be turned
  // read-only. The file lacks most settings, which forces Init to attempt a write.
  ASSERT_EQ(hzn_testing::Sh("mount --bind /var/hzn/etc /var/hzn/etc && "
                            "mount -o remount,bind,ro /var/hzn/etc")
                .status,
            0);
  THZNConfig config;
  kx::Error err = config.Init(kConfigPath);
  EXPECT_THAT(err.text(), testing::HasSubstr("read-only file system"));
  EXPECT_EQ(Config(), text);
  EXPECT_EQ(config.Get("FW_ENABLE"), "yes");
  // Has to run before the test ends, since the next SetUp deletes and refills this directory. The
  // checks above are EXPECTs, so a failed one does not skip it.
  EXPECT_EQ(hzn_testing::Sh("umount /var/hzn/etc").status, 0);
}

TEST_F(ConfigInitTest, LineBreakInADefaultIsNeverWritten) {
  std::string schema = Testdata("schema.json");
  const std::string from = R"("value_default": "22,80,443")";
  // In the raw string \n is a JSON escape, so the parsed default holds a real line feed. Written
  // out, it would put text starting with FW_ENABLE= on a line of its own.
  schema.replace(schema.find(from), from.size(), R"("value_default": "22\nFW_ENABLE=\"yes\"")");
  hzn_testing::WriteFile(kSchemaPath, schema);
  const std::string text = Testdata("config.golden");
  std::string without = text;
  const std::string line = "FW_INBOUND_TCP_SERVICES=\"22,80,443,30001\"\n";
  // With its line gone, the setting takes the altered default, and the missing line gives Init a
  // reason to write.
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
