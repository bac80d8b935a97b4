// The engine's decisions on given values: row gating, kernel setting texts, capability tests,
// the skeleton builders, the container's rule limit, the table and kernel-set repairs before an
// apply.
#include "hzn/hzn_firewall/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "kx_iptables/iptables.h"
#include "kx/scanner.h"
#include "kx_iptables/iptables_testing.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

using kx_iptables::TIPTablesOut;

// A row is skipped only when every one of its keys reads exactly "no". An empty or missing value,
// "NO" and "no " all count as on, so two keys holding "no" and "" still run. The one key that also
// depends on the kernel flag is FW_ADVANCED_PORTSCAN: with "yes" it runs when the flag is true and
// is skipped when it is false.
TEST(RowRuns, GatingBySettingsAndKernel) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::map<std::string, std::string> values;
    // Passed as the last argument of _row_runs; among these cases it changes the outcome only for
    // the FW_ADVANCED_PORTSCAN row.
    bool quillsand;
    bool runs;
  };
  const Case cases[] = {
      {"no keys always runs", {}, {}, false, true},
      {"one key no", {"FW_IPS"}, {{"FW_IPS", "no"}}, false, false},
      {"one key yes", {"FW_IPS"}, {{"FW_IPS", "yes"}}, false, true},
      {"one key empty", {"FW_IPS"}, {{"FW_IPS", ""}}, false, true},
      {"one key missing from settings", {"FW_IPS"}, {}, false, true},
      {"no in capitals is not no", {"FW_IPS"}, {{"FW_IPS", "NO"}}, false, true},
      {"no with a blank is not no", {"FW_IPS"}, {{"FW_IPS", "no "}}, false, true},
      {"two keys no and empty", {"FW_INBOUND_TCP_SERVICES", "FW_INBOUND_UDP_SERVICES"},
       {{"FW_INBOUND_TCP_SERVICES", "no"}, {"FW_INBOUND_UDP_SERVICES", ""}}, false, true},
      {"two keys both no", {"FW_INBOUND_TCP_SERVICES", "FW_INBOUND_UDP_SERVICES"},
       {{"FW_INBOUND_TCP_SERVICES", "no"}, {"FW_INBOUND_UDP_SERVICES", "no"}}, false, false},
      {"two keys one with ports", {"FW_INBOUND_TCP_SERVICES", "FW_INBOUND_UDP_SERVICES"},
       {{"FW_INBOUND_TCP_SERVICES", "22"}, {"FW_INBOUND_UDP_SERVICES", "no"}}, false, true},
      {"advanced scan on a stock kernel", {"FW_ADVANCED_PORTSCAN"},
       {{"FW_ADVANCED_PORTSCAN", "yes"}}, false, false},
      {"advanced scan on the product's kernel", {"FW_ADVANCED_PORTSCAN"},
       {{"FW_ADVANCED_PORTSCAN", "yes"}}, true, true},
      {"advanced scan switched off", {"FW_ADVANCED_PORTSCAN"},
       {{"FW_ADVANCED_PORTSCAN", "no"}}, true, false},
      {"other rows ignore the kernel", {"FW_PORTSCAN"}, {{"FW_PORTSCAN", "yes"}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name that is not in the map gives an empty string, so _row_runs cannot tell a missing
    // setting from an empty one. Both must therefore let the row run.
    auto get = [&c](const std::string& name) {
      auto it = c.values.find(name);
      return it == c.values.end() ? std::string() : it->second;
    };
    // File name and builder are the same in every case, so a different outcome can come only from
    // the keys, the values and the kernel flag.
    EXPECT_EQ(_row_runs(fw_builder{c.keys, "x.fw", fw_policy}, get, c.quillsand), c.runs);
  }
}

// The order of the first two rows matters: fw_hzn_groups creates the KX group chains and fw_policy
// then inserts its conntrack rules into them. The other rows are checked only for their number and
// for file names that do not collide.
TEST(Builders, RowsAndFilesAreDistinct) {
  std::vector<fw_builder> rows = Builders();
  // Adding or removing a builder row means changing this number too. The assert also guards the
  // two index accesses below.
  ASSERT_EQ(rows.size(), 36u);
  EXPECT_EQ(rows[0].Builder, &fw_hzn_groups);
  EXPECT_EQ(rows[1].Builder, &fw_policy);
  std::set<std::string> files;
  for (const auto& row : rows) {
    // Rows without a file are left out, since several empty names would otherwise look like
    // duplicates.
    if (row.File.empty()) continue;
    // The second member of insert's result is false when the name was already in the set, so two
    // rows sharing one file fail here with that name printed.
    EXPECT_TRUE(files.insert(row.File).second) << row.File;
  }
}

// "yes" writes 1 and "no" writes 0, and inversion swaps the two. "requested" writes 2 whether
// inverted or not. Other texts, such as "YES", "1" or an empty value, are not translated and write
// nothing into the file, yet the call still succeeds.
TEST(ProcSet, TextByValueAndInversion) {
  struct Case {
    std::string value;
    bool inverted;
    std::string text;
  };
  const Case cases[] = {
      {"yes", false, "1"},       {"yes", true, "0"},       {"no", false, "0"},
      {"no", true, "1"},         {"requested", false, "2"}, {"requested", true, "2"},
      {"YES", false, ""},        {"", true, ""},           {"1", false, ""},
  };
  const std::string dir = hzn_testing::TempPath("proc_set");
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + (c.inverted ? " inverted" : ""));
    std::string path = dir + "/setting";
    // The old content differs from every expected text, so a call that left the file untouched
    // would show up as "9" instead of passing by chance.
    hzn_testing::WriteFile(path, "9\n");
    EXPECT_TRUE(proc_set(path, c.value, c.inverted).ok());
    // No line end is added, and an unknown value leaves the file empty.
    EXPECT_EQ(hzn_testing::ReadFile(path), c.text);
  }
  // An empty path counts as success, while a path whose directory does not exist is returned as an
  // error.
  EXPECT_TRUE(proc_set("", "yes", false).ok());
  EXPECT_FALSE(proc_set(dir + "/no/such/dir/file", "yes", false).ok());
}

