// The deny-list, feed, country, active-response and NAT builders against the fixed files and the
// real ipset, iptables-restore and conntrack of the sandbox; whole starts with every one
// of these rows on; and packets between two network namespaces.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_components/c_system/system.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_active_response.h"
#include "hzn/hzn_firewall/fw_deny.h"
#include "hzn/hzn_firewall/fw_feeds.h"
#include "hzn/hzn_firewall/fw_geo.h"
#include "hzn/hzn_firewall/fw_nat.h"
#include "hzn/hzn_firewall/fw_sets_testing.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"
#include "tests/support/damage.h"
#include "tests/support/testing.h"

namespace hzn_firewall {
namespace {

namespace fs = std::filesystem;
using hzn_testing::ReadFile;
using hzn_testing::Sh;
using hzn_testing::WriteFile;
using kx_iptables::TIPTablesOut;
using testing::HasSubstr;
using testing::Not;

constexpr char kFeedDir[] = "/var/hzn/data/rules/geomap/";

// Every setting these rows read, with the value a test gives it unless it says otherwise.
const std::map<std::string, std::string> kDefaults = {
    {"FW_ENABLE", "yes"},
    {"FW_ENABLE_IPSET", "no"},
    {"FW_LOG_DENYLIST_DROP", "yes"},
    {"FW_FLUSH_RULES", "yes"},
    {"FW_AR_RECAPTCHA", "on"},
    {"FW_LOG_AR_DROP", "yes"},
    {"FW_DSHIELD", "yes"},
    {"FW_DSHIELD_LOG", "yes"},
    {"FW_LASSO", "yes"},
    {"FW_LASSO_LOG", "no"},
    {"FW_ELASSO", "yes"},
    {"FW_ELASSO_LOG", "no"},
    {"FW_CIARMY", "yes"},
    {"FW_CIARMY_LOG", "yes"},
    {"FW_EMERGING_THREATS", "yes"},
    {"FW_EMERGING_THREATS_LOG", "no"},
    {"FW_TOR", "yes"},
    {"FW_TOR_LOG", "no"},
    {"FW_GEO_DENYLIST", "yes"},
    {"FW_LOG_GEOBLOCK_DROP", "yes"},
    {"FW_GEO_DENYLIST_BLOCK_OUTBOUND", "no"},
};

std::string Schema(const std::map<std::string, std::string>& values) {
  std::string s = R"({"section": [{"section_name": "Firewall", "config_setting": [)";
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) s += ",";
    first = false;
    s += R"({"name": ")" + name + R"(", "value_default": "", "setting_type": "text"})";
  }
  return s + "]}]}";
}

std::string SettingsFile(const std::map<std::string, std::string>& values) {
  std::string s;
  for (const auto& [name, value] : values) s += name + "=\"" + value + "\"\n";
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The members of a kernel set, sorted as ipset lists them.
std::vector<std::string> Members(const std::string& set) {
  auto r = Sh("ipset list " + set + " | sed '1,/^Members:/d' | sort");
  EXPECT_EQ(r.status, 0) << r.err;
  return Lines(r.out);
}

std::vector<std::string> SetNames() {
  auto lines = Lines(Sh("ipset list -n | sort").out);
  return lines;
}

class FwSetsSandbox : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    kx_exec::Init();
    kx_iptables::Init();
    kx_common::Init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    fs::create_directories("/var/hzn/data/firewall");
    fs::create_directories("/var/hzn/etc/firewall");
    fs::create_directories(kFeedDir);
    c_iptables::State = {};
    c_system::State = {};
    c_system::State.Pkg.PkgType = "dpkg";
    State.Blocklist.clear();
  }

  // Settings (kDefaults with the given changes) and the ipset mode. Ipset mode asks the real
  // capability probe; rule mode sets the capabilities that the rows ask.
  void Settings(std::map<std::string, std::string> changes, bool ipset,
                bool comment_support = true) {
    settings_ = kDefaults;
    for (auto& [k, v] : changes) settings_[k] = v;
    settings_["FW_ENABLE_IPSET"] = ipset ? "yes" : "no";
    std::vector<std::string> lines = Lines(SettingsFile(settings_));
    ASSERT_TRUE(Config.ConfigParse(Schema(settings_), lines).ok());
    if (ipset) c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
    Init([this](int, const std::string& t) { log_.push_back(t); },
         [this](int, const std::string& t) { debug_.push_back(t); });
    ASSERT_EQ(IpsetMode(), ipset);
    if (!ipset) {
      c_iptables::State.IsInstalled = true;
      c_iptables::State.PathBinIPSet = "/usr/sbin/ipset";
      c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{
          {"FW_LOG_SUPPORT", "yes"},
          {"FW_COMMENT_SUPPORT", comment_support ? "yes" : "no"},
          {"FW_CONNTRACK_FLUSH", "yes"}};
    }
  }

  // Applies the builder's tables with the real iptables-restore.
  static void ExpectApplies(const TIPTablesOut& out) {
    WriteFile("/tmp/generated.fw", out.Generate());
    auto r = Sh("iptables-restore /tmp/generated.fw");
    EXPECT_EQ(r.status, 0) << r.err << out.Generate();
  }

  std::map<std::string, std::string> settings_;
  std::vector<std::string> log_;
  std::vector<std::string> debug_;
};

// Entries of every kind: valid, private, zero, IPv6, IPv4-mapped, not an address, a line break,
// twice, access-listed, and a reason with quotes and a line break.
constexpr char kDenylist[] = R"([
  {"ip": "198.51.100.7", "reason": "ssh \"brute\"\nforce"},
  {"ip": "203.0.113.0/24", "reason": "scan"},
  {"ip": "10.1.2.3"},
  {"ip": "2001:db8::1", "reason": "v6"},
  {"ip": "::ffff:198.51.100.9"},
  {"ip": "example.com"},
  {"ip": "198.51.100.10\n-A INPUT -j ACCEPT"},
  {"ip": "198.51.100.8", "reason": "allowed"},
  {"ip": "198.51.100.7", "reason": "ssh \"brute\"\nforce"}
])";
constexpr char kAccesslist[] = R"([{"ip": "198.51.100.8"}, {"ip": "10.1.2.0/24"}])";

void WriteLists() {
  WriteFile(kDenylistPath, kDenylist);
  WriteFile(kAccesslistPath, kAccesslist);
}

TEST_F(FwSetsSandbox, DenyListRuleMode) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  WriteLists();
  TIPTablesOut out = Skeleton();
  auto desc = fw_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  const std::string c = " -j KX-DENYLIST-LOG -m comment --comment ";
  EXPECT_EQ(*desc,
            "*filter\n:KX-DENYLIST - [0:0]\n:KX-DENYLIST-LOG - [0:0]\n"
            "-I KX-INPUT-GROUP-ONE -j KX-DENYLIST\n-I KX-OUTPUT-GROUP -j KX-DENYLIST\n"
            "-I KX-DENYLIST -s 198.51.100.7" + c + "\"ssh bruteforce\"\n"
            "-I KX-DENYLIST -d 198.51.100.7" + c + "\"ssh bruteforce\"\n"
            "-I KX-DENYLIST -s 203.0.113.0/24" + c + "\"scan\"\n"
            "-I KX-DENYLIST -d 203.0.113.0/24" + c + "\"scan\"\n"
            "-I KX-DENYLIST -s 10.1.2.3" + c + "\"\"\n"
            "-I KX-DENYLIST -d 10.1.2.3" + c + "\"\"\n"
            "-I KX-DENYLIST -s 198.51.100.7" + c + "\"ssh bruteforce\"\n"
            "-I KX-DENYLIST -d 198.51.100.7" + c + "\"ssh bruteforce\"\n"
            "-A KX-DENYLIST-LOG -m limit --limit 10/minute --limit-burst 2 -j LOG --log-level "
            "info --log-prefix \"KX_DENYLIST_BLOCK \" --log-tcp-sequence --log-tcp-options "
            "--log-ip-options\n"
            "-A KX-DENYLIST-LOG -j DROP\n");
  // The repeated entry is one rule pair in the rule set.
  EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST").size(), 6u);
  EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST-LOG").size(), 2u);
  EXPECT_THAT(log_, testing::Contains(testing::EndsWith(
                        " skipped: \"2001:db8::1\": not IPv4")));
  ExpectApplies(out);

  // Without comment support, and with the log setting not exactly "yes".
  ASSERT_NO_FATAL_FAILURE(Settings({{"FW_LOG_DENYLIST_DROP", "Yes"}}, false, false));
  c_iptables::State.Interrogator->erase("FW_LOG_SUPPORT");  // not asked
  TIPTablesOut plain = Skeleton();
  desc = fw_denylist(plain);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_THAT(*desc, HasSubstr("-I KX-DENYLIST -s 198.51.100.7 -j KX-DENYLIST-LOG\n"));
  EXPECT_THAT(*desc, Not(HasSubstr("comment")));
  EXPECT_EQ(Rules(plain, "filter", "KX-DENYLIST-LOG"),
            std::vector<std::string>{"-A KX-DENYLIST-LOG -j DROP"});
  ExpectApplies(plain);
}

