/*
 * Exercises the parts of the capability probe that need no real firewall: the capability table and
 * its JSON form, the list of probe commands, the choice and matching of the package query, and the
 * reading of the OpenVZ rule limit. Most tests walk a table of literal cases and put the case's
 * name or input into the trace, so a failure says which row broke. Two tests run a shell pipeline
 * on the same text and take its output as the expected value, so they need sh and the usual text
 * tools. State records are local to each test, so the order of the tests does not matter.
 */
#include "hzn/hzn_components/c_iptables/iptables.h"

#include <gtest/gtest.h>

#include "kx/json.h"
#include "kx_exec/exec.h"
#include "tests/support/testing.h"

namespace c_iptables {
namespace {

using c_iptables_typedef::TState;

// Three conditions must hold together for a "yes": iptables installed, a table present, and the
// stored text exactly "yes". Any other text, even "Yes" or "yes " with a blank, comes back as
// "no", so callers only ever compare with two answers.
TEST(GetCapability, OnlyExactYesOfAnInstalledIptables) {
  struct Case {
    const char* name;
    bool installed;
    // Optional, because a state without a table differs from one with an empty table; both must
    // answer "no".
    std::optional<c_iptables_typedef::TInterrogator> table;
    std::string want;
  };
  const Case cases[] = {
      {"yes", true, c_iptables_typedef::TInterrogator{{"FW_LOG_SUPPORT", "yes"}}, "yes"},
      {"not installed", false, c_iptables_typedef::TInterrogator{{"FW_LOG_SUPPORT", "yes"}}, "no"},
      {"no table", true, std::nullopt, "no"},
      {"absent name", true, c_iptables_typedef::TInterrogator{}, "no"},
      {"capital letter", true, c_iptables_typedef::TInterrogator{{"FW_LOG_SUPPORT", "Yes"}}, "no"},
      {"trailing blank", true, c_iptables_typedef::TInterrogator{{"FW_LOG_SUPPORT", "yes "}},
       "no"},
      {"not available", true,
       c_iptables_typedef::TInterrogator{{"FW_LOG_SUPPORT", "not available"}}, "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TState s;
    s.IsInstalled = c.installed;
    s.Interrogator = c.table;
    EXPECT_EQ(s.GetCapability("FW_LOG_SUPPORT"), c.want);
  }
  // A capability can hold a number instead of a yes or no. GetCapability turns "200000" into "no",
  // so the limit itself has to be read with CapabilityValue.
  TState limit;
  limit.IsInstalled = true;
  limit.SetCapability("FW_OPENVZ_MAX", "200000");
  EXPECT_EQ(limit.GetCapability("FW_OPENVZ_MAX"), "no");
  EXPECT_EQ(limit.CapabilityValue("FW_OPENVZ_MAX"), "200000");
}

TEST(CapabilityTable, AbsentTableStaysAbsentThroughJSON) {
  TState s;
  s.PathBin = "/usr/sbin/iptables";
  const std::string text = kx::json::Marshal(s);
  // The missing table is written as an explicit null, neither left out nor written as an empty
  // object, and null must read back as missing.
  EXPECT_NE(text.find("\"Interrogator\":null"), std::string::npos) << text;
  TState back;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means the text was
  // parsed.
  ASSERT_FALSE(kx::json::Unmarshal(text, back));
  EXPECT_EQ(back.PathBin, "/usr/sbin/iptables");
  EXPECT_FALSE(back.Interrogator.has_value());

  // The first SetCapability on a state without a table creates the table, and a copy of the state
  // must carry it along.
  s.SetCapability("FW_IPSET_SUPPORT", "un-init");
  TState copy = s;
  ASSERT_TRUE(copy.Interrogator.has_value());
  EXPECT_EQ(copy.CapabilityValue("FW_IPSET_SUPPORT"), "un-init");
}

// The order is part of what is promised: the index checks further down, and failures told in table
// order, depend on it.
TEST(InterrogatorTests, NineteenTestsInOrder) {
  const std::vector<std::string> names = {
      "FW_LIST",           "FW_STATE_TRACKING",  "FW_COMMENT_SUPPORT",  "FW_GEOIP_SUPPORT",
      "FW_PORTKNOCK_SUPPORT", "FW_PSD_SUPPORT",  "FW_LSCAN_SUPPORT",    "FW_RECENT_SUPPORT",
      "FW_CONNLIMIT_SUPPORT", "FW_LIMIT_SUPPORT", "FW_OWNER_SUPPORT",   "FW_WAIT_SUPPORT",
      "FW_CONNTRACK_SUPPORT", "FW_LOG_SUPPORT",  "FW_U32_SUPPORT",      "FW_IPSET_SUPPORT",
      "FW_CONNTRACK_FLUSH", "FW_CHAIN_CREATE",   "FW_CHAIN_DELETE"};
  const auto& tests = InterrogatorTests();
  // Must stop the test on a mismatch, since the loop indexes names by the position in tests.
  ASSERT_EQ(tests.size(), names.size());
  for (size_t i = 0; i < tests.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tests[i].Name, names[i]);
    // These two depend on the ipset and conntrack programs, so they carry no iptables arguments;
    // every other entry must have some.
    bool apart = names[i] == "FW_IPSET_SUPPORT" || names[i] == "FW_CONNTRACK_FLUSH";
    EXPECT_EQ(tests[i].Cmd.empty(), apart);
  }
  // The quoted texts of the shell form reach iptables as plain arguments.
  EXPECT_EQ(tests[2].Cmd[7], "test");
  // Entry 14 is FW_U32_SUPPORT. Its & would need quoting in a shell; here the argument must hold
  // the bare expression without quotes.
  EXPECT_EQ(tests[14].Cmd.back(), "0&0xFFFF=0x100:0xFFFF");
  // Entry 17 is FW_CHAIN_CREATE, whose scratch chain other tests need.
  EXPECT_EQ(tests[17].Severity, "critical");
  EXPECT_FALSE(tests[0].Scan);
}

// The number of patterns depends on the host: an rpm host has two, but Rocky with a numeric major
// version of 9 or more has one. "9.x" is not a number, so it keeps two.
TEST(PackageQuery, PatternsByHost) {
  struct Case {
    const char* name;
    std::string pkg_type, os_name, major;
    bool query;
    std::string line_start;
    size_t patterns;
  };
  const Case cases[] = {
      {"debian", "dpkg", "Debian", "12", true, "dpkg -l | grep iptables", 1},
      {"centos 7", "rpm", "CentOS", "7", true, "rpm -qa | grep ^iptables", 2},
      {"rocky 8", "rpm", "Rocky", "8", true, "rpm -qa", 2},
      {"rocky 9", "rpm", "Rocky", "9", true, "rpm -qa", 1},
      {"rocky 10", "rpm", "Rocky", "10", true, "rpm -qa", 1},
      {"rocky without a number", "rpm", "Rocky", "9.x", true, "rpm -qa", 2},
      {"suse", "zypper", "SUSE", "15", false, "", 0},
      {"unknown", "", "", "", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c_system_typedef::TState host;
    host.Pkg.PkgType = c.pkg_type;
    host.OS.Name = c.os_name;
    host.OS.VersionMajor = c.major;
    auto q = _package_query(host);
    ASSERT_EQ(q.has_value(), c.query);
    // A host without a query has nothing more to check, and q must not be dereferenced when empty.
    if (!q) continue;
    EXPECT_TRUE(q->Line.starts_with(c.line_start)) << q->Line;
    EXPECT_EQ(q->Patterns.size(), c.patterns);
  }
}

TEST(PackageQuery, FirstMatchingLineGivesPackageAndVersion) {
  // Dereferences the query unchecked, so it may only be called for dpkg and rpm hosts.
  auto query = [](const std::string& type, const std::string& name, const std::string& major) {
    c_system_typedef::TState host;
    host.Pkg.PkgType = type;
    host.OS.Name = name;
    host.OS.VersionMajor = major;
    return _package_query(host)->Patterns;
  };
  // The libs package comes first on purpose: it must be passed over although its name starts with
  // iptables.
  const std::vector<std::string> el9 = {"iptables-libs-1.8.8-6.el9.x86_64",
                                        "iptables-nft-1.8.8-6.el9.x86_64",
                                        "iptables-nft-services-1.8.8-6.el9.noarch"};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> patterns;
    bool installed;
    std::string rpm, version;
  };
  // The version is cut out of the matching line: "iptables-1.8.4-22.el8.x86_64" gives "1.8.4-22",
  // without the distribution tag. In the dpkg form the dot before the architecture stays, so
  // "iptables.1.8.9-2.amd64" gives "1.8.9-2.".
  const Case cases[] = {
      {"el8", {"iptables-1.8.4-22.el8.x86_64", "iptables-ebtables-1.8.4-22.el8.x86_64"},
       query("rpm", "CentOS", "8"), true, "iptables-1.8.4-22.el8.x86_64", "1.8.4-22"},
      {"rocky 9 takes only the nft package", el9, query("rpm", "Rocky", "9"), true,
       "iptables-nft-1.8.8-6.el9.x86_64", "1.8.8-6"},
      {"rocky 9 without nft", {"iptables-1.8.8-6.el9.x86_64"}, query("rpm", "Rocky", "9"), false,
       "", ""},
      {"alma 9 falls back to the nft package", el9, query("rpm", "AlmaLinux", "9"), true,
       "iptables-nft-1.8.8-6.el9.x86_64", "1.8.8-6"},
      {"debian", {"iptables.1.8.9-2.amd64", "iptables-persistent.1.1.2.all"},
       query("dpkg", "Debian", "12"), true, "iptables.1.8.9-2.amd64", "1.8.9-2."},
      {"trimmed line", {"iptables-1.4.21-35.el7.x86_64  "}, query("rpm", "CentOS", "7"), true,
       "iptables-1.4.21-35.el7.x86_64", "1.4.21-35"},
      {"nothing installed", {}, query("rpm", "CentOS", "7"), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so that without a match RPM and Version are seen to stay empty.
    TState s;
    EXPECT_EQ(_match_package(c.lines, c.patterns, s), c.installed);
    EXPECT_EQ(s.IsInstalled, c.installed);
    EXPECT_EQ(s.RPM, c.rpm);
    EXPECT_EQ(s.Version, c.version);
  }
}

// The filters of the dpkg query are done in the program: on any listing they must hand on what the
// shell pipeline hands on.
TEST(PackageQuery, DpkgFiltersAsThePipeline) {
  const std::string listings[] = {
      "Desired=Unknown/Install/Remove/Purge/Hold\n"
      "||/ Name           Version      Architecture Description\n"
      "+++-==============-============-============-=================================\n"
      "ii  iptables       1.8.9-2      amd64        administration tools for packet filtering\n"
      "ii  libip4tc2:amd64 1.8.9-2     amd64        netfilter libip4tc library\n"
      "rc  iptables-persistent 1.0.20 all   boot-time loader for netfilter rules, iptables\n",
      "iptables\n  iptables  leading\ntrailing iptables   \niptables\ttab 1.0\n\nx iptables",
      "",
  };
  // The line "ii  iptables  1.8.9-2  amd64 ..." becomes "iptables.1.8.9-2.amd64". Edge cases
  // follow cut: a line without a blank passes whole, a leading blank makes the first field empty,
  // and a tab separates nothing, so "iptables\ttab 1.0" gives "1.0".
  const std::string pipeline = "grep iptables | tr -s ' ' | cut -d ' ' -f 2,3,4 | tr ' ' .";
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing);
    hzn_testing::RunResult shell = hzn_testing::Run({"sh", "-c", pipeline}, listing);
    EXPECT_EQ(_dpkg_iptables_lines(listing), kx_exec::_bytes_to_string_slice(shell.out));
  }
}

// The counter is taken from the counters text in the program: on any text it must be what the
// shell line printed.
TEST(OpenVZLimit, CounterAsTheShellLineTakesIt) {
  // The fifth field is wanted, which is the limit column in the first text. Rows with fewer fields
  // give an empty value, only the first matching row counts, and a carriage return stays part of
  // the field, as in "d\r".
  const std::string texts[] = {
      "Version: 2.5\n"
      "       uid  resource                     held              maxheld              barrier"
      "                limit              failcnt\n"
      "      101:  kmemsize                  2643788              3200462  9223372036854775807"
      "  9223372036854775807                    0\n"
      "            numiptent                      20                   24               200000"
      "               200000                    0\n",
      "numiptent 1 2 3\n",
      "\tnumiptent\t1\t2\t3\t4\t5\nnumiptent a b c d e\n",
      "a numiptent b c  d\r\n",
      "x\ny numiptent\n",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    hzn_testing::RunResult shell =
        hzn_testing::Run({"sh", "-c", "awk '/numiptent/ {print $5}' | head -1"}, text);
    std::string printed = shell.out;
    // Takes off just the line end that awk adds, so any other trailing character still takes part
    // in the comparison.
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    EXPECT_EQ(_numiptent(text), printed);
  }
}

// The firewall is enabled from a limit of 100000 upwards: 99999 gives "no", 100000 gives "yes".
// Text that is no number gives "no" with Numeric false, which tells it from a real limit of 0, and
// the largest 64-bit value must not overflow into a refusal.
TEST(OpenVZLimit, RuleLimitDecidesTheFirewall) {
  struct Case {
    std::string out, max, enable;
    bool numeric;
  };
  const Case cases[] = {
      {"200000\n", "200000", "yes", true}, {"100000", "100000", "yes", true},
      {"99999", "99999", "no", true},      {"0", "0", "no", true},
      {"", "", "no", false},               {"unlimited", "unlimited", "no", false},
      {"9223372036854775807", "9223372036854775807", "yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto l = _openvz_limit(c.out);
    EXPECT_EQ(l.Max, c.max);
    EXPECT_EQ(l.Enable, c.enable);
    EXPECT_EQ(l.Numeric, c.numeric);
  }
}

}  // namespace
}  // namespace c_iptables
