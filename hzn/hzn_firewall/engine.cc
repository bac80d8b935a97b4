#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_active_response.h"
#include "hzn/hzn_firewall/fw_deny.h"
#include "hzn/hzn_firewall/fw_feeds.h"
#include "hzn/hzn_firewall/fw_geo.h"
#include "hzn/hzn_firewall/fw_nat.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <utility>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_components/c_system/system.h"
#include "hzn/hzn_firewall/fw_access.h"
#include "hzn/hzn_firewall/fw_ips.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_outbound.h"
#include "hzn/hzn_firewall/fw_packets.h"
#include "hzn/hzn_firewall/fw_rate.h"
#include "hzn/hzn_firewall/fw_scan.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_sets.h"
#include "hzn/hzn_firewall/fw_updates.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx/scanner.h"
#include "kx_common/common.h"
#include "kx_file/file.h"

namespace hzn_firewall {

using kx_exec::TCmdResult;
using kx_iptables::TIPTablesOut;

hzn_firewall_typedef::TState State;
hzn_config::THZNConfig Config;

namespace {

struct Engine {
  TCallback log;
  TCallback debug;
  bool ipset = false;
  std::vector<std::string> unames;
  bool stamped = false;
  std::chrono::steady_clock::time_point last_update;
  // The error of the last read of the live set; empty once a read succeeded.
  kx::Error live_error = kx::Err("hzn_firewall.StateUpdate:error:live rule set not read");
  // The lines of the last read of the live set, as iptables-save printed them: what a failed
  // start puts back.
  std::vector<std::string> live_lines;
  // A read of the live set started by ReadLiveSetAhead, not yet taken.
  std::future<kx::Result<std::vector<std::string>>> ahead;
  // A snapshot of the live set started beside that read, and the iptables-save it ran.
  std::future<TCmdResult> snapshot;
  std::string snapshot_with;
  // The record of the rule set last in force, parsed once a row asks for it in this start.
  bool in_force_read = false;
  std::optional<kx_iptables::TIPTables> last_in_force;
};

Engine g;

constexpr char kGroupOne[] = "KX-INPUT-GROUP-ONE";
constexpr char kGroupTwo[] = "KX-INPUT-GROUP-TWO";
constexpr char kGroupThree[] = "KX-INPUT-GROUP-THREE";
constexpr char kGroupFour[] = "KX-INPUT-GROUP-FOUR";
constexpr char kOutputGroup[] = "KX-OUTPUT-GROUP";
constexpr char kEstablished[] = "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT";

// Puts a rule first in its chain of "filter".
void insert_first(TIPTablesOut& out, const std::string& chain, const std::string& text) {
  kx_iptables::TIPTablesRule rule = kx_iptables::LineToRule("filter", chain, text);
  rule.Idx = 0;
  out.RuleAdd("filter", chain, std::move(rule));
}

std::string file_stamp() { return kx::FormatTime(kx::Now(), "20060102.150405"); }

// The live set came from iptables-save. Inside a container the model reads no set at all, and
// nothing may be assumed about its tables.
bool live_from_host() { return g.live_error.ok() && !kx_iptables::PathSave().empty(); }

std::string iptables_save_path() { return c_iptables::State.PathBinSave; }
std::string iptables_restore_path() { return c_iptables::State.PathBinRestore; }

// Hands a rule set to iptables-restore on its standard input: what it applies is exactly the text
// checked or built here, never what a path leads to by the time the program opens it.
TCmdResult restore_text(std::string text, std::string* kept = nullptr) {
  kx_exec::TExecOptions options = kx_iptables::kRuleSetRun;
  options.Input = std::move(text);
  TCmdResult r = kx_exec::Exec(iptables_restore_path(), {}, options);
  if (kept) *kept = std::move(options.Input);
  return r;
}

// The kernel sets that exist now; nullopt when they cannot be listed.
std::optional<std::set<std::string>> kernel_sets() {
  std::string ipset = c_iptables::State.PathBinIPSet;
  if (ipset.empty()) ipset = "ipset";
  TCmdResult r = kx_exec::Exec(ipset, {"list", "-n"});
  if (r.Failed()) {
    Debug(2, "hzn_firewall.apply:ipset list:error:" + _failure_text(r));
    return std::nullopt;
  }
  return std::set<std::string>(r.Out_s.begin(), r.Out_s.end());
}

// The snapshot started by ReadLiveSetAhead, when it ran the iptables-save of the probe record.
std::future<TCmdResult> snapshot_ahead() {
  std::future<TCmdResult> snapshot = std::exchange(g.snapshot, {});
  if (snapshot.valid() && g.snapshot_with != iptables_save_path()) (void)snapshot.get();
  return snapshot;
}

// Renders the builder into the generated set file, snapshots the live set and applies the file.
// snapshot, when valid, is an iptables-save already started after the last change to the live
// set. applied, when given, takes the text that is in force once no error is returned.
kx::Error apply(const TIPTablesOut& out, const std::string& op,
                std::future<TCmdResult> snapshot = {}, std::string* applied = nullptr) {
  std::string live_path = std::string(kFirewallDataDir) + "fw_live." + file_stamp() + ".fw";
  std::string generated_path =
      std::string(kFirewallDataDir) + "fw_generated." + file_stamp() + ".fw";

  // iptables-restore refuses the whole file for one rule that names a missing set; such a set
  // (KX-ACTIVE-RESPONSE above all) is made outside the firewall and may not be there yet.
  std::optional<TIPTablesOut> kept;
  const TIPTablesOut* render = &out;
  if (!_sets_named(out).empty()) {
    if (auto existing = kernel_sets()) {
      std::vector<std::string> dropped;
      TIPTablesOut filtered = _without_missing_sets(out, *existing, dropped);
      if (!dropped.empty()) {
        for (const std::string& line : dropped)
          Log("hzn_firewall." + op + ":error:kernel set missing, rule left out:" + line);
        kept.emplace(std::move(filtered));
        render = &*kept;
      }
    }
  }

  // The snapshot is taken while the file is rendered and written: neither touches the live set,
  // and both take long with a large one.
  std::future<TCmdResult> saving =
      snapshot.valid() ? std::move(snapshot)
                       : kx_exec::ExecAsync(iptables_save_path(), {}, kx_iptables::kRuleSetRun);
  // Like the snapshot, the generated set holds the whole rule set: readable by root alone. It is
  // the record of what was applied; iptables-restore takes the text itself.
  std::string text = render->Generate();
  if (auto err = kx_file::FileWriteNew(generated_path, text, 0600)) return err;

  TCmdResult save = saving.get();
  if (save.Failed()) return kx::Err(_failure_text(save));
  // The snapshot holds the whole rule set: readable by root alone.
  if (auto err = kx_file::FileWriteNew(live_path, save.Out_b, 0600)) return err;
  save = {};

  TCmdResult restore = restore_text(std::move(text), applied);
  if (restore.Failed()) return kx::Err(_failure_text(restore));
  return {};
}

// A capability probe killed halfway leaves its scratch set beside its scratch chains. Once a rule
// set without those chains is in force (Clean takes them out), nothing names the set.
void remove_probe_set() {
  bool left = false;
  for (const auto& chain : State.IPTables.Chains) left = left || _probe_scratch(chain);
  if (left && !c_iptables::State.PathBinIPSet.empty())
    (void)kx_exec::Exec(c_iptables::State.PathBinIPSet, {"destroy", c_iptables::kScratchSet});
}

// Records a rule set that holds the product's chains as the one last in force, for a later start
// that finds none of them live (after a stop or a reboot). A record that could not be replaced
// stays while the rules it describes stay in force (replaced: false, a stop's snapshot of the
// rules the last start applied); after a start that replaced them it is removed, as it would
// stand for an older set than the one now in force.
void record_in_force(std::string_view text, const std::string& op, bool replaced) {
  kx::Error err = kx_file::FileWriteNew(kLastInForcePath, text, 0600);
  if (!err) return;
  if (!replaced) {
    Log("hzn_firewall." + op + ":error:" + err.text() + ", " + kLastInForcePath +
        " is kept: the rules it records stay in force");
    return;
  }
  if (::unlink(kLastInForcePath) != 0 && errno != ENOENT)
    err = kx::Err(err.text() + "; " + kx::PathErrorText("unlink", kLastInForcePath, errno));
  Log("hzn_firewall." + op + ":error:" + err.text() +
      ", no rule set is recorded as the one last in force");
}

// Saves the live set as the stop snapshot; an iptables-save that did not run leaves the former
// snapshot as it was. A snapshot with the product's chains is also the rule set last in force; one
// without them (a second stop) leaves the record of the set before.
kx::Error save_stop_snapshot(const std::string& op) {
  TCmdResult r = kx_exec::Exec(iptables_save_path(), {}, kx_iptables::kRuleSetRun);
  if (r.Failed()) return kx::Err(_dump(r));
  if (auto err = kx_file::FileWriteNew(kStopPath, r.Out_b, 0600)) return err;
  if (r.Out_b.find(std::string("\n:") + kGroupOne + " ") != std::string::npos)
    record_in_force(r.Out_b, op, false);
  return {};
}

// Bytes that would break a message line, shown as \xHH.
std::string printable(const std::string& text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += ch;
  }
  return out;
}

// A builder filled from the live set must carry all of it: iptables-restore replaces whole
// tables, so a live rule left out of the builder would be deleted from the kernel.
kx::Error carried(const TIPTablesOut& out, const std::string& op) {
  std::vector<std::string> refused = out.Refused();
  if (refused.empty()) return {};
  for (const std::string& line : refused)
    Log("hzn_firewall." + op + ":error:live rule cannot be carried:" + printable(line));
  return kx::Err(fmt::format(
      "hzn_firewall.{}:error:{} live rule(s) cannot be carried, the live rule set is left as it is",
      op, refused.size()));
}

// Puts the live set read before a start back after the start failed halfway, so that the stop
// snapshot it restored does not stay in force over the rules other software added since.
void put_back(const kx::Error& why) {
  if (g.live_lines.empty()) return;
  std::string text;
  for (const std::string& line : g.live_lines) text += line + "\n";
  // The rules go back first and need no disk: the start may have failed on a full one. Their
  // record follows when it can be written.
  std::string kept;
  TCmdResult r = restore_text(std::move(text), &kept);
  if (r.Failed()) {
    Log("hzn_firewall.Start:error:start failed (" + why.text() +
        "), the live rule set read before it could not be put back:" + _failure_text(r));
    return;
  }
  Log("hzn_firewall.Start:error:start failed (" + why.text() +
      "), the live rule set read before it was put back");
  std::string path = std::string(kFirewallDataDir) + "fw_live." + file_stamp() + ".fw";
  if (kx::Error err = kx_file::FileWriteNew(path, kept, 0600))
    Log("hzn_firewall.Start:error:the live rule set put back is not recorded:" + err.text());
}

void write_proc_settings() { _write_proc_settings(ProcSettings(kx_file::FileExists(kVeinfoPath))); }

kx::Error run_builders(TIPTablesOut& out) {
  auto get = [](const std::string& name) { return Config.Get(name); };
  size_t refused = out.Refused().size();
  for (const fw_builder& row : Builders()) {
    if (!_row_runs(row, get, c_system::State.Kernel.IsQuillsand) || !row.Builder) continue;
    kx::Result<std::string> r = row.Builder(out);
    std::vector<std::string> now = out.Refused();
    for (size_t i = refused; i < now.size(); ++i)
      Debug(2, fmt::format("hzn_firewall.Start:rule refused: {}:{}", kx::FormatList(row.Keys),
                           printable(now[i])));
    refused = now.size();
    if (!r.ok()) {
      std::string text = fmt::format("hzn_firewall.Start:update   test: {} - err_out: {}",
                                     kx::FormatList(row.Keys), r.error().text());
      Debug(2, text + "\n");
      // A row that did not apply must show, though the start goes on without it.
      Log(text);
      continue;
    }
    if (row.File.empty()) continue;
    if (auto err = kx_file::FileWriteNew(kFirewallDataDir + row.File, *r, 0644)) {
      Debug(2, fmt::format("hzn_firewall.Start:update test: {} - err_write: {}\n",
                           kx::FormatList(row.Keys), err.text()));
      return err;
    }
  }
  return {};
}

}  // namespace