// Rule mode: without an access list no address is excepted; a list that cannot be used keeps the
// address rules that the rule set in force holds in KX-DENYLIST, or denies nothing new, and
// neither list takes the deny chain away.
TEST_F(FwSetsSandbox, DenyListErrorsKeepTheLastGoodRules) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  fs::remove(kAccesslistPath);
  WriteFile(kDenylistPath, R"([{"ip": "198.51.100.7"}])");
  TIPTablesOut out = Skeleton();
  auto desc = fw_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST").size(), 2u);
  EXPECT_THAT(log_, testing::Contains(
                        "hzn_firewall.fw_denylist:error:open /var/hzn/etc/accesslist.json: no "
                        "such file or directory, no address is excepted from the deny list"));

  struct Case {
    const char* name;
    const char* deny;
    const char* access;  // nullptr: a directory
    std::string err;
  };
  const Case cases[] = {
      {"deny list an object", R"({"ip": "198.51.100.7"})", "[]",
       "hzn_firewall.fw_denylist:error:/var/hzn/etc/denylist.json cannot be decoded (json: "
       "cannot unmarshal object into Go value of type []TIP)"},
      {"access list cut short", "[]", R"([{"ip": "198.51.100.8"})",
       "hzn_firewall.fw_denylist:error:/var/hzn/etc/accesslist.json cannot be decoded "
       "(unexpected end of JSON input)"},
      {"access list a directory", "[]", nullptr,
       "hzn_firewall.fw_denylist:error:/var/hzn/etc/accesslist.json cannot be read (open "
       "/var/hzn/etc/accesslist.json: not a regular file)"},
  };
  for (bool last : {false, true}) {
    State.IPTables = last ? kx_iptables::ParseLines(
                                {"*filter", ":KX-DENYLIST - [0:0]",
                                 "-A KX-DENYLIST -s 203.0.113.9/32 -j KX-DENYLIST-LOG", "COMMIT"})
                          : kx_iptables::TIPTables{};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (last ? ", last good rules" : ""));
      fs::remove_all(kAccesslistPath);
      WriteFile(kDenylistPath, c.deny);
      if (c.access) WriteFile(kAccesslistPath, c.access);
      else fs::create_directories(kAccesslistPath);
      TIPTablesOut kept = Skeleton();
      auto r = fw_denylist(kept);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(),
                c.err + (last ? ", KX-DENYLIST keeps its last good rules from the rule set in force"
                              : ", no last good rules: nothing is denied"));
      EXPECT_EQ(Rules(kept, "filter", "KX-DENYLIST"),
                last ? std::vector<std::string>{"-A KX-DENYLIST -s 203.0.113.9/32 -j "
                                                "KX-DENYLIST-LOG"}
                     : std::vector<std::string>{});
      EXPECT_EQ(Rules(kept, "filter", "KX-DENYLIST-LOG").size(), 2u);
      ExpectApplies(kept);
    }
  }
  // An access list that cannot be used beside a last good one: the deny list is built from its
  // file, and the last good list's sources, as iptables printed them, are its exceptions.
  State.IPTables = kx_iptables::ParseLines(
      {"*filter", ":KX-ACCESSLIST - [0:0]", ":KX-DENYLIST - [0:0]",
       "-A KX-ACCESSLIST -s 198.51.100.8/32 ! -i lo -j KX-ACCESSLIST-LOG",
       "-A KX-ACCESSLIST -s 192.0.2.0/24 ! -i lo -j KX-ACCESSLIST-LOG",
       "-A KX-DENYLIST -s 203.0.113.9/32 -j KX-DENYLIST-LOG", "COMMIT"});
  for (const char* access : {"[{\"ip\": \"198.51.100.9\"}", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(access ? "access list cut short" : "access list a directory");
    fs::remove_all(kAccesslistPath);
    if (access) WriteFile(kAccesslistPath, access);
    else fs::create_directories(kAccesslistPath);
    WriteFile(kDenylistPath, R"([{"ip": "198.51.100.8"}, {"ip": "198.51.100.9"},
      {"ip": "192.0.2.7/24"}, {"ip": "192.0.2.7"}, {"ip": "203.0.113.10"}])");
    log_.clear();
    TIPTablesOut newer = Skeleton();
    auto r = fw_denylist(newer);
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> denied;
    for (const char* addr : {"198.51.100.9", "192.0.2.7", "203.0.113.10"})
      for (const char* way : {"-s", "-d"})
        denied.push_back(std::string("-A KX-DENYLIST ") + way + " " + addr +
                         " -j KX-DENYLIST-LOG -m comment --comment \"\"");
    EXPECT_EQ(Rules(newer, "filter", "KX-DENYLIST"), denied);
    EXPECT_THAT(log_, testing::Contains(testing::AllOf(
                          testing::StartsWith("hzn_firewall.fw_denylist:error:" +
                                              std::string(kAccesslistPath)),
                          testing::EndsWith(", the sources of KX-ACCESSLIST in the rule set in "
                                            "force are excepted from the deny list"))));
    ExpectApplies(newer);
  }
  State.IPTables = {};
  fs::remove_all(kAccesslistPath);
  // The log setting on without the LOG target: the capability error, before anything is read.
  c_iptables::State.Interrogator->erase("FW_LOG_SUPPORT");
  TIPTablesOut none = Skeleton();
  EXPECT_EQ(fw_denylist(none).error().text(), "Requirement not met: FW_LOG_SUPPORT");
}

// One entry of the wrong form in either list costs that entry: the other entries of both lists
// apply, and each skipped entry is said at level 0.
TEST_F(FwSetsSandbox, DenyListEntryOfTheWrongFormCostsThatEntry) {
  WriteFile(kDenylistPath, R"([{"ip": "203.0.113.5", "listed_time": ""}, {"ip": 7},
    {"ip": "198.51.100.7"}, {"ip": "198.51.100.8"}, {"ip": "198.51.100.9"}])");
  WriteFile(kAccesslistPath,
            R"([{"ip": "198.51.100.9", "is_cidr": "no"}, {"ip": "198.51.100.8"}])");
  const std::vector<std::string> skipped = {
      "hzn_firewall.fw_denylist:error:/var/hzn/etc/accesslist.json entry 1 skipped: json: cannot "
      "unmarshal string into Go struct field TIP.is_cidr of type bool",
      "hzn_firewall.fw_denylist:error:/var/hzn/etc/denylist.json entry 1 skipped: parsing time "
      "\"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as RFC 3339",
      "hzn_firewall.fw_denylist:error:/var/hzn/etc/denylist.json entry 2 skipped: json: cannot "
      "unmarshal number into Go struct field TIP.ip of type string"};
  for (bool ipset : {true, false}) {
    SCOPED_TRACE(ipset ? "ipset mode" : "rule mode");
    ASSERT_NO_FATAL_FAILURE(Settings({}, ipset));
    log_.clear();
    TIPTablesOut out = Skeleton();
    auto desc = fw_denylist(out);
    ASSERT_TRUE(desc.ok()) << desc.error().text();
    EXPECT_EQ(log_, skipped);
    if (ipset) {
      EXPECT_EQ(Members("KX-DENYLIST"), (std::vector<std::string>{"198.51.100.7", "198.51.100.9"}));
      EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST"),
                std::vector<std::string>{
                    "-A KX-DENYLIST -m set --match-set KX-DENYLIST src -j KX-DENYLIST-LOG"});
    } else {
      const std::string c = " -j KX-DENYLIST-LOG -m comment --comment \"\"";
      EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST"),
                (std::vector<std::string>{"-A KX-DENYLIST -s 198.51.100.7" + c,
                                          "-A KX-DENYLIST -d 198.51.100.7" + c,
                                          "-A KX-DENYLIST -s 198.51.100.9" + c,
                                          "-A KX-DENYLIST -d 198.51.100.9" + c}));
    }
    EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST-LOG").size(), 2u);
    ExpectApplies(out);
  }
}

// A list that cannot be decoded at all (cut short while written, say) leaves the deny chain
// matching the set as the kernel holds it, the last good list, and says so.
TEST_F(FwSetsSandbox, UndecodableListKeepsTheLastGoodSet) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  WriteFile(kAccesslistPath, "[]");
  WriteFile(kDenylistPath, R"([{"ip": "198.51.100.7"}])");
  TIPTablesOut good = Skeleton();
  ASSERT_TRUE(fw_denylist(good).ok());
  ExpectApplies(good);

  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"deny list cut short", kDenylistPath, R"([{"ip": "192.0.2.1"}, {"ip": "192.0)",
       "/var/hzn/etc/denylist.json cannot be decoded (unexpected end of JSON input)"},
      {"access list an object", kAccesslistPath, R"({"ip": "192.0.2.1"})",
       "/var/hzn/etc/accesslist.json cannot be decoded (json: cannot unmarshal object into Go "
       "value of type []TIP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(kAccesslistPath, "[]");
    WriteFile(kDenylistPath, R"([{"ip": "192.0.2.1"}])");
    WriteFile(c.file, c.text);
    TIPTablesOut out = Skeleton();
    auto r = fw_denylist(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("hzn_firewall.fw_denylist:error:") + c.why +
                                    ", KX-DENYLIST keeps the last good list");
    EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST"),
              std::vector<std::string>{
                  "-A KX-DENYLIST -m set --match-set KX-DENYLIST src -j KX-DENYLIST-LOG"});
    EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST-LOG").size(), 2u);
    EXPECT_EQ(Rules(out, "filter", "KX-OUTPUT-GROUP"),
              std::vector<std::string>{"-A KX-OUTPUT-GROUP -j KX-DENYLIST"});
    EXPECT_EQ(Members("KX-DENYLIST"), std::vector<std::string>{"198.51.100.7"});
    ExpectApplies(out);
  }

  // The set gone (a reboot): its restore file gives its last good list back.
  ASSERT_EQ(Sh("iptables -F && iptables -X && ipset destroy KX-DENYLIST").status, 0);
  TIPTablesOut reboot = Skeleton();
  EXPECT_THAT(fw_denylist(reboot).error().text(),
              testing::EndsWith(std::string(", KX-DENYLIST keeps the last good list, put back "
                                            "from ") + kDenylistRestorePath));
  EXPECT_EQ(Members("KX-DENYLIST"), std::vector<std::string>{"198.51.100.7"});
  ExpectApplies(reboot);

  // No set and no restore file: the chains stand, nothing is denied, and the message says that.
  ASSERT_EQ(Sh("iptables -F && iptables -X && ipset destroy KX-DENYLIST && rm " +
               std::string(kDenylistRestorePath)).status,
            0);
  TIPTablesOut none = Skeleton();
  auto r = fw_denylist(none);
  EXPECT_THAT(r.error().text(), testing::EndsWith(", no set holds a list: nothing is denied"));
  EXPECT_TRUE(Rules(none, "filter", "KX-DENYLIST").empty());
  EXPECT_EQ(Rules(none, "filter", "KX-DENYLIST-LOG").size(), 2u);
  ExpectApplies(none);
}

