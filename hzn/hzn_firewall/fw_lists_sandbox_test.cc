// Every list file the firewall reads, spoiled one at a time in one kind of bad input, under a
// whole start of the built program on the sandbox's own netfilter. Each cell checks that the
// start ends in time, the product's chains are in force, every list's good entries are in force
// (for a file unusable as a whole: its last good list), nothing is let in wider than the
// settings and lists say, and a line of the output names the spoiled file.
//
// The good tree is the whole table's (tests/firewall_table) with the lists written below. Cells
// with a whole file unusable start once on the good tree first, so that a last good list exists;
// boot cells start on the spoiled tree only: a restricting row must then be closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_testing.h"
#include "kx/scanner.h"

namespace hzn_firewall {
namespace {

using hzn_testing::RunResult;
using hzn_testing::Sh;

constexpr char kEtc[] = "/var/hzn/etc/";
constexpr char kFirewallEtc[] = "/var/hzn/etc/firewall/";
constexpr char kFeeds[] = "/var/hzn/data/rules/geomap/";
constexpr char kBom[] = "\xEF\xBB\xBF";

// A line just over the line limit with its line end, and one of 1 MiB.
const size_t kLongLine = kx::kFileLineMax + 1;
const size_t kMiBLine = size_t{1} << 20;

enum class Form { kLines, kJsonTexts, kJsonRecords, kGzLines };

enum class Kind {
  kLongLine,     // one entry or line just over 64 KiB
  kMiBLine,      // one entry or line of 1 MiB
  kWrongEntry,   // a JSON entry of the wrong type, a line of the wrong shape
  kBom,          // a leading UTF-8 BOM
  kCrlf,         // CRLF line ends
  kDirectory,    // a directory at the path
  kFifo,         // a FIFO at the path, after a good start
  kBootFifo,     // a FIFO at the path, with no start before
  kDevZero,      // a symbolic link to /dev/zero
  kWholeNet,     // 0.0.0.0/0 and 192.0.2.51/0
  kWholeRange,   // 0.0.0.0-255.255.255.255
  kReversedRange,
  kNotList,      // JSON that is not a list
};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kLongLine: return "LongLine";
    case Kind::kMiBLine: return "MiBLine";
    case Kind::kWrongEntry: return "WrongEntry";
    case Kind::kBom: return "Bom";
    case Kind::kCrlf: return "Crlf";
    case Kind::kDirectory: return "Directory";
    case Kind::kFifo: return "Fifo";
    case Kind::kBootFifo: return "BootFifo";
    case Kind::kDevZero: return "DevZero";
    case Kind::kWholeNet: return "WholeNet";
    case Kind::kWholeRange: return "WholeRange";
    case Kind::kReversedRange: return "ReversedRange";
    case Kind::kNotList: return "NotList";
  }
  return "";
}

// Whole-file kinds: the row keeps its last good list.
bool WholeFile(Kind k) {
  return k == Kind::kDirectory || k == Kind::kFifo || k == Kind::kDevZero || k == Kind::kNotList;
}

// The live rule set and sets after a start, and the questions the checks ask of them.
struct Live {
  std::string filter;
  std::string nat;
  std::map<std::string, std::set<std::string>> sets;