std::vector<fw_builder> Builders() {
  // A row whose builder is nullptr is skipped; each later builder takes its place in its row.
  return {
      {{}, "01-hzn-groups.fw", fw_hzn_groups},
      {{}, "00-policy.fw", fw_policy},
      {{"FW_ACCESSLIST"}, "00-accesslist.fw", fw_accesslist},
      {{}, "10-hzn-updates.fw", fw_hzn_updates},
      {{}, "01-denylist.fw", fw_denylist},
      {{}, "01-active-response.fw", fw_active_response},
      {{"FW_BAD_PACKETS"}, "04-badpackets.fw", fw_bad_packets},
      {{"FW_IPS"}, "00-ips.fw", fw_ips},
      {{}, "", fw_local_service},
      {{"FW_PORTSCAN"}, "03-portscan.fw", fw_port_scan},
      {{"FW_ADVANCED_PORTSCAN"}, "03-portscan-advanced.fw", fw_port_scan_advanced},
      {{"FW_LOWLEVEL_PORTSCAN"}, "03-portscan-lowlevel.fw", fw_port_scan_lowlevel},
      {{"FW_RATE_LIMIT"}, "05-rate-limit.fw", fw_rate_limit},
      {{}, "01-hzn-vwaf.fw", fw_vwaf},
      {{"FW_SMALL_PACKETS"}, "04-smallpackets.fw", fw_small_packets},
      {{"FW_PLESK_UPDATES"}, "10-plesk-updates.fw", fw_plesk_update},
      {{"FW_SPAMASSASSIN_UPDATES"}, "10-spamassassin-updates.fw", fw_spamassassin_updates},
      {{}, "40-venlowd.fw", fw_venlowd},
      {{"FW_DYN_ACCESSLIST"}, "00-accesslist-dyn.fw", fw_accesslist_dynamic},
      {{"FW_FRAGMENTS"}, "04-fragments.fw", fw_fragments},
      {{"FW_DSHIELD"}, "05-dshield.fw", fw_dshield_denylist},
      {{"FW_LASSO"}, "05-lasso.fw", fw_lasso_denylist},
      {{"FW_ELASSO"}, "05-elasso.fw", fw_elasso_denylist},
      {{"FW_CIARMY"}, "05-ciarmy.fw", fw_ciarmy_denylist},
      {{"FW_EMERGING_THREATS"}, "05-emergingthreats.fw", fw_emergingthreats_denylist},
      {{"FW_TOR"}, "05-tor.fw", fw_tor_denylist},
      {{"FW_GEO_DENYLIST"}, "05-geodenylist.fw", fw_geo_denylist},
      {{"FW_IGNORE_BROADCASTS"}, "04-ignore-broadcasts.fw", fw_ignore_broadcasts},
      {{"FW_DROP_INVALID"}, "04-invalid-packets.fw", fw_invalid_packet},
      {{"FW_INBOUND_TCP_SERVICES", "FW_INBOUND_UDP_SERVICES"}, "50-services.fw",
       fw_inbound_services},
      {{"FW_OUTBOUND_TCP_SERVICES", "FW_OUTBOUND_UDP_SERVICES"}, "50-outbound-services.fw",
       fw_outbound_services},
      {{"FW_OUTPUT_MTA"}, "45-output-mta.fw", fw_output_mta},
      {{"FW_OUTPUT_DNS"}, "45-output-dns.fw", fw_output_dns},
      {{"FW_OUTPUT_NTP"}, "45-output-ntp.fw", fw_output_ntp},
      {{"FW_OUTPUT_RDATE"}, "45-output-rdate.fw", fw_output_rdate},
      {{}, "", fw_recaptcha},
  };
}