// The deny set left with another type by an earlier version, its list in KX-DENYLIST_new, and a
// rule set that names the old set alone (a stop snapshot restored at the start): an undecodable
// list keeps the rule on the spare, which holds the last good list, and says so.
TEST_F(FwSetsSandbox, UndecodableListKeepsTheSpareOfASetOfAnotherType) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  const std::string old_rules =
      "iptables -F && iptables -X && iptables -N KX-DENYLIST && "
      "iptables -A KX-DENYLIST -m set --match-set KX-DENYLIST src -j DROP";
  ASSERT_EQ(Sh("ipset create KX-DENYLIST hash:ip && ipset add KX-DENYLIST 192.0.2.1 && " +
               old_rules).status,
            0);
  WriteFile(kAccesslistPath, "[]");
  WriteFile(kDenylistPath, R"([{"ip": "198.51.100.0/24"}])");
  TIPTablesOut good = Skeleton();
  ASSERT_TRUE(fw_denylist(good).ok());
  ExpectApplies(good);
  ASSERT_EQ(Sh(old_rules).status, 0);

  WriteFile(kDenylistPath, R"([{"ip": "192.0)");
  TIPTablesOut out = Skeleton();
  auto r = fw_denylist(out);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), testing::EndsWith(", KX-DENYLIST_new keeps the last good list"));
  EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST"),
            std::vector<std::string>{
                "-A KX-DENYLIST -m set --match-set KX-DENYLIST_new src -j KX-DENYLIST-LOG"});
  EXPECT_EQ(Members("KX-DENYLIST_new"), std::vector<std::string>{"198.51.100.0/24"});
  ExpectApplies(out);
}

TEST_F(FwSetsSandbox, DenyListIpsetMode) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  WriteLists();
  // A leftover temporary set of an interrupted run does not stop the load.
  ASSERT_EQ(Sh("ipset create KX-DENYLIST_tmp hash:ip").status, 0);
  TIPTablesOut out = Skeleton();
  auto desc = fw_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_THAT(*desc, HasSubstr("-A KX-DENYLIST -m set --match-set KX-DENYLIST src -j "
                               "KX-DENYLIST-LOG\n"));
  EXPECT_EQ(Members("KX-DENYLIST"),
            (std::vector<std::string>{"10.1.2.3", "198.51.100.7", "203.0.113.0/24"}));
  const std::string restore =
      "create KX-DENYLIST_tmp hash:net comment\n"
      "add KX-DENYLIST_tmp 198.51.100.7 -exist\nadd KX-DENYLIST_tmp 203.0.113.0/24 -exist\n"
      "add KX-DENYLIST_tmp 10.1.2.3 -exist\nadd KX-DENYLIST_tmp 198.51.100.7 -exist\n";
  EXPECT_EQ(ReadFile(kDenylistRestorePath), restore);
  ExpectApplies(out);
  // The stored file makes its set on its own, with nothing made before it.
  ASSERT_EQ(Sh(std::string("ipset restore -file ") + kDenylistRestorePath).status, 0);
  EXPECT_EQ(Members("KX-DENYLIST_tmp"),
            (std::vector<std::string>{"10.1.2.3", "198.51.100.7", "203.0.113.0/24"}));
  ASSERT_EQ(Sh("ipset destroy KX-DENYLIST_tmp").status, 0);

  // A second run swaps the new members in while the rule keeps matching the set, and leaves no
  // temporary set behind.
  WriteFile(kDenylistPath, R"([{"ip": "192.0.2.99"}])");
  TIPTablesOut again = Skeleton();
  ASSERT_TRUE(fw_denylist(again).ok());
  EXPECT_EQ(Members("KX-DENYLIST"), std::vector<std::string>{"192.0.2.99"});
  EXPECT_EQ(SetNames(), std::vector<std::string>{"KX-DENYLIST"});
  ExpectApplies(again);

  // An empty list empties the set.
  WriteFile(kDenylistPath, "null");
  TIPTablesOut empty = Skeleton();
  ASSERT_TRUE(fw_denylist(empty).ok());
  EXPECT_TRUE(Members("KX-DENYLIST").empty());
}