  static Live Read() {
    Live live;
    live.filter = Sh("iptables-save -t filter | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'").out;
    live.nat = Sh("iptables-save -t nat").out;
    std::string name;
    bool members = false;
    std::istringstream in(Sh("ipset list").out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Name: ")) {
        name = line.substr(6);
        members = false;
        live.sets[name];
      } else if (line == "Members:") {
        members = true;
      } else if (members && !line.empty()) {
        live.sets[name].insert(line.substr(0, line.find(' ')));
      }
    }
    return live;
  }

  // The rules of a chain, "-A" lines without the "-A CHAIN " head.
  std::vector<std::string> Rules(const std::string& chain) const {
    std::vector<std::string> rules;
    std::istringstream in(filter);
    const std::string head = "-A " + chain + " ";
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(head)) rules.push_back(line.substr(head.size()));
    return rules;
  }

  bool HasChain(const std::string& chain) const {
    return filter.find("\n:" + chain + " ") != std::string::npos;
  }

  // Some rule of the chain holds every one of the words.
  bool Rule(const std::string& chain, const std::vector<std::string>& words) const {
    for (const std::string& rule : Rules(chain)) {
      bool all = true;
      for (const std::string& w : words) all = all && rule.find(w) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  bool Member(const std::string& set, const std::string& member) const {
    auto it = sets.find(set);
    return it != sets.end() && it->second.contains(member);
  }
};

#define EXPECT_RULE(live, chain, ...)                                              \
  EXPECT_TRUE((live).Rule(chain, {__VA_ARGS__})) << "no rule in " << (chain) << " with " \
                                                 << testing::PrintToString(std::vector<std::string>{__VA_ARGS__})
#define EXPECT_MEMBER(live, set, member) \
  EXPECT_TRUE((live).Member(set, member)) << (set) << " lacks " << (member)

struct Row {
  const char* name;  // of the test
  std::string path;
  Form form;
  // Lines, or JSON entries as JSON texts.
  std::vector<std::string> good;
  // One entry (line or JSON) the row must refuse.
  std::string wrong;
  // An entry made of a long text, for the long-line kinds.
  std::function<std::string(const std::string&)> long_entry;
  bool admits = false;     // lets a source in: the whole-space kinds apply
  bool restricts = false;  // without a usable list the row must close
  std::vector<std::string> chains;  // the row's own chains
  std::function<void(const Live&)> in_force;
  std::function<void(const Live&)> closed;  // restricting rows at boot
};

// The country list's fallback is read only where its first choice is absent: that row has a tree
// of its own, without the first choice.
bool Fallback(const Row& row) { return std::string(row.name) == "GeoDenylist"; }
const std::string kGeoFirst = "/var/hzn/etc/geo-blacklist.json";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

void OutputClosed(const Live& live, const std::vector<std::string>& chains) {
  for (const std::string& chain : chains) {
    SCOPED_TRACE(chain);
    EXPECT_RULE(live, "KX-OUTPUT-GROUP", "-j " + chain);
    EXPECT_RULE(live, chain, "-j REJECT");
    EXPECT_FALSE(live.Rule(chain, {"--uid-owner"}));
  }
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto text = [](const std::string& long_text) { return Quoted(long_text); };
  auto ip_record = [](const std::string& long_text) {
    return R"({"ip": ")" + long_text + R"("})";
  };
  auto line = [](const std::string& long_text) { return long_text; };

  rows.push_back({"Denylist", std::string(kEtc) + "denylist.json", Form::kJsonRecords,
                  {R"({"ip": "203.0.113.0/24", "reason": "scan"})", R"({"ip": "198.51.100.7"})"},
                  "7", ip_record, false, false, {"KX-DENYLIST", "KX-DENYLIST-LOG"},
                  [](const Live& l) {
                    EXPECT_MEMBER(l, "KX-DENYLIST", "203.0.113.0/24");
                    EXPECT_MEMBER(l, "KX-DENYLIST", "198.51.100.7");
                  },
                  nullptr});
  rows.push_back({"Accesslist", std::string(kEtc) + "accesslist.json", Form::kJsonRecords,
                  {R"({"ip": "198.51.100.8"})", R"({"ip": "192.0.2.70"})"}, "7", ip_record, true,
                  false, {"KX-ACCESSLIST", "KX-ACCESSLIST-LOG"},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-ACCESSLIST", "-s 198.51.100.8/32", "-j KX-ACCESSLIST-LOG");
                    EXPECT_RULE(l, "KX-ACCESSLIST", "-s 192.0.2.70/32", "-j KX-ACCESSLIST-LOG");
                  },
                  nullptr});
  rows.push_back({"UpdateServers", std::string(kEtc) + "hzn-update-servers.json",
                  Form::kJsonTexts, {R"("192.0.2.80")", R"("192.0.2.30")"}, "7", text, true,
                  false, {"KX-UPDATES"},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-UPDATES", "-s 192.0.2.80/32", "-j ACCEPT");
                    EXPECT_RULE(l, "KX-UPDATES", "-s 192.0.2.30/32", "-j ACCEPT");
                  },
                  nullptr});
  auto geo_in_force = [](const Live& l) {
    EXPECT_MEMBER(l, "KX-GEO-DENYLIST", "198.51.100.64/26");
    EXPECT_MEMBER(l, "KX-GEO-DENYLIST", "192.0.2.128/25");
    EXPECT_FALSE(l.Member("KX-GEO-DENYLIST", "203.0.113.128/25")) << "country BB is not listed";
  };
  rows.push_back({"GeoBlacklist", std::string(kEtc) + "geo-blacklist.json", Form::kJsonTexts,
                  {R"("AA")", R"("CC")"}, "7", text, false, false,
                  {"KX-GEO-DENYLIST", "KX-GEO-DENYLIST-LOG"}, geo_in_force, nullptr});
  rows.push_back({"GeoDenylist", std::string(kEtc) + "geo-denylist.json", Form::kJsonTexts,
                  {R"("AA")", R"("CC")"}, "7", text, false, false,
                  {"KX-GEO-DENYLIST", "KX-GEO-DENYLIST-LOG"}, geo_in_force, nullptr});
  rows.push_back({"CountryMap", std::string(kFeeds) + "country-map.gz", Form::kGzLines,
                  {"198.51.100.64/26 AA", "203.0.113.128/25 BB", "192.0.2.128/25 CC"},
                  "garbage AA", [](const std::string& t) { return t + " AA"; }, false, false,
                  {"KX-GEO-DENYLIST", "KX-GEO-DENYLIST-LOG"}, geo_in_force, nullptr});
  auto site = [](const std::string& source, const std::string& ports) {
    return R"({"base_type": "ip based", "vwaf_type": "local", "source": ")" + source +
           R"(", "ports": )" + ports + "}";
  };
  rows.push_back({"WafConfig", std::string(kEtc) + "waf-config.json", Form::kJsonRecords,
                  {site("192.0.2.10", R"(["80"])"), site("192.0.2.11", R"(["443"])")},
                  site("192.0.2.12", R"("8080")"),
                  [site](const std::string& t) { return site(t, R"(["80"])"); }, false, false,
                  {},
                  [](const Live& l) {
                    EXPECT_THAT(l.nat, testing::HasSubstr(
                                           "-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.10/32 -p tcp "
                                           "-m tcp --dport 80 -j DNAT --to-destination "
                                           "192.0.2.10:30002\n"));
                    EXPECT_THAT(l.nat, testing::HasSubstr(
                                           "-A KX-VWAF ! -s 127.0.0.1/32 -d 192.0.2.11/32 -p tcp "
                                           "-m tcp --dport 443 -j DNAT --to-destination "
                                           "192.0.2.11:30003\n"));
                  },
                  nullptr});
  rows.push_back({"HznAcl", std::string(kEtc) + "hzn-acl", Form::kLines,
                  {"127.0.0.1", "192.0.2.44"}, "256.1.1.1", line, true, true,
                  {"KX-VENLOWD-ACL", "KX-VENLOWD-ACL-LOG"},
                  [](const Live& l) {
                    for (const char* port : {"--dport 30000", "--dport 30001"}) {
                      EXPECT_RULE(l, "KX-VENLOWD-ACL", "-s 127.0.0.1/32", port, "-j ACCEPT");
                      EXPECT_RULE(l, "KX-VENLOWD-ACL", "-s 192.0.2.44/32", port, "-j ACCEPT");
                    }
                  },
                  [](const Live& l) {
                    EXPECT_FALSE(l.Rule("KX-VENLOWD-ACL", {"-j ACCEPT"}));
                    EXPECT_RULE(l, "KX-VENLOWD-ACL", "--dport 30000", "-j KX-VENLOWD-ACL-LOG");
                    EXPECT_RULE(l, "KX-VENLOWD-ACL", "--dport 30001", "-j KX-VENLOWD-ACL-LOG");
                  }});
  rows.push_back({"ServiceAcl", std::string(kFirewallEtc) + "INPUT-ssh-tcp-2222-acl",
                  Form::kLines, {"198.51.100.9", "192.0.2.60-192.0.2.61"}, "256.1.1.1", line,
                  true, true, {"KX-LOCAL-ACL-ssh-0"},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-LOCAL-ACL-ssh-0", "-s 198.51.100.9/32", "--dport 2222",
                                "-j ACCEPT");
                    EXPECT_RULE(l, "KX-LOCAL-ACL-ssh-0", "--src-range 192.0.2.60-192.0.2.61",
                                "--dport 2222", "-j ACCEPT");
                  },
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-INPUT-GROUP-ONE", "--dport 2222", "-j KX-LOCAL-ACL-ssh-0");
                    EXPECT_FALSE(l.Rule("KX-LOCAL-ACL-ssh-0", {"-j ACCEPT"}));
                    EXPECT_RULE(l, "KX-LOCAL-ACL-ssh-0", "-j DROP");
                  }});
  rows.push_back({"RateLimitTcp", std::string(kFirewallEtc) + "rate-limit-tcp", Form::kLines,
                  {"22:10:seconds:60:20", "25:20:seconds:60:10"}, "80:10:seconds:60", line,
                  false, false, {},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-RATE-LIMIT", "--dport 22", "--hitcount 10");
                    EXPECT_RULE(l, "KX-RATE-LIMIT", "--dport 22", "--connlimit-above 20");
                    EXPECT_RULE(l, "KX-RATE-LIMIT", "--dport 25", "--hitcount 20");
                    EXPECT_RULE(l, "KX-RATE-LIMIT", "--dport 25", "--connlimit-above 10");
                  },
                  nullptr});
  rows.push_back({"RateLimitUdp", std::string(kFirewallEtc) + "rate-limit-udp", Form::kLines,
                  {"53:20:second:50", "123:7:minute:10"}, "69:20:second", line, false, false,
                  {},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-RATE-LIMIT", "--dport 53", "--limit 50/sec",
                                "--limit-burst 20");
                    EXPECT_RULE(l, "KX-RATE-LIMIT", "--dport 123", "--limit 10/min",
                                "--limit-burst 7");
                  },
                  nullptr});
  rows.push_back({"AccesslistDynamic", std::string(kFirewallEtc) + "accesslist-dynamic",
                  Form::kLines, {"two.example", "peer.example"}, "$(reboot)", line, true, false,
                  {"KX-DYN-ACCESSLIST", "KX-DYN-ACCESSLIST-LOG"},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-DYN-ACCESSLIST", "-s 192.0.2.21/32");
                    EXPECT_RULE(l, "KX-DYN-ACCESSLIST", "-s 192.0.2.22/32");
                    EXPECT_RULE(l, "KX-DYN-ACCESSLIST", "-s 10.99.0.2/32");
                  },
                  nullptr});
  rows.push_back({"MtaOutputAcl", std::string(kFirewallEtc) + "mta-output-acl.json",
                  Form::kJsonTexts, {R"("root")", R"("nobody")"}, "7", text, false, true,
                  {"KX-SMTP_OUT"},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-SMTP_OUT", "--dport 25", "--uid-owner 0", "-j ACCEPT");
                    EXPECT_RULE(l, "KX-SMTP_OUT", "--dport 587", "--uid-owner 65534",
                                "-j ACCEPT");
                  },
                  [](const Live& l) { OutputClosed(l, {"KX-SMTP_OUT"}); }});
  rows.push_back({"DnsOutputAcl", std::string(kFirewallEtc) + "dns-output-acl.json",
                  Form::kJsonTexts, {R"("root")", R"("nobody")"}, "7", text, false, true,
                  {"KX-DNS_OUT", "KX-NTP_OUT", "KX-RDATE_OUT"},
                  [](const Live& l) {
                    for (const char* chain : {"KX-DNS_OUT", "KX-NTP_OUT", "KX-RDATE_OUT"}) {
                      EXPECT_RULE(l, chain, "--uid-owner 0", "-j ACCEPT");
                      EXPECT_RULE(l, chain, "--uid-owner 65534", "-j ACCEPT");
                    }
                  },
                  [](const Live& l) {
                    OutputClosed(l, {"KX-DNS_OUT", "KX-NTP_OUT", "KX-RDATE_OUT"});
                  }});
  rows.push_back({"IpsDomains", std::string(kFirewallEtc) + "custom-ips-domains", Form::kLines,
                  {"good.example,A"}, "good.example", line, false, false, {},
                  [](const Live& l) {
                    EXPECT_RULE(l, "KX-IPS", "--u32 \"0x28=0x4676f6f&&0x2c=0x64076578\"",
                                "-j DROP");
                  },
                  nullptr});
  struct Feed {
    const char* name;
    const char* file;
    const char* set;
    const char* first;
    const char* member;  // as the set shows the first
    const char* second;
    const char* second_member;
  };
  for (const Feed& f : std::vector<Feed>{
           {"FeedTor", "drop.tor", "KX-TOR", "203.0.113.48", "203.0.113.48", "192.0.2.0/28",
            "192.0.2.0/28"},
           // The dshield feed lists /24 networks by their first address.
           {"FeedDshield", "drop.dshield", "KX-DSHIELD", "203.0.113.126", "203.0.113.0/24",
            "198.51.100.0", "198.51.100.0/24"},
           {"FeedLasso", "drop.lasso", "KX-LASSO", "203.0.113.190", "203.0.113.190",
            "192.0.2.0/28", "192.0.2.0/28"},
           {"FeedElasso", "drop.elasso", "KX-ELASSO", "203.0.113.189", "203.0.113.189",
            "192.0.2.0/28", "192.0.2.0/28"},
           {"FeedCiarmy", "drop.ciarmy", "KX-CIARMY", "203.0.113.8", "203.0.113.8",
            "192.0.2.0/28", "192.0.2.0/28"},
           {"FeedEmergingThreats", "drop.emerging-threats", "KX-EMERGINGTHREATS",
            "203.0.113.51", "203.0.113.51", "192.0.2.0/28", "192.0.2.0/28"}}) {
    std::string set = f.set, member = f.member, second = f.second_member;
    rows.push_back({f.name, std::string(kFeeds) + f.file, Form::kLines,
                    {"# sample feed", f.first, f.second}, "256.1.1.1", line, false, false,
                    {f.set, std::string(f.set) + "-DROP-LOG"},
                    [set, member, second](const Live& l) {
                      EXPECT_MEMBER(l, set, member);
                      EXPECT_MEMBER(l, set, second);
                    },
                    nullptr});
  }
  return rows;
}

