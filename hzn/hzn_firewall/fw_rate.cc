/*
 * Turns the TCP and UDP rate limit lists into the chain KX-RATE-LIMIT and one log chain for each
 * protocol. fw_rate_limit() reads both files and hands them to _fw_rate_limit(), which sends the
 * lines through their protocol's parser; a parser gives back finished rules or an error text.
 * Rules made from the lists go into `out` and the row text in the same step. When a file cannot be
 * used, the rules are still built, but the result is an error in place of the text.
 */
#include "hzn/hzn_firewall/fw_rate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_packets.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx_file/file.h"

namespace hzn_firewall {
namespace {

constexpr char kWho[] = "fw_rate_limit";
constexpr char kChain[] = "KX-RATE-LIMIT";
constexpr char kTCPLog[] = "KX-RATE-LIMIT-TCP-LOG";
constexpr char kUDPLog[] = "KX-RATE-LIMIT-UDP-LOG";
// Has no -j: it only notes the source address and lets the packet go on. The entry holds no port,
// so a source's new TCP connections to other ports are recorded too.
constexpr char kRecord[] = "-p tcp ! -i lo ! -s 127.0.0.1 -m conntrack --ctstate NEW -m recent --set";

std::string fields(size_t n, size_t want) {
  return fmt::format("{} fields separated by \":\", not {}", n, want);
}

}  // namespace

// For example, 22:5:seconds:60:10 gives two rules for port 22: one matches the fifth new
// connection within 60 seconds, the other a source holding more than 10 at once. An empty line
// gives neither rule nor error.
TRateLine _rate_limit_tcp_line(const std::string& line) {
  std::vector<std::string> f = _split(line, ':');
  if (f.size() != 5) return {{}, line.empty() ? "" : fields(f.size(), 5)};
  // The list's own separator is ":", so a range is written 1000-2000.
  std::optional<std::string> port = PortItem(f[0]);
  if (!port) return {{}, "invalid port"};
  // Only the options of the recent match that take one value: any other would leave field 4 as
  // a stray word of the rule.
  bool value_ok = f[2] == "seconds"  ? RecentSeconds(f[3])
                  : f[2] == "name"   ? RE2::FullMatch(f[3], "[A-Za-z0-9_][A-Za-z0-9._-]{0,199}")
                  : f[2] == "mask"   ? IPv4Address(f[3])
                                     : false;
  if (!RE2::FullMatch(f[2], "[a-z-]+") || !(f[2] == "seconds" || f[2] == "name" || f[2] == "mask"))
    return {{}, "invalid option name"};
  if (!value_ok) return {{}, "invalid option value"};
  if (!ConnLimit(f[4])) return {{}, "invalid connection limit"};
  return {{fmt::format("-p tcp ! -i lo ! -s 127.0.0.1 --dport {} -m conntrack --ctstate NEW "
                       "-m recent --update --{} {} --hitcount {} -j KX-RATE-LIMIT-TCP-LOG",
                       *port, f[2], f[3], HitCount(f[1])),
           fmt::format("-p tcp ! -s 127.0.0.1 --dport {} --syn -m connlimit --connlimit-above {} "
                       "-j KX-RATE-LIMIT-TCP-LOG",
                       *port, f[4])},
          ""};
}

// 53:5:second:10 becomes --limit 10/second --limit-burst 5: the burst is the second field, the
// rate the last. The unit is checked before the rate because LimitRate() needs it.
TRateLine _rate_limit_udp_line(const std::string& line) {
  std::vector<std::string> f = _split(line, ':');
  if (f.size() != 4) return {{}, line.empty() ? "" : fields(f.size(), 4)};
  std::optional<std::string> port = PortItem(f[0]);
  if (!port) return {{}, "invalid port"};
  if (!LimitBurst(f[1])) return {{}, "invalid burst"};
  if (!RE2::FullMatch(f[2], "second|minute|hour|day")) return {{}, "invalid time unit"};
  if (!LimitRate(f[3], f[2])) return {{}, "invalid rate"};
  return {{fmt::format("-p udp ! -i lo ! -s 127.0.0.1 --dport {} -m limit --limit {}/{} "
                       "--limit-burst {} -j KX-RATE-LIMIT-UDP-LOG",
                       *port, f[3], f[2], f[1])},
          ""};
}

kx::Result<std::string> _fw_rate_limit(kx_iptables::TIPTablesOut& out, const TRateList& tcp,
                                       const TRateList& udp) {
  // Comes before the first ChainAdd(), so a missing capability leaves `out` untouched.
  if (auto err = test_reqs(
          {"FW_LIMIT_SUPPORT", "FW_CONNLIMIT_SUPPORT", "FW_RECENT_SUPPORT", "FW_LOG_SUPPORT"}))
    return err;
  TRowText text;
  auto rule = [&](const char* chain, const std::string& r) {
    AppendRule(out, "filter", chain, r);
    text.Line(std::string("-A ") + chain + " " + r);
  };
  for (const char* chain : {kChain, kTCPLog, kUDPLog}) {
    out.ChainAdd("filter", chain);
    text.Chain(chain);
  }
  rule("KX-INPUT-GROUP-ONE", std::string("-j ") + kChain);
  // Must precede the limits: with a hit count of 3, the third connection is then its own third hit
  // and is refused. Recorded afterwards, it would still see two.
  rule(kChain, kRecord);

  // A bad line is skipped alone: iptables-restore would refuse the whole set for it. A file that
  // cannot be used as a whole keeps its last good limits: the rules of the chain in force that
  // lead to its log chain.
  kx::Error unusable;
  auto lines = [&](const TRateList& file, const char* path, const char* log_chain,
                   TRateLine (*parse)(const std::string&)) {
    // A missing file is no failure: it adds no limits and keeps no old ones.
    if (file.Read.Missing) return;
    if (!file.Read.ok()) {
      const std::optional<std::string> kept =
          KeepLastRules(out, "filter", kChain, kChain, [&](const auto& r) {
            // The log chain tells the two protocols apart, so an unreadable UDP list does not
            // bring back old TCP rules.
            for (const auto& e : r.Elements)
              if (e.Flag == "-j" && e.Param == log_chain) return true;
            return false;
          });
      kx::Error err = ListKept(kWho, file.Read,
                               kept ? "its last good limits stay from " + *kept
                                    : "no last good limits: the file adds none");
      Log(err.text());
      if (!unusable) unusable = err;
      return;
    }
    for (const TListLine& line : file.Lines) {
      TRateLine r = parse(line.Text);
      if (!r.Error.empty())
        Log(fmt::format("hzn_firewall.fw_rate_limit:error:{}:{}:{}", path, line.No, r.Error));
      for (const std::string& text : r.Rules) rule(kChain, text);
    }
  };
  lines(tcp, kRateLimitTCPPath, kTCPLog, _rate_limit_tcp_line);
  lines(udp, kRateLimitUDPPath, kUDPLog, _rate_limit_udp_line);
  // Ends the chain for packets that no rule above sent away; a rule added after it would never be
  // reached.
  rule(kChain, "--jump RETURN");

  bool logging = Config.Get("FW_RATE_LIMIT_LOG") != "no";
  if (logging)
    rule(kTCPLog,
         "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix "
         "\"DROP_KX_T_RATE \" --log-tcp-sequence --log-tcp-options --log-ip-options");
  // Stays outside the logging switch, so the reject is there either way. iptables accepts
  // tcp-reset only in a rule with -p tcp.
  rule(kTCPLog, "-p tcp -j REJECT --reject-with tcp-reset");
  if (logging)
    rule(kUDPLog,
         "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix "
         "\"DROP_KX_U_RATE \" --log-tcp-sequence --log-tcp-options --log-ip-options");
  rule(kUDPLog, "-p udp -j REJECT --reject-with icmp-host-prohibited");
  // The row file keeps describing the last good lists.
  if (unusable) return unusable;
  return std::move(text).Done();
}

// Both lists are read first, so messages on over-long lines come ahead of those on bad fields.
kx::Result<std::string> fw_rate_limit(kx_iptables::TIPTablesOut& out) {
  TRateList tcp, udp;
  tcp.Read = ReadListLines(kRateLimitTCPPath, kWho, tcp.Lines);
  udp.Read = ReadListLines(kRateLimitUDPPath, kWho, udp.Lines);
  return _fw_rate_limit(out, tcp, udp);
}

}  // namespace hzn_firewall
