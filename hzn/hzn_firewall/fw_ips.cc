#include "hzn/hzn_firewall/fw_ips.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_packets.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/go.h"
#include "kx_file/file.h"

namespace hzn_firewall {
namespace {

constexpr char kWho[] = "fw_ips";
constexpr char kChain[] = "KX-IPS";
constexpr char kLimit[] = "-m limit --limit 10/minute --limit-burst 2";
constexpr char kShellshock1[] = "-p tcp ! --dport 80 -m string --hex-string \"|3A 20 28 29 20 7B|\" --algo bm";
constexpr char kShellshock6[] =
    "-p udp -m multiport --dports 67:69 -m string --hex-string \"|28 29 20 7B|\" --algo bm";
constexpr char kHeartbleedTest[] = "-m u32 --u32 \"52=0x18030000:0x1803FFFF\"";
constexpr char kDnsQuery[] = "! -i lo ! -s 127.0.0.1 -p udp --dport 53 -m u32 --u32";
// Root name, type ANY.
constexpr char kDdos1[] = "\"0x28=0x0000ff00\"";
// The query name begins with isc.org, a known amplification domain.
constexpr char kDdos2[] = "\"0x28=0x03697363&&0x2c=0x036f7267\"";
// The query name is the top-level name sl.
constexpr char kDdos3[] = "\"0x28=0x02736c00\"";
// A listed amplification domain in DNS wire form, matched anywhere in the query.
constexpr char kListedDomain[] =
    "-p udp --dport 53 -m string --algo bm --hex-string \"|03|any|08|dnsflood|03|com\" -j DROP";
constexpr char kNtpQuery[] =
    "! -i lo ! -s 127.0.0.1 -p udp --dport 123 -m u32 --u32 \"0>>22&0x3C@8&0xFF=42\"";
constexpr char kTkey[] = "-p udp --dport 53 -m string --algo bm --hex-string \"| 00F900FF |\"";

std::string log_tail(const std::string& prefix, bool tcp_options) {
  std::string tail = fmt::format("-j LOG --log-level info --log-prefix \"{}\"", prefix);
  if (tcp_options) tail += " --log-tcp-sequence --log-tcp-options";
  return tail + " --log-ip-options";
}

std::string dns_log(const char* test, const char* name) {
  return fmt::format("{} {} {} {}", kDnsQuery, test, kLimit,
                     log_tail(fmt::format("DROP_KX: {} ", name), false));
}

// The script lies outside the system: its answer, one u32 test, is a line, and it has no reason
// to take long.
kx_exec::TCmdResult run_script(const fwTIPSDomain& d) {
  return kx_exec::Exec(kIPSPython, {kIPSScript, "--qname", d.Domain, "--qtype", d.QueryType},
                       {.MaxOutput = 64 << 10, .Limit = std::chrono::seconds(30)});
}

}  // namespace

std::optional<std::string> _u32_test(std::string_view output) {
  size_t end = output.find_last_not_of(" \t\r\n\v\f");
  std::string test(output.substr(0, end == std::string_view::npos ? 0 : end + 1));
  // Blanks stay inside one word of the rule only within quotes.
  bool quoted = test.size() >= 2 && test.front() == '"' && test.back() == '"';
  std::string_view bare = quoted ? std::string_view(test).substr(1, test.size() - 2) : test;
  if (!U32Test(bare, quoted)) return std::nullopt;
  return test;
}

std::vector<fwTIPSDomain> _ips_domains(const std::vector<TListLine>& lines) {
  std::vector<fwTIPSDomain> domains;
  for (const TListLine& line : lines) {
    std::string trimmed = kx::TrimSpace(line.Text);
    if (trimmed.empty()) continue;
    size_t comma = trimmed.find(',');
    if (comma == std::string::npos || trimmed.find(',', comma + 1) != std::string::npos) {
      SkipLine(kWho, kIPSDomainsPath, line.No,
               _shown(trimmed) + " is not <domain>,<query type>");
      continue;
    }
    domains.push_back({trimmed.substr(0, comma), trimmed.substr(comma + 1)});
  }
  return domains;
}

namespace {

// The rules of the custom domains in the last good KX-IPS: each domain's LOG rule and the DROP
// rule of the same test. The fixed DNS signatures have no custom LOG rule, so they stay out.
// Returns where they were in force.
// A u32 test as the kernel gives it back: without quotes, lower case, hex numbers without
// leading zeros ("0x04676f6f" is listed as "0x4676f6f").
std::string u32_key(std::string_view test) {
  if (test.size() >= 2 && test.front() == '"' && test.back() == '"')
    test = test.substr(1, test.size() - 2);
  std::string key;
  for (size_t i = 0; i < test.size(); ++i) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(test[i])));
    key += c;
    // After "0x", a zero that another hex digit follows is dropped.
    if (c == 'x' && i > 0 && test[i - 1] == '0')
      while (i + 2 < test.size() && test[i + 1] == '0' &&
             std::isxdigit(static_cast<unsigned char>(test[i + 2])))
        ++i;
  }
  return key;
}