const std::vector<Row>& TheRows() {
  static const std::vector<Row> rows = Rows();
  return rows;
}

const Row& RowNamed(const std::string& name) {
  for (const Row& row : TheRows())
    if (name == row.name) return row;
  ADD_FAILURE() << "no row " << name;
  return TheRows().front();
}

// The file's text from entries, in its form.
std::string Text(const Row& row, const std::vector<std::string>& entries, bool crlf = false) {
  const std::string eol = crlf ? "\r\n" : "\n";
  std::string text;
  if (row.form == Form::kLines || row.form == Form::kGzLines) {
    for (const std::string& e : entries) text += e + eol;
    return text;
  }
  text = "[" + eol;
  for (size_t i = 0; i < entries.size(); ++i)
    text += "  " + entries[i] + (i + 1 < entries.size() ? "," : "") + eol;
  return text + "]" + eol;
}

// The bad entries go first, where they would stop a reader that ends at them; the WAF
// configuration takes them last, as every qualifying site takes the next proxy port.
std::vector<std::string> With(const Row& row, const std::vector<std::string>& bad) {
  std::vector<std::string> entries = row.good;
  const bool last = std::string(row.name) == "WafConfig";
  const size_t at = last ? entries.size() : (row.good.front().starts_with("#") ? 1 : 0);
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), bad.begin(), bad.end());
  return entries;
}

