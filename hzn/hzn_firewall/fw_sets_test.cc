// The deny-list, feed, country, active-response and NAT builders on given values: which list
// entries may reach a rule or a set member, the texts they become, and the decoders of the list
// files. The builders against the fixed files and the real tools are in fw_sets_sandbox_test.cc.
#include <gtest/gtest.h>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_active_response.h"
#include "hzn/hzn_firewall/fw_deny.h"
#include "hzn/hzn_firewall/fw_feeds.h"
#include "hzn/hzn_firewall/fw_geo.h"
#include "hzn/hzn_firewall/fw_nat.h"
#include "hzn/hzn_firewall/fw_sets.h"
#include "hzn/hzn_firewall/fw_sets_testing.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {
namespace {

using kx_iptables::TIPTablesOut;

class FwSets : public testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the tests below can count
  // on kx_common::Init having run and don't call it themselves.
  static void SetUpTestSuite() { kx_common::Init(); }
};

// An entry of the wrong form costs that entry; only a file that is no array fails.
TEST_F(FwSets, DenyListDecoder) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> ips;  // of the entries kept, when ok
    // Compared with the number of log lines, so it holds only while the decoder logs exactly one
    // line for each entry it drops. The cases that fail as a whole expect 0: their error comes
    // back in the result and nothing is logged.
    size_t skipped;
    bool ok;
  };
  const Case cases[] = {
      {"null is the empty list", "null", {}, 0, true},
      {"empty array", "[]", {}, 0, true},
      {"two records", R"([{"ip":"192.0.2.1","reason":"x"},{"ip":"192.0.2.2"}])",
       {"192.0.2.1", "192.0.2.2"}, 0, true},
      {"listed_time in RFC 3339", R"([{"ip":"192.0.2.1","listed_time":"2024-01-02T03:04:05Z"}])",
       {"192.0.2.1"}, 0, true},
      {"listed_time empty", R"([{"ip":"192.0.2.1","listed_time":""},{"ip":"192.0.2.2"}])",
       {"192.0.2.2"}, 1, true},
      {"listed_time not RFC 3339",
       R"([{"ip":"192.0.2.2"},{"ip":"192.0.2.1","listed_time":"yesterday"}])", {"192.0.2.2"}, 1,
       true},
      {"ip a number", R"([{"ip":19202},{"ip":"192.0.2.3"}])", {"192.0.2.3"}, 1, true},
      {"is_cidr a text", R"([{"ip":"192.0.2.0/24","is_cidr":"yes"}])", {}, 1, true},
      {"an entry no record", R"(["192.0.2.1",{"ip":"192.0.2.4"}])", {"192.0.2.4"}, 1, true},
      {"object instead of array", R"({"ip":"192.0.2.1"})", {}, 0, false},
      {"truncated", R"([{"ip":"192.0.2.1")", {}, 0, false},
      {"not JSON", "192.0.2.1\n", {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    // The callback holds a reference to this iteration's log. The Init with nullptr after the
    // decode takes the callback out again before that vector goes out of scope; without it a later
    // message would be written to a dead object.
    Init([&](int, const std::string& t) { log.push_back(t); }, nullptr);
    auto list = _decode_list(c.json, "fw_denylist", kDenylistPath);
    Init(nullptr, nullptr);
    EXPECT_EQ(list.ok(), c.ok) << (list.ok() ? "" : list.error().text());
    EXPECT_EQ(log.size(), c.skipped) << testing::PrintToString(log);
    // The list may be read only when decoding succeeded. A wrong outcome has already been recorded
    // by the check on ok, so skipping the addresses here hides nothing.
    if (c.ok && list.ok()) {
      std::vector<std::string> ips;
      for (const auto& e : *list) ips.push_back(e.IP);
      EXPECT_EQ(ips, c.ips);
    }
  }
  // The message names the builder, the file, the entry (from 1) and what is wrong with it.
  std::vector<std::string> log;
  Init([&](int, const std::string& t) { log.push_back(t); }, nullptr);
  (void)_decode_list(R"([{"ip":"192.0.2.1"},{"ip":7}])", "fw_accesslist", kAccesslistPath);
  Init(nullptr, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{
                     "hzn_firewall.fw_accesslist:error:/var/hzn/etc/accesslist.json entry 2 "
                     "skipped: json: cannot unmarshal number into Go struct field TIP.ip of type "
                     "string"});
}

TEST_F(FwSets, DenyEntriesAreValidIPv4NotAccessListed) {
  auto deny = _decode_list(R"([
    {"ip":"198.51.100.7","reason":"brute \"force\" \\ on\nssh"},
    {"ip":"198.51.100.8","reason":"listed"},
    {"ip":"198.51.100.0/24"},
    {"ip":"10.1.2.3"},
    {"ip":"0.0.0.0"},
    {"ip":"0.0.0.0/0"},
    {"ip":"198.51.100.7/0"},
    {"ip":"2001:db8::1"},
    {"ip":"::ffff:198.51.100.9"},
    {"ip":"not an address"},
    {"ip":"198.51.100.7\n-A INPUT -j ACCEPT"},
    {"ip":"198.51.100.10"},
    {"ip":"198.51.100.7","reason":"again"}])");
  auto access = _decode_list(R"([{"ip":"198.51.100.8"},{"ip":"198.51.100.10/32"}])");
  // Stops the test here if either text fails to decode, because the next line dereferences both
  // results.
  ASSERT_TRUE(deny.ok() && access.ok());
  std::vector<TDenyEntry> entries = _deny_entries(*deny, *access);
  std::vector<std::string> addrs, reasons;
  for (const auto& e : entries) addrs.push_back(e.Addr), reasons.push_back(e.Reason);
  // The access list takes out only the very same text: 198.51.100.10/32 keeps 198.51.100.10.
  EXPECT_EQ(addrs, (std::vector<std::string>{"198.51.100.7", "198.51.100.0/24", "10.1.2.3",
                                             "0.0.0.0", "198.51.100.10", "198.51.100.7"}));
  // Unwanted characters are removed, not replaced by a blank. Dropping the backslash leaves the
  // blanks on both sides of it, hence two in a row, and dropping the line break joins "on" and
  // "ssh".
  EXPECT_EQ(reasons[0], "brute force  onssh");
  EXPECT_EQ(reasons[5], "again");
}

