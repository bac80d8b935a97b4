#pragma once
// For the row tests: golden files under testdata/, settings and capabilities of a test, and a
// builder holding a live set with the group chains laid.
//
// HZN_UPDATE_GOLDEN=1 rewrites every golden file a test compares with, instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/clean.h"
#include "hzn/hzn_firewall/engine.h"
#include "kx_iptables/iptables.h"
#include "tests/support/testing.h"

namespace hzn_firewall::testing_rows {

inline std::string GoldenPath(const std::string& name) {
  return hzn_testing::SourcePath("hzn/hzn_firewall/testdata/" + name);
}

inline void ExpectGolden(const std::string& name, const std::string& text) {
  const char* update = std::getenv("HZN_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    hzn_testing::WriteFile(GoldenPath(name), text);
    return;
  }
  EXPECT_EQ(text, hzn_testing::ReadFile(GoldenPath(name))) << "golden file " << name;
}

// Settings of the test: every name its own value; the rest unset.
inline void Settings(std::map<std::string, std::string> values) {
  // A schema that lists no setting at all is refused: "no settings" lists one no row reads.
  if (values.empty()) values.emplace("HZN_TEST_UNUSED", "");
  std::string schema = R"({"section": [{"section_name": "Firewall", "config_setting": [)";
  std::vector<std::string> lines;
  bool first = true;
  for (const auto& [name, value] : values) {
    schema += std::string(first ? "" : ",") + R"({"name": ")" + name +
              R"(", "value_default": "", "setting_type": "text"})";
    lines.push_back(name + "=\"" + value + "\"");
    first = false;
  }
  schema += "]}]}";
  ASSERT_TRUE(Config.ConfigParse(schema, lines).ok());
}

// Every capability a row asks for is there, but those named missing.
inline void Capabilities(const std::vector<std::string>& missing = {}) {
  c_iptables::State.IsInstalled = true;
  c_iptables_typedef::TInterrogator table;
  for (const char* name :
       {"FW_LOG_SUPPORT", "FW_U32_SUPPORT", "FW_PSD_SUPPORT", "FW_LSCAN_SUPPORT",
        "FW_LIMIT_SUPPORT", "FW_CONNLIMIT_SUPPORT", "FW_RECENT_SUPPORT"})
    table[name] = "yes";
  for (const std::string& name : missing) table[name] = "not available";
  c_iptables::State.Interrogator = table;
}

// The builder of a start on a bare host: built-in chains and the product's group chains.
inline kx_iptables::TIPTablesOut Skeleton() {
  kx_iptables::TIPTablesOut out = CleanAlt(
      kx_iptables::ParseLines({"*filter", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]",
                               ":OUTPUT ACCEPT [0:0]", "COMMIT"}),
      nullptr);
  (void)fw_hzn_groups(out);
  return out;
}

// The rules a builder added on the skeleton, one "-A" line each, in chain order.
inline std::vector<std::string> Rules(const kx_iptables::TIPTablesOut& out) {
  std::vector<std::string> rules;
  for (const auto& table : out.Tables())
    for (const auto& chain : table.Chains)
      for (const auto& rule : chain.Rules) {
        std::string text = rule.BuildRaw();
        // The skeleton's own jumps are not the row's.
        if (text.find("-j KX-INPUT-GROUP-") != std::string::npos ||
            text.find("-j KX-OUTPUT-GROUP") != std::string::npos)
          continue;
        rules.push_back(text);
      }
  return rules;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The whole table's tree in the sandbox: the settings with every row on, the saved state of this
// host, the list files, the foreign rule set, and the host's python in the sandbox only (an
// overlay over the read-only /usr/bin) for the domain-rule script.
inline std::string TablePath(const std::string& rel) {
  return hzn_testing::SourcePath("tests/firewall_table/" + rel);
}

inline hzn_testing::RunResult LayWholeTable() {
  auto table = TablePath;
  return hzn_testing::Sh(
      "set -e; mkdir -p /var/hzn/etc/firewall /var/hzn/data/firewall; "
      "cp " + table("config.json") + " /var/hzn/etc/config.json; "
      "cp " + table("config") + " /var/hzn/etc/config; "
      "cp " + table("state.json") + " /var/hzn/data/.state.json; "
      "cp " + hzn_testing::SourcePath("tests/firewall_probe/os_detection.json") +
      " /var/hzn/etc/os_detection.json; "
      "cp -R " + table("root") + "/. /; "
      "gzip /var/hzn/data/rules/geomap/country-map; "
      "ipset create KX-ACTIVE-RESPONSE hash:ip; ipset add KX-ACTIVE-RESPONSE 192.0.2.99; "
      "mkdir -p /tmp/usrbin/up /tmp/usrbin/work; mount -t overlay usrbin -o "
      "lowerdir=/usr/bin,upperdir=/tmp/usrbin/up,workdir=/tmp/usrbin/work /usr/bin; "
      "cp " + hzn_testing::SourcePath("tests/firewall_rows/python") + " /usr/bin/python; "
      "mkdir -p /var/hzn/lib/firewall; cp " +
      hzn_testing::SourcePath("tests/firewall_rows/custom-ips-domains.py") +
      " /var/hzn/lib/firewall/; "
      "ipset create foreign-set hash:ip; "
      "iptables-restore " + hzn_testing::SourcePath("bin/hzn_firewall_core/testdata/live.fw") +
      " 2>&1");
}

// Keeps the engine's log lines for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    Init([this](int, const std::string& t) { lines.push_back(t); }, nullptr);
  }
  ~LogCapture() { Init(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines;
};

// A row test: capabilities all there (the test may take some away), the engine's log kept, the
// probe record as it was afterwards.
class RowTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = c_iptables::State;
    Capabilities();
  }
  void TearDown() override { c_iptables::State = saved_; }

  c_iptables_typedef::TState saved_;
  LogCapture log_;
};

}  // namespace hzn_firewall::testing_rows
