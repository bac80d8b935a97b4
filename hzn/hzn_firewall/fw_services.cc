/*
 * Turns inbound port settings and per-service access-list files into rules of the "filter" table.
 * Both builders add a chain to the caller's rule set, append rules through AppendRule and build a
 * description text alongside. Rule order carries the meaning: accepts come first, then logging,
 * then a DROP that ends the chain. Text from settings, file names and list lines has to pass a
 * grammar check before it enters a rule; what fails is logged and left out, and building goes on.
 */
#include "hzn/hzn_firewall/fw_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/go.h"
#include "kx/scanner.h"
#include "kx_common/common.h"
#include "kx_file/file.h"

namespace hzn_firewall {

using kx_iptables::TIPTablesOut;

namespace {

constexpr char kInputChain[] = "KX-Firewall-INPUT";

// Appended before the port rules. The first entry is the jump that leads packets into the chain;
// the others let loopback, ICMP and two IP protocols through whatever the settings say.
const std::vector<fw_rule> kInboundHead = {
    {"KX-INPUT-GROUP-FOUR", "-j KX-Firewall-INPUT"},
    {kInputChain, "-i lo -j ACCEPT"},
    {kInputChain, "-p icmp --icmp-type any -j ACCEPT"},
    {kInputChain, "-p 50 -j ACCEPT"},
    {kInputChain, "-p 51 -j ACCEPT"},
};
// Matches TCP only, so a dropped UDP packet leaves no log line.
constexpr char kInboundLog[] =
    "-p tcp -m multiport ! --dport 110,143 -m limit --limit 1/second -j LOG --log-level info "
    "--log-prefix \"DROP_KX_INPUT \" --log-tcp-sequence --log-tcp-options --log-ip-options";

// The empty check is needed because std::all_of is true for an empty range; without it
// "INPUT--tcp-22-acl" would pass with an empty label.
bool all_of(std::string_view s, bool (*ok)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), ok);
}
// The cast matters: std::isalnum is undefined for negative values, which a plain char above 127
// can be.
bool label_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool proto_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Entry names of the directory in byte order.
kx::Result<std::vector<std::string>> dir_names(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms do not throw. A failure midway ends the loop, and the names read so far
  // are then given up for an error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return kx::Err("open " + dir + ": " + ec.message());
  // Directory order is unspecified, and _local_service numbers its chains by position, so sorting
  // gives the same files the same chain names on each start.
  std::sort(names.begin(), names.end());
  return names;
}

// One source line of an access-list file: an address or network, or a range "a:b" or "a-b" of
// two addresses, which comes back as "a-b" with `range` set. Empty, with why, when the line is
// neither or would admit every source.
std::string acl_source(const std::string& line, bool& range, std::string_view& why) {
  range = false;
  if (IPv4Network(line)) {
    why = SourceFault(line);
    return why.empty() ? line : "";
  }
  for (char sep : {':', '-'}) {
    std::vector<std::string> parts = _split(line, sep);
    if (parts.size() == 2 && IPv4Address(parts[0]) && IPv4Address(parts[1])) {
      why = SourceRangeFault(parts[0], parts[1]);
      if (!why.empty()) return "";
      range = true;
      return parts[0] + "-" + parts[1];
    }
  }
  why = "not an IPv4 address, network or range";
  return "";
}

}  // namespace

std::string _shown(std::string_view text) {
  constexpr size_t kMax = 64;
  // The cut counts input bytes before escaping, so the quoted result can be longer than 64
  // characters.
  std::string shown = fmt::format("{:?}", text.substr(0, kMax));
  return text.size() > kMax ? shown + "..." : shown;
}

bool _source_entry(std::string_view kind, std::string_view entry,
                   const std::function<void(std::string_view)>& skip) {
  std::string_view why = SourceFault(entry);
  if (why.empty()) return true;
  // The message is a temporary seen through a string_view: skip must copy whatever it keeps after
  // the call.
  skip(fmt::format("{} {}, {}", kind, _shown(entry), why));
  return false;
}

void _append(TIPTablesOut& out, const std::vector<fw_rule>& rules) {
  for (const fw_rule& r : rules) AppendRule(out, "filter", r.Chain, r.Text);
}

std::vector<std::string> _split(std::string_view value, char sep) {
  std::vector<std::string> items;
  for (;;) {
    // At the last item find gives npos and substr takes the whole rest, so "22,,80" yields "22",
    // "" and "80".
    size_t at = value.find(sep);
    items.emplace_back(value.substr(0, at));
    if (at == std::string_view::npos) return items;
    value.remove_prefix(at + 1);
  }
}