TEST_F(FwSets, ReasonsFitAQuotedComment) {
  // Seven characters go: both kinds of quote, the backslash, tab, carriage return, DEL and the
  // byte 0x01. The first three could end or escape the quoted text that AddressRules puts the
  // reason in.
  EXPECT_EQ(CleanReason("a'b\"c\\d\te\rf\x7fg\x01h"), "abcdefgh");
  EXPECT_EQ(CleanReason("Zürich é"), "Zürich é");
  // iptables refuses a comment above 255 bytes; a cut never splits a character.
  EXPECT_EQ(CleanReason(std::string(300, 'x')).size(), 255u);
  // Each é takes two bytes in UTF-8, so the text is 400 bytes long. Byte 255 would be the first
  // half of the 128th character; the cut has to step back to 254 bytes, which is 127 whole
  // characters.
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "é";
  std::string cut = CleanReason(two_byte);
  EXPECT_EQ(cut.size(), 254u);
  EXPECT_EQ(cut, two_byte.substr(0, 254));
}

TEST_F(FwSets, RestoreFileAndAddressRules) {
  // Every file makes its temporary set itself, sized past the default 65536 members when the
  // list needs it; the country set names its own size.
  TSetLoad plain = _denylist_chain().Load;
  // An empty list still yields the create line, so the temporary set exists even when there is
  // nothing to add.
  EXPECT_EQ(RestoreText(plain, {}), "create KX-DENYLIST_tmp hash:net comment\n");
  EXPECT_EQ(RestoreText(plain, {"192.0.2.1", "192.0.2.0/24", "192.0.2.1"}),
            "create KX-DENYLIST_tmp hash:net comment\n"
            "add KX-DENYLIST_tmp 192.0.2.1 -exist\nadd KX-DENYLIST_tmp 192.0.2.0/24 -exist\n"
            "add KX-DENYLIST_tmp 192.0.2.1 -exist\n");
  EXPECT_EQ(RestoreText(_feed_chain(Feeds()[0]).Load, {"192.0.2.0/24"}),
            "create KX-DSHIELD_tmp hash:net\nadd KX-DSHIELD_tmp 192.0.2.0/24 -exist\n");
  TSetLoad geo = _geo_chain(false).Load;
  EXPECT_EQ(RestoreText(geo, {"192.0.2.0/24"}),
            "create KX-GEO-DENYLIST_tmp hash:net family inet hashsize 131072 maxelem 1048560 "
            "comment\nadd KX-GEO-DENYLIST_tmp 192.0.2.0/24 -exist\n");

  // 65536 is the limit ipset applies by itself, so a list of exactly that size needs no maxelem. A
  // larger one gets its own count, as with 100000 in the next check.
  EXPECT_EQ(CreateLine(plain, 65536), "create KX-DENYLIST_tmp hash:net comment");
  EXPECT_EQ(CreateLine(plain, 100000), "create KX-DENYLIST_tmp hash:net comment maxelem 100000");
  // A create line that already carries maxelem is left as it stands, even for a count above it; a
  // second maxelem is not appended.
  EXPECT_EQ(CreateLine(geo, 2000000),
            "create KX-GEO-DENYLIST_tmp hash:net family inet hashsize 131072 maxelem 1048560 "
            "comment");

  TDenyEntry e{"192.0.2.1", "why"};
  // Both flags are off here and on in the next check. Off gives the bare source rule; on gives a
  // rule for the source and one for the destination, both with the reason as a quoted comment.
  EXPECT_EQ(AddressRules(e, "L", false, false), std::vector<std::string>{"-s 192.0.2.1 -j L"});
  EXPECT_EQ(AddressRules(e, "L", true, true),
            (std::vector<std::string>{"-s 192.0.2.1 -j L -m comment --comment \"why\"",
                                      "-d 192.0.2.1 -j L -m comment --comment \"why\""}));
}