// The names are checked in the order given and the error carries only the first one not met. A
// capability is met only by exactly "yes": "Yes", "yes " and a probe's failure text all count as
// not met.
TEST(TestReqs, FirstCapabilityNotMet) {
  // The probe state is global to the process, so it is copied here and put back at the end. The
  // checks in between use EXPECT, which lets the test go on to the restore even after a failure.
  auto saved = c_iptables::State;
  c_iptables::State.IsInstalled = true;
  c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{
      {"FW_LOG_SUPPORT", "yes"},
      {"FW_U32_SUPPORT", "Yes"},
      {"FW_OWNER_SUPPORT", "yes "},
      {"FW_IPSET_SUPPORT", "could not create ipset"},
  };
  EXPECT_TRUE(test_reqs({}).ok());
  EXPECT_TRUE(test_reqs({"FW_LOG_SUPPORT"}).ok());
  // FW_U32_SUPPORT holds "Yes" and FW_OWNER_SUPPORT holds "yes ", so both fail, but the earlier
  // one in the list is the one named.
  EXPECT_EQ(test_reqs({"FW_LOG_SUPPORT", "FW_U32_SUPPORT", "FW_OWNER_SUPPORT"}).text(),
            "Requirement not met: FW_U32_SUPPORT");
  EXPECT_EQ(test_reqs({"FW_OWNER_SUPPORT"}).text(), "Requirement not met: FW_OWNER_SUPPORT");
  EXPECT_EQ(test_reqs({"FW_IPSET_SUPPORT"}).text(), "Requirement not met: FW_IPSET_SUPPORT");
  // This name is not in the table at all, which counts the same as a capability that failed.
  EXPECT_EQ(test_reqs({"FW_PSD_SUPPORT"}).text(), "Requirement not met: FW_PSD_SUPPORT");
  // Without an installed iptables even a capability recorded as "yes" is not met.
  c_iptables::State.IsInstalled = false;
  EXPECT_EQ(test_reqs({"FW_LOG_SUPPORT"}).text(), "Requirement not met: FW_LOG_SUPPORT");
  c_iptables::State = saved;
}