std::vector<std::string> _port_items(std::string_view setting, std::string_view value) {
  std::vector<std::string> ports;
  for (const std::string& item : _split(value, ',')) {
    if (item.empty()) continue;
    if (std::optional<std::string> port = PortItem(item)) {
      ports.push_back(std::move(*port));
      continue;
    }
    Log(fmt::format("hzn_firewall.ports:error:{}: port item {} skipped, not a port 1-65535 or "
                    "a range low-high",
                    setting, _shown(item)));
  }
  return ports;
}

std::string _inbound_services(TIPTablesOut& out, const std::string& tcp, const std::string& udp) {
  out.ChainAdd("filter", kInputChain);
  std::string desc = fmt::format("*filter\n:{} - [0:0]\n", kInputChain);
  // Sends each rule to the rule set and to the description, so the two stay in the same order.
  auto add = [&](std::string_view chain, const std::string& text) {
    AppendRule(out, "filter", chain, text);
    desc += fmt::format("-A {} {}\n", chain, text);
  };
  for (const fw_rule& r : kInboundHead) add(r.Chain, std::string(r.Text));
  // Only the exact text "no" lifts the restriction. An empty value lists no port, so new
  // connections of that protocol from outside loopback fall through to the DROP.
  const bool tcp_on = tcp != "no", udp_on = udp != "no";
  if (tcp_on)
    for (const std::string& port : _port_items("FW_INBOUND_TCP_SERVICES", tcp))
      add(kInputChain, "-m conntrack --ctstate NEW -m tcp -p tcp --dport " + port + " -j ACCEPT");
  if (udp_on)
    for (const std::string& port : _port_items("FW_INBOUND_UDP_SERVICES", udp))
      add(kInputChain, "-m conntrack --ctstate NEW -m udp -p udp --dport " + port + " -j ACCEPT");
  // A protocol whose list is "no" is not restricted here.
  if (!udp_on) add(kInputChain, "-p udp -m conntrack --ctstate NEW -j ACCEPT");
  if (!tcp_on) add(kInputChain, "-p tcp -m conntrack --ctstate NEW -j ACCEPT");
  // LOG does not end the walk through the chain, so it has to stand before the DROP; after it, it
  // would never be reached.
  add(kInputChain, kInboundLog);
  // Matches every connection state, while the port rules above accept NEW only.
  add(kInputChain, "-j DROP");
  return desc + "COMMIT\n";
}

kx::Result<std::string> fw_inbound_services(TIPTablesOut& out) {
  return _inbound_services(out, Config.Get("FW_INBOUND_TCP_SERVICES"),
                           Config.Get("FW_INBOUND_UDP_SERVICES"));
}

// "INPUT-ssh-tcp-2222-acl" with n = 0 gives label ssh, protocol tcp, port 2222 and chain
// KX-LOCAL-ACL-ssh-0. Since "-" separates the fields, a port range in a name needs ":". Fields
// after the fourth are ignored.
kx::Result<fw_acl_name> _acl_name(std::string_view name, int n) {
  std::vector<std::string> fields = _split(name, '-');
  if (fields.size() < 4) return kx::Err("fewer than four fields separated by \"-\"");
  fw_acl_name acl{fields[1], fields[2], fields[3], ""};
  if (!all_of(acl.Label, label_char)) return kx::Err("service label is not plain");
  if (!all_of(acl.Proto, proto_char)) return kx::Err("protocol is not plain");
  // --dport exists only for these; any other protocol makes iptables-restore refuse the file.
  if (!kx_common::InArray(acl.Proto, std::vector<std::string>{"tcp", "udp", "sctp", "dccp"}))
    return kx::Err("protocol " + acl.Proto + " has no ports");
  if (!PortRange(acl.Port)) return kx::Err("port is not a port 1-65535 or a range low:high");
  // The number keeps files with the same label apart, such as a TCP and a UDP list of one service.
  // It also counts towards the length limit, so a label that fits with 9 may not fit with 10.
  acl.Chain = fmt::format("KX-LOCAL-ACL-{}-{}", acl.Label, n);
  if (!ChainName(acl.Chain))
    return kx::Err(fmt::format("chain name {} is longer than {} characters", acl.Chain,
                               kChainNameMax));
  return acl;
}