TEST_F(FwSetsSandbox, FailedLoadStillDropsWhatTheSetHolds) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  WriteLists();
  // The restore file cannot be written.
  fs::remove_all("/var/hzn/data/firewall");
  TIPTablesOut out = Skeleton();
  auto desc = fw_denylist(out);
  ASSERT_FALSE(desc.ok());
  // No set: no rule names it, but the log chain drops.
  EXPECT_TRUE(Rules(out, "filter", "KX-DENYLIST").empty());
  EXPECT_EQ(Rules(out, "filter", "KX-DENYLIST-LOG").size(), 2u);
  ExpectApplies(out);

  // The set of an earlier run is still matched.
  ASSERT_EQ(Sh("ipset create KX-DENYLIST hash:net comment && ipset add KX-DENYLIST 192.0.2.1")
                .status,
            0);
  TIPTablesOut kept = Skeleton();
  ASSERT_FALSE(fw_denylist(kept).ok());
  EXPECT_EQ(Rules(kept, "filter", "KX-DENYLIST"),
            std::vector<std::string>{
                "-A KX-DENYLIST -m set --match-set KX-DENYLIST src -j KX-DENYLIST-LOG"});
  EXPECT_EQ(Members("KX-DENYLIST"), std::vector<std::string>{"192.0.2.1"});
  ExpectApplies(kept);
  EXPECT_EQ(SetNames(), std::vector<std::string>{"KX-DENYLIST"});

  // A member the set refuses fails the restore: the set keeps its members, and the temporary set
  // with the part read before the refused line is gone.
  fs::create_directories("/var/hzn/data/firewall");
  TSetLoadResult r = LoadSet(_denylist_chain().Load, {"192.0.2.7", "2001:db8::/32"});
  EXPECT_TRUE(r.Exists);
  EXPECT_THAT(r.Err.text(), HasSubstr("Execution failed: /usr/sbin/ipset - exit status 1"));
  EXPECT_EQ(Members("KX-DENYLIST"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(SetNames(), std::vector<std::string>{"KX-DENYLIST"});
}

// A leftover temporary set that a rule names cannot be destroyed: the load fails at the restore
// file's create line rather than add the list to the leftover's stale members, and the live set
// keeps its list.
TEST_F(FwSetsSandbox, LeftoverTemporarySetNamedByARuleFailsTheLoad) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  ASSERT_EQ(Sh("ipset create KX-DENYLIST hash:net comment && ipset add KX-DENYLIST 192.0.2.1 && "
               "ipset create KX-DENYLIST_tmp hash:net comment && "
               "ipset add KX-DENYLIST_tmp 192.0.2.66 && iptables -N OTHER && "
               "iptables -A OTHER -m set --match-set KX-DENYLIST_tmp src -j DROP")
                .status,
            0);
  TSetLoadResult r = LoadSet(_denylist_chain().Load, {"198.51.100.7"});
  EXPECT_THAT(r.Err.text(), HasSubstr("Execution failed: /usr/sbin/ipset - exit status 1"));
  EXPECT_TRUE(r.Exists);
  EXPECT_EQ(r.Set, "KX-DENYLIST");
  EXPECT_EQ(Members("KX-DENYLIST"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(Members("KX-DENYLIST_tmp"), std::vector<std::string>{"192.0.2.66"});

  // Once nothing names it, the next load destroys it and goes through.
  ASSERT_EQ(Sh("iptables -F OTHER && iptables -X OTHER").status, 0);
  r = LoadSet(_denylist_chain().Load, {"198.51.100.7"});
  EXPECT_TRUE(r.Err.ok()) << r.Err.text();
  EXPECT_EQ(Members("KX-DENYLIST"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(SetNames(), std::vector<std::string>{"KX-DENYLIST"});
}

// A product set left with another type cannot take the list by a swap. It is replaced: at once
// when nothing matches it, else the list goes into a set of the right type that the rule matches
// until the rule set applied no longer names the old set and the name is taken back.
TEST_F(FwSetsSandbox, ProductSetOfAnotherTypeIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  const TFeed& tor = Feeds()[5];
  WriteFile(tor.File, "198.51.100.7\n203.0.113.0/24\n");
  const std::vector<std::string> feed = {"198.51.100.7", "203.0.113.0/24"};
  auto type = [](const std::string& set) {
    return Sh("ipset list -t " + set + " | sed -n 's/^Type: //p'").out;
  };
  auto run = [&](const std::string& matched) {
    TIPTablesOut out = Skeleton();
    auto desc = fw_tor_denylist(out);
    ASSERT_TRUE(desc.ok()) << desc.error().text();
    EXPECT_EQ(Rules(out, "filter", "KX-TOR"),
              std::vector<std::string>{"-A KX-TOR -m set --match-set " + matched +
                                       " src -j KX-TOR-DROP-LOG"});
    EXPECT_EQ(type(matched), "hash:net\n");
    EXPECT_EQ(Members(matched), feed);
    ExpectApplies(out);
    TakeBackSets();  // as a start does once its rule set is applied
  };

  // Nothing matches it: destroyed and replaced at once.
  ASSERT_EQ(Sh("ipset create KX-TOR hash:ip && ipset add KX-TOR 192.0.2.1").status, 0);
  log_.clear();
  ASSERT_NO_FATAL_FAILURE(run("KX-TOR"));
  EXPECT_THAT(log_, testing::ElementsAre(HasSubstr("hzn_firewall.LoadSet:error:KX-TOR replaced")));

  // A live rule matches it.
  ASSERT_EQ(Sh("iptables -F && iptables -X && ipset destroy KX-TOR && "
               "ipset create KX-TOR hash:ip && ipset add KX-TOR 192.0.2.1 && iptables -N KX-TOR && "
               "iptables -A KX-TOR -m set --match-set KX-TOR src -j DROP")
                .status,
            0);
  log_.clear();
  ASSERT_NO_FATAL_FAILURE(run("KX-TOR_new"));
  // The rule set applied names the old set no more: it is replaced at once.
  EXPECT_THAT(log_, testing::ElementsAre(
                        HasSubstr("hzn_firewall.LoadSet:error:KX-TOR is in use and cannot take "
                                  "the list"),
                        "hzn_firewall.TakeBackSets:error:KX-TOR replaced, the next start matches "
                        "it again"));
  EXPECT_EQ(type("KX-TOR"), "hash:net\n");
  EXPECT_EQ(Members("KX-TOR"), feed);
  // The next run matches it again, the one after that removes the stand-in, which the live rules
  // named until then, and from then on the swap takes the list as before.
  ASSERT_NO_FATAL_FAILURE(run("KX-TOR"));
  EXPECT_THAT(SetNames(), testing::Contains("KX-TOR_new"));
  log_.clear();
  ASSERT_NO_FATAL_FAILURE(run("KX-TOR"));
  EXPECT_THAT(SetNames(), Not(testing::Contains("KX-TOR_new")));
  EXPECT_TRUE(log_.empty()) << testing::PrintToString(log_);
}

// Once KX-TOR_new holds the feed, a failed load leaves the rule on it, not on the stale list of
// KX-TOR: whether the live rules match the spare, or name only KX-TOR (as a stop snapshot
// restored at the start does).
TEST_F(FwSetsSandbox, ProductSetOfAnotherTypeFailedLoadMatchesTheSpare) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  const TFeed& tor = Feeds()[5];
  WriteFile(tor.File, "198.51.100.7\n203.0.113.0/24\n");
  const std::string old_rules =
      "iptables -F && iptables -X && iptables -N KX-TOR && "
      "iptables -A KX-TOR -m set --match-set KX-TOR src -j DROP";
  ASSERT_EQ(Sh("ipset create KX-TOR hash:ip && ipset add KX-TOR 192.0.2.1 && " + old_rules).status,
            0);
  TIPTablesOut loaded = Skeleton();
  ASSERT_TRUE(fw_tor_denylist(loaded).ok());
  ExpectApplies(loaded);

  struct Case {
    const char* name;
    std::string rules;  // run before the failed load
  };
  const Case cases[] = {{"the live rules match the spare", "true"},
                        {"the live rules name the old set alone", old_rules}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh(c.rules).status, 0);
    // The restore file cannot be written.
    fs::remove_all("/var/hzn/data/firewall");
    TIPTablesOut out = Skeleton();
    EXPECT_FALSE(fw_tor_denylist(out).ok());
    EXPECT_EQ(Rules(out, "filter", "KX-TOR"),
              std::vector<std::string>{"-A KX-TOR -m set --match-set KX-TOR_new src -j "
                                       "KX-TOR-DROP-LOG"});
    EXPECT_EQ(Members("KX-TOR_new"), (std::vector<std::string>{"198.51.100.7", "203.0.113.0/24"}));
    EXPECT_EQ(Members("KX-TOR"), std::vector<std::string>{"192.0.2.1"});
    ExpectApplies(out);
    fs::create_directories("/var/hzn/data/firewall");
  }
}

// More members than a hash set takes by default.
TEST_F(FwSetsSandbox, LargeListsLoadWhole) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  std::string feed;
  for (uint32_t i = 0; i < 70000; ++i)
    feed += "11." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) + "." +
            std::to_string(i & 255) + "\n";
  WriteFile(Feeds()[5].File, feed);
  TIPTablesOut out = Skeleton();
  auto desc = fw_tor_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_THAT(Sh("ipset list -t KX-TOR").out, HasSubstr("Number of entries: 70000"));
}

constexpr char kFeed[] =
    "\n# comment 198.51.100.1\nStart 198.51.100.2\n10.1.2.3\n0.0.0.0\nabc\n198.51.100.7\n"
    "203.0.113.0/24\n2001:db8::/32\n198.51.100.7\n\x01\x02\xfe\xff garbage\n";

TEST_F(FwSetsSandbox, FeedsIpsetMode) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  for (const TFeed& f : Feeds()) {
    SCOPED_TRACE(f.Word);
    WriteFile(f.File, kFeed);
    // A leftover temporary set is destroyed first for every feed.
    ASSERT_EQ(Sh("ipset create " + f.Set + "_tmp hash:net").status, 0);
    TIPTablesOut out = Skeleton();
    auto desc = _feed_denylist(out, f);
    ASSERT_TRUE(desc.ok()) << desc.error().text();
    std::string log = f.Set + "-DROP-LOG";
    std::string expected = "*filter\n:" + f.Set + " - [0:0]\n:" + log +
                           " - [0:0]\n-I KX-INPUT-GROUP-TWO -j " + f.Set +
                           "\n-I KX-OUTPUT-GROUP -j " + f.Set + "\n-A " + f.Set +
                           " -m set --match-set " + f.Set + " src -j " + log + "\n";
    if (settings_[f.LogSetting] == "yes")
      expected += "-A " + log +
                  " -m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info "
                  "--log-prefix \"" + f.Prefix +
                  "\" --log-tcp-sequence --log-tcp-options --log-ip-options\n";
    expected += "-A " + log + " -j DROP\nCOMMIT\n";
    EXPECT_EQ(*desc, expected);
    std::vector<std::string> members = f.Net24
        ? std::vector<std::string>{"198.51.100.0/24", "203.0.113.0/24"}
        : std::vector<std::string>{"198.51.100.7", "203.0.113.0/24"};
    EXPECT_EQ(Members(f.Set), members);
    EXPECT_THAT(SetNames(), Not(testing::Contains(f.Set + "_tmp")));
    ExpectApplies(out);
  }
}

TEST_F(FwSetsSandbox, FeedsRuleModeAndErrors) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  for (const TFeed& f : Feeds()) WriteFile(f.File, kFeed);
  TIPTablesOut out = Skeleton();
  auto ciarmy = fw_ciarmy_denylist(out);
  ASSERT_TRUE(ciarmy.ok()) << ciarmy.error().text();
  EXPECT_EQ(*ciarmy,
            "*filter\n:KX-CIARMY - [0:0]\n:KX-CIARMY-DROP-LOG - [0:0]\n"
            "-I KX-INPUT-GROUP-TWO -j KX-CIARMY\n-I KX-OUTPUT-GROUP -j KX-CIARMY\n"
            "-I KX-CIARMY -s 198.51.100.7 -j KX-CIARMY-DROP-LOG\n"
            "-I KX-CIARMY -s 203.0.113.0/24 -j KX-CIARMY-DROP-LOG\n"
            "-I KX-CIARMY -s 198.51.100.7 -j KX-CIARMY-DROP-LOG\n"
            "-A KX-CIARMY-DROP-LOG -m limit --limit 10/minute --limit-burst 2 -j LOG --log-level "
            "info --log-prefix \"KX_CIARMY_BLOCK \" --log-tcp-sequence --log-tcp-options "
            "--log-ip-options\n-A KX-CIARMY-DROP-LOG -j DROP\nCOMMIT\n");
  EXPECT_EQ(Rules(out, "filter", "KX-CIARMY").size(), 2u);
  auto dshield = fw_dshield_denylist(out);
  ASSERT_TRUE(dshield.ok());
  EXPECT_THAT(*dshield, HasSubstr("-I KX-DSHIELD -s 198.51.100.7/24 -j KX-DSHIELD-DROP-LOG\n"
                                  "-I KX-DSHIELD -s 203.0.113.0/24 -j KX-DSHIELD-DROP-LOG\n"));
  auto tor = fw_tor_denylist(out);
  ASSERT_TRUE(tor.ok());
  EXPECT_EQ(Rules(out, "filter", "KX-TOR-DROP-LOG"),
            std::vector<std::string>{"-A KX-TOR-DROP-LOG -j DROP"});
  // The group jumps stand in row order.
  EXPECT_EQ(Rules(out, "filter", "KX-INPUT-GROUP-TWO"),
            (std::vector<std::string>{"-A KX-INPUT-GROUP-TWO -j KX-CIARMY",
                                      "-A KX-INPUT-GROUP-TWO -j KX-DSHIELD",
                                      "-A KX-INPUT-GROUP-TWO -j KX-TOR"}));
  ExpectApplies(out);

  // A missing feed adds nothing; in a feed with a line longer than the line reader takes, and
  // lines that no IPv4 network is, each such line costs itself, said with file and line.
  fs::remove(Feeds()[1].File);
  TIPTablesOut none = Skeleton();
  std::string before = none.Generate();
  EXPECT_EQ(fw_lasso_denylist(none).error().text(),
            "open /var/hzn/data/rules/geomap/drop.lasso: no such file or directory");
  EXPECT_EQ(none.Generate(), before);
  WriteFile(Feeds()[2].File, "198.51.100.7\n" + std::string(70000, '1') +
                                 "\n198.51.100.8\n2001:db8::1\n256.1.1.1\n1.2.3.4/33\n"
                                 "0x01020304\n1.2.3.4/24/24\n0.0.0.0/0\n10.1.2.3\n");
  log_.clear();
  TIPTablesOut elasso = Skeleton();
  ASSERT_TRUE(fw_elasso_denylist(elasso).ok());
  EXPECT_EQ(Rules(elasso, "filter", "KX-ELASSO").size(), 2u);
  const std::string at = "hzn_firewall.fw_elasso_denylist:error:" + Feeds()[2].File + " line ";
  EXPECT_EQ(log_, (std::vector<std::string>{
                      at + "2: skipped, longer than 65536 bytes",
                      at + "4: skipped, \"2001:db8::1\": not IPv4",
                      at + "5: skipped, \"256.1.1.1\": not an IPv4 address or network",
                      at + "6: skipped, \"1.2.3.4/33\": not an IPv4 address or network",
                      at + "7: skipped, \"0x01020304\": not an IPv4 address or network",
                      at + "8: skipped, \"1.2.3.4/24/24\": not an IPv4 address or network",
                      at + "9: skipped, \"0.0.0.0/0\": the whole address space",
                      at + "10: skipped, \"10.1.2.3\": a private or reserved address"}));
  ExpectApplies(elasso);
}