std::optional<std::string> keep_domain_rules(kx_iptables::TIPTablesOut& out,
                                              const std::set<std::string>& built = {}) {
  std::set<std::string> tests;
  auto param = [](const kx_iptables::TIPTablesRule& rule, std::string_view flag) {
    for (const auto& e : rule.Elements)
      if (e.Flag == flag) return e.Param;
    return std::string();
  };
  std::optional<TLastRules> last = LastRules("filter", kChain);
  if (!last) return std::nullopt;
  for (const auto& rule : last->Rules)
    if (param(rule, "--log-prefix").find("DNS_CUSTOM") != std::string::npos)
      tests.insert(param(rule, "--u32"));
  tests.erase("");
  return KeepLastRules(out, "filter", kChain, kChain,
                       [&](const kx_iptables::TIPTablesRule& rule) {
                         const std::string test = param(rule, "--u32");
                         return tests.contains(test) && !built.contains(u32_key(test));
                       });
}

}  // namespace

kx::Result<std::string> _fw_ips(kx_iptables::TIPTablesOut& out, const TIPSList& read_list,
                                const TIPSScript& script) {
  bool logging = Config.Get("FW_IPS_LOG") == "yes";
  if (logging) {
    if (auto err = test_reqs({"FW_LOG_SUPPORT", "FW_U32_SUPPORT"})) return {"", err};
  }
  // Every signature needs the string or u32 match; a kernel without them would refuse the whole
  // generated set, so without u32 they stay out and the row only hangs in its empty chain.
  bool signatures = logging || test_reqs({"FW_U32_SUPPORT"}).ok();
  if (!signatures) Log("hzn_firewall.fw_ips:error:Requirement not met: FW_U32_SUPPORT");

  std::vector<fwTIPSDomain> domains;
  std::vector<TListLine> lines;
  const TListRead list = read_list(lines);
  // A list that is there but cannot be used keeps the domain rules of the last good one.
  const bool unusable = !list.ok() && !list.Missing;
  if (list.Missing) {
    Log("hzn_firewall.fw_ips:error:" + list.Unusable.text());
  } else if (unusable && !logging) {
    // Domain rules come with logging only: there is nothing to keep.
    Log(ListError(kWho, list).text());
  } else if (list.ok()) {
    domains = _ips_domains(lines);
    if (domains.empty()) Log("hzn_firewall.fw_ips:error:no valid domains provided");
  }

  out.ChainAdd("filter", kChain);
  AppendRule(out, "filter", "KX-INPUT-GROUP-ONE", std::string("-j ") + kChain);
  TRowText text;
  text.Chain(kChain);
  text.Line(std::string("-I KX-INPUT-GROUP-ONE -j ") + kChain);
  auto rule = [&](const std::string& r, bool described = true) {
    AppendRule(out, "filter", kChain, r);
    if (described) text.Line(std::string("-A ") + kChain + " " + r);
  };

  if (logging) {
    rule(fmt::format("{} {} {}", kShellshock1, kLimit, log_tail("DROP_KX: SHELLSHOCK1 ", true)));
    rule(fmt::format("{} {} {}", kShellshock6, kLimit, log_tail("DROP_KX: SHELLSHOCK6 ", true)));
    rule(fmt::format("-p tcp ! -i lo --dport 443 {} {} {}", kHeartbleedTest, kLimit,
                     log_tail("DROP_KX: HEARTBLEED ", true)));
    rule(dns_log(kDdos1, "DNS_DDOS1"));
    rule(dns_log(kDdos2, "DNS_DDOS2"));
    rule(dns_log(kDdos3, "DNS_DDOS3"));
    rule(kListedDomain, false);
    if (unusable) {
      const std::optional<std::string> kept = keep_domain_rules(out);
      Log(ListKept(kWho, list,
                   kept ? "KX-IPS keeps its last good domain rules from " + *kept
                        : "no last good rules: no domain rule")
              .text());
    }
    // The domains whose rules the script could not give, and the tests of those it gave.
    std::vector<std::string> failed;
    std::set<std::string> built;
    for (const fwTIPSDomain& d : domains) {
      // The script would take the name for one of its options.
      if (d.Domain.starts_with("-")) {
        Log(fmt::format("hzn_firewall.fw_ips:error:{}:invalid domain", d.Domain));
        continue;
      }
      kx_exec::TCmdResult r = script(d);
      if (r.Failed()) {
        // The script's own words, else the runner's (a script it had to end says nothing).
        std::string why = kx::TrimSpace(r.Err_b);
        Log(fmt::format("hzn_firewall.fw_ips:error:{}:{}", d.Domain, why.empty() ? r.Err_s : why));
        failed.push_back(d.Domain);
        continue;
      }
      std::optional<std::string> test = _u32_test(r.Out_b);
      if (!test) {
        Log(fmt::format("hzn_firewall.fw_ips:error:{}:invalid u32 test", d.Domain));
        failed.push_back(d.Domain);
        continue;
      }
      built.insert(u32_key(*test));
      rule(fmt::format("! -i lo ! -s 127.0.0.1 -p udp --dport 53 -m u32 --u32 {} {} {}", *test,
                       kLimit, log_tail("DROP_KX: DNS_CUSTOM ", false)));
      rule(fmt::format("! -i lo ! -s 127.0.0.1 -p udp --dport 53 -m u32 --u32 {} -j DROP", *test));
    }
    // A script that failed is no answer: the rules in force stay for the domains it could not
    // give. Rules carry no domain name, so every custom domain rule in force that this start did
    // not build stays, until the script answers again.
    if (!failed.empty()) {
      if (std::optional<std::string> kept = keep_domain_rules(out, built))
        Log(fmt::format("hzn_firewall.fw_ips:error:no rule built for {}, KX-IPS keeps the custom "
                        "domain rules from {} that this start did not build",
                        kx::FormatList(failed), *kept));
    }
    rule(fmt::format("{} {} -j LOG --log-level info --log-prefix \"DROP_KX: NTP_DDOS \"  "
                     "--log-ip-options",
                     kNtpQuery, kLimit));
    rule(fmt::format("{} {} -j LOG --log-level info --log-prefix \"DROP_KX: CVE-2015-5477\"",
                     kTkey, kLimit));
  }

  if (signatures) {
    rule(std::string(kShellshock1) + " -j DROP");
    rule(std::string(kShellshock6) + " -j DROP");
    rule(fmt::format("-p tcp --dport 443 {} -j  DROP", kHeartbleedTest));
    for (const char* test : {kDdos1, kDdos2, kDdos3})
      rule(fmt::format("{} {} -j  DROP", kDnsQuery, test));
    rule(std::string(kNtpQuery) + " -j  DROP");
    rule(std::string(kTkey) + " -j DROP");
  }
  return std::move(text).Done();
}

kx::Result<std::string> fw_ips(kx_iptables::TIPTablesOut& out) {
  auto read = [](std::vector<TListLine>& lines) {
    return ReadListLines(kIPSDomainsPath, kWho, lines);
  };
  return _fw_ips(out, read, run_script);
}

}  // namespace hzn_firewall