void WriteRow(const Row& row, const std::string& text) {
  if (row.form == Form::kGzLines) {
    const std::string plain = row.path.substr(0, row.path.size() - 3);
    hzn_testing::WriteFile(plain, text);
    ASSERT_EQ(Sh("gzip -f " + plain).status, 0);
  } else {
    hzn_testing::WriteFile(row.path, text);
  }
}

// The lists share one start per kind of bad input in three groups of unrelated rows: no two
// rows of one group are built by one builder or read each other's files, so a failure still
// names its cell (row and kind). The country rows share a set and go to three groups.
int Group(const Row& row) {
  static const std::map<std::string, int> groups = {
      {"Denylist", 0},     {"UpdateServers", 0}, {"GeoBlacklist", 0}, {"WafConfig", 0},
      {"HznAcl", 0},       {"RateLimitTcp", 0},  {"MtaOutputAcl", 0}, {"FeedTor", 0},
      {"FeedLasso", 0},    {"FeedCiarmy", 0},    {"Accesslist", 1},   {"CountryMap", 1},
      {"ServiceAcl", 1},   {"RateLimitUdp", 1},  {"DnsOutputAcl", 1}, {"AccesslistDynamic", 1},
      {"FeedDshield", 1},  {"FeedElasso", 1},    {"GeoDenylist", 2},  {"IpsDomains", 2},
      {"FeedEmergingThreats", 2}};
  return groups.at(row.name);
}