TEST_F(FwSets, FeedLines) {
  // The feeds are picked by position: 0 is dshield and 3 is ciarmy, an order that the FeedTable
  // test pins down.
  const TFeed& dshield = Feeds()[0];
  const TFeed& ciarmy = Feeds()[3];
  struct Case {
    const char* line;
    const char* plain;   // any feed but dshield
    const char* dshield;
  };
  const Case cases[] = {
      {"198.51.100.7", "198.51.100.7", "198.51.100.7/24"},
      {"  198.51.100.0\t", "198.51.100.0", "198.51.100.0/24"},
      {"198.51.100.0/24", "198.51.100.0/24", "198.51.100.0/24"},
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},  // a private network passes
      {"10.1.2.3", "", ""},                         // a private address does not
      {"0.0.0.0", "", ""},
      {"0.0.0.0/0", "", ""},
      {"", "", ""},
      {"# 198.51.100.7", "", ""},
      {"Start 198.51.100.7", "", ""},
      {"abc", "", ""},
      {"198.51.100.7 ; SBL123", "", ""},
      {"2001:db8::/32", "", ""},
      {"::ffff:198.51.100.7", "", ""},
      {"\x01\xff\xfe garbage", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(_feed_entry(ciarmy, c.line), c.plain);
    EXPECT_EQ(_feed_entry(dshield, c.line), c.dshield);
  }
  // A line of 70000 digits must be turned down like other garbage, with an empty result.
  EXPECT_EQ(_feed_entry(ciarmy, std::string(70000, '1')), "");
}

TEST_F(FwSets, FeedTable) {
  // The names are spelled out because they can't all be derived from the word: "emergingthreats"
  // has FW_EMERGING_THREATS_LOG as its setting and a hyphen in its file names, but none in its set
  // name. The prefix ends in a blank, which is part of the value.
  struct Row {
    const char* word;
    const char* log_setting;
    const char* file;
    const char* set;
    const char* prefix;
    const char* restore;
  };
  const Row rows[] = {
      {"dshield", "FW_DSHIELD_LOG", "/var/hzn/data/rules/geomap/drop.dshield", "KX-DSHIELD",
       "KX_DSHIELD_BLOCK ", "/var/hzn/data/firewall/05-dshield-ipset.fw"},
      {"lasso", "FW_LASSO_LOG", "/var/hzn/data/rules/geomap/drop.lasso", "KX-LASSO",
       "KX_LASSO_BLOCK ", "/var/hzn/data/firewall/05-lasso-ipset.fw"},
      {"elasso", "FW_ELASSO_LOG", "/var/hzn/data/rules/geomap/drop.elasso", "KX-ELASSO",
       "KX_ELASSO_BLOCK ", "/var/hzn/data/firewall/05-elasso-ipset.fw"},
      {"ciarmy", "FW_CIARMY_LOG", "/var/hzn/data/rules/geomap/drop.ciarmy", "KX-CIARMY",
       "KX_CIARMY_BLOCK ", "/var/hzn/data/firewall/05-ciarmy-ipset.fw"},
      {"emergingthreats", "FW_EMERGING_THREATS_LOG",
       "/var/hzn/data/rules/geomap/drop.emerging-threats", "KX-EMERGINGTHREATS",
       "KX_EMERGINGTHREATS_BLOCK ", "/var/hzn/data/firewall/05-emerging-threats-ipset.fw"},
      {"tor", "FW_TOR_LOG", "/var/hzn/data/rules/geomap/drop.tor", "KX-TOR", "KX_TOR_BLOCK ",
       "/var/hzn/data/firewall/05-tor-ipset.fw"},
  };
  // A hard stop, since the loop below indexes the feeds and the rows side by side up to 6.
  ASSERT_EQ(Feeds().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const TFeed& f = Feeds()[i];
    SCOPED_TRACE(f.Word);
    EXPECT_EQ(f.Word, rows[i].word);
    EXPECT_EQ(f.LogSetting, rows[i].log_setting);
    EXPECT_EQ(f.File, rows[i].file);
    EXPECT_EQ(f.Set, rows[i].set);
    EXPECT_EQ(f.Prefix, rows[i].prefix);
    EXPECT_EQ(f.RestoreFile, rows[i].restore);
    // Only the first feed, dshield, has this flag, in line with the /24 widening that FeedLines
    // expects of it alone.
    EXPECT_EQ(f.Net24, i == 0);
    TDenyChain d = _feed_chain(f);
    EXPECT_EQ(d.LogChain, std::string(rows[i].set) + "-DROP-LOG");
    EXPECT_EQ(d.Load.Create, std::vector<std::string>{"hash:net"});
  }
  // The engine's rows 20 to 25 are these feeds, in this order.
  std::vector<fw_builder> rows_of_engine = Builders();
  const TBuilder builders[] = {fw_dshield_denylist, fw_lasso_denylist,
                               fw_elasso_denylist,  fw_ciarmy_denylist,
                               fw_emergingthreats_denylist, fw_tor_denylist};
  // Engine row 20 must be dshield and row 25 tor. A builder inserted ahead of them shifts these
  // positions and fails here.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rows_of_engine[20 + i].Builder, builders[i]) << i;
}