std::vector<fw_proc> ProcSettings(bool veinfo) {
  std::vector<fw_proc> rows = {
      {"FW_ACCEPT_REDIRECTS",
       {"/proc/sys/net/ipv4/conf/all/accept_redirects",
        "/proc/sys/net/ipv6/conf/all/accept_redirects"},
       false},
      {"FW_ACCEPT_SOURCE_ROUTE",
       {"/proc/sys/net/ipv4/conf/all/accept_source_route",
        "/proc/sys/net/ipv6/conf/all/accept_source_route"},
       false},
      {"FW_ICMP_IGNORE_ALL", {"/proc/sys/net/ipv4/icmp_echo_ignore_all"}, false},
      {"FW_ICMP_IGNORE_BROADCASTS", {"/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts"}, false},
      {"FW_IGNORE_ICMP_BOGUS", {"/proc/sys/net/ipv4/icmp_ignore_bogus_error_responses"}, false},
      {"FW_PROXY_ARP", {"/proc/sys/net/ipv4/conf/all/proxy_arp"}, false},
      {"FW_RP_FILTER", {"/proc/sys/net/ipv4/conf/all/rp_filter"}, false},
      {"FW_SYN_COOKIES", {"/proc/sys/net/ipv4/tcp_syncookies"}, false},
      // The setting says "enable", the kernel file says "disable".
      {"FW_ENABLE_IPV6", {"/proc/sys/net/ipv6/conf/all/disable_ipv6"}, true},
      {"FW_IPV4_FORWARD", {"/proc/sys/net/ipv4/ip_forward"}, false},
      {"FW_IPV6_FORWARD", {"/proc/sys/net/ipv6/conf/all/forwarding"}, false},
  };
  // An OpenVZ container may not change its TCP stack settings.
  if (!veinfo) {
    rows.push_back({"FW_TCP_ECN", {"/proc/sys/net/ipv4/tcp_ecn"}, false});
    rows.push_back({"FW_TCP_TIMESTAMPS", {"/proc/sys/net/ipv4/tcp_timestamps"}, true});
    rows.push_back({"FW_TCP_WINDOW_SCALING", {"/proc/sys/net/ipv4/tcp_window_scaling"}, false});
  }
  return rows;
}