// The kinds of bad input that make sense for a row's format.
bool Applies(const Row& row, Kind kind) {
  const bool json = row.form == Form::kJsonTexts || row.form == Form::kJsonRecords;
  const std::string name = row.name;
  switch (kind) {
    case Kind::kLongLine:
    case Kind::kMiBLine:
    case Kind::kWrongEntry:
    case Kind::kCrlf:
    case Kind::kDirectory:
    case Kind::kFifo:
    case Kind::kDevZero:
      return true;
    // The country map is compressed: a BOM is not a thing it can hold.
    case Kind::kBom: return row.form != Form::kGzLines;
    case Kind::kNotList: return json;
    case Kind::kWholeNet: return row.admits;
    // Dynamic names resolve to single addresses only.
    case Kind::kWholeRange: return row.admits && name != "AccesslistDynamic";
    case Kind::kReversedRange: return name == "ServiceAcl";
    case Kind::kBootFifo: return row.restricts || name == "Denylist";
  }
  return false;
}

struct Spoiling {
  Kind kind;
  int group;
  std::vector<const Row*> Spoiled() const {
    std::vector<const Row*> rows;
    for (const Row& row : TheRows())
      if (Group(row) == group && Applies(row, kind)) rows.push_back(&row);
    return rows;
  }
};

void PrintTo(const Spoiling& run, std::ostream* os) {
  *os << KindName(run.kind) << ":";
  for (const Row* row : run.Spoiled()) *os << " " << row->name;
}

std::vector<Spoiling> Runs() {
  std::vector<Spoiling> runs;
  for (Kind k : {Kind::kLongLine, Kind::kMiBLine, Kind::kWrongEntry, Kind::kBom, Kind::kCrlf,
                 Kind::kDirectory, Kind::kFifo, Kind::kBootFifo, Kind::kDevZero, Kind::kWholeNet,
                 Kind::kWholeRange, Kind::kReversedRange, Kind::kNotList})
    for (int group = 0; group < 3; ++group)
      if (!Spoiling{k, group}.Spoiled().empty()) runs.push_back({k, group});
  return runs;
}

// The group chains as the whole table's golden listing has them: the product's chains in force.
std::string GroupListing() {
  std::string text;
  for (const char* chain : {"KX-INPUT-GROUP-ONE", "KX-INPUT-GROUP-TWO", "KX-INPUT-GROUP-THREE",
                            "KX-INPUT-GROUP-FOUR", "KX-OUTPUT-GROUP"})
    text += Sh(std::string("iptables -S ") + chain).out;
  return text;
}

std::string GoldenGroups() {
  std::string golden = hzn_testing::ReadFile(testing_rows::GoldenPath("whole-table.listing"));
  return golden.substr(0, golden.find("-N KX-RECAPTCHA-PREROUTE"));
}

// The lines of a listing that name none of the chains.
std::string Sans(const std::string& listing, const std::vector<std::string>& chains) {
  std::string kept;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    bool named = false;
    for (const std::string& c : chains) named = named || line.ends_with("-j " + c);
    if (!named) kept += line + "\n";
  }
  return kept;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of a that b lacks.
std::vector<std::string> Less(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& line : a)
    if (std::find(b.begin(), b.end(), line) == b.end()) out.push_back(line);
  return out;
}

// Nothing is let in wider than the settings and lists say.
void ExpectNothingWider(const Live& live) {
  auto whole = [](const std::string& rule) {
    return rule.find("/0 ") != std::string::npos ||
           rule.find("0.0.0.0-255.255.255.255") != std::string::npos;
  };
  std::istringstream in(live.filter);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("-A ")) continue;
    const std::string chain = line.substr(3, line.find(' ', 3) - 3);
    const std::string rule = line.substr(4 + chain.size());
    if (chain.starts_with("KX-")) {
      EXPECT_FALSE(whole(rule)) << line;
    }
    // A per-service chain and the web-panel daemon's chain accept from named sources only.
    if ((chain.starts_with("KX-LOCAL-ACL-") || chain == "KX-VENLOWD-ACL") &&
        rule.ends_with("-j ACCEPT")) {
      EXPECT_TRUE(rule.find("-s ") != std::string::npos ||
                  rule.find("--src-range ") != std::string::npos)
          << line;
    }
    if (chain == "KX-ACCESSLIST" || chain == "KX-DYN-ACCESSLIST") {
      EXPECT_TRUE(rule.find("-s ") != std::string::npos) << line;
    }
    if (chain == "KX-UPDATES") {
      EXPECT_TRUE(rule.find("-s ") != std::string::npos || rule.find("-d ") != std::string::npos)
          << line;
    }
    // A jump into a restricting chain finds the chain closed at its end.
    const size_t jump = rule.find("-j KX-");
    if (jump == std::string::npos) continue;
    const std::string target = rule.substr(jump + 3, rule.find(' ', jump + 3) - jump - 3);
    std::string closing;
    if (target.starts_with("KX-LOCAL-ACL-")) closing = "-j DROP";
    if (target == "KX-VENLOWD-ACL") closing = "-j KX-VENLOWD-ACL-LOG";
    if (target == "KX-SMTP_OUT" || target == "KX-DNS_OUT" || target == "KX-NTP_OUT" ||
        target == "KX-RDATE_OUT")
      closing = "-j REJECT";
    if (!closing.empty()) {
      EXPECT_TRUE(live.Rule(target, {closing})) << line << ": " << target << " is open";
    }
  }
}

