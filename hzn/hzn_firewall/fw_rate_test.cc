// The rate-limit row: the rules of list lines, the log switch, the capability error.
#include "hzn/hzn_firewall/fw_rate.h"

#include <gtest/gtest.h>

#include "hzn/hzn_firewall/fw_testing.h"

namespace hzn_firewall {
namespace {

using namespace testing_rows;

// A list file read as it stands, each line numbered from 1.
TRateList Lines(std::vector<std::string> lines) {
  TRateList list;
  for (size_t i = 0; i < lines.size(); ++i) list.Lines.push_back({i + 1, std::move(lines[i])});
  return list;
}

TEST(RateLimitLines, TCP) {
  struct Case {
    const char* line;
    const char* dport;  // nullptr: no rules
    const char* hit;
    const char* error;
  };
  // The fields are port, hit count, option name, option value and connection limit. A hit count
  // that is no usable number, or is above 20, becomes 20 and the line still counts: "abc", "-3"
  // and "25" each give 20, while "+7" gives 7. A bad value in another field costs the line both
  // its rules. Numeric option values and connection limits may go up to 4294967295; a connection
  // limit of 0 is accepted, but 0 seconds is not.
  const Case cases[] = {
      {"22:5:seconds:60:10", "22", "5", ""},
      {"22:20:seconds:60:10", "22", "20", ""},
      {"22:25:seconds:60:10", "22", "20", ""},
      {"22:abc:seconds:60:10", "22", "20", ""},
      {"22::seconds:60:10", "22", "20", ""},
      {"22:-3:seconds:60:10", "22", "20", ""},
      {"22:+7:seconds:60:10", "22", "7", ""},
      {"1000-2000:5:name:web_1:10", "1000:2000", "5", ""},
      {"25:5:mask:255.255.255.0:3", "25", "5", ""},
      {"22:5:seconds:60", nullptr, nullptr, "4 fields separated by \":\", not 5"},
      {"22:5:seconds:60:10:1", nullptr, nullptr, "6 fields separated by \":\", not 5"},
      {"", nullptr, nullptr, ""},
      {"0:5:seconds:60:10", nullptr, nullptr, "invalid port"},
      {"22 -j ACCEPT:5:seconds:60:10", nullptr, nullptr, "invalid port"},
      {"22:5:rttl:60:10", nullptr, nullptr, "invalid option name"},
      {"22:5:Seconds:60:10", nullptr, nullptr, "invalid option name"},
      {"22:5:seconds:6 0:10", nullptr, nullptr, "invalid option value"},
      {"22:5:seconds:-1:10", nullptr, nullptr, "invalid option value"},
      {"22:5:name:-x:10", nullptr, nullptr, "invalid option value"},
      {"22:5:mask:255.255.255:10", nullptr, nullptr, "invalid option value"},
      {"22:5:seconds:60:ten", nullptr, nullptr, "invalid connection limit"},
      {"22:5:seconds:60:", nullptr, nullptr, "invalid connection limit"},
      // Values the grammar allows but iptables refuses, failing the whole rule set.
      {"22:5:seconds:0:10", nullptr, nullptr, "invalid option value"},
      {"22:5:seconds:09:10", nullptr, nullptr, "invalid option value"},
      {"22:5:seconds:4294967296:10", nullptr, nullptr, "invalid option value"},
      {"22:5:seconds:4294967295:4294967295", "22", "5", ""},
      {"22:5:seconds:60:4294967296", nullptr, nullptr, "invalid connection limit"},
      {"22:5:seconds:60:010", nullptr, nullptr, "invalid connection limit"},
      {"22:5:seconds:60:0", "22", "5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TRateLine r = _rate_limit_tcp_line(c.line);
    EXPECT_EQ(r.Error, c.error);
    // A null dport covers refused lines and the empty line alike; the empty one differs in having
    // no error text either.
    if (!c.dport) {
      EXPECT_TRUE(r.Rules.empty());
      continue;
    }
    // Fatal, since the indexing below needs both rules: the hit count at 0, the connection count
    // at 1.
    ASSERT_EQ(r.Rules.size(), 2u);
    // The closing space keeps a longer number from passing: without it "--dport 22" would also be
    // found in "--dport 220", and "--hitcount 2" in "--hitcount 20".
    std::string dport = std::string("--dport ") + c.dport + " ";
    EXPECT_NE(r.Rules[0].find(dport), std::string::npos);
    EXPECT_NE(r.Rules[0].find(std::string("--hitcount ") + c.hit + " "), std::string::npos);
    // The second rule carries no hit count, so its port is the part to compare.
    EXPECT_NE(r.Rules[1].find(dport), std::string::npos);
  }
  // The rule texts of one line in full.
  TRateLine r = _rate_limit_tcp_line("22:25:seconds:60:10");
  // The 25 of the line arrives as --hitcount 20, and its last field as --connlimit-above 10, so a
  // source's eleventh connection at the same time is the first to match.
  EXPECT_EQ(r.Rules, (std::vector<std::string>{
                         "-p tcp ! -i lo ! -s 127.0.0.1 --dport 22 -m conntrack --ctstate NEW -m "
                         "recent --update --seconds 60 --hitcount 20 -j KX-RATE-LIMIT-TCP-LOG",
                         "-p tcp ! -s 127.0.0.1 --dport 22 --syn -m connlimit --connlimit-above "
                         "10 -j KX-RATE-LIMIT-TCP-LOG"}));
}

TEST(RateLimitLines, UDP) {
  struct Case {
    const char* line;
    const char* rule;  // nullptr: none
    const char* error;
  };
  // The fields are port, burst, time unit and rate. Unlike the TCP hit count, a bad burst drops
  // the line instead of being replaced. Bursts of 0 and 20000 are refused and 10000 passes. The
  // highest rate depends on the unit: 864000000 a day passes, which is 10000 a second (864000000 /
  // 86400), while 600001 a minute is just over that same pace and is refused.
  const Case cases[] = {
      {"53:5:second:10",
       "-p udp ! -i lo ! -s 127.0.0.1 --dport 53 -m limit --limit 10/second --limit-burst 5 -j "
       "KX-RATE-LIMIT-UDP-LOG",
       ""},
      {"5060-5061:20:minute:100",
       "-p udp ! -i lo ! -s 127.0.0.1 --dport 5060:5061 -m limit --limit 100/minute "
       "--limit-burst 20 -j KX-RATE-LIMIT-UDP-LOG",
       ""},
      {"53:5:second", nullptr, "3 fields separated by \":\", not 4"},
      {"53:5:second:10:1", nullptr, "5 fields separated by \":\", not 4"},
      {"53:5:fortnight:10", nullptr, "invalid time unit"},
      {"53:5:sec:10", nullptr, "invalid time unit"},
      {"53:five:second:10", nullptr, "invalid burst"},
      {"53:5:second:1.5", nullptr, "invalid rate"},
      {"99999:5:second:10", nullptr, "invalid port"},
      // Values the grammar allows but iptables refuses, failing the whole rule set.
      {"53:5:second:0", nullptr, "invalid rate"},
      {"53:20000:second:10", nullptr, "invalid burst"},
      {"53:0:second:10", nullptr, "invalid burst"},
      {"53:5:second:100000", nullptr, "invalid rate"},
      {"53:5:minute:600001", nullptr, "invalid rate"},
      {"53:10000:day:864000000",
       "-p udp ! -i lo ! -s 127.0.0.1 --dport 53 -m limit --limit 864000000/day --limit-burst "
       "10000 -j KX-RATE-LIMIT-UDP-LOG",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TRateLine r = _rate_limit_udp_line(c.line);
    EXPECT_EQ(r.Error, c.error);
    // A good line gives a single rule here, against two for TCP, so the whole list is compared.
    if (c.rule) EXPECT_EQ(r.Rules, std::vector<std::string>{c.rule});
    else EXPECT_TRUE(r.Rules.empty());
  }
}

using RateRow = RowTest;

TEST_F(RateRow, WholeRowWithLists) {
  // The switch is compared by case: "NO" is not "no", so logging stays on in the golden texts.
  Settings({{"FW_RATE_LIMIT_LOG", "NO"}});
  kx_iptables::TIPTablesOut out = Skeleton();
  // Good and bad lines are mixed to show that a bad one is passed over and the lines after it
  // still count. The first line comes twice, 80:30 has a hit count above 20, and in the last line
  // the "x" would pass as 20, so its error comes from the option name.
  TRateList tcp = Lines({"22:5:seconds:60:10", "garbage", "22:5:seconds:60:10",
                          "80:30:seconds:10:50", "443:x:bogus:1:1"});
  // The second line fails on its field count; the third has the right count, a good burst and a
  // good unit, and fails on the rate.
  TRateList udp = Lines({"53:5:second:10", "123:1:2", "123:5:minute:many"});
  kx::Result<std::string> text = _fw_rate_limit(out, tcp, udp);
  ASSERT_TRUE(text.ok());
  // The row has two results, the text it returns and the rules it puts into out, and each has its
  // own golden file.
  ExpectGolden("05-rate-limit.fw", *text);
  ExpectGolden("05-rate-limit.fw.rules", Joined(Rules(out)));
  // Bad lines are logged and do not fail the row. The list is compared whole, so it also fixes the
  // order (TCP file before UDP, each by line number) and shows that the repeated good line brings
  // no message.
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "hzn_firewall.fw_rate_limit:error:/var/hzn/etc/firewall/rate-limit-tcp:2:1 fields "
                "separated by \":\", not 5",
                "hzn_firewall.fw_rate_limit:error:/var/hzn/etc/firewall/rate-limit-tcp:5:invalid "
                "option name",
                "hzn_firewall.fw_rate_limit:error:/var/hzn/etc/firewall/rate-limit-udp:2:3 fields "
                "separated by \":\", not 4",
                "hzn_firewall.fw_rate_limit:error:/var/hzn/etc/firewall/rate-limit-udp:3:invalid "
                "rate"}));
}

TEST_F(RateRow, MissingListsAndLogSwitch) {
  TRateList missing;
  // An absent file is marked both Missing and Unusable. The row has to look at Missing to stay
  // silent, as the empty log after the loop requires.
  missing.Read.Missing = true;
  missing.Read.Unusable = kx::Err("open: no such file");
  for (const auto& [value, log_rules] :
       std::vector<std::pair<std::string, size_t>>{{"no", 0}, {"", 2}, {"No", 2}, {"yes", 2}}) {
    SCOPED_TRACE(value);
    Settings({{"FW_RATE_LIMIT_LOG", value}});
    kx_iptables::TIPTablesOut out = Skeleton();
    ASSERT_TRUE(_fw_rate_limit(out, missing, missing).ok());
    std::vector<std::string> rules = Rules(out);
    // Five rules stand even without a list line. Logging adds two, and any value but the exact
    // "no" leaves it on, including the empty one and "No".
    ASSERT_EQ(rules.size(), 1u + 2u + 2u + log_rules);
    // With no list lines, the rule that records new sources is followed directly by the return,
    // with no port test between them.
    EXPECT_EQ(rules[1],
              "-A KX-RATE-LIMIT -p tcp ! -i lo ! -s 127.0.0.1 -m conntrack --ctstate NEW -m "
              "recent --set");
    EXPECT_EQ(rules[2], "-A KX-RATE-LIMIT --jump RETURN");
  }
  EXPECT_TRUE(log_.lines.empty());

  for (const char* cap :
       {"FW_LIMIT_SUPPORT", "FW_CONNLIMIT_SUPPORT", "FW_RECENT_SUPPORT", "FW_LOG_SUPPORT"}) {
    // The names given are the capabilities made missing, one in each round, so the error has to
    // name that very one.
    Capabilities({cap});
    kx_iptables::TIPTablesOut out = Skeleton();
    EXPECT_EQ(fw_rate_limit(out).error().text(), std::string("Requirement not met: ") + cap);
    // The refusal comes before the first rule is added, so a row that cannot work leaves no
    // half-built part behind.
    EXPECT_TRUE(Rules(out).empty());
  }
}

}  // namespace
}  // namespace hzn_firewall