void Init(TCallback log, TCallback debug) {
  g.log = std::move(log);
  g.debug = std::move(debug);
  get_global_unames();
  StateUpdateIpset();
}

void AppendRule(TIPTablesOut& out, std::string_view table, std::string_view chain,
                std::string_view text) {
  const std::string t(table), c(chain);
  out.RuleAdd(t, c, kx_iptables::LineToRule(t, c, text));
}

void Log(const std::string& text) {
  if (g.log) g.log(0, text);
}

void Debug(int level, const std::string& text) {
  if (g.debug) g.debug(level, text);
}

bool IpsetMode() { return g.ipset; }

const kx_iptables::TIPTables& RulesInForce() { return State.IPTables; }

const kx_iptables::TIPTables* RulesLastInForce() {
  if (!std::exchange(g.in_force_read, true)) g.last_in_force = _read_in_force(kLastInForcePath);
  return g.last_in_force ? &*g.last_in_force : nullptr;
}

const std::vector<std::string>& Unames() { return g.unames; }

void get_global_unames() {
  constexpr char kWho[] = "get_global_unames";
  std::vector<TListLine> lines;
  TListRead read = ReadListLines(kPasswdPath, kWho, lines);
  // Without the user names, the rows that allow traffic by user allow none: said, not silent.
  if (!read.ok()) return Log(ListError(kWho, read).text() + ", no user names");
  for (const TListLine& line : lines) {
    // An account line has seven fields; anything else names no user.
    if (std::count(line.Text.begin(), line.Text.end(), ':') != 6 ||
        line.Text.find('\0') != std::string::npos) {
      if (!line.Text.empty()) SkipLine(kWho, kPasswdPath, line.No, "not an account line");
      continue;
    }
    g.unames.push_back(line.Text.substr(0, line.Text.find(':')));
  }
  if (g.unames.empty()) Log(fmt::format("hzn_firewall.{}:error:{} names no user", kWho, kPasswdPath));
}