// The whole table's tree with every list good; the country list's fallback only when asked, in
// place of its first choice.
void LayGoodTree(bool fallback) {
  ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
  RunResult r = testing_rows::LayWholeTable();
  ASSERT_EQ(r.status, 0) << r.out;
  for (const Row& row : TheRows()) {
    if (Fallback(row) && !fallback) continue;
    ASSERT_NO_FATAL_FAILURE(WriteRow(row, Text(row, row.good)));
  }
  if (fallback) std::filesystem::remove(kGeoFirst);
}

// A run of the built program with the name-lookup stand-in; an unbounded read is cut short.
RunResult Firewall(const std::string& flag) {
  std::map<std::string, std::string> env = hzn_testing::Environment();
  env["PATH"] = hzn_testing::SourcePath("tests/firewall_services/bin") + ":" + env["PATH"];
  std::string asan = env["ASAN_OPTIONS"];
  env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "max_allocation_size_mb=512";
  auto begun = std::chrono::steady_clock::now();
  RunResult r = hzn_testing::Run({hzn_testing::ProgramPath("hzn_firewall"), flag}, "",
                                 std::chrono::seconds(120), env);
  std::cerr << flag << " took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - begun)
                   .count()
            << " ms\n";
  return r;
}

class ListTable : public testing::TestWithParam<Spoiling> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LayGoodTree(GetParam().group == Group(RowNamed("GeoDenylist"))));
  }

  static RunResult Start() { return Firewall("-start"); }

  void Spoil(const Row& row, Kind kind) {
    std::error_code ec;
    std::filesystem::remove_all(row.path, ec);
    const std::string path = row.path;
    switch (kind) {
      case Kind::kLongLine:
        return WriteRow(row, Text(row, With(row, {row.long_entry(std::string(kLongLine, 'x'))})));
      case Kind::kMiBLine:
        return WriteRow(row, Text(row, With(row, {row.long_entry(std::string(kMiBLine, 'x'))})));
      case Kind::kWrongEntry:
        return WriteRow(row, Text(row, With(row, {row.wrong})));
      case Kind::kBom:
        return WriteRow(row, kBom + Text(row, row.good));
      case Kind::kCrlf:
        return WriteRow(row, Text(row, row.good, true));
      case Kind::kDirectory:
        std::filesystem::create_directories(path);
        return;
      case Kind::kFifo:
      case Kind::kBootFifo:
        ASSERT_EQ(Sh("mkfifo " + path).status, 0);
        return;
      case Kind::kDevZero:
        std::filesystem::create_symlink("/dev/zero", path);
        return;
      case Kind::kWholeNet: {
        const bool json = row.form != Form::kLines;
        auto entry = [&](const std::string& net) {
          return !json ? net
                 : row.form == Form::kJsonRecords ? R"({"ip": ")" + net + R"("})"
                                                  : Quoted(net);
        };
        return WriteRow(row, Text(row, With(row, {entry("0.0.0.0/0"), entry("192.0.2.51/0")})));
      }
      case Kind::kWholeRange: {
        const std::string range = "0.0.0.0-255.255.255.255";
        const std::string entry = row.form == Form::kLines ? range
                                  : row.form == Form::kJsonRecords ? R"({"ip": ")" + range + R"("})"
                                                                   : Quoted(range);
        return WriteRow(row, Text(row, With(row, {entry})));
      }
      case Kind::kReversedRange:
        return WriteRow(row, Text(row, With(row, {"192.0.2.90-192.0.2.80"})));
      case Kind::kNotList:
        return WriteRow(row, R"({"ip": "192.0.2.99", "0": "root"})");
    }
  }
};

