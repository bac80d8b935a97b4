#pragma once
// For the tests of the service, access-list, outbound and update builders: a builder holding the
// group chains as a start lays them, the rule lines of one chain, and a fixture that keeps what
// the engine logs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

// A filter table with the built-in chains and the product's group chains.
inline kx_iptables::TIPTablesOut Skeleton() {
  kx_iptables::TIPTablesOut out = CleanAlt(
      kx_iptables::ParseLines(
          {"*filter", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]",
           "COMMIT"}),
      nullptr);
  (void)fw_hzn_groups(out);
  return out;
}

// The rule lines ("-A <chain> ...") of a chain of "filter", in order; none when it is missing.
inline std::vector<std::string> ChainRules(const kx_iptables::TIPTablesOut& out,
                                           std::string_view chain) {
  std::vector<std::string> rules;
  for (const auto& t : out.Tables())
    for (const auto& c : t.Chains)
      if (t.Name == "filter" && c.Name == chain)
        for (const auto& r : c.Rules) rules.push_back(r.BuildRaw());
  return rules;
}

inline bool HasChain(const kx_iptables::TIPTablesOut& out, std::string_view chain) {
  for (const auto& t : out.Tables())
    for (const auto& c : t.Chains)
      if (t.Name == "filter" && c.Name == chain) return true;
  return false;
}

class BuilderTest : public testing::Test {
 protected:
  void SetUp() override {
    Init([this](int, const std::string& t) { log_.push_back(t); }, nullptr);
    saved_probe_ = c_iptables::State;
    out_.emplace(Skeleton());
  }
  void TearDown() override { c_iptables::State = saved_probe_; }

  // Capabilities the probe found: "yes" for each name given.
  void Capabilities(const std::vector<std::string>& names) {
    c_iptables::State.IsInstalled = true;
    c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
    for (const auto& n : names) c_iptables::State.Interrogator->emplace(n, "yes");
  }

  kx_iptables::TIPTablesOut& out() { return *out_; }

  // The shared settings object holding exactly these values.
  static void Settings(std::map<std::string, std::string> values) {
    // A schema that lists no setting at all is refused: "no settings" lists one no row reads.
    if (values.empty()) values.emplace("HZN_TEST_UNUSED", "");
    std::string schema = R"({"section": [{"section_name": "Firewall", "config_setting": [)";
    std::vector<std::string> lines;
    for (const auto& [name, value] : values) {
      if (!lines.empty()) schema += ",";
      schema += R"({"name": ")" + name + R"(", "value_default": "", "setting_type": "string"})";
      lines.push_back(name + "=\"" + value + "\"");
    }
    ASSERT_TRUE(Config.ConfigParse(schema + "]}]}", lines).ok());
  }

  std::vector<std::string> log_;
  std::optional<kx_iptables::TIPTablesOut> out_;
  c_iptables_typedef::TState saved_probe_;
};

}  // namespace hzn_firewall