namespace {

// The admin asked for kernel sets and does not get them: the deny lists then cost a rule per
// address or network in the path of every packet, which must not pass unnoticed.
void sets_unusable(const std::string& why) {
  Log("hzn_firewall.StateUpdateIpset:error:FW_ENABLE_IPSET is yes, but kernel sets (ipset) cannot "
      "be used on this host (" + why + "): the deny list, the feeds and the country list are "
      "matched with one rule per address or network instead");
}

}  // namespace

void StateUpdateIpset() {
  auto off = [] {
    g.ipset = false;
    State.IpsetUse = false;
  };
  if (Config.Get("FW_ENABLE_IPSET") != "yes") return off();
  auto& probe = c_iptables::State;
  {
    std::lock_guard lock(probe.Mutex);
    if (!probe.Interrogator) {
      Log("hzn_firewall.StateUpdateIpset:not ready");
      if (!g.ipset) sets_unusable("the saved host state holds no capability table");
      return;
    }
    probe.Interrogator->emplace("FW_IPSET_SUPPORT", "un-init");  // only when absent
  }
  if (g.ahead.valid()) (void)g.ahead.get();
  if (g.snapshot.valid()) (void)g.snapshot.get();
  // The read of the live set that follows starts as soon as the probe has left the rule set
  // as it found it.
  c_iptables::StateUpdate(ReadLiveSetAhead);
  if (probe.PathBinIPSet.empty()) {
    sets_unusable("the ipset program was not found");
    return off();
  }
  if (probe.GetCapability("FW_IPSET_SUPPORT") == c_iptables_typedef::kNo) {
    g.ipset = false;
    Log("hzn_firewall.StateUpdateIpset:interrogator invalid");
    const std::string test = probe.CapabilityValue("FW_IPSET_SUPPORT");
    sets_unusable(test.starts_with("could not") ? "the set test failed: " + test
                                                : "the capability probe could not test them");
    return;
  }
  g.ipset = true;
  State.IpsetUse = true;
}

kx::Result<bool> StateUpdate() {
  auto now = std::chrono::steady_clock::now();
  if (g.stamped && now - g.last_update < kStateUpdateInterval) return false;
  g.stamped = true;
  g.last_update = now;

  // One read serves both the change test and the parse: iptables-save of a large set is the
  // expensive part, and the parse then describes exactly the set that was compared.
  kx::Result<std::vector<std::string>> lines =
      g.ahead.valid() ? g.ahead.get() : kx_iptables::GetCurrentSlice();
  if (!lines.ok()) {
    Debug(2, "hzn_firewall.StateUpdate:get for comparison:error:" + lines.error().text());
    g.live_error = kx::Err("hzn_firewall.StateUpdate:error:failed to get for comparison:" +
                           lines.error().text());
    return {false, g.live_error};
  }
  g.live_error = {};
  g.live_lines = *lines;
  std::string md5 = kx_common::MD5String(kx_iptables::ComparisonText(*lines));
  if (md5 == State.IPTablesMD5) {
    Debug(2, "hzn_firewall.StateUpdate:md5 equal");
    return false;
  }
  Debug(2, "hzn_firewall.StateUpdate:md5 not equal");
  State.IPTables = kx_iptables::ParseLines(*lines);
  State.IPTablesMD5 = std::move(md5);
  return true;
}

void ReadLiveSetAhead() {
  if (!g.ahead.valid()) g.ahead = std::async(std::launch::async, kx_iptables::GetCurrentSlice);
  // Without a stop snapshot to restore, a start changes nothing in the live set before it applies
  // the generated set, nor does a stop, so the live snapshot of either can be taken now too.
  if (!g.snapshot.valid() && !kx_file::FileExists(kStopPath)) {
    g.snapshot_with = iptables_save_path();
    g.snapshot = kx_exec::ExecAsync(g.snapshot_with, {}, kx_iptables::kRuleSetRun);
  }
}

kx::Error test_reqs(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (c_iptables::State.GetCapability(name) == c_iptables_typedef::kNo)
      return kx::Err("Requirement not met: " + name);
  return {};
}

std::string _proc_text(const std::string& value, bool inverted) {
  if (value == "yes") return inverted ? "0" : "1";
  if (value == "no") return inverted ? "1" : "0";
  if (value == "requested") return "2";
  return "";
}