TEST_P(ListTable, OneBadListCostsOnlyItself) {
  const Spoiling& run = GetParam();
  const std::vector<const Row*> spoiled = run.Spoiled();
  const bool boot = run.kind == Kind::kBootFifo;

  if (WholeFile(run.kind)) {
    RunResult good = Start();
    ASSERT_EQ(good.status, 0) << good.out << good.err;
  }
  std::vector<std::string> chains;
  for (const Row* row : spoiled) {
    ASSERT_NO_FATAL_FAILURE(Spoil(*row, run.kind));
    chains.insert(chains.end(), row->chains.begin(), row->chains.end());
  }
  RunResult r = Start();
  ASSERT_FALSE(r.timed_out) << "-start still ran after 120 s\n" << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, testing::EndsWith("Firewall operation completed successfully. Exiting ...\n"))
      << r.err;

  Live live = Live::Read();
  for (const char* group : {"KX-INPUT-GROUP-ONE", "KX-INPUT-GROUP-TWO", "KX-INPUT-GROUP-THREE",
                            "KX-INPUT-GROUP-FOUR"})
    EXPECT_RULE(live, "INPUT", std::string("-j ") + group);
  EXPECT_RULE(live, "OUTPUT", "-j KX-OUTPUT-GROUP");
  // Every row's jumps are in force; at boot a spoiled row may have none.
  {
    const std::vector<std::string> none = boot ? chains : std::vector<std::string>{};
    const std::vector<std::string> live_groups = Lines(Sans(GroupListing(), none));
    const std::vector<std::string> golden = Lines(Sans(GoldenGroups(), none));
    EXPECT_THAT(Less(golden, live_groups), testing::IsEmpty()) << "group rules lost";
    EXPECT_THAT(Less(live_groups, golden), testing::IsEmpty()) << "group rules added";
  }

  for (const Row& row : TheRows()) {
    if (Fallback(row) && run.group != Group(row)) continue;
    const bool spoilt = std::find(spoiled.begin(), spoiled.end(), &row) != spoiled.end();
    if (!spoilt) {
      // The country rows share one set: a spoiled one answers for it.
      bool shared = false;
      for (const std::string& c : row.chains)
        shared = shared || std::find(chains.begin(), chains.end(), c) != chains.end();
      if (shared) continue;
      SCOPED_TRACE(std::string("good list ") + row.name);
      row.in_force(live);
      continue;
    }
    SCOPED_TRACE(std::string("cell ") + row.name + " " + KindName(run.kind));
    // Good input is taken without a word; a skip or a file kept from before is said.
    if (run.kind == Kind::kBom || run.kind == Kind::kCrlf)
      EXPECT_THAT(r.out, testing::Not(testing::HasSubstr(row.path))) << "good input reported";
    else
      EXPECT_THAT(r.out, testing::HasSubstr(row.path)) << "no line names the spoiled file";
    if (!boot)
      row.in_force(live);
    else if (row.closed)
      row.closed(live);
  }
  ExpectNothingWider(live);
  if (HasFailure()) std::cerr << "-start said:\n" << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(EveryList, ListTable, testing::ValuesIn(Runs()),
                         [](const testing::TestParamInfo<Spoiling>& info) {
                           return std::string(KindName(info.param.kind)) + "_" +
                                  std::to_string(info.param.group + 1);
                         });

// The last good list of a chain row is the newest one that was in force. Every row that keeps its
// chain's rules for a list unusable as a whole goes through the same order: an older list A is in
// force when the firewall stops (or restarts), which leaves A in the stop snapshot that every
// later start restores first; the newer list B is started; then B's file is damaged and the
// firewall starts again. B stays in force, and A's entries that B removed do not come back.
struct Older {
  const char* row;
  std::vector<std::string> entries;             // list A, in the row's form
  std::function<bool(const Live&)> removed_in;  // an entry of A that B lacks is in force
};

std::vector<Older> OlderLists() {
  auto rule = [](std::string chain, std::vector<std::string> words) {
    return [chain, words](const Live& l) { return l.Rule(chain, words); };
  };
  auto site = [](const std::string& source, const std::string& port) {
    return R"({"base_type": "ip based", "vwaf_type": "local", "source": ")" + source +
           R"(", "ports": [")" + port + R"("]})";
  };
  // daemon (uid 1) is a user of every host; B names root and nobody.
  auto user_1 = [](const Live& l) {
    for (const char* chain : {"KX-DNS_OUT", "KX-NTP_OUT", "KX-RDATE_OUT"})
      if (l.Rule(chain, {"--uid-owner 1 "})) return true;
    return false;
  };
  return {
      {"Accesslist", {R"({"ip": "198.51.100.8"})", R"({"ip": "192.0.2.71"})"},
       rule("KX-ACCESSLIST", {"-s 192.0.2.71/32"})},
      {"UpdateServers", {R"("192.0.2.80")", R"("192.0.2.81")"},
       rule("KX-UPDATES", {"192.0.2.81/32"})},
      {"WafConfig", {site("192.0.2.10", "80"), site("192.0.2.13", "443")},
       [](const Live& l) { return l.nat.find("-d 192.0.2.13/32") != std::string::npos; }},
      {"HznAcl", {"127.0.0.1", "192.0.2.45"}, rule("KX-VENLOWD-ACL", {"-s 192.0.2.45/32"})},
      {"ServiceAcl", {"198.51.100.9", "192.0.2.62"},
       rule("KX-LOCAL-ACL-ssh-0", {"-s 192.0.2.62/32"})},
      {"RateLimitTcp", {"22:10:seconds:60:20", "110:10:seconds:60:20"},
       rule("KX-RATE-LIMIT", {"--dport 110 "})},
      {"RateLimitUdp", {"53:20:second:50", "161:7:minute:10"},
       rule("KX-RATE-LIMIT", {"--dport 161 "})},
      {"AccesslistDynamic", {"two.example", "old.example"},
       rule("KX-DYN-ACCESSLIST", {"-s 192.0.2.29/32"})},
      {"MtaOutputAcl", {R"("root")", R"("daemon")"}, rule("KX-SMTP_OUT", {"--uid-owner 1 "})},
      {"DnsOutputAcl", {R"("root")", R"("daemon")"}, user_1},
      {"IpsDomains", {"bare.example,A"}, rule("KX-IPS", {"0x2c=0x0:0xff"})},
  };
}