kx::Result<std::string> _local_service(TIPTablesOut& out, const std::string& dir,
                                       const std::string& desc_dir) {
  constexpr char kWho[] = "fw_local_service";
  kx::Result<std::vector<std::string>> names = dir_names(dir);
  if (!names.ok()) return names.error();
  std::string desc;
  kx::Error first;
  int n = -1;
  for (const std::string& file : *names) {
    if (!file.starts_with("INPUT") || !file.ends_with("acl")) continue;
    // Counted before the name is checked, so a file with a refused name still uses up a number.
    // Adding or removing a file renames the chains of those sorted after it.
    ++n;
    const std::string path = dir + "/" + file;
    kx::Result<fw_acl_name> acl = _acl_name(file, n);
    if (!acl.ok()) {
      Log(fmt::format("hzn_firewall.fw_local_service:error:{}: skipped, {}", path,
                      acl.error().text()));
      continue;
    }
    // One bad line costs only itself: the chain keeps the port restricted to the other sources.
    // A file that cannot be used as a whole keeps the port restricted to its last good sources,
    // or to none; the other services still get theirs, and the row reports the first such error
    // once all are built.
    std::vector<TListLine> lines;
    TListRead read = ReadListLines(path, kWho, lines);
    // Neither chain nor jump is added in this case, so this file puts no restriction on its port.
    if (read.Missing) {
      Log(fmt::format("hzn_firewall.fw_local_service:error:{}: skipped, {}", path,
                      read.Unusable.text()));
      if (!first) first = read.Unusable;
      continue;
    }
    const auto& [label, proto, port, chain] = *acl;
    // The chain has to exist before a rule jumps to it.
    out.ChainAdd("filter", chain);
    AppendRule(
        out, "filter", "KX-INPUT-GROUP-ONE",
        fmt::format("-p {} --dport {} -m conntrack --ctstate NEW -j {}", proto, port, chain));
    if (!read.ok()) {
      // A chain of that name held the same service's rules when the files were the same; one
      // left from another service matches another port, which closes this one.
      const std::optional<std::string> kept = KeepLastRules(out, "filter", chain, chain);
      // Closes the chain whether or not earlier rules were found to keep.
      AppendRule(out, "filter", chain, "-j DROP");
      kx::Error err = ListKept(
          kWho, read, KeptText(chain, kept, "no last good rules: " + chain + " admits no source"));
      Log(err.text());
      if (!first) first = err;
      continue;
    }
    if (desc.empty())
      desc = fmt::format(
          "*filter\n:{0} - [0:0]\n-I KX-INPUT-GROUP-ONE -p {1} --dport {2} -m conntrack "
          "--ctstate NEW -j {0}-LOG\n",
          chain, proto, port);
    bool log = false;
    for (const TListLine& raw : lines) {
      std::string line = kx::TrimSpace(raw.Text);
      // May stand on any line. It is only remembered here, because the log rule must follow all
      // the accepts.
      if (line == "LOG=yes") {
        log = true;
        continue;
      }
      if (line.empty()) continue;
      bool range = false;
      std::string_view why;
      std::string source = acl_source(line, range, why);
      if (source.empty()) {
        SkipLine(kWho, path, raw.No, why);
      } else if (range) {
        AppendRule(out, "filter", chain,
                   fmt::format("-p {} --dport {} -m iprange --src-range {} -m conntrack --ctstate "
                               "NEW -j ACCEPT",
                               proto, port, source));
      } else {
        // The jump has already matched protocol and port. Repeating them keeps the rule harmless
        // if it is later kept under a chain name that has passed to another service: it no longer
        // matches there, and the DROP decides.
        std::string rule = fmt::format(
            "-p {} --dport {} -s {} -m conntrack --ctstate NEW -j ACCEPT", proto, port, source);
        AppendRule(out, "filter", chain, rule);
        desc += fmt::format("-I {} {}\n", chain, rule);
      }
    }
    if (log) {
      // Packets over the rate limit skip the log rule and are dropped unlogged. LogPrefix shortens
      // the chain name: KX-LOCAL-ACL-mysql-1 gives "LOCAL-ACL-mysql-1 acl DROP ", 27 characters,
      // where the full name would make 30 and iptables takes 29.
      std::string rule = fmt::format(
          "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix \"{}\" "
          "--log-tcp-sequence --log-tcp-options --log-ip-options",
          LogPrefix(chain, " acl DROP "));
      AppendRule(out, "filter", chain, rule);
      desc += fmt::format("-A {} {}\n", chain, rule);
    }
    // A list without one usable source therefore closes the port to new connections.
    AppendRule(out, "filter", chain, "-j DROP");
    desc += fmt::format("-A {} -j DROP\n", chain);
    // Unlike an unusable list, a failed write ends the build at once: later files get no chain,
    // while the rules added so far stay in `out`.
    if (auto err = kx_file::FileWriteNew(desc_dir + "50-" + chain + ".fw", desc, 0644))
      return err;
  }
  // An error here does not mean that `out` is unchanged; it holds the chains of the other services
  // too.
  if (first) return first;
  return desc;
}

kx::Result<std::string> fw_local_service(TIPTablesOut& out) {
  return _local_service(out, kServiceAclDir, kFirewallDataDir);
}

}  // namespace hzn_firewall