kx::Error proc_set(const std::string& path, const std::string& value, bool inverted) {
  if (path.empty()) return {};
  // A kernel setting is written where it stands and never made: a setting the kernel does not
  // offer is not there to set. Only a regular file is written (procfs and sysfs files are), so
  // that nothing planted at the path (a FIFO, a device) holds the start or takes the value.
  kx::Result<int> opened = kx_file::FileOpen(path, O_WRONLY | O_TRUNC, 0);
  if (!opened.ok()) {
    if (kx::Result<bool> there = kx_file::FileExistsChecked(path); there.ok() && !*there)
      return kx::Err("not found: " + path);
    return opened.error();
  }
  kx_file::TFd fd(*opened);
  const std::string text = _proc_text(value, inverted);
  // The kernel takes a setting in one write; a short one is as good as a failed one.
  ssize_t n;
  do n = ::write(fd.get(), text.data(), text.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return kx::Err(kx::PathErrorText("write", path, errno));
  if (static_cast<size_t>(n) != text.size())
    return kx::Err(fmt::format("write {}: {} of {} bytes written", path, n, text.size()));
  if (fd.close() != 0) return kx::Err(kx::PathErrorText("close", path, errno));
  return {};
}

void _write_proc_settings(const std::vector<fw_proc>& rows) {
  for (const fw_proc& p : rows) {
    std::string value = Config.Get(p.Setting);
    for (const std::string& path : p.Paths) {
      kx::Error err = proc_set(path, value, p.Inverted);
      if (!err) Debug(1, "hzn_firewall.Start:proc: " + path);
      else if (err.text() == "not found: " + path) Log("hzn_firewall.Start:error:" + err.text());
      else Log("hzn_firewall.Start:error:" + p.Setting + " not set: " + err.text());
    }
  }
}

kx::Result<std::string> fw_hzn_groups(TIPTablesOut& out) {
  for (const char* chain : {kGroupOne, kGroupTwo, kGroupThree, kGroupFour, kOutputGroup})
    out.ChainAdd("filter", chain);
  // Each goes in front of all others, so ONE ends up first.
  for (const char* chain : {kGroupThree, kGroupTwo, kGroupOne})
    insert_first(out, "INPUT", std::string("-j ") + chain);
  AppendRule(out, "filter", "INPUT", std::string("-j ") + kGroupFour);
  insert_first(out, "OUTPUT", std::string("-j ") + kOutputGroup);
  return std::string(
      "*filter\n:KX-INPUT-GROUP-ONE - [0:0]\n:KX-INPUT-GROUP-TWO - [0:0]\n"
      ":KX-INPUT-GROUP-THREE - [0:0]\n:KX-INPUT-GROUP-FOUR - [0:0]\n:KX-OUTPUT-GROUP - [0:0]\n"
      "-t filter -A INPUT -j KX-INPUT-GROUP-ONE\n-t filter -A INPUT -j KX-INPUT-GROUP-TWO\n"
      "-t filter -A INPUT -j KX-INPUT-GROUP-THREE\n-t filter -A INPUT -j KX-INPUT-GROUP-FOUR\n"
      "-t filter -A OUTPUT -j KX-OUTPUT-GROUP\nCOMMIT\n");
}

kx::Result<std::string> fw_policy(TIPTablesOut& out) {
  AppendRule(out, "filter", kGroupOne, kEstablished);
  AppendRule(out, "filter", kOutputGroup, kEstablished);
  return std::string(
      "*filter\n-I KX-INPUT-GROUP-ONE 1 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-I KX-OUTPUT-GROUP -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\nCOMMIT\n");
}

bool _row_runs(const fw_builder& row, const std::function<std::string(const std::string&)>& get,
               bool quillsand) {
  if (!quillsand && kx_common::InArray("FW_ADVANCED_PORTSCAN", row.Keys)) return false;
  if (row.Keys.empty()) return true;
  for (const std::string& key : row.Keys)
    if (get(key) != "no") return true;
  return false;
}

kx::Error _openvz_check(const TCmdResult& r) {
  if (r.ExitCode != 0 || r.Out_s.size() != 1) return {};
  kx::Result<int64_t> n = c_system::_atoi(r.Out_s[0]);
  if (!n.ok()) return kx::Err("HZN Firewall is disabled, could not ascertain OpenVZ rule limit");
  if (*n < kOpenVZMinRules)
    return kx::Err(fmt::format("HZN Firewall is disabled, OpenVZ rule limit too low ({})", *n));
  return {};
}

kx::Error _openvz_rule_limit(const std::string& path) {
  // Read as the probe reads it (the kernel reports the size as 0), not through cat and awk; a
  // file that cannot be read, or that gives no limit, leaves the limit unchecked, as a failed
  // query always did, and is said.
  kx::Result<std::string> counters = kx_file::FileReadRegular(path, nullptr, c_iptables::kBeancountersMax);
  const std::string unchecked = "hzn_firewall.Start:error:OpenVZ rule limit not checked: ";
  TCmdResult numiptent;
  if (!counters.ok()) {
    Log(unchecked + counters.error().text());
    numiptent.ExitCode = 1;
  } else if (std::string field = c_iptables::_numiptent(*counters); !field.empty()) {
    numiptent.Out_s = {std::move(field)};
  } else {
    Log(unchecked + path +
        (counters->empty() ? " is empty" : " has no numiptent line with a limit"));
  }
  return _openvz_check(numiptent);
}

void _add_builtin_tables(TIPTablesOut& out) {
  struct Builtin {
    const char* table;
    std::vector<const char*> chains;
  };
  static const Builtin kBuiltin[] = {
      {"filter", {"INPUT", "FORWARD", "OUTPUT"}},
      {"nat", {"PREROUTING", "INPUT", "OUTPUT", "POSTROUTING"}},
  };
  for (const Builtin& b : kBuiltin) {
    bool present = false;
    for (const auto& t : out.Tables()) present = present || t.Name == b.table;
    if (present) continue;
    Debug(2, std::string("hzn_firewall.Start:table added:") + b.table);
    out.TableAdd(b.table);
    for (const char* chain : b.chains) {
      out.ChainAdd(b.table, chain);
      out.ChainSetAll(b.table, chain, "ACCEPT", 0, 0);
    }
  }
}

namespace {

// The set a rule element names, or empty. "--set" is also the recent match's flag, so it counts
// only in a rule that loads the set match.
std::string set_of(const kx_iptables::TIPTablesRuleElement& e, bool set_match) {
  if (e.Flag == "--match-set" || e.Flag == "--add-set" || e.Flag == "--del-set" ||
      e.Flag == "--map-set" || (set_match && e.Flag == "--set"))
    return e.Param.substr(0, e.Param.find(' '));
  return "";
}

std::vector<std::string> sets_of(const kx_iptables::TIPTablesRule& rule) {
  bool set_match = false;
  for (const auto& e : rule.Elements) set_match = set_match || (e.Flag == "-m" && e.Param == "set");
  std::vector<std::string> names;
  for (const auto& e : rule.Elements)
    if (std::string name = set_of(e, set_match); !name.empty()) names.push_back(std::move(name));
  return names;
}

}  // namespace

std::set<std::string> _sets_named(const TIPTablesOut& out) {
  std::set<std::string> names;
  for (const auto& table : out.Tables())
    for (const auto& chain : table.Chains)
      for (const auto& rule : chain.Rules)
        for (std::string& name : sets_of(rule)) names.insert(std::move(name));
  return names;
}

TIPTablesOut _without_missing_sets(const TIPTablesOut& out, const std::set<std::string>& existing,
                                   std::vector<std::string>& dropped) {
  TIPTablesOut copy;
  for (const auto& table : out.Tables()) {
    copy.TableAdd(table.Name);
    for (const auto& chain : table.Chains) {
      copy.ChainAdd(table.Name, chain.Name);
      copy.ChainSetAll(table.Name, chain.Name, chain.Policy, chain.Packets, chain.Bytes);
      for (const auto& rule : chain.Rules) {
        bool missing = false;
        for (const std::string& name : sets_of(rule)) missing = missing || !existing.contains(name);
        if (missing) {
          dropped.push_back("-t " + table.Name + " " + rule.BuildRaw());
          continue;
        }
        kx_iptables::TIPTablesRule appended = rule;
        appended.Idx = -1;
        // Live rules are among them; the builder's own passed the stricter test already.
        copy.RuleAddLive(table.Name, chain.Name, std::move(appended));
      }
    }
  }
  return copy;
}

std::string _rule_set_fault(std::string_view text) {
  if (text.empty()) return "empty";
  if (text.find('\0') != std::string_view::npos) return "holds NUL bytes";
  // Every table of a rule set ends in COMMIT: a set cut short would pass for one with fewer rules.
  std::string_view last;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.size() >= kx::kCommandLineMax)
      return fmt::format("a line longer than {} bytes", kx::kCommandLineMax);
    if (!line.empty() && !line.starts_with('#')) last = line;
  }
  return last == "COMMIT" ? "" : "cut short";
}