// A JSON list loses its last bytes, as when its writer is cut off; a line list turns into a sparse
// file just over the reader's bound.
void Damage(const Row& row) {
  if (row.form == Form::kLines) {
    std::filesystem::remove_all(row.path);
    ASSERT_EQ(Sh("truncate -s " + std::to_string(kListMax + 1) + " " + row.path).status, 0);
    return;
  }
  const std::string text = Text(row, row.good);
  hzn_testing::WriteFile(row.path, text.substr(0, text.size() - 6));
}

// The access list's own case: the deny list is rewritten beside the damaged access list. It is
// applied, with the last good access list's sources, and only those, excepted.
const std::vector<std::string> kNewerDeny = {
    R"({"ip": "203.0.113.0/24"})", R"({"ip": "198.51.100.7"})", R"({"ip": "198.51.100.77"})",
    R"({"ip": "192.0.2.70"})", R"({"ip": "192.0.2.71"})"};

enum class Between { kStop, kRestart };

void PrintTo(Between between, std::ostream* os) {
  *os << (between == Between::kStop ? "-stop" : "-restart");
}

class NewestList : public testing::TestWithParam<Between> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(LayGoodTree(false)); }

  // After the start over the damaged files: every row keeps B, and says where it came from.
  void ExpectNewest(const RunResult& r, const std::string& from) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Live live = Live::Read();
    for (const Older& older : OlderLists()) {
      const Row& row = RowNamed(older.row);
      SCOPED_TRACE(std::string("row ") + row.name);
      row.in_force(live);
      EXPECT_FALSE(older.removed_in(live)) << "an entry of the older list came back";
      EXPECT_THAT(r.out, testing::HasSubstr(row.path)) << "no line names the damaged file";
    }
    for (const char* chain : {"KX-ACCESSLIST", "KX-UPDATES", "KX-VWAF", "KX-VENLOWD-ACL",
                              "KX-LOCAL-ACL-ssh-0", "KX-DYN-ACCESSLIST", "KX-SMTP_OUT",
                              "KX-DNS_OUT"})
      EXPECT_THAT(r.out, testing::HasSubstr(std::string(chain) +
                                            " keeps its last good rules from " + from));
    EXPECT_THAT(r.out, testing::HasSubstr("its last good limits stay from " + from));
    EXPECT_THAT(r.out, testing::HasSubstr("KX-IPS keeps its last good domain rules from " + from));

    SCOPED_TRACE("deny list beside the damaged access list");
    EXPECT_THAT(r.out, testing::HasSubstr(
                           "/var/hzn/etc/accesslist.json cannot be decoded (unexpected end of "
                           "JSON input), the sources of KX-ACCESSLIST in " + from +
                           " are excepted from the deny list"));
    RowNamed("Denylist").in_force(live);
    EXPECT_MEMBER(live, "KX-DENYLIST", "198.51.100.77");
    EXPECT_FALSE(live.Member("KX-DENYLIST", "192.0.2.70")) << "an access-listed address is denied";
    EXPECT_MEMBER(live, "KX-DENYLIST", "192.0.2.71");
    ExpectNothingWider(live);
    if (HasFailure()) std::cerr << "-start said:\n" << r.out << r.err;
  }
};

TEST_P(NewestList, DamagedListKeepsTheNewestListInForce) {
  const std::vector<Older> olders = OlderLists();
  for (const Older& older : olders)
    ASSERT_NO_FATAL_FAILURE(WriteRow(RowNamed(older.row), Text(RowNamed(older.row), older.entries)));
  RunResult a = Firewall("-start");
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  {
    Live live = Live::Read();
    for (const Older& older : olders)
      ASSERT_TRUE(older.removed_in(live)) << older.row << ": list A is not in force";
  }
  RunResult between = Firewall(GetParam() == Between::kStop ? "-stop" : "-restart");
  ASSERT_EQ(between.status, 0) << between.out << between.err;

  for (const Older& older : olders) {
    const Row& row = RowNamed(older.row);
    ASSERT_NO_FATAL_FAILURE(WriteRow(row, Text(row, row.good)));
  }
  RunResult b = Firewall("-start");
  ASSERT_EQ(b.status, 0) << b.out << b.err;

  for (const Older& older : olders) ASSERT_NO_FATAL_FAILURE(Damage(RowNamed(older.row)));
  ASSERT_NO_FATAL_FAILURE(WriteRow(RowNamed("Denylist"), Text(RowNamed("Denylist"), kNewerDeny)));
  {
    SCOPED_TRACE("live rule set");
    ExpectNewest(Firewall("-start"), "the rule set in force");
  }
  if (GetParam() == Between::kRestart) return;

  // A reboot: none of the product's chains is live, and the stop snapshot still holds list A.
  ASSERT_EQ(Sh("iptables-restore " +
               hzn_testing::SourcePath("bin/hzn_firewall_core/testdata/live.fw"))
                .status,
            0);
  SCOPED_TRACE("after a reboot");
  ExpectNewest(Firewall("-start"),
               "the rule set last in force (/var/hzn/data/firewall/fw_last_in_force.fw)");
}

INSTANTIATE_TEST_SUITE_P(EveryChainRow, NewestList,
                         testing::Values(Between::kStop, Between::kRestart),
                         [](const testing::TestParamInfo<Between>& info) {
                           return info.param == Between::kStop ? "Stop" : "Restart";
                         });

}  // namespace
}  // namespace hzn_firewall
