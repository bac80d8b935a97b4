// Access lists and the web-panel daemon's list: rules and description texts on given files, the
// host-name lookups through the stand-in lookup program, and what bad entries come to.
#include "hzn/hzn_firewall/fw_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "hzn/hzn_firewall/fw_services_testing.h"
#include "kx_exec/exec.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// The static chain has the same log prefix in the applied rule and in the description, so one text
// checks both. The dynamic chain has two different prefixes and cannot share it.
constexpr char kLogRule[] =
    "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix "
    "\"KX_ACCESSLIST \" --log-tcp-sequence --log-tcp-options --log-ip-options";

class Access : public BuilderTest {
 protected:
  void SetUp() override {
    BuilderTest::SetUp();
    // test_reqs is the first step of both access list builders: without this capability each build
    // would return "Requirement not met" before it reads its list.
    Capabilities({"FW_LOG_SUPPORT"});
    path_ = hzn_testing::TempPath("list");
  }
  std::string path_;
};

TEST_F(Access, StaticListInFileOrderWithLog) {
  Settings({{"FW_ACCESSLIST_LOG", "yes"}});
  // The last entry shows why sources are checked: a source is pasted unquoted into the rule text,
  // so " -j DROP" would become further rule options.
  hzn_testing::WriteFile(path_, R"([{"ip":"192.0.2.1","is_valid":true},{"ip":"192.0.2.0/24"},)"
                                R"({"ip":"192.0.2.1"},{"ip":"2001:db8::1"},{"ip":""},)"
                                R"({"ip":"192.0.2.5 -j DROP"}])");
  kx::Result<std::string> r = _accesslist(out(), path_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r,
            "*filter\n:KX-ACCESSLIST - [0:0]\n:KX-ACCESSLIST-LOG - [0:0]\n"
            "-I KX-INPUT-GROUP-ONE -m conntrack --ctstate RELATED,ESTABLISHED -j KX-ACCESSLIST\n"
            "-I KX-ACCESSLIST ! -i lo -s 192.0.2.1 -j KX-ACCESSLIST-LOG\n"
            "-I KX-ACCESSLIST ! -i lo -s 192.0.2.0/24 -j KX-ACCESSLIST-LOG\n"
            "-I KX-ACCESSLIST ! -i lo -s 192.0.2.1 -j KX-ACCESSLIST-LOG\n"
            "-A KX-ACCESSLIST-LOG " + std::string(kLogRule) + "\n"
            "-A KX-ACCESSLIST-LOG -j ACCEPT\nCOMMIT\n");
  EXPECT_THAT(ChainRules(out(), "KX-INPUT-GROUP-ONE"),
              ElementsAre("-A KX-INPUT-GROUP-ONE -j KX-ACCESSLIST"));
  EXPECT_THAT(ChainRules(out(), "KX-ACCESSLIST"),
              ElementsAre("-A KX-ACCESSLIST ! -i lo -s 192.0.2.1 -j KX-ACCESSLIST-LOG",
                          "-A KX-ACCESSLIST ! -i lo -s 192.0.2.0/24 -j KX-ACCESSLIST-LOG"));
  EXPECT_THAT(ChainRules(out(), "KX-ACCESSLIST-LOG"),
              ElementsAre("-A KX-ACCESSLIST-LOG " + std::string(kLogRule),
                          "-A KX-ACCESSLIST-LOG -j ACCEPT"));
  // Entries are numbered from 1 by their place in the array, counting the good ones: the IPv6
  // address has index 3 and is named entry 4.
  EXPECT_THAT(log_, ElementsAre(HasSubstr(path_ + " entry 4 skipped: entry \"2001:db8::1\", "),
                                HasSubstr("skipped: entry \"\", "),
                                HasSubstr("skipped: entry \"192.0.2.5 -j DROP\", ")));
}