kx::Result<std::string> _read_rule_set(const std::string& path) {
  kx::Result<std::string> data = kx_file::FileReadRegular(path, nullptr, kRuleSetMax);
  if (!data.ok()) return kx::Err(fmt::format("{} cannot be read ({})", path, data.error().text()));
  if (std::string fault = _rule_set_fault(*data); !fault.empty())
    return kx::Err(fmt::format("{} cannot be used ({})", path, fault));
  return data;
}

std::optional<kx_iptables::TIPTables> _read_in_force(const std::string& path) {
  if (!kx_file::FileExists(path)) return std::nullopt;
  kx::Result<std::string> data = _read_rule_set(path);
  if (!data.ok()) {
    Log("hzn_firewall.Start:error:" + data.error().text() + ", no rule set last in force");
    return std::nullopt;
  }
  kx::Result<std::vector<std::string>> lines = kx::SplitLines(*data, kx::kCommandLineMax);
  data = {};
  return kx_iptables::ParseLines(*lines);
}

std::string _failure_text(const TCmdResult& r) {
  std::string err = kx::TrimSpace(r.Err_b);
  return err.empty() ? r.Err_s : r.Err_s + ": " + err;
}

std::string _dump(const TCmdResult& r) {
  using kx::json::Marshal;
  return fmt::format(
      "kx_exec.TCmdResult{{Cmd:{}, Params:{}, Out_b:{}, Out_s:{}, Out:{}, Err_b:{}, Err_s:{}, "
      "ExitCode:{}}}",
      Marshal(r.Cmd), Marshal(r.Params, kx::json::kEmptyList), Marshal(r.Out_b),
      Marshal(r.Out_s, kx::json::kEmptyList), Marshal(r.Out), Marshal(r.Err_b), Marshal(r.Err_s),
      r.ExitCode);
}