// A country map of three countries; "XX" also stands inside a line of another country.
void WriteCountryMap() {
  WriteFile("/tmp/map",
            "192.0.2.0/24 AA\n198.51.100.0/25\tAA\n  203.0.113.0/26 AA\n2001:db8::/32 AA\n"
            "198.51.100.128/25 BB\n203.0.113.64/26 BB -e\n192.0.2.0/24 BB\n");
  ASSERT_EQ(Sh("gzip -c /tmp/map > " + std::string(kCountryMapPath)).status, 0);
}

// The restore file of the country set for the codes AA and BB of WriteCountryMap.
const std::string kGeoRestoreAABB =
    "create KX-GEO-DENYLIST_tmp hash:net family inet hashsize 131072 maxelem 1048560 comment\n"
    "add KX-GEO-DENYLIST_tmp 192.0.2.0/24 -exist\n"
    "add KX-GEO-DENYLIST_tmp 198.51.100.0/25 -exist\n"
    "add KX-GEO-DENYLIST_tmp 203.0.113.0/26 -exist\n"
    "add KX-GEO-DENYLIST_tmp 198.51.100.128/25 -exist\n"
    "add KX-GEO-DENYLIST_tmp 203.0.113.64/26 -exist\n"
    "add KX-GEO-DENYLIST_tmp 192.0.2.0/24 -exist\n";

TEST_F(FwSetsSandbox, CountryListIpsetMode) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  WriteCountryMap();
  // The first list file wins; codes that are not country codes (empty, null, a line break,
  // an option, a pattern that matches every line or more than the country) are skipped, each
  // with a message, and never make the search match the whole map.
  WriteFile(kGeoListPath, R"(["AA", "", null, "AA\nBB", "-e", ".", "A.", "ZZ", "BB"])");
  WriteFile(kGeoListFallbackPath, R"(["CC"])");
  log_.clear();
  TIPTablesOut out = Skeleton();
  auto desc = fw_geo_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_EQ(*desc,
            "*filter\n:KX-GEO-DENYLIST - [0:0]\n:KX-GEO-DENYLIST-LOG - [0:0]\n"
            "-I KX-INPUT-GROUP-TWO -j KX-GEO-DENYLIST\n"
            "-A KX-GEO-DENYLIST -m set --match-set KX-GEO-DENYLIST src -j KX-GEO-DENYLIST-LOG\n"
            "-A KX-GEO-DENYLIST-LOG -m limit --limit 10/minute --limit-burst 2 -j LOG "
            "--log-level info --log-prefix \"KX_GEO_BLOCK \" --log-tcp-sequence "
            "--log-tcp-options --log-ip-options\n"
            "-A KX-GEO-DENYLIST-LOG -j DROP\nCOMMIT\n");
  const std::string skipped = "hzn_firewall.fw_geo_denylist:error:" + std::string(kGeoListPath) +
                              " entry ";
  const std::string why = ", not a country code";
  EXPECT_EQ(log_, (std::vector<std::string>{skipped + "2 skipped: code \"\"" + why,
                                            skipped + "3 skipped: code \"\"" + why,
                                            skipped + "4 skipped: code \"AA\\nBB\"" + why,
                                            skipped + "5 skipped: code \"-e\"" + why,
                                            skipped + "6 skipped: code \".\"" + why,
                                            skipped + "7 skipped: code \"A.\"" + why}));
  EXPECT_EQ(ReadFile(kGeoRestorePath), kGeoRestoreAABB);
  EXPECT_EQ(Members("KX-GEO-DENYLIST"),
            (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/25", "198.51.100.128/25",
                                      "203.0.113.0/26", "203.0.113.64/26"}));
  ExpectApplies(out);

  // A map that cannot be used (cut short, empty, no line of the map's form, a run of NUL bytes)
  // names the map and its reason, and the set keeps its last good list; no temporary set stays.
  const std::vector<std::string> members = Members("KX-GEO-DENYLIST");
  const std::string gz = ReadFile(kCountryMapPath);
  struct Bad {
    const char* name;
    std::string shell;  // makes the map from /tmp/map
    std::string why;
  };
  const std::string map = kCountryMapPath;
  const Bad bad[] = {
      {"cut", "head -c " + std::to_string(gz.size() / 2) + " /tmp/map.gz > " + map,
       "cut short (unexpected EOF)"},
      {"empty", ": > " + map, "empty"},
      {"text garbage", "printf 'AA garbage\\nBB -\\n' | gzip > " + map,
       "no line of the map's form, a network and a country code"},
      {"NUL bytes", "head -c 4096 /dev/zero > " + map,
       "no line of the map's form, a network and a country code"},
      // A gzip header, then a stored block whose length and its complement disagree.
      {"corrupt", "printf '\\037\\213\\010\\0\\0\\0\\0\\0\\0\\003' > " + map +
                      " && head -c 200 /dev/zero >> " + map,
       "flate: corrupt input"},
  };
  WriteFile("/tmp/map.gz", gz);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_EQ(Sh(b.shell).status, 0) << b.shell;
    TIPTablesOut kept = Skeleton();
    auto r = fw_geo_denylist(kept);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "hzn_firewall.fw_geo_denylist:error:" + map + " cannot be read (" +
                                    b.why + "), KX-GEO-DENYLIST keeps the last good list");
    EXPECT_EQ(Members("KX-GEO-DENYLIST"), members);
    EXPECT_THAT(SetNames(), Not(testing::Contains("KX-GEO-DENYLIST_tmp")));
    EXPECT_EQ(Rules(kept, "filter", "KX-GEO-DENYLIST"),
              std::vector<std::string>{"-A KX-GEO-DENYLIST -m set --match-set KX-GEO-DENYLIST src "
                                       "-j KX-GEO-DENYLIST-LOG"});
    ExpectApplies(kept);
  }
  // A plain map, as a search of the map took it too, and a map line over the line limit that
  // costs only itself.
  WriteFile(kCountryMapPath, "192.0.2.0/24 AA\n" + std::string(70000, 'x') + " AA\n203.0.113.0/26 BB\n");
  log_.clear();
  TIPTablesOut plain = Skeleton();
  ASSERT_TRUE(fw_geo_denylist(plain).ok());
  EXPECT_EQ(Members("KX-GEO-DENYLIST"), (std::vector<std::string>{"192.0.2.0/24", "203.0.113.0/26"}));
  EXPECT_THAT(log_, testing::Contains("hzn_firewall.fw_geo_denylist:error:" + map +
                                      " line 2: skipped, longer than 65536 bytes"));

  // Neither list file: the chains and the jump, nothing else, no error.
  fs::remove(kGeoListPath);
  fs::remove(kGeoListFallbackPath);
  TIPTablesOut none = Skeleton();
  desc = fw_geo_denylist(none);
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(*desc, "");
  EXPECT_TRUE(Rules(none, "filter", "KX-GEO-DENYLIST-LOG").empty());
  EXPECT_EQ(Rules(none, "filter", "KX-INPUT-GROUP-TWO"),
            std::vector<std::string>{"-A KX-INPUT-GROUP-TWO -j KX-GEO-DENYLIST"});
}

// A map whose last whole gzip member is followed by stray bytes reads as gzip -d reads it: the
// members' networks count and the bytes are said. A code listed again counts once.
TEST_F(FwSetsSandbox, CountryMapWithTrailingBytesAndRepeatedCodes) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  WriteCountryMap();
  ASSERT_EQ(Sh("printf x >> " + std::string(kCountryMapPath)).status, 0);
  WriteFile(kGeoListPath, R"(["AA", "BB", "AA", "AA"])");
  log_.clear();
  TIPTablesOut out = Skeleton();
  auto desc = fw_geo_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_EQ(log_, std::vector<std::string>{"hzn_firewall.fw_geo_denylist:error:" +
                                           std::string(kCountryMapPath) +
                                           ": 1 byte(s) after its last whole gzip member ignored"});
  EXPECT_EQ(ReadFile(kGeoRestorePath), kGeoRestoreAABB);
  EXPECT_EQ(Members("KX-GEO-DENYLIST").size(), 5u);
  ExpectApplies(out);
}

