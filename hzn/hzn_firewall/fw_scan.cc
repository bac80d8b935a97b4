/*
 * Builds rows of filter rules against port scans, each both as entries in the given rule set and
 * as text for the caller. The flag tests are a fixed table handed to _logged_tests_row. The psd
 * and lscan rows check the kernel's capabilities first and return an error before they touch the
 * rule set. Their packets come from KX-INPUT-GROUP-ONE into a chain of the row, and those that
 * match are logged at a limited rate and dropped. Values from settings or the port list pass
 * Number or PortItem before they become words of a rule.
 */
#include "hzn/hzn_firewall/fw_scan.h"

#include <fmt/format.h>

#include <utility>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_packets.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/json.h"
#include "kx_file/file.h"

namespace hzn_firewall {
namespace {

// "ALL" stays as written: tests that match the same packets stay distinct rules.
const std::vector<const char*> kFlagTests = {
    "-p tcp --tcp-flags FIN,SYN FIN,SYN -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags FIN,RST FIN,RST -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags SYN,RST SYN,RST -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ACK,PSH PSH -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ACK,FIN FIN -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags SYN,URG SYN,URG -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags FIN,URG,PSH FIN,URG,PSH -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,PSH,URG -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG NONE -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG FIN,SYN,RST,PSH,ACK,URG -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL ALL -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL NONE -j KX-PORTSCAN-LOG",
    "-p tcp --sport 0 -j KX-PORTSCAN-LOG",
    "-p tcp --dport 0 -j KX-PORTSCAN-LOG",
    "-p udp --sport 0 -j KX-PORTSCAN-LOG",
    "-p udp --dport 0 -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL SYN,FIN -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL ACK,PSH,RST -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL FIN,PSH,RST -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL SYN,PSH -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL SYN,ACK,PSH -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL FIN,URG,PSH -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL URG,PSH,SYN,FIN -j KX-PORTSCAN-LOG",
    "-p tcp --tcp-flags ALL SYN,RST,ACK,FIN,URG -j KX-PORTSCAN-LOG",
};

// The doubled spaces set this apart from what scan_log would give, so replacing it with a scan_log
// call changes the string handed to _logged_tests_row.
constexpr char kPortScanLog[] =
    "-m limit --limit 1/second -j LOG  --log-level info --log-prefix \"DROP_KX_PORTSCAN \"  "
    "--log-tcp-sequence  --log-tcp-options  --log-ip-options";

// LOG does not end a packet's way through a chain, so callers must add a DROP rule after this one.
// The limit applies to the log line alone: packets above the rate skip it and still reach the
// DROP. A prefix ends in a space to keep it apart from the packet's fields, and must fit the 29
// characters iptables allows; the longest passed here, "DROP_KX_ADVSCAN ", has 16.
std::string scan_log(const char* prefix) {
  return fmt::format(
      "-m limit --limit 1/second -j LOG --log-level info --log-prefix \"{}\" "
      "--log-tcp-sequence --log-tcp-options --log-ip-options",
      prefix);
}

// The order is part of the rule: fw_port_scan_advanced puts the values into its text by position,
// so moving a name here would swap two thresholds or weights without an error.
constexpr const char* kPsdSettings[] = {"PSD_W_THRSH", "PSD_DELAY", "PSD_LO", "PSD_HI"};

// One lscan kind: its switch, chain, test and log prefix.
struct LowLevel {
  const char* setting;
  // The row derives the logging chain by adding "-LOG" to this name; both names must also stand in
  // kChains to be declared.
  const char* chain;
  // Holds its own jump, whose target must be the chain name plus "-LOG", or matches would miss the
  // log and drop rules.
  const char* test;
  const char* prefix;
};

constexpr LowLevel kSyn = {"FW_DROP_SYNSCAN", "KX-PORTSCAN-SYNSCAN",
                           "! -i lo -p tcp -m lscan --synscan -j KX-PORTSCAN-SYNSCAN-LOG",
                           "DROP_KX_SSCAN "};
constexpr LowLevel kStealth = {"FW_DROP_STEALTH_SCAN", "KX-PORTSCAN-STEALTHSCAN",
                               "-p tcp -m lscan --stealth -j KX-PORTSCAN-STEALTHSCAN-LOG",
                               "DROP_KX_STSCAN "};
constexpr LowLevel kConnect = {
    "FW_DROP_CONNECT_SCAN", "KX-PORTSCAN-CONNECTSCAN",
    "-i lo ! -s 127.0.0.1 -p tcp -m lscan --cnscan -j KX-PORTSCAN-CONNECTSCAN-LOG",
    "DROP_KX_CNSCAN "};

}  // namespace

kx::Result<std::string> fw_port_scan(kx_iptables::TIPTablesOut& out) {
  return _logged_tests_row(out, "KX-PORTSCAN", kFlagTests, kPortScanLog);
}

kx::Result<std::string> fw_port_scan_advanced(kx_iptables::TIPTablesOut& out) {
  if (auto err = test_reqs({"FW_PSD_SUPPORT"})) return err;
  // The values become words of the rule: anything but a number could add options to it or make
  // iptables-restore refuse the whole set.
  std::vector<std::string> values;
  // Stops at the first bad value and names its setting. Nothing has been added to out by then, so
  // a refused row leaves the rule set as it was.
  for (const char* name : kPsdSettings) {
    values.push_back(Config.Get(name));
    if (!Number(values.back(), 0, UINT32_MAX))
      return kx::Err(fmt::format("hzn_firewall.fw_port_scan_advanced:error:{} is not a number",
                                 name));
  }
  std::string psd = fmt::format(
      "! -i lo -p tcp -m psd --psd-weight-threshold {} --psd-delay-threshold {} "
      "--psd-lo-ports-weight {} --psd-hi-ports-weight {} -j KX-PORTSCAN-ADVANCED",
      values[0], values[1], values[2], values[3]);
  std::string log = scan_log("DROP_KX_ADVSCAN ");
  // The chain is declared before the jump to it and its own rules are added; log must come before
  // DROP, which ends the packet's way.
  out.ChainAdd("filter", "KX-PORTSCAN-ADVANCED");
  AppendRule(out, "filter", "KX-INPUT-GROUP-ONE", psd);
  AppendRule(out, "filter", "KX-PORTSCAN-ADVANCED", log);
  AppendRule(out, "filter", "KX-PORTSCAN-ADVANCED", "-j DROP");

  // The text is written separately from the calls on out, so a change to a rule above has to be
  // made here too.
  TRowText text;
  text.Chain("KX-PORTSCAN-ADVANCED");
  text.Line("-I KX-INPUT-GROUP-ONE " + psd);
  text.Line("-A KX-PORTSCAN-ADVANCED " + log);
  text.Line("-A KX-PORTSCAN-ADVANCED -j DROP");
  return std::move(text).Done();
}

fwTGrabScan _grab_scan_ports() {
  fwTGrabScan ports;
  TListRead r = ReadJSONList(kGrabScanPortsPath, "fw_port_scan_lowlevel", ports);
  // A missing file is an ordinary state and stays silent; other failures are logged.
  if (!r.ok() && !r.Missing)
    Log(ListKept("fw_port_scan_lowlevel", r, "no port is watched for grab scans").text());
  // Returns a new empty list rather than ports, so nothing a failed read may have left in it
  // becomes a rule.
  if (!r.ok()) return {};
  return ports;
}

kx::Result<std::string> _fw_port_scan_lowlevel(kx_iptables::TIPTablesOut& out,
                                               const std::function<fwTGrabScan()>& read_ports) {
  if (auto err = test_reqs({"FW_LOG_SUPPORT", "FW_LSCAN_SUPPORT"})) return err;
  constexpr const char* kChains[] = {
      "KX-PORTSCAN-GRABSCAN",    "KX-PORTSCAN-GRABSCAN-LOG",    "KX-PORTSCAN-SYNSCAN",
      "KX-PORTSCAN-SYNSCAN-LOG", "KX-PORTSCAN-STEALTHSCAN",     "KX-PORTSCAN-STEALTHSCAN-LOG",
      "KX-PORTSCAN-CONNECTSCAN", "KX-PORTSCAN-CONNECTSCAN-LOG",
  };
  constexpr const char* kEntered[] = {"KX-PORTSCAN-GRABSCAN", "KX-PORTSCAN-SYNSCAN",
                                      "KX-PORTSCAN-STEALTHSCAN", "KX-PORTSCAN-CONNECTSCAN"};
  TRowText text;
  // All eight chains are declared whatever the switches say, and before any jump, because iptables
  // refuses a jump to a chain that does not exist.
  for (const char* chain : kChains) {
    out.ChainAdd("filter", chain);
    text.Chain(chain);
  }
  // The order of kEntered is the order in which packets meet the kinds. A chain whose switch is
  // off is empty, and packets come straight back from it.
  for (const char* chain : kEntered) {
    AppendRule(out, "filter", "KX-INPUT-GROUP-ONE", std::string("-j ") + chain);
    text.Line(std::string("-A KX-INPUT-GROUP-ONE -j ") + chain);
  }
  // Adds each rule to out and to the text in one step, to keep the two from drifting apart.
  auto rule = [&](const std::string& chain, const std::string& r) {
    AppendRule(out, "filter", chain, r);
    text.Line("-A " + chain + " " + r);
  };
  for (const LowLevel& kind : {kSyn, kStealth, kConnect}) {
    // Anything but the exact "yes" counts as off, "Yes" and an empty value included.
    if (Config.Get(kind.setting) != "yes") continue;
    std::string log_chain = std::string(kind.chain) + "-LOG";
    rule(kind.chain, kind.test);
    rule(log_chain, scan_log(kind.prefix));
    rule(log_chain, "-j DROP");
  }
  if (Config.Get("FW_DROP_GRAB_SCAN") == "yes") {
    rule("KX-PORTSCAN-GRABSCAN", "-i lo ! -s 127.0.0.1 -p tcp -j KX-PORTSCAN-GRABSCAN-LOG");
    // The list is read at this point and not earlier, so with the switch off the file is not
    // touched and cannot cause a message.
    for (const std::string& item : read_ports()) {
      std::optional<std::string> port = PortItem(item);
      if (!port) {
        // A bad item costs only itself. The message names the file but not the item, so three bad
        // items give three equal messages.
        Log("hzn_firewall.fw_port_scan_lowlevel:error:invalid port in " +
            std::string(kGrabScanPortsPath));
        continue;
      }
      rule("KX-PORTSCAN-GRABSCAN",
           fmt::format("-i lo ! -s 127.0.0.1 -p tcp --dport {} -m lscan --grscan "
                       "-j KX-PORTSCAN-GRABSCAN-LOG",
                       *port));
    }
    rule("KX-PORTSCAN-GRABSCAN", "--jump RETURN");
    rule("KX-PORTSCAN-GRABSCAN-LOG", scan_log("DROP_KX_GRSCAN "));
    rule("KX-PORTSCAN-GRABSCAN-LOG", "-j DROP");
  }
  return std::move(text).Done();
}

kx::Result<std::string> fw_port_scan_lowlevel(kx_iptables::TIPTablesOut& out) {
  // Passes the function itself, not its result, which leaves the decision to read the file to the
  // grab-scan switch.
  return _fw_port_scan_lowlevel(out, _grab_scan_ports);
}

}  // namespace hzn_firewall