namespace {

// Puts the stop snapshot back in force; returns whether iptables-restore ran on it. A snapshot
// that cannot be read whole or restored is named with its reason, and the start goes on as it does
// without one: the start builds every rule of the product from the live set and the lists, and
// the snapshot only gives back what the stop took out.
bool restore_stop_snapshot() {
  const std::string without = ", the start goes on without it";
  kx::Result<std::string> text = _read_rule_set(kStopPath);
  if (!text.ok()) {
    Log("hzn_firewall.Start:error:stop snapshot " + text.error().text() + without);
    return false;
  }
  TCmdResult r = restore_text(std::move(*text));
  if (r.Failed()) {
    // After a reboot the sets it names may be gone; the start builds everything anew anyway.
    Log(fmt::format("hzn_firewall.Start:error:stop snapshot {} cannot be restored ({}){}",
                    kStopPath, _failure_text(r), without));
    return true;
  }
  Debug(2, "hzn_firewall.Start:restored stop.fw ok");
  return true;
}

// Start from the stop snapshot's restore on: a failure puts back the live set read before it.
kx::Error start_after_restore(TIPTablesOut& out, std::future<TCmdResult> snapshot) {
  // nft hosts list only the tables in use; a NAT row must not fall away for that.
  if (live_from_host()) _add_builtin_tables(out);

  if (kx_file::FileExists(kBeancountersPath)) {
    if (auto err = _openvz_rule_limit(kBeancountersPath)) return err;
  }
  write_proc_settings();
  if (auto err = run_builders(out)) return err;
  std::string applied;
  if (auto err = apply(out, "Start", std::move(snapshot), &applied)) return err;
  record_in_force(applied, "Start", true);
  TakeBackSets();
  remove_probe_set();
  return {};
}

}  // namespace

kx::Error Start(const hzn_typedef::TInteraction* in) {
  if (!in) return kx::Err("hzn_firewall.Start:error:no interaction");
  if (auto err = Config.Init(hzn_config::kConfigPath, g.log, g.debug)) return err;
  if (Config.Get("FW_ENABLE") != "yes") return kx::Err(kDisabledText);

  // The live set is taken before the stop snapshot goes back in: the rules of other software
  // are kept as they stand now, not as they stood at the stop.
  Debug(2, "hzn_firewall.Start:update state");
  (void)StateUpdate();
  // Without the live set the generated file would name no table, replace nothing, and the
  // start would look successful.
  if (g.live_error) return g.live_error;
  // Before anything changes: a live rule that cannot be carried stops the start here.
  TIPTablesOut out = CleanAlt(State.IPTables, g.debug);
  if (auto err = carried(out, "Start")) return err;

  // The record is read afresh by the rows of each start that need it.
  g.in_force_read = false;
  g.last_in_force.reset();

  std::future<TCmdResult> snapshot = snapshot_ahead();
  Debug(2, "hzn_firewall.Start:check for stop.fw");
  bool restored = false;
  if (kx_file::FileExists(kStopPath)) {
    Debug(2, "hzn_firewall.Start:stop.fw exists");
    if (snapshot.valid()) (void)snapshot.get();  // from before the restore: dropped
    restored = restore_stop_snapshot();
  }

  // Nothing from here to the restore changes the live set (the builders only fill the
  // builder), so its snapshot is taken now, beside the building.
  if (!snapshot.valid())
    snapshot = kx_exec::ExecAsync(iptables_save_path(), {}, kx_iptables::kRuleSetRun);

  kx::Error err = start_after_restore(out, std::move(snapshot));
  if (err && restored) put_back(err);
  return err;
}

kx::Error Stop(const hzn_typedef::TInteraction* in) {
  if (!in) return kx::Err("hzn_firewall.Stop:error:no interaction");
  (void)StateUpdate();
  return save_stop_snapshot("Stop");
}

kx::Error StopClean(const hzn_typedef::TInteraction* in) {
  if (!in) return kx::Err("hzn_firewall.StopClean:error:no interaction");
  // A live rule that cannot be carried stops the stop before anything is written.
  TIPTablesOut out = CleanAlt(State.IPTables, g.debug);
  if (auto err = carried(out, "StopClean")) return err;
  if (auto err = save_stop_snapshot("StopClean")) return err;
  // Without the live set the stop would apply nothing and still report success.
  if (g.live_error) return g.live_error;
  if (auto err = apply(out, "StopClean", snapshot_ahead())) return err;
  remove_probe_set();
  return {};
}

kx::Error Restart(const hzn_typedef::TInteraction* in) {
  if (auto err = Stop(in)) return err;
  return Start(in);
}

}  // namespace hzn_firewall