// A search of the map whose output passes its bound is stopped, and the map counts as unusable
// instead of giving part of a country's networks.
TEST_F(FwSetsSandbox, CountrySearchPastItsBoundMakesTheMapUnusable) {
  WriteCountryMap();
  // The numbered lines of "BB" take 65 bytes, those of "AA" 80.
  kx::Result<std::vector<std::string>> whole = _countries_networks({"BB", "AA"}, 100);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->size(), 6u);
  kx::Result<std::vector<std::string>> cut = _countries_networks({"BB", "AA"}, 40);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), std::string(kCountryMapPath) +
                                    " cannot be read (its lines of BB pass 40 bytes)");
}

// More codes than searches run at once: the networks still come in the order of the codes.
TEST_F(FwSetsSandbox, CountryListKeepsTheOrderOfManyCodes) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, true));
  std::string map, codes = "[", expected;
  // Two letters each, "AA" to "BN": no code is part of another.
  auto name = [](int i) {
    return std::string{static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
  };
  for (int i = 0; i < 40; ++i) {
    map += "10.0." + std::to_string(i) + ".0/24 " + name(i) + "\n";
    int code = 39 - i;
    codes += (i ? ",\"" : "\"") + name(code) + "\"";
    expected += "add KX-GEO-DENYLIST_tmp 10.0." + std::to_string(code) + ".0/24 -exist\n";
  }
  WriteFile("/tmp/map", map);
  ASSERT_EQ(Sh("gzip -c /tmp/map > " + std::string(kCountryMapPath)).status, 0);
  WriteFile(kGeoListPath, codes + "]");
  TIPTablesOut out = Skeleton();
  auto desc = fw_geo_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  std::string restore = ReadFile(kGeoRestorePath);
  EXPECT_EQ(restore.substr(restore.find('\n') + 1), expected);
  EXPECT_EQ(Members("KX-GEO-DENYLIST").size(), 40u);
}

TEST_F(FwSetsSandbox, CountryListRuleMode) {
  ASSERT_NO_FATAL_FAILURE(
      Settings({{"FW_GEO_DENYLIST_BLOCK_OUTBOUND", "yes"}, {"FW_LOG_GEOBLOCK_DROP", "no"}}, false));
  WriteCountryMap();
  WriteFile(kGeoListFallbackPath, R"(["BB", "AA"])");
  TIPTablesOut out = Skeleton();
  auto desc = fw_geo_denylist(out);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  std::string expected =
      "*filter\n:KX-GEO-DENYLIST - [0:0]\n:KX-GEO-DENYLIST-LOG - [0:0]\n"
      "-I KX-INPUT-GROUP-TWO -j KX-GEO-DENYLIST\n-I KX-OUTPUT-GROUP -j KX-GEO-DENYLIST\n";
  for (const char* net : {"198.51.100.128/25", "203.0.113.64/26", "192.0.2.0/24", "192.0.2.0/24",
                          "198.51.100.0/25", "203.0.113.0/26"})
    expected += std::string("-I KX-GEO-DENYLIST -s ") + net +
                " -j KX-GEO-DENYLIST-LOG\n-I KX-GEO-DENYLIST -d " + net +
                " -j KX-GEO-DENYLIST-LOG\n";
  expected += "-A KX-GEO-DENYLIST-LOG -j DROP\nCOMMIT\n";
  EXPECT_EQ(*desc, expected);
  EXPECT_EQ(Rules(out, "filter", "KX-GEO-DENYLIST").size(), 10u);
  ExpectApplies(out);

  // The container limit counts repeats; a number fails before any rule is added.
  c_iptables::State.SetCapability("FW_OPENVZ_MAX", "5");
  TIPTablesOut limited = Skeleton();
  EXPECT_EQ(fw_geo_denylist(limited).error().text(),
            "OpenVZ/Virtuozzo supports fewer than 5 entries");
  EXPECT_TRUE(Rules(limited, "filter", "KX-GEO-DENYLIST").empty());
  c_iptables::State.SetCapability("FW_OPENVZ_MAX", "6");
  TIPTablesOut enough = Skeleton();
  EXPECT_TRUE(fw_geo_denylist(enough).ok());

  // A list that is no list keeps the chain with what the rule set in force held in it (here
  // nothing): no address rule, the log chain still drops.
  WriteFile(kGeoListFallbackPath, R"({"codes": ["AA"]})");
  TIPTablesOut bad = Skeleton();
  EXPECT_THAT(fw_geo_denylist(bad).error().text(),
              HasSubstr("cannot be decoded (json: cannot unmarshal object"));
  EXPECT_TRUE(Rules(bad, "filter", "KX-GEO-DENYLIST").empty());
  EXPECT_EQ(Rules(bad, "filter", "KX-GEO-DENYLIST-LOG"),
            std::vector<std::string>{"-A KX-GEO-DENYLIST-LOG -j DROP"});
}

TEST_F(FwSetsSandbox, ActiveResponse) {
  struct Case {
    const char* name;
    bool ipset;
    std::string recaptcha;
    bool marker;
    std::string log;
    std::vector<std::string> log_chain;  // rules after the chain name
    bool recaptcha_chain;
  };
  const std::string log_rule =
      "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix "
      "\"KX_AR_BLOCK \" --log-tcp-sequence --log-tcp-options --log-ip-options";
  const std::string exception = "-p tcp --dport 29999 -j KX-RECAPTCHA-LOG";
  const Case cases[] = {
      {"all on", true, "on", true, "yes", {log_rule, exception, "-j DROP"}, true},
      {"log off keeps the exception", true, "on", true, "no", {exception, "-j DROP"}, true},
      {"no marker", true, "on", false, "yes", {log_rule, "-j DROP"}, false},
      {"yes is not on", false, "yes", true, "yes", {log_rule, "-j DROP"}, false},
      {"ON is not on", false, "ON", true, "no", {"-j DROP"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(
        Settings({{"FW_AR_RECAPTCHA", c.recaptcha}, {"FW_LOG_AR_DROP", c.log}}, c.ipset));
    if (c.marker) WriteFile(kRecaptchaMarker, "");
    else fs::remove(kRecaptchaMarker);
    TIPTablesOut out = Skeleton();
    auto desc = fw_active_response(out);
    ASSERT_TRUE(desc.ok());
    EXPECT_EQ(*desc, "");
    std::vector<std::string> want;
    for (const auto& r : c.log_chain) want.push_back("-A KX-ACTIVE-RESPONSE-LOG " + r);
    EXPECT_EQ(Rules(out, "filter", "KX-ACTIVE-RESPONSE-LOG"), want);
    EXPECT_EQ(Rules(out, "filter", "KX-RECAPTCHA-LOG").size(), c.recaptcha_chain ? 2u : 0u);
    EXPECT_EQ(Rules(out, "filter", "KX-ACTIVE-RESPONSE"),
              c.ipset ? std::vector<std::string>{"-A KX-ACTIVE-RESPONSE -m set --match-set "
                                                 "KX-ACTIVE-RESPONSE src -j KX-ACTIVE-RESPONSE-LOG"}
                      : std::vector<std::string>{});
    TIPTablesOut nat = Skeleton();
    ASSERT_TRUE(fw_recaptcha(nat).ok());
    EXPECT_EQ(Rules(nat, "nat", "KX-RECAPTCHA-PREROUTE").size(), c.recaptcha_chain ? 3u : 0u);
  }

  // Rule mode: the blocked addresses that are valid IPv4, with their reasons as comments.
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  auto blocked = _decode_list(R"([{"ip": "198.51.100.7", "reason": "a \"b\" \\c"},
    {"ip": "2001:db8::1"}, {"ip": "bad"}])");
  ASSERT_TRUE(blocked.ok());
  State.Blocklist = *blocked;
  TIPTablesOut out = Skeleton();
  auto desc = fw_active_response(out);
  ASSERT_TRUE(desc.ok());
  EXPECT_EQ(*desc,
            "-I KX-ACTIVE-RESPONSE -s 198.51.100.7 -j KX-ACTIVE-RESPONSE-LOG -m comment "
            "--comment \"a b c\"\n"
            "-I KX-ACTIVE-RESPONSE -d 198.51.100.7 -j KX-ACTIVE-RESPONSE-LOG -m comment "
            "--comment \"a b c\"\n");
  ExpectApplies(out);
}

TEST_F(FwSetsSandbox, WafConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  // No configuration: the error, logged; the chain and its jump stay.
  TIPTablesOut out = Skeleton();
  auto r = fw_vwaf(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(log_.back(), "hzn_firewall.fw_vwaf:error:" + r.error().text());
  EXPECT_EQ(Rules(out, "nat", "PREROUTING"),
            std::vector<std::string>{"-A PREROUTING -j KX-VWAF"});

  WriteFile(kWAFConfigPath, R"([
    {"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.10", "ports": ["443"]},
    {"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.11\r\n*raw",
     "ports": ["80\nCOMMIT"]},
    {"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.12", "ports": ["8080"]}])");
  WriteFile("/var/hzn/etc/firewall/LOCAL-site-tcp-30004", "");
  TIPTablesOut waf = Skeleton();
  auto desc = fw_vwaf(waf);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_EQ(*desc,
            "*nat\n:PREROUTING\n:KX-VWAF\n-A PREROUTING -j KX-VWAF\n"
            "-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.10/32 -p tcp -m tcp --dport 443 -j DNAT "
            "--to-destination 192.0.2.10:30002\n"
            "-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.12/32 -p tcp -m tcp --dport 8080 -j DNAT "
            "--to-destination 192.0.2.12:30004\n"
            "-A KX-INPUT-GROUP-ONE -p tcp --dport 30004 -m conntrack --ctstate NEW -j ACCEPT\n");
  EXPECT_EQ(log_.back(), "hzn_firewall.fw_vwaf:error:" + std::string(kWAFConfigPath) +
                            " entry 2 skipped: invalid source or port: \"192.0.2.11\\r\\n*raw\" "
                            "\"80\\nCOMMIT\"");
  ExpectApplies(waf);
}