// A builder filled from a live set, as Start fills it.
TIPTablesOut FromLive(const std::vector<std::string>& lines) {
  // This cleaning step is what separates the helper from Uncleaned further down, which keeps the
  // product's own rules in the builder.
  return CleanAlt(kx_iptables::ParseLines(lines), nullptr);
}

// The live set holds one foreign rule in INPUT and one in OUTPUT, so the final text shows on which
// side of them each group jump lands. The DROP policy of INPUT and its counters must come through
// unchanged.
TEST(Skeleton, GroupChainsAroundForeignRules) {
  TIPTablesOut out = FromLive({
      "*filter",
      ":INPUT DROP [10:800]",
      ":FORWARD ACCEPT [0:0]",
      ":OUTPUT ACCEPT [0:0]",
      "-A INPUT -s 198.51.100.7/32 -j ACCEPT",
      "-A OUTPUT -d 198.51.100.8/32 -j ACCEPT",
      "COMMIT",
  });
  // The returned text lists every jump as a plain append and says nothing of placement. The real
  // positions are found only in the builder, which the call changes as well.
  auto groups = fw_hzn_groups(out);
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(*groups,
            "*filter\n:KX-INPUT-GROUP-ONE - [0:0]\n:KX-INPUT-GROUP-TWO - [0:0]\n"
            ":KX-INPUT-GROUP-THREE - [0:0]\n:KX-INPUT-GROUP-FOUR - [0:0]\n"
            ":KX-OUTPUT-GROUP - [0:0]\n-t filter -A INPUT -j KX-INPUT-GROUP-ONE\n"
            "-t filter -A INPUT -j KX-INPUT-GROUP-TWO\n-t filter -A INPUT -j KX-INPUT-GROUP-THREE\n"
            "-t filter -A INPUT -j KX-INPUT-GROUP-FOUR\n-t filter -A OUTPUT -j KX-OUTPUT-GROUP\n"
            "COMMIT\n");
  // This has to follow fw_hzn_groups on the same builder, because the rules go into group chains
  // that call has just added.
  auto policy = fw_policy(out);
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(*policy,
            "*filter\n-I KX-INPUT-GROUP-ONE 1 -m conntrack --ctstate RELATED,ESTABLISHED -j "
            "ACCEPT\n-I KX-OUTPUT-GROUP -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
            "COMMIT\n");
  // Groups one to three stand before the foreign INPUT rule and group four after it, so foreign
  // rules are evaluated between them. In OUTPUT the single group comes first. The rules returned
  // with -I appear here as -A lines, since the generated text expresses position by order alone.
  EXPECT_EQ(out.Generate(),
            "*filter\n"
            ":INPUT DROP [10:800]\n"
            ":FORWARD ACCEPT [0:0]\n"
            ":OUTPUT ACCEPT [0:0]\n"
            ":KX-INPUT-GROUP-ONE - [0:0]\n"
            ":KX-INPUT-GROUP-TWO - [0:0]\n"
            ":KX-INPUT-GROUP-THREE - [0:0]\n"
            ":KX-INPUT-GROUP-FOUR - [0:0]\n"
            ":KX-OUTPUT-GROUP - [0:0]\n"
            "-A INPUT -j KX-INPUT-GROUP-ONE\n"
            "-A INPUT -j KX-INPUT-GROUP-TWO\n"
            "-A INPUT -j KX-INPUT-GROUP-THREE\n"
            "-A INPUT -s 198.51.100.7/32 -j ACCEPT\n"
            "-A INPUT -j KX-INPUT-GROUP-FOUR\n"
            "-A OUTPUT -j KX-OUTPUT-GROUP\n"
            "-A OUTPUT -d 198.51.100.8/32 -j ACCEPT\n"
            "-A KX-INPUT-GROUP-ONE -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
            "-A KX-OUTPUT-GROUP -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
            "COMMIT\n\n");
}