TEST_F(FwSets, CountryMapFieldsCodesAndLimit) {
  // Lines of the map that hold the code, with their numbers. A line that is no map line costs
  // itself and is said once, naming the map.
  const std::string map = kCountryMapPath;
  const std::pair<size_t, std::string> found[] = {
      {1, "192.0.2.0/24 CN"}, {2, "  198.51.100.0/25\tCN extra"}, {3, "2001:db8::/32 CN"},
      {4, ""}, {5, "garbage CN"}, {6, "0.0.0.0/0 CN"}, {8, "203.0.113.0/24\r"},
      {5, "garbage CN"}, {9, "192.0.2.128/25 CN"}};  // line 5 again: a second code holds it
  std::vector<std::string> nets;
  std::set<size_t> said;
  std::vector<std::string> log;
  Init([&](int, const std::string& t) { log.push_back(t); }, nullptr);
  for (const auto& [no, line] : found) _map_line(no, line, nets, said);
  Init(nullptr, nullptr);
  EXPECT_EQ(nets, (std::vector<std::string>{"192.0.2.0/24", "198.51.100.0/25", "203.0.113.0/24",
                                            "192.0.2.128/25"}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "hzn_firewall.fw_geo_denylist:error:" + map +
                         " line 5: skipped, \"garbage\": not an IPv4 address or network",
                     "hzn_firewall.fw_geo_denylist:error:" + map +
                         " line 6: skipped, \"0.0.0.0/0\": the whole address space"}));

  // The map's form: a network, IPv4 or IPv6, and a code after it.
  for (const char* line : {"192.0.2.0/24 CN", "  10.0.0.0/8\tCN\r", "2001:db8::/32 CN"})
    EXPECT_TRUE(_map_form(line)) << line;
  for (const char* line : {"", "192.0.2.0/24", "192.0.2.0/24 \r", "garbage CN", "\x1f\x8b CN",
                           "db8::zz CN"})
    EXPECT_FALSE(_map_form(line)) << line;

  struct Case {
    const char* stored;
    size_t networks;
    const char* err;
  };
  // The text "no" and the empty text switch the limit off. Otherwise a count equal to the number
  // passes and one more is refused: 100000 networks are fine, 100001 are not. Text that is no
  // number gives an error, not an absent limit.
  const Case cases[] = {
      {"no", 5000000, ""},
      {"", 5000000, ""},  // a saved state without the entry
      {"100000", 100000, ""},
      {"100000", 100001, "OpenVZ/Virtuozzo supports fewer than 100000 entries"},
      {"0", 1, "OpenVZ/Virtuozzo supports fewer than 0 entries"},
      {"lots", 1, "strconv.Atoi: parsing \"lots\": invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(_openvz_limit(c.stored, c.networks).text(), c.err);
}

TEST_F(FwSets, WafSites) {
  using hzn_typedef::TVWAF;
  auto site = [](std::string source, std::vector<std::string> ports, std::string type = "local") {
    TVWAF v;
    v.BaseType = "ip based";
    v.VWAFType = std::move(type);
    v.Source = std::move(source);
    v.Ports = std::move(ports);
    return v;
  };
  // Numbers start at 30002 and go up by one for each site that qualifies, even if it is then
  // skipped. The remote site takes none, while the three skipped ones use up 30003 to 30005, so
  // the last site gets 30006. Leaving the skipped ones out of the count would send traffic to the
  // wrong port.
  std::vector<TVWAF> sites = {
      site("192.0.2.10", {"443", "8443"}),                 // 30002
      site("192.0.2.11", {"80"}, "remote"),                // does not qualify
      site("192.0.2.12", {}),                              // 30003, no port: skipped
      site("192.0.2.13\n-A INPUT -j ACCEPT", {"80"}),      // 30004, bad source: skipped
      site("192.0.2.14", {"80 -j ACCEPT"}),                // 30005, bad port: skipped
      site("192.0.2.15", {"8080"}),                        // 30006
  };
  TIPTablesOut out = Skeleton();
  out.ChainAdd("nat", "KX-VWAF");
  // The third argument lists the ports that may get an accept rule: 30002 has a site and gets one,
  // 30009 has no site and 30006 isn't listed, so neither does. The address in the last argument
  // adds a second DNAT rule per site. Of the ports 443 and 8443 only the first is used.
  std::string desc = _vwaf_rules(out, sites, {"30002", "30009"}, std::string("172.31.0.5"));
  EXPECT_EQ(desc,
            "*nat\n:PREROUTING\n:KX-VWAF\n-A PREROUTING -j KX-VWAF\n"
            "-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.10/32 -p tcp -m tcp --dport 443 -j DNAT "
            "--to-destination 192.0.2.10:30002\n"
            "-A KX-INPUT-GROUP-ONE -p tcp --dport 30002 -m conntrack --ctstate NEW -j ACCEPT\n"
            "-A KX-VWAF ! -s 127.0.0.1/32 -d 172.31.0.5/32 -p tcp -m tcp --dport 443 -j DNAT "
            "--to-destination 172.31.0.5:30002\n"
            "-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.15/32 -p tcp -m tcp --dport 8080 -j DNAT "
            "--to-destination 192.0.2.15:30006\n"
            "-A KX-VWAF ! -s 127.0.0.1/32 -d 172.31.0.5/32 -p tcp -m tcp --dport 8080 -j DNAT "
            "--to-destination 172.31.0.5:30006\n");
  // Two sites times two addresses make four rules. The accept rule appears among the nat lines of
  // the returned text, but the next check shows that it is stored in the "filter" table.
  EXPECT_EQ(Rules(out, "nat", "KX-VWAF").size(), 4u);
  EXPECT_EQ(Rules(out, "filter", "KX-INPUT-GROUP-ONE"),
            std::vector<std::string>{
                "-A KX-INPUT-GROUP-ONE -p tcp --dport 30002 -m conntrack --ctstate NEW -j ACCEPT"});

  // Without the "nat" table the accept still lands in "filter".
  TIPTablesOut filter_only;
  filter_only.TableAdd("filter");
  filter_only.ChainAdd("filter", "KX-INPUT-GROUP-ONE");
  (void)_vwaf_rules(filter_only, {sites[0]}, {"30002"}, std::nullopt);
  // The missing "nat" table must not be created along the way.
  ASSERT_EQ(filter_only.Tables().size(), 1u);
  EXPECT_EQ(Rules(filter_only, "filter", "KX-INPUT-GROUP-ONE").size(), 1u);

  // The port follows the last "-tcp-", so "a-tcp-1" is still part of the site name and 30002 is
  // found, not 1. A ".conf" ending is dropped.
  for (const char* name : {"LOCAL-site-tcp-30002", "LOCAL-a-tcp-1-tcp-30002.conf"})
    EXPECT_EQ(_local_port(name).value_or(""), "30002") << name;
  // Refused are the prefix in small letters, a protocol other than tcp, and a name with no site
  // part between "LOCAL-" and "-tcp-".
  for (const char* name : {"local-site-tcp-30002", "LOCAL-site-udp-30002", "LOCAL-tcp-30002"})
    EXPECT_FALSE(_local_port(name).has_value()) << name;
}

}  // namespace
}  // namespace hzn_firewall