// An entry of the wrong form costs that entry, said at level 0; the others keep their rules.
TEST_F(Access, StaticListEntryOfTheWrongFormCostsThatEntry) {
  Settings({});
  // Entries 1 and 2 have the wrong JSON type. Entry 4 has a usable address, but its empty
  // listed_time does not parse as a time, and that costs the entry as a whole.
  hzn_testing::WriteFile(path_, R"([{"ip":7},"192.0.2.9",{"ip":"192.0.2.1"},)"
                                R"({"ip":"192.0.2.2","listed_time":""},{"ip":"192.0.2.3"}])");
  kx::Result<std::string> r = _accesslist(out(), path_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(ChainRules(out(), "KX-ACCESSLIST"),
              ElementsAre("-A KX-ACCESSLIST ! -i lo -s 192.0.2.1 -j KX-ACCESSLIST-LOG",
                          "-A KX-ACCESSLIST ! -i lo -s 192.0.2.3 -j KX-ACCESSLIST-LOG"));
  const std::string at = "hzn_firewall.fw_accesslist:error:" + path_ + " entry ";
  EXPECT_THAT(log_, ElementsAre(at + "1 skipped: json: cannot unmarshal number into Go struct "
                                     "field TIP.ip of type string",
                                at + "2 skipped: json: cannot unmarshal string into Go value of "
                                     "type TIP",
                                testing::StartsWith(at + "4 skipped: parsing time")));
}

TEST_F(Access, StaticListFailures) {
  // Only exactly "yes" logs.
  for (const char* value : {"Yes", "on", ""}) {
    SCOPED_TRACE(value);
    // Each round needs a fresh table, as the builders append to what is there and rules of the
    // round before would show up in the comparison.
    out_.emplace(Skeleton());
    Settings({{"FW_ACCESSLIST_LOG", value}});
    hzn_testing::WriteFile(path_, "[]");
    ASSERT_TRUE(_accesslist(out(), path_).ok());
    // The ACCEPT stands in the log chain, not in the access chain, so the log chain must exist and
    // end this way even when nothing is logged.
    EXPECT_THAT(ChainRules(out(), "KX-ACCESSLIST-LOG"),
                ElementsAre("-A KX-ACCESSLIST-LOG -j ACCEPT"));
  }
  struct Case {
    const char* name;
    const char* json;  // nullptr: no file
    const char* error;
  };
  // An object is valid JSON but not an array, so it fails as a whole file, unlike a bad entry
  // inside an array, which costs that entry alone.
  const Case cases[] = {
      {"missing file", nullptr, "no such file"},
      {"an object", R"({"ip":"192.0.2.1"})", "cannot unmarshal object"},
      {"broken JSON", "[{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.emplace(Skeleton());
    // The loop above leaves "[]" in the file, which would turn the missing-file case into an empty
    // list.
    std::filesystem::remove(path_);
    if (c.json) hzn_testing::WriteFile(path_, c.json);
    kx::Result<std::string> r = _accesslist(out(), path_);
    // An error result does not mean an untouched table: for an unusable list keep_access_chain has
    // already added both chains and the group jump when it returns its error.
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    // A missing list builds nothing; one that is there but unusable admits no source, as no
    // rule set in force held the chain.
    EXPECT_EQ(HasChain(out(), "KX-ACCESSLIST"), c.json != nullptr);
    // ChainRules gives an empty list for a chain without rules and for an absent chain alike; the
    // HasChain check before it tells the two apart.
    EXPECT_TRUE(ChainRules(out(), "KX-ACCESSLIST").empty());
    if (c.json) {
      EXPECT_THAT(r.error().text(),
                  HasSubstr("no last good rules: KX-ACCESSLIST admits no source"));
    }
  }
  // The file still holds the broken "[{" of the last case, yet the error speaks of the requirement
  // alone, which shows that the capability is tested before the list is read.
  Capabilities({});
  EXPECT_EQ(_accesslist(out(), path_).error().text(), "Requirement not met: FW_LOG_SUPPORT");
}

class Dynamic : public Access {
 protected:
  void SetUp() override {
    Access::SetUp();
    kx_exec::Init();
    path_env_ = getenv("PATH");
    setenv("PATH", (hzn_testing::SourcePath("tests/firewall_services/bin") + ":" + path_env_).c_str(), 1);
    args_ = hzn_testing::TempPath("host_args");
    std::filesystem::remove(args_);
    setenv("HOST_STANDIN_ARGS", args_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", path_env_.c_str(), 1);
    unsetenv("HOST_STANDIN_ARGS");
    Access::TearDown();
  }
  // The limit applies to each lookup and reaches timeout as seconds with three decimals, "10.000"
  // by default. Tests with a hanging name pass a shorter one.
  kx::Result<std::string> Build(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return _accesslist_dynamic(out(), path_, limit, resolved_);
  }
  // resolved_ takes the place of kResolvedPath: the builder reads it at the first failed lookup of
  // a build and rewrites it at the end, so it carries state from one build to the next.
  std::string path_env_, args_, resolved_ = hzn_testing::TempPath("resolved");
};

TEST_F(Dynamic, ResolvedIPv4AddressesWithLog) {
  Settings({{"FW_DYN_ACCESSLIST_LOG", "yes"}});
  // Seven lines, of which four are looked up. A blank inside a name is refused, "-W" would be
  // taken for an option of the program, and the empty last line is passed over without a message.
  hzn_testing::WriteFile(path_, "two.example\nnx.example\nalias.example\nzero.example\n"
                                "with blank.example\n-W\n\n");
  kx::Result<std::string> r = Build();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r,
            "*filter\n:KX-DYN-ACCESSLIST - [0:0]\n:KX-DYN-ACCESSLIST-LOG - [0:0]\n"
            "-A KX-INPUT-GROUP-TWO -j KX-DYN-ACCESSLIST\n"
            "-I KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.21 -j KX-DYN-ACCESSLIST-LOG\n"
            "-I KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.22 -j KX-DYN-ACCESSLIST-LOG\n"
            "-I KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.21 -j KX-DYN-ACCESSLIST-LOG\n"
            "-A KX-DYN-ACCESSLIST-LOG -m limit --limit 10/minute --limit-burst 2 -j LOG "
            "--log-level info --log-prefix \"KX_DYN_ACCESSLIST \" --log-tcp-sequence "
            "--log-tcp-options --log-ip-options\n"
            "-A KX-DYN-ACCESSLIST-LOG -j ACCEPT\nCOMMIT\n");
  EXPECT_THAT(ChainRules(out(), "KX-INPUT-GROUP-TWO"),
              ElementsAre("-A KX-INPUT-GROUP-TWO -j KX-DYN-ACCESSLIST"));
  EXPECT_THAT(ChainRules(out(), "KX-DYN-ACCESSLIST"),
              ElementsAre("-A KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.21 -j KX-DYN-ACCESSLIST-LOG",
                          "-A KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.22 -j KX-DYN-ACCESSLIST-LOG"));
  // The applied prefix has a hyphen, KX_DYN-ACCESSLIST, where the description has an underscore.
  // The kernel log shows the applied one, so a change to either must not be copied to the other
  // unthinkingly.
  EXPECT_THAT(ChainRules(out(), "KX-DYN-ACCESSLIST-LOG"),
              ElementsAre(HasSubstr("--log-prefix \"KX_DYN-ACCESSLIST \""),
                          "-A KX-DYN-ACCESSLIST-LOG -j ACCEPT"));
  // Names are single arguments after the wait-time option; refused names never reach the
  // program.
  EXPECT_EQ(hzn_testing::ReadFile(args_),
            "-W|6|two.example\n-W|6|nx.example\n-W|6|alias.example\n-W|6|zero.example\n");
  EXPECT_THAT(log_, ElementsAre(HasSubstr(" line 5: skipped, name \"with blank.example\", not a "
                                          "host name"),
                                HasSubstr(" line 6: skipped, name \"-W\", not a host name")));
}

TEST_F(Dynamic, GarbageHangsAndMissingListAddNothingElse) {
  Settings({});
  hzn_testing::WriteFile(path_, "garbage.example\nhang.example\ntwo.example\n");
  // The limit is per lookup: long enough for a quick stand-in to answer on a loaded machine, far
  // below the hung one's wait.
  auto begin = std::chrono::steady_clock::now();
  kx::Result<std::string> r = Build(std::chrono::seconds(2));
  // timeout sends TERM after 2 seconds and KILL one second later, so the hung name costs about 3
  // seconds; the rest of the 20 is room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  ASSERT_TRUE(r.ok());
  // garbage.example gives two addresses and two.example two. The hung name adds none, as no rule
  // set in force holds an address to keep for it.
  EXPECT_THAT(ChainRules(out(), "KX-DYN-ACCESSLIST"),
              ElementsAre(HasSubstr("-s 192.0.2.31 "), HasSubstr("-s 192.0.2.33 "),
                          HasSubstr("-s 192.0.2.21 "), HasSubstr("-s 192.0.2.22 ")));
  EXPECT_THAT(log_, ElementsAre(HasSubstr("lookup of hang.example stopped after")));

  out_.emplace(Skeleton());
  std::filesystem::remove(path_);
  r = Build();
  // Unlike the static list, a missing name list is no error: the chains are built without sources,
  // and the record is rewritten empty.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(HasChain(out(), "KX-DYN-ACCESSLIST"));
  EXPECT_TRUE(ChainRules(out(), "KX-DYN-ACCESSLIST").empty());
  EXPECT_THAT(ChainRules(out(), "KX-DYN-ACCESSLIST-LOG"),
              ElementsAre("-A KX-DYN-ACCESSLIST-LOG -j ACCEPT"));
}

// A lookup that fails keeps the addresses its name has in force; only a definite answer that the
// name has no address takes them away. two.example answers beside it, with new addresses: its old
// one goes.
TEST_F(Dynamic, FailedLookupKeepsTheAddressesInForce) {
  Settings({});
  struct Case {
    const char* name;
    const char* said;  // in the level-0 line; nullptr: a definite answer, nothing said
  };
  // The first three are failures and keep the old address. The last two are definite answers
  // without an IPv4 address, so the address in force goes without a message.
  const Case cases[] = {
      {"servfail.example", "failed (\"Host servfail.example not found: 2(SERVFAIL)\")"},
      {"unreachable.example", "no servers could be reached"},
      {"hang.example", "stopped after 2 seconds"},
      {"nx.example", nullptr},
      {"v6only.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    out_.emplace(Skeleton());
    log_.clear();
    State.IPTables = kx_iptables::ParseLines(
        {"*filter", ":KX-DYN-ACCESSLIST - [0:0]", ":KX-DYN-ACCESSLIST-LOG - [0:0]",
         "-A KX-DYN-ACCESSLIST -s 192.0.2.40/32 ! -i lo -j KX-DYN-ACCESSLIST-LOG",
         "-A KX-DYN-ACCESSLIST -s 192.0.2.23/32 ! -i lo -j KX-DYN-ACCESSLIST-LOG",
         "-A KX-DYN-ACCESSLIST-LOG -j ACCEPT", "COMMIT"});
    hzn_testing::WriteFile(resolved_, name + " 192.0.2.40\ntwo.example 192.0.2.23\n");
    hzn_testing::WriteFile(path_, name + "\ntwo.example\n");
    kx::Result<std::string> r = Build(std::chrono::seconds(2));
    // State is shared beyond this test, so it is reset before the ASSERT, which may leave the
    // function early.
    State.IPTables = {};
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> rules = {
        "-A KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.21 -j KX-DYN-ACCESSLIST-LOG",
        "-A KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.22 -j KX-DYN-ACCESSLIST-LOG"};
    // The record follows the order of the list with one line per address; a name that ended up
    // without addresses has no line in it.
    std::string record = "two.example 192.0.2.21\ntwo.example 192.0.2.22\n";
    if (c.said) {
      // The kept address goes first because its name is the first in the list: rules follow the
      // names, whether an address is new or kept.
      rules.insert(rules.begin(), "-A KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.40 -j KX-DYN-ACCESSLIST-LOG");
      // A kept address is recorded again under its name. Without that, a second failed lookup in
      // the next build would find it attributed to nobody.
      record = name + " 192.0.2.40\n" + record;
      EXPECT_THAT(log_, ElementsAre(AllOf(
                            StartsWith("hzn_firewall.fw_accesslist_dynamic:error:lookup of " + name),
                            HasSubstr(c.said),
                            EndsWith(", its addresses in force are kept: 192.0.2.40"))));
    } else {
      EXPECT_THAT(log_, ElementsAre());
    }
    EXPECT_EQ(ChainRules(out(), "KX-DYN-ACCESSLIST"), rules);
    EXPECT_EQ(hzn_testing::ReadFile(resolved_), record);
  }

  // Without a record of whose addresses they are, a failed lookup keeps every address in force.
  out_.emplace(Skeleton());
  log_.clear();
  // With no record nothing is attributed, so every address in force passes the test for belonging
  // to no name.
  std::filesystem::remove(resolved_);
  State.IPTables = kx_iptables::ParseLines(
      {"*filter", ":KX-DYN-ACCESSLIST - [0:0]",
       "-A KX-DYN-ACCESSLIST -s 192.0.2.40/32 ! -i lo -j KX-DYN-ACCESSLIST-LOG", "COMMIT"});
  hzn_testing::WriteFile(path_, "servfail.example\n");
  ASSERT_TRUE(Build().ok());
  State.IPTables = {};
  EXPECT_THAT(ChainRules(out(), "KX-DYN-ACCESSLIST"),
              ElementsAre("-A KX-DYN-ACCESSLIST ! -i lo -s 192.0.2.40 -j KX-DYN-ACCESSLIST-LOG"));
  EXPECT_THAT(log_, ElementsAre(HasSubstr("its addresses in force are kept: 192.0.2.40")));
  // The address is now recorded as this name's, so later builds no longer treat it as belonging to
  // nobody.
  EXPECT_EQ(hzn_testing::ReadFile(resolved_), "servfail.example 192.0.2.40\n");
}

// A run that did not give an answer is a failure with its reason, never an empty answer.
TEST(LookupAnswer, OnlyDefiniteAnswersCount) {
  struct Case {
    const char* name;
    kx_exec::TCmdResult r;
    bool answered;
    std::vector<std::string> addresses;
    const char* failure;
  };
  // Err_s is what the runner says of the run, Err_b what the program wrote on standard error; a
  // failure message prefers the program's words and falls back on the runner's.
  auto run = [](int64_t code, std::string out, std::string err_s, std::string err_b = "") {
    kx_exec::TCmdResult r;
    r.ExitCode = code;
    r.Out_b = std::move(out);
    r.Err_s = std::move(err_s);
    r.Err_b = std::move(err_b);
    return r;
  };
  // Some cases show why one sign is not enough. "cannot start" has exit code 0, so Err_s must be
  // looked at too, or it would pass for an answer without addresses. A timed-out query can also
  // end with 0 and is known by its text alone. Output over the bound holds an address, but the run
  // was killed, so the list may be incomplete and is not used.
  const Case cases[] = {
      {"addresses", run(0, "a has address 192.0.2.1\n", ""), true, {"192.0.2.1"}, ""},
      {"no address", run(0, "", ""), true, {}, ""},
      {"NXDOMAIN", run(1, "Host a not found: 3(NXDOMAIN)\n", "exit status 1"), true, {}, ""},
      {"no address, one query timed out",
       run(0, ";; connection timed out; no servers could be reached\n", ""), false, {},
       "failed (\";; connection timed out; no servers could be reached\")"},
      {"SERVFAIL", run(1, "Host a not found: 2(SERVFAIL)\n", "exit status 1"), false, {},
       "failed (\"Host a not found: 2(SERVFAIL)\")"},
      {"cannot start", run(0, "", "Execution failed: timeout - exec: not found"), false, {},
       "failed (Execution failed: timeout - exec: not found)"},
      {"host missing under timeout",
       run(127, "", "exit status 127", "timeout: failed to run command 'host'\n"), false, {},
       "failed (\"timeout: failed to run command 'host'\")"},
      {"over the output bound", run(-1, "a has address 192.0.2.1\n", "killed: output over"), false,
       {}, "failed (\"a has address 192.0.2.1\")"},
      {"time limit", run(124, "", "exit status 124"), false, {}, "stopped after 30 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is run here: the limit serves only to word the message, "stopped after 30 seconds".
    TLookup l = _lookup_answer(c.r, std::chrono::seconds(30));
    EXPECT_EQ(l.Answered, c.answered);
    EXPECT_EQ(l.Addresses, c.addresses);
    EXPECT_EQ(l.Failure, c.failure);
  }
}

TEST(LookupAddresses, FourthFieldOfKeptLines) {
  EXPECT_THAT(_lookup_addresses("a has address 192.0.2.1\n"
                                "a has IPv6 address 2001:db8::1\n"
                                "a mail is handled by 10 192.0.2.9\n"
                                "a\thas\t address \t192.0.2.2 \n"
                                "short line\n"
                                "a b c 10.0.0.1\n"
                                "a b c 0.0.0.0\n"),
              ElementsAre("192.0.2.1", "192.0.2.2", "10.0.0.1"));
}

// Sets no capability, as _venlowd, unlike the access list builders, has no requirement to test.
class Venlowd : public BuilderTest {
 protected:
  void SetUp() override {
    BuilderTest::SetUp();
    path_ = hzn_testing::TempPath("hzn-acl");
  }
  std::string path_;
};

TEST_F(Venlowd, EntriesSortedPerPortThenLogAndDrop) {
  hzn_testing::WriteFile(path_, "10.0.0.2\n10.0.0.1 \n10.0.0.10\n10.0.0.2\n");
  kx::Result<std::string> r = _venlowd(out(), path_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const std::string log_rule =
      "-m limit --limit 1/second -j LOG --log-level info --log-prefix \"DROP_KX_VENLOW \" "
      "--log-tcp-sequence --log-tcp-options --log-ip-options";
  EXPECT_EQ(*r,
            "*filter\n:KX-VENLOWD-ACL\n"
            "-I KX-INPUT-GROUP-ONE -p tcp --dport 30000 -i lo -m conntrack --ctstate NEW -j KX-VENLOWD-ACL\n"
            "-I KX-VENLOWD-ACL -p tcp --dport 30000 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG\n"
            "-I KX-INPUT-GROUP-ONE -p tcp --dport 30001 -i lo -m conntrack --ctstate NEW -j KX-VENLOWD-ACL\n"
            "-I KX-VENLOWD-ACL -p tcp --dport 30001 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG\n"
            "-I KX-VENLOWD-ACL-LOG -p tcp --dport 30000 -s 10.0.0.1 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-VENLOWD-ACL -p tcp --dport 30001 -s 10.0.0.1 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-VENLOWD-ACL-LOG -p tcp --dport 30000 -s 10.0.0.10 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-VENLOWD-ACL -p tcp --dport 30001 -s 10.0.0.10 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-VENLOWD-ACL-LOG -p tcp --dport 30000 -s 10.0.0.2 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-I KX-VENLOWD-ACL -p tcp --dport 30001 -s 10.0.0.2 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-A KX-VENLOWD-ACL-LOG " + log_rule + "\n-A KX-VENLOWD-ACL-LOG -j DROP\nCOMMIT\n");
  EXPECT_THAT(
      ChainRules(out(), "KX-INPUT-GROUP-ONE"),
      ElementsAre("-A KX-INPUT-GROUP-ONE -p tcp --dport 30000 -i lo -m conntrack --ctstate NEW -j KX-VENLOWD-ACL",
                  "-A KX-INPUT-GROUP-ONE -p tcp --dport 30001 -i lo -m conntrack --ctstate NEW -j KX-VENLOWD-ACL"));
  // The order matters, as the first match decides: the jumps to the log chain, which ends in DROP,
  // must follow every accept rule.
  EXPECT_THAT(
      ChainRules(out(), "KX-VENLOWD-ACL"),
      ElementsAre("-A KX-VENLOWD-ACL -p tcp --dport 30000 -s 10.0.0.1 -m conntrack --ctstate NEW -j ACCEPT",
                  "-A KX-VENLOWD-ACL -p tcp --dport 30001 -s 10.0.0.1 -m conntrack --ctstate NEW -j ACCEPT",
                  "-A KX-VENLOWD-ACL -p tcp --dport 30000 -s 10.0.0.10 -m conntrack --ctstate NEW -j ACCEPT",
                  "-A KX-VENLOWD-ACL -p tcp --dport 30001 -s 10.0.0.10 -m conntrack --ctstate NEW -j ACCEPT",
                  "-A KX-VENLOWD-ACL -p tcp --dport 30000 -s 10.0.0.2 -m conntrack --ctstate NEW -j ACCEPT",
                  "-A KX-VENLOWD-ACL -p tcp --dport 30001 -s 10.0.0.2 -m conntrack --ctstate NEW -j ACCEPT",
                  "-A KX-VENLOWD-ACL -p tcp --dport 30000 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG",
                  "-A KX-VENLOWD-ACL -p tcp --dport 30001 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG"));
  // LOG lets the packet go on to the next rule, so the DROP has to follow it. The rate limit holds
  // back log lines, not drops.
  EXPECT_THAT(ChainRules(out(), "KX-VENLOWD-ACL-LOG"),
              ElementsAre("-A KX-VENLOWD-ACL-LOG " + log_rule, "-A KX-VENLOWD-ACL-LOG -j DROP"));
}

TEST_F(Venlowd, EmptyBadAndMissingLists) {
  // The last two rules close the chain in every build, and the cases below take them from here by
  // index; the first two appear only for a list without entries.
  const std::vector<std::string> open_all = {
      "-A KX-VENLOWD-ACL -p tcp --dport 30000 -s 0.0.0.0/0 -m conntrack --ctstate NEW -j ACCEPT",
      "-A KX-VENLOWD-ACL -p tcp --dport 30001 -s 0.0.0.0/0 -m conntrack --ctstate NEW -j ACCEPT",
      "-A KX-VENLOWD-ACL -p tcp --dport 30000 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG",
      "-A KX-VENLOWD-ACL -p tcp --dport 30001 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rules;
    size_t messages;
  };
  const Case cases[] = {
      {"empty file admits every source", "", open_all, 0},
      {"blank lines are no entries", "\n  \n", open_all, 0},
      {"unusable entries admit none",
       "2001:db8::1\nhost.example\n\x01\xff\n0.0.0.0/0\n192.0.2.1/0\n",
       {open_all[2], open_all[3]},
       5},
      {"an over-long line costs only itself, CRLF and a BOM are good input",
       "\xEF\xBB\xBF" "192.0.2.9\r\n" + std::string(70000, '1') + "\r\n",
       {"-A KX-VENLOWD-ACL -p tcp --dport 30000 -s 192.0.2.9 -m conntrack --ctstate NEW -j ACCEPT",
        "-A KX-VENLOWD-ACL -p tcp --dport 30001 -s 192.0.2.9 -m conntrack --ctstate NEW -j ACCEPT",
        open_all[2], open_all[3]},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.emplace(Skeleton());
    // Messages are counted per case, so those of the case before must go.
    log_.clear();
    hzn_testing::WriteFile(path_, c.text);
    ASSERT_TRUE(_venlowd(out(), path_).ok());
    EXPECT_EQ(ChainRules(out(), "KX-VENLOWD-ACL"), c.rules);
    EXPECT_EQ(log_.size(), c.messages);
  }
  // A missing list enters no chain.
  out_.emplace(Skeleton());
  std::filesystem::remove(path_);
  EXPECT_THAT(_venlowd(out(), path_).error().text(), HasSubstr("no such file"));
  EXPECT_TRUE(ChainRules(out(), "KX-INPUT-GROUP-ONE").empty());
  EXPECT_FALSE(HasChain(out(), "KX-VENLOWD-ACL"));
}

// A list that cannot be used as a whole keeps the sources of the rule set in force; with none
// there the ports are closed to every source.
TEST_F(Venlowd, UnusableListKeepsTheLastGoodSourcesOrAdmitsNone) {
  std::filesystem::remove(path_);
  // A directory at the path is there but cannot be read as a list, which makes it unusable rather
  // than missing; a missing list would leave the ports to the later chains.
  std::filesystem::create_directories(path_);
  const std::vector<std::string> closed = {
      "-A KX-VENLOWD-ACL -p tcp --dport 30000 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG",
      "-A KX-VENLOWD-ACL -p tcp --dport 30001 -m conntrack --ctstate NEW -j KX-VENLOWD-ACL-LOG"};
  kx::Result<std::string> r = _venlowd(out(), path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "hzn_firewall.fw_venlowd:error:" + path_ + " cannot be read (open " +
                                  path_ + ": not a regular file), no last good rules: "
                                  "KX-VENLOWD-ACL admits no source");
  // One jump per port still leads into the chain, so the ports are closed rather than left to the
  // rules after it.
  EXPECT_EQ(ChainRules(out(), "KX-INPUT-GROUP-ONE").size(), 2u);
  EXPECT_EQ(ChainRules(out(), "KX-VENLOWD-ACL"), closed);

  // One accept rule and one closing jump are in force. KeepLastRules gets a filter that takes
  // rules ending in "-j ACCEPT", so the old jump is left behind and close_chain adds its own.
  State.IPTables = kx_iptables::ParseLines(
      {"*filter", ":KX-VENLOWD-ACL - [0:0]", ":KX-VENLOWD-ACL-LOG - [0:0]",
       "-A KX-VENLOWD-ACL -s 192.0.2.9/32 -p tcp -m tcp --dport 30000 -m conntrack --ctstate NEW "
       "-j ACCEPT",
       "-A KX-VENLOWD-ACL -p tcp -m tcp --dport 30000 -m conntrack --ctstate NEW -j "
       "KX-VENLOWD-ACL-LOG",
       "COMMIT"});
  out_.emplace(Skeleton());
  r = _venlowd(out(), path_);
  State.IPTables = {};
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(),
              HasSubstr("KX-VENLOWD-ACL keeps its last good rules from the rule set in force"));
  // The kept rule is carried over in its saved form, with /32 and "-m tcp", not rebuilt from its
  // address as the host-name list does. Port 30001 had no accept rule in force, so it admits no
  // source.
  std::vector<std::string> kept = {"-A KX-VENLOWD-ACL -s 192.0.2.9/32 -p tcp -m tcp --dport 30000 "
                                   "-m conntrack --ctstate NEW -j ACCEPT"};
  kept.insert(kept.end(), closed.begin(), closed.end());
  EXPECT_EQ(ChainRules(out(), "KX-VENLOWD-ACL"), kept);
}

}  // namespace
}  // namespace hzn_firewall