// Both builders report success on an empty builder and do not create the table themselves. An ok
// result is therefore no proof that any chain or rule was added.
TEST(Skeleton, NothingLandsWithoutTheFilterTable) {
  TIPTablesOut out;
  EXPECT_TRUE(fw_hzn_groups(out).ok());
  EXPECT_TRUE(fw_policy(out).ok());
  EXPECT_TRUE(out.Tables().empty());
}

// A table already present keeps its policy, counters and rules; a missing one is added whole, with
// its builtin chains on ACCEPT and zero counters. Here filter stays as it was and nat is appended
// after it.
TEST(BuiltinTables, AddedOnlyWhenMissing) {
  TIPTablesOut out = FromLive({"*filter", ":INPUT DROP [1:2]", ":FORWARD ACCEPT [0:0]",
                               ":OUTPUT ACCEPT [0:0]", "-A INPUT -p tcp -j ACCEPT", "COMMIT"});
  _add_builtin_tables(out);
  EXPECT_EQ(out.Generate(),
            "*filter\n:INPUT DROP [1:2]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            "-A INPUT -p tcp -j ACCEPT\nCOMMIT\n"
            "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            ":POSTROUTING ACCEPT [0:0]\nCOMMIT\n\n");
  // A second run finds both tables and must change nothing, so the repair can be repeated on the
  // same builder.
  std::string once = out.Generate();
  _add_builtin_tables(out);
  EXPECT_EQ(out.Generate(), once);

  // Starting from nothing, filter comes first with its three chains INPUT, FORWARD and OUTPUT, and
  // nat follows.
  TIPTablesOut none;
  _add_builtin_tables(none);
  ASSERT_EQ(none.Tables().size(), 2u);
  EXPECT_EQ(none.Tables()[0].Name, "filter");
  EXPECT_EQ(none.Tables()[0].Chains.size(), 3u);
}

// A builder holding the lines as they are, the product's rules included.
TIPTablesOut Uncleaned(const std::vector<std::string>& lines) {
  return kx_iptables::FillAll(kx_iptables::ParseLines(lines));
}

TEST(KernelSets, RulesNamingMissingSetsAreLeftOut) {
  // Each rule covers one way a set can be named: --match-set, its negated form, the older --set
  // after -m set, and the SET target's --add-set. The recent match also has a --set option, but
  // there it names no kernel set, so "probe" must not be collected.
  TIPTablesOut out = Uncleaned({
      "*nat",
      ":PREROUTING ACCEPT [0:0]",
      "-A PREROUTING -p tcp -m set --match-set KX-ACTIVE-RESPONSE src -m tcp --dport 80 -j "
      "REDIRECT --to-ports 29999",
      "-A PREROUTING -p tcp -m tcp --dport 81 -j REDIRECT --to-ports 29999",
      "COMMIT",
      "*filter",
      ":INPUT DROP [3:4]",
      ":FOREIGN - [0:0]",
      "-A INPUT -m recent --set --name probe --rsource",
      "-A INPUT -m set ! --match-set foreign-set src -j FOREIGN",
      "-A INPUT -m set --set old-syntax src -j DROP",
      "-A FOREIGN -j SET --add-set gone-set src",
      "-A FOREIGN -j ACCEPT",
      "COMMIT",
  });
  EXPECT_EQ(_sets_named(out),
            (std::set<std::string>{"KX-ACTIVE-RESPONSE", "foreign-set", "old-syntax",
                                   "gone-set"}));

  std::vector<std::string> dropped;
  // The second argument lists the sets that exist. Rules naming any other set go to dropped with
  // their table in front, ready to be logged, and the result is a separate builder, so out stays
  // complete for the second call below.
  TIPTablesOut kept = _without_missing_sets(out, {"foreign-set", "old-syntax"}, dropped);
  EXPECT_EQ(dropped, (std::vector<std::string>{
                         "-t nat -A PREROUTING -p tcp -m set --match-set KX-ACTIVE-RESPONSE src "
                         "-m tcp --dport 80 -j REDIRECT --to-ports 29999",
                         "-t filter -A FOREIGN -j SET --add-set gone-set src"}));
  // Only rules are removed, never the chain that held them: FOREIGN loses its SET rule but stays
  // declared, because the INPUT rule still jumps to it.
  EXPECT_EQ(kept.Generate(),
            "*nat\n:PREROUTING ACCEPT [0:0]\n"
            "-A PREROUTING -p tcp -m tcp --dport 81 -j REDIRECT --to-ports 29999\nCOMMIT\n"
            "*filter\n:INPUT DROP [3:4]\n:FOREIGN - [0:0]\n"
            "-A INPUT -m recent --set --name probe --rsource\n"
            "-A INPUT -m set ! --match-set foreign-set src -j FOREIGN\n"
            "-A INPUT -m set --set old-syntax src -j DROP\n"
            "-A FOREIGN -j ACCEPT\nCOMMIT\n\n");

  // Emptied first so that the check below speaks for the second call alone.
  dropped.clear();
  TIPTablesOut all = _without_missing_sets(
      out, {"KX-ACTIVE-RESPONSE", "foreign-set", "old-syntax", "gone-set"}, dropped);
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(all.Generate(), out.Generate());
}

// The limit is judged only when the query exits with 0 and prints exactly one line. A failed
// query, no output or two lines give no error, so the firewall is not disabled by them. A single
// line must be a number of at least 100000: 99999 is refused and 100000 passes.
TEST(OpenVZ, RuleLimitOfTheContainer) {
  struct Case {
    const char* name;
    int64_t exit_code;
    std::vector<std::string> lines;
    std::string err;
  };
  // The "unlimited" case is the largest signed 64-bit number and has to parse without overflow.
  // The word itself is not a number and is refused, with a different message from a limit that is
  // too low.
  const Case cases[] = {
      {"below the limit", 0, {"99999"},
       "HZN Firewall is disabled, OpenVZ rule limit too low (99999)"},
      {"at the limit", 0, {"100000"}, ""},
      {"unlimited", 0, {"9223372036854775807"}, ""},
      {"not a number", 0, {"unlimited"},
       "HZN Firewall is disabled, could not ascertain OpenVZ rule limit"},
      {"negative", 0, {"-1"}, "HZN Firewall is disabled, OpenVZ rule limit too low (-1)"},
      {"nothing printed", 0, {}, ""},
      {"two lines", 0, {"1", "2"}, ""},
      {"query failed", 1, {"5"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx_exec::TCmdResult r;
    r.ExitCode = c.exit_code;
    r.Out_s = c.lines;
    EXPECT_EQ(_openvz_check(r).text(), c.err);
  }
}

// The counters file is read as it stands, as the awk line took it: the fifth field of the first
// numiptent line; one that cannot be read, or gives no limit, is said and leaves the limit
// unchecked.
TEST(OpenVZRuleLimit, FromTheCountersFile) {
  const std::string dir = hzn_testing::TempPath("beancounters");
  std::filesystem::create_directories(dir);
  std::vector<std::string> log;
  // The callback holds a reference to the local log, so Init(nullptr, nullptr) at the end has to
  // detach it before this function returns.
  Init([&log](int, const std::string& t) { log.push_back(t); }, nullptr);
  const std::string path = dir + "/user_beancounters";
  const std::string head = "Version: 2.5\n       uid  resource  held  maxheld  barrier  limit  failcnt\n";
  // The first numiptent line has the fields numiptent, 20, 40, 50000, 50000, so its fifth is
  // 50000, below 100000. The second line's 200000 would pass, so the error proves that only the
  // first is used.
  hzn_testing::WriteFile(path, head + "   101:  kmemsize  1  2  3  4  0\n"
                                      "            numiptent  20  40  50000  50000  0\n"
                                      "            numiptent  20  40  200000  200000  0\n");
  EXPECT_EQ(_openvz_rule_limit(path).text(), "HZN Firewall is disabled, OpenVZ rule limit too low (50000)");
  // The text in the fourth field shows that the barrier is not what gets parsed. A limit that is
  // present but not numeric is an error, unlike a limit that is absent, which is only logged.
  hzn_testing::WriteFile(path, head + "            numiptent  20  40  x  unlimited  0\n");
  EXPECT_EQ(_openvz_rule_limit(path).text(),
            "HZN Firewall is disabled, could not ascertain OpenVZ rule limit");
  hzn_testing::WriteFile(path, head + "            numiptent  20  40  x  9223372036854775807  0\n");
  EXPECT_EQ(_openvz_rule_limit(path).text(), "");
  EXPECT_TRUE(log.empty());

  // A file that gives no limit leaves it unchecked too, and says why.
  const std::string unchecked = "hzn_firewall.Start:error:OpenVZ rule limit not checked: ";
  // The three texts are a file without the line, one whose line stops after its third field, and
  // an empty file. Only the empty one gets its own wording in the log.
  for (const std::string& text : {head, head + "            numiptent  20  40\n", std::string()}) {
    SCOPED_TRACE(text);
    log.clear();
    hzn_testing::WriteFile(path, text);
    EXPECT_EQ(_openvz_rule_limit(path).text(), "");
    EXPECT_EQ(log, (std::vector<std::string>{
                       unchecked + path +
                       (text.empty() ? " is empty" : " has no numiptent line with a limit")}));
  }

  log.clear();
  // The file has to go first, because a directory cannot be created over it. A directory at the
  // path then stands for a file that cannot be read.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_EQ(_openvz_rule_limit(path).text(), "");
  EXPECT_EQ(log, (std::vector<std::string>{unchecked + "open " + path + ": not a regular file"}));
  Init(nullptr, nullptr);
  std::filesystem::remove_all(dir);
}

// The failure text is the summary in Err_s, followed by a colon and the content of Err_b when
// there is any. The dump shows every field, the empty ones too, and escapes line ends so that it
// stays on one line.
TEST(CommandTexts, FailureAndDump) {
  kx_exec::TCmdResult r;
  r.Cmd = "/usr/sbin/iptables-restore";
  r.Params = {"/var/hzn/data/firewall/fw_generated.20240101.000000.fw"};
  r.Err_s = "Execution failed: /usr/sbin/iptables-restore - exit status 2";
  EXPECT_EQ(_failure_text(r), r.Err_s);
  // The line end is cut from the joined failure text below, while the dump keeps it as an escaped
  // \n.
  r.Err_b = "iptables-restore: line 7 failed\n";
  r.ExitCode = 2;
  EXPECT_EQ(_failure_text(r), r.Err_s + ": iptables-restore: line 7 failed");
  EXPECT_EQ(_dump(r),
            "kx_exec.TCmdResult{Cmd:\"/usr/sbin/iptables-restore\", "
            "Params:[\"/var/hzn/data/firewall/fw_generated.20240101.000000.fw\"], "
            "Out_b:\"\", Out_s:[], Out:\"\", "
            "Err_b:\"iptables-restore: line 7 failed\\n\", "
            "Err_s:\"Execution failed: /usr/sbin/iptables-restore - exit status 2\", "
            "ExitCode:2}");
}

// The record of the rule set last in force stands for the chains of a start that finds none live:
// one cut short would pass for a chain with fewer rules, so only a whole set is taken.
TEST(RuleSetInForce, OnlyAWholeRecordIsTaken) {
  const std::string dir = hzn_testing::TempPath("in_force");
  std::filesystem::create_directories(dir);
  std::vector<std::string> log;
  Init([&log](int, const std::string& t) { log.push_back(t); }, nullptr);
  const std::string whole =
      "*filter\n:INPUT ACCEPT [0:0]\n:KX-ACCESSLIST - [0:0]\n"
      "-A KX-ACCESSLIST ! -i lo -s 192.0.2.9 -j KX-ACCESSLIST-LOG\nCOMMIT\n\n";
  const std::string path = dir + "/fw_last_in_force.fw";
  hzn_testing::WriteFile(path, whole);
  std::optional<kx_iptables::TIPTables> set = _read_in_force(path);
  // An assert, because the lines below dereference the optional.
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Rules.size(), 1u);
  EXPECT_EQ(set->Rules[0].ChainName, "KX-ACCESSLIST");
  // As iptables-save ends a stop snapshot.
  hzn_testing::WriteFile(path, whole + "# Completed on Thu Dec 17 17:52:52 2026\n");
  EXPECT_TRUE(_read_in_force(path));
  EXPECT_TRUE(log.empty());

  // A missing record is an ordinary case and gives no set without a log line, whereas one that is
  // present but unusable is logged.
  EXPECT_FALSE(_read_in_force(dir + "/none"));
  EXPECT_TRUE(log.empty()) << "no record is no fault";

  // Cutting just before COMMIT leaves complete lines that would still parse, so only the missing
  // end of the table reveals the loss.
  hzn_testing::WriteFile(path, whole.substr(0, whole.find("COMMIT")));
  EXPECT_FALSE(_read_in_force(path));
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_FALSE(_read_in_force(path));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "hzn_firewall.Start:error:" + path +
                         " cannot be used (cut short), no rule set last in force",
                     "hzn_firewall.Start:error:" + path + " cannot be read (open " + path +
                         ": not a regular file), no rule set last in force"}));
  Init(nullptr, nullptr);
  std::filesystem::remove_all(dir);
}