// A cloud instance whose metadata service does not answer (the sandbox has no route to it) has no
// known cloud address: that is said, not taken for a host that is no cloud instance, and the
// sites are redirected as on any host.
TEST_F(FwSetsSandbox, WafWhenTheMetadataServiceDoesNotAnswer) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  WriteFile(kWAFConfigPath, R"([
    {"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.10", "ports": ["443"]}])");
  ASSERT_EQ(mount("hzn-sys", "/sys", "tmpfs", 0, "mode=0755"), 0);
  WriteFile(kHypervisorUUIDPath, "ec2e1916-9099-7caf-fd21-012345abcdef\n");
  log_.clear();
  TIPTablesOut out = Skeleton();
  kx::Result<std::string> desc = fw_vwaf(out);
  umount("/sys");
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_EQ(Rules(out, "nat", "KX-VWAF"),
            std::vector<std::string>{"-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.10/32 -p tcp -m "
                                     "tcp --dport 443 -j DNAT --to-destination 192.0.2.10:30002"});
  EXPECT_THAT(log_, testing::ElementsAre(testing::StartsWith(
                        "hzn_firewall.fw_vwaf:error:cloud address not known:Execution failed: "
                        "curl - exit status ")))
      << testing::PrintToString(debug_);
}

// A hypervisor UUID that cannot be read makes no cloud instance: it is named, and the sites are
// redirected as on any host. The UUID lies on a file system of the test's own over /sys.
TEST_F(FwSetsSandbox, WafWithAnUnreadableHypervisorUUID) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  WriteFile(kWAFConfigPath, R"([
    {"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.10", "ports": ["443"]}])");
  ASSERT_EQ(mount("hzn-sys", "/sys", "tmpfs", 0, "mode=0755"), 0);
  for (const hzn_testing::TDamage& d :
       hzn_testing::DamagesOf(kHypervisorUUIDPath, c_system::kSmallFileMax + 1)) {
    if (d.content) continue;
    SCOPED_TRACE(d.name);
    hzn_testing::Sh(std::string("rm -rf ") + kHypervisorUUIDPath);
    WriteFile(kHypervisorUUIDPath, "ec2e1916-9099-7caf-fd21-012345abcdef\n");
    ASSERT_EQ(hzn_testing::Sh(d.shell).status, 0);
    log_.clear();
    TIPTablesOut out = Skeleton();
    kx::Result<std::string> desc;
    if (d.unreadable) hzn_testing::WithoutFileRights([&] { desc = fw_vwaf(out); });
    else desc = fw_vwaf(out);
    ASSERT_TRUE(desc.ok()) << desc.error().text();
    EXPECT_EQ(Rules(out, "nat", "KX-VWAF"),
              std::vector<std::string>{"-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.10/32 -p tcp -m "
                                       "tcp --dport 443 -j DNAT --to-destination 192.0.2.10:30002"});
    ASSERT_EQ(log_.size(), 1u) << testing::PrintToString(log_);
    EXPECT_THAT(log_[0], testing::StartsWith(std::string("hzn_firewall.fw_vwaf:error:") +
                                             (d.name == "huge" ? "read " : "open ") +
                                             kHypervisorUUIDPath + ": "));
  }
  umount("/sys");
}

// Every qualifying record takes the next proxy port, a bad one too; a record past port 65535 is
// skipped alone, and the records before it still apply.
TEST_F(FwSetsSandbox, WafRecordsPastTheLastProxyPort) {
  ASSERT_NO_FATAL_FAILURE(Settings({}, false));
  const int bad = 65535 - kFirstProxyPort;
  std::string sites = "[";
  for (int i = 0; i < bad; ++i)
    sites += R"({"base_type": "ip based", "vwaf_type": "local", "source": "bad", "ports": ["1"]},)";
  sites += R"({"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.10", "ports": ["443"]},
    {"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.11", "ports": ["443"]}])";
  WriteFile(kWAFConfigPath, sites);
  TIPTablesOut waf = Skeleton();
  auto desc = fw_vwaf(waf);
  ASSERT_TRUE(desc.ok()) << desc.error().text();
  EXPECT_EQ(Rules(waf, "nat", "KX-VWAF"),
            std::vector<std::string>{"-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.10/32 -p tcp -m tcp "
                                     "--dport 443 -j DNAT --to-destination 192.0.2.10:65535"});
  EXPECT_EQ(log_.back(),
            "hzn_firewall.fw_vwaf:error:" + std::string(kWAFConfigPath) + " entry " +
                std::to_string(bad + 2) +
                " skipped: no proxy port left after 65535: \"192.0.2.11\"");
  ExpectApplies(waf);
  EXPECT_THAT(Sh("iptables-save -t nat").out, HasSubstr("--to-destination 192.0.2.10:65535"));
}

// A whole start with every row of these builders on, in ipset mode.
class FwSetsStart : public FwSetsSandbox {
 protected:
  void SetUp() override {
    FwSetsSandbox::SetUp();
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> values = kDefaults;
    values["FW_ENABLE_IPSET"] = "yes";
    // The inbound services row closes every port it does not list; these tests look at the set
    // rows only.
    values["FW_INBOUND_TCP_SERVICES"] = "no";
    values["FW_INBOUND_UDP_SERVICES"] = "no";
    WriteFile(hzn_config::kSchemaPath, Schema(values));
    WriteFile(hzn_config::kConfigPath, SettingsFile(values));
    WriteLists();
    for (const TFeed& f : Feeds()) WriteFile(f.File, kFeed);
    // A poisoned feed line that would end the restore file's line and add a command.
    WriteFile(Feeds()[3].File, std::string(kFeed) + "198.51.100.20 -exist\ndestroy KX-DENYLIST\n");
    WriteCountryMap();
    WriteFile(kGeoListPath, R"(["AA"])");
    WriteFile(kRecaptchaMarker, "");
    WriteFile(kWAFConfigPath, R"([
      {"base_type": "ip based", "vwaf_type": "local", "source": "not-an-ip", "ports": ["443"]},
      {"base_type": "ip based", "vwaf_type": "local", "source": "192.0.2.12", "ports": ["80"]}])");
    // The tools of this host, as the probe would have found them.
    auto& p = c_iptables::State;
    p.IsInstalled = true;
    p.PathBin = "/usr/sbin/iptables";
    p.PathBinSave = "/usr/sbin/iptables-save";
    p.PathBinRestore = "/usr/sbin/iptables-restore";
    p.PathBinIPSet = "/usr/sbin/ipset";
    p.Interrogator = c_iptables_typedef::TInterrogator{};
    ASSERT_TRUE(Config.Init(hzn_config::kConfigPath).ok());
    Init([this](int, const std::string& t) { log_.push_back(t); }, nullptr);
    ASSERT_TRUE(IpsetMode());
  }

  static std::string Saved() { return Sh("iptables-save | grep -v '^#'").out; }
};

