// The live rule-set clean-up against real netfilter, in the sandbox's own network namespace: rules
// of other software must come back from read, clean, render and restore exactly as iptables-save
// printed them, and the product's chains and rules must be gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "hzn/hzn_firewall/clean.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"
#include "tests/support/testing.h"

namespace {

using hzn_testing::Run;

// iptables-save text without comment lines and with the chain counters cut off: iptables-restore
// is run without --counters, as the firewall runs it.
std::vector<std::string> Normalize(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ':') line = line.substr(0, line.rfind(" ["));
    out.push_back(line);
  }
  return out;
}

std::string Save() {
  hzn_testing::RunResult r = Run({"iptables-save"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

void Restore(const std::vector<std::string>& args, const std::string& file) {
  std::vector<std::string> argv = {"iptables-restore"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  hzn_testing::RunResult r = Run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

class FirewallClean : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    kx_exec::Init();
    kx_iptables::Init();
  }
};

TEST_F(FirewallClean, ForeignRulesSurviveProductRulesGo) {
  for (const char* set : {"foreign-set hash:ip", "KX-DENYLIST hash:net", "KX-ACTIVE-RESPONSE hash:ip"}) {
    ASSERT_EQ(hzn_testing::Sh(std::string("ipset create ") + set).status, 0);
  }
  const std::string fixture = hzn_testing::SourcePath("tests/firewall_clean/testdata/live.fw");
  Restore({"--counters"}, fixture);
  // The fixture is written in iptables-save's own form, so "unchanged" below means byte for byte.
  ASSERT_EQ(Normalize(Save()), Normalize(hzn_testing::ReadFile(fixture)));

  kx::Result<kx_iptables::TIPTables> live = kx_iptables::Get();
  ASSERT_TRUE(live.ok()) << live.error().text();
  kx_iptables::TIPTablesOut out = hzn_firewall::CleanAlt(*live, nullptr);
  const std::string generated = out.Generate();
  // Policies and counters of the live set reach the generated file.
  EXPECT_THAT(generated, ::testing::HasSubstr("\n:INPUT DROP [10:800]\n"));
  EXPECT_THAT(generated, ::testing::HasSubstr("\n:PREROUTING ACCEPT [7:420]\n"));

  hzn_testing::WriteFile("/tmp/fw_generated.fw", generated);
  Restore({}, "/tmp/fw_generated.fw");

  const std::vector<std::string> after = Normalize(Save());
  const std::vector<std::string> kept =
      Normalize(hzn_testing::ReadFile(hzn_testing::SourcePath("tests/firewall_clean/testdata/kept.fw")));
  EXPECT_EQ(after, kept);
  // Every kept line stood in the live set as it is now: nothing was rewritten on the way.
  const std::vector<std::string> before = Normalize(hzn_testing::ReadFile(fixture));
  const std::set<std::string> before_set(before.begin(), before.end());
  for (const std::string& line : kept) EXPECT_TRUE(before_set.contains(line)) << line;
  for (const std::string& line : after) {
    EXPECT_EQ(line.find("KX-"), std::string::npos) << line;
    EXPECT_EQ(line.find("LOCAL-1-"), std::string::npos) << line;
  }

  // A second pass over the cleaned set changes nothing.
  live = kx_iptables::Get();
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(Normalize(hzn_firewall::CleanAlt(*live, nullptr).Generate()),
            kept);
}

TEST_F(FirewallClean, ComparisonTextFollowsTheLiveSet) {
  kx::Result<std::string> empty = kx_iptables::GetForComparison();
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  ASSERT_EQ(hzn_testing::Sh("iptables -N f2b && iptables -A INPUT -j f2b").status, 0);
  kx::Result<std::string> one = kx_iptables::GetForComparison();
  ASSERT_TRUE(one.ok());
  EXPECT_NE(*one, *empty);
  EXPECT_THAT(*one, ::testing::HasSubstr("\nINPUT ACCEPT \n"));
  EXPECT_THAT(*one, ::testing::HasSubstr("\n-A INPUT -j f2b\n"));
  ASSERT_EQ(hzn_testing::Sh("iptables -Z").status, 0);
  EXPECT_EQ(*kx_iptables::GetForComparison(), *one);  // counters do not count as a change
}

TEST_F(FirewallClean, FailingOrMissingIptablesSaveIsAnError) {
  const std::string path = std::getenv("PATH");
  hzn_testing::WriteFile("/tmp/failbin/iptables-save", "#!/bin/sh\nexit 3\n", 0755);
  setenv("PATH", ("/tmp/failbin:" + path).c_str(), 1);
  kx_iptables::Init();
  ASSERT_EQ(kx_iptables::PathSave(), "/tmp/failbin/iptables-save");
  kx::Result<kx_iptables::TIPTables> t = kx_iptables::Get();
  EXPECT_EQ(t.error().text(), "Failed to execute /tmp/failbin/iptables-save (3)");
  EXPECT_EQ(kx_iptables::GetForComparison().error().text(),
            "Failed to execute /tmp/failbin/iptables-save (3)");

  // Gone after start-up: not an empty live set, which the firewall would apply as one.
  ASSERT_EQ(std::remove("/tmp/failbin/iptables-save"), 0);
  kx::Result<std::vector<std::string>> lines = kx_iptables::GetCurrentSlice();
  EXPECT_THAT(lines.error().text(),
              ::testing::StartsWith("kx_iptables.GetCurrentSlice:error:"));

  // Not found at start-up.
  setenv("PATH", "/tmp/failbin", 1);
  kx_iptables::Init();
  EXPECT_EQ(kx_iptables::PathSave(), "");
  EXPECT_EQ(kx_iptables::Get().error().text(),
            "kx_iptables.GetCurrentSlice:error:iptables-save not found");
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