// What makes a stored rule set (the stop snapshot, the record) unusable before any of it is
// handed to iptables-restore.
TEST(RuleSetInForce, FaultsOfAStoredRuleSet) {
  const std::string whole = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j DROP\nCOMMIT\n";
  struct Case {
    const char* name;
    std::string text;
    std::string fault;
  };
  // A text is whole when its last line, leaving aside blank lines and comments, is COMMIT. That is
  // why a second table without its own COMMIT is cut short although the first one is closed, and
  // why comments alone are too. The length bound covers comment lines as well: "# " plus 262144
  // characters makes 262146 bytes.
  const Case cases[] = {
      {"whole", whole, ""},
      {"two tables, iptables-save's closing comment", whole + "*nat\nCOMMIT\n# Completed\n", ""},
      {"without a last line end", whole.substr(0, whole.size() - 1), ""},
      {"empty", "", "empty"},
      {"cut short", whole.substr(0, whole.find("COMMIT") + 3), "cut short"},
      {"second table cut short", whole + "*nat\n:PREROUTING ACCEPT [0:0]\n", "cut short"},
      {"comments only", "# Generated\n", "cut short"},
      {"NUL bytes", "*filter\n" + std::string(8, '\0') + "\nCOMMIT\n", "holds NUL bytes"},
      {"line over the limit", "*filter\n# " + std::string(kx::kCommandLineMax, 'x') + "\nCOMMIT\n",
       "a line longer than 262144 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_rule_set_fault(c.text), c.fault);
  }
}

// A stored rule set is read back within what iptables-save may print of a live set: nothing this
// program writes is larger, and a larger file is refused before it is read.
TEST(RuleSetInForce, BoundOfAStoredRuleSet) {
  const std::string path = hzn_testing::TempPath("rule_set");
  hzn_testing::WriteFile(path, "");
  // Growing the empty file to one byte over the bound gives the smallest size that must be
  // refused, without building that much text in memory.
  std::filesystem::resize_file(path, kx_iptables::kRuleSetRun.MaxOutput + 1);
  kx::Result<std::string> r = _read_rule_set(path);
  // Removed before the assert, which would leave the function on failure and keep the large file
  // on disk.
  std::filesystem::remove(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), path + " cannot be read (read " + path + ": larger than " +
                                  std::to_string(kx_iptables::kRuleSetRun.MaxOutput) + " bytes)");
}

}  // namespace
}  // namespace hzn_firewall