TEST_F(FwSetsStart, AppliesWithAndWithoutTheActiveResponseSet) {
  ASSERT_EQ(Sh("ipset create KX-DENYLIST_tmp hash:ip").status, 0);  // leftover of a failed run
  hzn_typedef::TInteraction in;
  kx::Error err = Start(&in);
  ASSERT_TRUE(err.ok()) << err.text() << testing::PrintToString(log_);
  // The product daemon is not running: its set's rules are left out, with a message.
  EXPECT_THAT(log_, testing::Contains(HasSubstr(
                        "kernel set missing, rule left out:-t filter -A KX-ACTIVE-RESPONSE -m set "
                        "--match-set KX-ACTIVE-RESPONSE src")));
  EXPECT_THAT(log_, testing::Contains(HasSubstr("kernel set missing, rule left out:-t nat -A "
                                                "KX-RECAPTCHA-PREROUTE")));
  std::string saved = Saved();
  EXPECT_THAT(saved, HasSubstr("-A KX-DENYLIST -m set --match-set KX-DENYLIST src -j "
                               "KX-DENYLIST-LOG"));
  EXPECT_THAT(saved, HasSubstr("-A KX-ACTIVE-RESPONSE-LOG -j DROP"));
  EXPECT_THAT(saved, HasSubstr("--to-destination 192.0.2.12:30003"));
  for (const TFeed& f : Feeds())
    EXPECT_THAT(saved, HasSubstr("-A KX-INPUT-GROUP-TWO -j " + f.Set)) << f.Word;
  EXPECT_EQ(Members("KX-DENYLIST"),
            (std::vector<std::string>{"10.1.2.3", "198.51.100.7", "203.0.113.0/24"}));
  EXPECT_EQ(Members("KX-CIARMY"), (std::vector<std::string>{"198.51.100.7", "203.0.113.0/24"}));
  EXPECT_EQ(Members("KX-GEO-DENYLIST"),
            (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/25", "203.0.113.0/26"}));
  for (const char* file : {"01-denylist.fw", "01-active-response.fw", "01-hzn-vwaf.fw",
                           "05-dshield.fw", "05-lasso.fw", "05-elasso.fw", "05-ciarmy.fw",
                           "05-emergingthreats.fw", "05-tor.fw", "05-geodenylist.fw"})
    EXPECT_TRUE(fs::exists(std::string(kFirewallDataDir) + file)) << file;

  // With the set there, a second start matches it and swaps every set without a leftover.
  ASSERT_EQ(Sh("ipset create KX-ACTIVE-RESPONSE hash:ip").status, 0);
  log_.clear();
  std::this_thread::sleep_for(kStateUpdateInterval);
  err = Start(&in);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(log_, Not(testing::Contains(HasSubstr("kernel set missing"))));
  saved = Saved();
  EXPECT_THAT(saved, HasSubstr("-A KX-ACTIVE-RESPONSE -m set --match-set KX-ACTIVE-RESPONSE src "
                               "-j KX-ACTIVE-RESPONSE-LOG"));
  EXPECT_THAT(saved, HasSubstr("-A KX-RECAPTCHA-PREROUTE -p tcp -m set --match-set "
                               "KX-ACTIVE-RESPONSE src -m tcp --dport 80 -j REDIRECT --to-ports "
                               "29999"));
  for (const std::string& name : SetNames()) EXPECT_FALSE(name.ends_with("_tmp")) << name;
}

// A product set that an older start left with another type, still matched by the live rules:
// the start loads the feed into a set of the right type, matches that, and says so.
TEST_F(FwSetsStart, ProductSetOfAnotherTypeStillTakesTheFeed) {
  ASSERT_EQ(Sh("ipset create KX-TOR hash:ip && ipset add KX-TOR 192.0.2.1 && "
               "iptables -N KX-TOR && iptables -A KX-TOR -m set --match-set KX-TOR src -j DROP")
                .status,
            0);
  hzn_typedef::TInteraction in;
  kx::Error err = Start(&in);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(log_, testing::Contains(HasSubstr("KX-TOR is in use and cannot take the list")));
  EXPECT_THAT(Saved(), HasSubstr("-A KX-TOR -m set --match-set KX-TOR_new src -j KX-TOR-DROP-LOG"));
  EXPECT_EQ(Members("KX-TOR_new"), (std::vector<std::string>{"198.51.100.7", "203.0.113.0/24"}));
}

// The stop snapshot of an earlier version names KX-TOR, of that version's type, and every start
// restores it first. The first start loads the feed into KX-TOR_new and, once its rule set is in
// force, replaces KX-TOR; the next one matches KX-TOR again and removes the spare. A start that
// fails in between puts back the live set, which still names the spare.
TEST_F(FwSetsStart, ProductSetOfAnotherTypeNamedByTheStopSnapshotIsTakenBack) {
  ASSERT_EQ(Sh("ipset create KX-TOR hash:ip && ipset add KX-TOR 192.0.2.1").status, 0);
  WriteFile(kStopPath,
            "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            ":KX-TOR - [0:0]\n-A KX-TOR -m set --match-set KX-TOR src -j DROP\nCOMMIT\n");
  const std::vector<std::string> feed = {"198.51.100.7", "203.0.113.0/24"};
  hzn_typedef::TInteraction in;
  kx::Error err = Start(&in);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_THAT(log_, testing::Contains(HasSubstr("KX-TOR is in use and cannot take the list")));
  EXPECT_THAT(log_, testing::Contains("hzn_firewall.TakeBackSets:error:KX-TOR replaced, the next "
                                      "start matches it again"));
  EXPECT_THAT(Saved(), HasSubstr("-A KX-TOR -m set --match-set KX-TOR_new src -j KX-TOR-DROP-LOG"));
  EXPECT_EQ(Sh("ipset list -t KX-TOR | sed -n 's/^Type: //p'").out, "hash:net\n");
  EXPECT_EQ(Members("KX-TOR"), feed);

  // The country row's file cannot be written: the start stops before it applies anything.
  const std::string row_file = std::string(kFirewallDataDir) + "05-geodenylist.fw";
  fs::remove(row_file);
  fs::create_directory(row_file);
  log_.clear();
  std::this_thread::sleep_for(kStateUpdateInterval);
  ASSERT_FALSE(Start(&in).ok());
  EXPECT_THAT(log_, testing::Contains(HasSubstr("the live rule set read before it was put back")));
  EXPECT_THAT(Saved(), HasSubstr("-A KX-TOR -m set --match-set KX-TOR_new src -j KX-TOR-DROP-LOG"));
  EXPECT_EQ(Members("KX-TOR_new"), feed);
  fs::remove(row_file);

  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    log_.clear();
    std::this_thread::sleep_for(kStateUpdateInterval);
    err = Start(&in);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_THAT(log_, Not(testing::Contains(HasSubstr("KX-TOR"))));
    EXPECT_THAT(Saved(), HasSubstr("-A KX-TOR -m set --match-set KX-TOR src -j KX-TOR-DROP-LOG"));
    EXPECT_EQ(Members("KX-TOR"), feed);
    EXPECT_THAT(SetNames(), Not(testing::Contains("KX-TOR_new")));
  }
}

// A TCP listener on this namespace's address that greets every connection.
class Listener {
 public:
  Listener(const std::string& addr, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this, port] {
      const std::string hello = "HTTP/1.0 200 OK\r\n\r\nport " + std::to_string(port) + "\n";
      while (!stop_) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[512];
        (void)!read(c, buf, sizeof(buf));
        (void)!write(c, hello.data(), hello.size());
        close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// From the peer namespace, from one of its addresses: what the host answered, or empty.
std::string Fetch(const std::string& from, int port) {
  return Sh("nsenter --net=/run/netns/peer curl -s --max-time 2 --interface " + from + " http://10.9.0.1:" +
            std::to_string(port) + "/")
      .out;
}

TEST_F(FwSetsStart, Packets) {
  // This namespace is the host (10.9.0.1); the peer holds one address per kind of visitor (nsenter,
  // since "ip netns exec" cannot remount /sys inside the sandbox):
  // .2 deny-listed, .3 blocked by active response, .4 in a listed country, .5 unlisted,
  // .6 access-listed in a listed country, .70 in a country that is not listed.
  ASSERT_EQ(Sh("ip link set lo up && ip netns add peer && "
               "ip link add veth0 type veth peer name veth1 && ip link set veth1 netns peer && "
               "ip addr add 10.9.0.1/24 dev veth0 && ip link set veth0 up && "
               "nsenter --net=/run/netns/peer sh -c 'ip link set lo up && ip link set veth1 up && "
               "for a in 2 3 4 5 6 70; do ip addr add 10.9.0.$a/24 dev veth1; done'")
                .status,
            0);
  // Each list holds an entry of the wrong form beside the good ones, which still apply; the
  // country list's "." would select every line of the map.
  WriteFile(kDenylistPath,
            R"([{"ip": "203.0.113.5", "listed_time": ""}, {"ip": "10.9.0.2"}, {"ip": 7}])");
  WriteFile(kAccesslistPath, R"([{"ip": 7}, {"ip": "10.9.0.6"}])");
  WriteFile(kGeoListPath, R"(["AA", "."])");
  WriteFile("/tmp/map", "10.9.0.4/32 AA\n10.9.0.6/32 AA\n10.9.0.64/26 BB\n");
  ASSERT_EQ(Sh("gzip -c /tmp/map > " + std::string(kCountryMapPath)).status, 0);
  ASSERT_EQ(Sh("ipset create KX-ACTIVE-RESPONSE hash:ip && ipset add KX-ACTIVE-RESPONSE 10.9.0.3")
                .status,
            0);
  Listener web("10.9.0.1", 80), captcha("10.9.0.1", 29999);
  ASSERT_TRUE(web.ok() && captcha.ok());
  ASSERT_EQ(Fetch("10.9.0.2", 80), "port 80\n");  // all connect before the start

  hzn_typedef::TInteraction in;
  kx::Error err = Start(&in);
  ASSERT_TRUE(err.ok()) << err.text();
  for (const char* skipped :
       {"hzn_firewall.fw_denylist:error:/var/hzn/etc/denylist.json entry 1 skipped",
        "hzn_firewall.fw_denylist:error:/var/hzn/etc/denylist.json entry 3 skipped",
        "hzn_firewall.fw_denylist:error:/var/hzn/etc/accesslist.json entry 1 skipped",
        "hzn_firewall.fw_accesslist:error:/var/hzn/etc/accesslist.json entry 1 skipped",
        "hzn_firewall.fw_geo_denylist:error:/var/hzn/etc/geo-blacklist.json entry 2 skipped: "
        "code \".\""})
    EXPECT_THAT(log_, testing::Contains(testing::StartsWith(skipped)));

  EXPECT_EQ(Fetch("10.9.0.5", 80), "port 80\n");
  EXPECT_EQ(Fetch("10.9.0.6", 80), "port 80\n");
  EXPECT_EQ(Fetch("10.9.0.70", 80), "port 80\n");
  EXPECT_EQ(Fetch("10.9.0.2", 80), "");
  EXPECT_EQ(Fetch("10.9.0.4", 80), "");
  // The blocked visitor's web request reaches the CAPTCHA port instead, and nothing else does.
  EXPECT_EQ(Fetch("10.9.0.3", 80), "port 29999\n");
  EXPECT_EQ(Fetch("10.9.0.3", 29999), "port 29999\n");
  std::string counters = Sh("iptables -L KX-DENYLIST-LOG -v -x -n").out;
  EXPECT_THAT(counters, testing::ContainsRegex("\n +[1-9][0-9]* +[0-9]+ +DROP"));
  counters = Sh("iptables -L KX-GEO-DENYLIST-LOG -v -x -n").out;
  EXPECT_THAT(counters, testing::ContainsRegex("\n +[1-9][0-9]* +[0-9]+ +DROP"));
}

}  // namespace
}  // namespace hzn_firewall
