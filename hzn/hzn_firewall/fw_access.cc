#include "hzn/hzn_firewall/fw_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace hzn_firewall {

using kx_iptables::TIPTablesOut;

namespace {

// One access chain: every packet of a group chain goes through it, each listed source jumps to
// its log chain, which logs when asked and accepts.
struct access_chain {
  const char* Group;
  const char* Chain;
  const char* LogChain;
  const char* LogSetting;
  const char* Prefix;      // of the applied LOG rule
  const char* DescPrefix;  // of the LOG line in the description
  const char* DescJump;    // the group jump line of the description
};

const access_chain kStatic = {
    "KX-INPUT-GROUP-ONE", kAccesslistChain, "KX-ACCESSLIST-LOG", "FW_ACCESSLIST_LOG",
    "KX_ACCESSLIST ", "KX_ACCESSLIST ",
    "-I KX-INPUT-GROUP-ONE -m conntrack --ctstate RELATED,ESTABLISHED -j KX-ACCESSLIST"};
const access_chain kDynamic = {
    "KX-INPUT-GROUP-TWO",    "KX-DYN-ACCESSLIST",    "KX-DYN-ACCESSLIST-LOG",
    "FW_DYN_ACCESSLIST_LOG", "KX_DYN-ACCESSLIST ",   "KX_DYN_ACCESSLIST ",
    "-A KX-INPUT-GROUP-TWO -j KX-DYN-ACCESSLIST"};

std::string access_log_rule(const char* prefix) {
  return fmt::format(
      "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix \"{}\" "
      "--log-tcp-sequence --log-tcp-options --log-ip-options",
      prefix);
}

void access_chain_open(TIPTablesOut& out, const access_chain& a) {
  out.ChainAdd("filter", a.Chain);
  out.ChainAdd("filter", a.LogChain);
  AppendRule(out, "filter", a.Group, std::string("-j ") + a.Chain);
}

// The source rules and the log chain; returns the description.
std::string access_chain_fill(TIPTablesOut& out, const access_chain& a,
                              const std::vector<std::string>& sources) {
  std::string desc = fmt::format("*filter\n:{} - [0:0]\n:{} - [0:0]\n{}\n", a.Chain, a.LogChain,
                                 a.DescJump);
  for (const std::string& source : sources) {
    std::string rule = fmt::format("! -i lo -s {} -j {}", source, a.LogChain);
    AppendRule(out, "filter", a.Chain, rule);
    desc += fmt::format("-I {} {}\n", a.Chain, rule);
  }
  if (Config.Get(a.LogSetting) == "yes") {
    AppendRule(out, "filter", a.LogChain, access_log_rule(a.Prefix));
    desc += fmt::format("-A {} {}\n", a.LogChain, access_log_rule(a.DescPrefix));
  }
  AppendRule(out, "filter", a.LogChain, "-j ACCEPT");
  return desc + fmt::format("-A {} -j ACCEPT\nCOMMIT\n", a.LogChain);
}

constexpr char kVenlowdChain[] = "KX-VENLOWD-ACL";
constexpr char kVenlowdLogChain[] = "KX-VENLOWD-ACL-LOG";
constexpr const char* kVenlowdPorts[] = {"30000", "30001"};
constexpr char kVenlowdLog[] =
    "-m limit --limit 1/second -j LOG --log-level info --log-prefix \"DROP_KX_VENLOW \" "
    "--log-tcp-sequence --log-tcp-options --log-ip-options";

}  // namespace

kx::Result<kx_common::TIPList> _decode_list(std::string_view data, std::string_view who,
                                            std::string_view path) {
  kx_common::TIPList list;
  if (auto err = kx::json::UnmarshalEach(
          data, list, [&](size_t at, const kx::Error& e) { SkipEntry(who, path, at + 1, e.text()); }))
    return err;
  return list;
}

namespace {

// A list that cannot be used as a whole: the access chain keeps the sources that the rule set in
// force gives it, or none.
kx::Error keep_access_chain(TIPTablesOut& out, const access_chain& a, std::string_view who,
                            const TListRead& r) {
  access_chain_open(out, a);
  const std::optional<std::string> kept = KeepLastRules(out, "filter", a.Chain, a.Chain);
  (void)access_chain_fill(out, a, {});
  return ListKept(
      who, r,
      KeptText(a.Chain, kept, fmt::format("no last good rules: {} admits no source", a.Chain)));
}

}  // namespace

kx::Result<std::string> _accesslist(TIPTablesOut& out, const std::string& path) {
  constexpr char kWho[] = "fw_accesslist";
  if (auto err = test_reqs({"FW_LOG_SUPPORT"})) return err;
  std::vector<std::string> sources;
  TListRead r = ReadJSONEach<kx_common::TIP>(path, kWho, [&](size_t at, kx_common::TIP&& entry) {
    auto skip = [&](std::string_view why) { SkipEntry(kWho, path, at + 1, why); };
    if (_source_entry("entry", entry.IP, skip)) sources.push_back(std::move(entry.IP));
  });
  if (r.Missing) return r.Unusable;
  if (!r.ok()) return keep_access_chain(out, kStatic, kWho, r);
  access_chain_open(out, kStatic);
  return access_chain_fill(out, kStatic, sources);
}

kx::Result<std::string> fw_accesslist(TIPTablesOut& out) { return _accesslist(out, kAccesslistPath); }

bool _host_name(const std::string& name) {
  return !name.empty() && name[0] != '-' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
         });
}

std::vector<std::string> _lookup_addresses(const std::string& output) {
  std::vector<std::string> addresses;
  for (const std::string& line : _split(output, '\n')) {
    if (line.find("IPv6") != std::string::npos || line.find("handled") != std::string::npos)
      continue;
    std::vector<std::string> fields;
    for (size_t at = 0; at < line.size();) {
      size_t begin = line.find_first_not_of(" \t", at);
      if (begin == std::string::npos) break;
      size_t end = line.find_first_of(" \t", begin);
      fields.push_back(line.substr(begin, end == std::string::npos ? end : end - begin));
      at = end == std::string::npos ? line.size() : end;
    }
    if (fields.size() < 4) continue;
    std::string field = kx::TrimSpace(fields[3]);
    // Networks and 0.0.0.0 are refused: a lookup answers single hosts.
    if (IPv4Address(field) && kx_common::ValidateIP(field, false, false, true).first)
      addresses.push_back(std::move(field));
  }
  return addresses;
}

kx::Result<std::string> _accesslist_dynamic(TIPTablesOut& out, const std::string& path,
                                            std::chrono::milliseconds limit) {
  constexpr char kWho[] = "fw_accesslist_dynamic";
  if (auto err = test_reqs({"FW_LOG_SUPPORT"})) return err;
  std::vector<TListLine> names;
  TListRead r = ReadListLines(path, kWho, names);
  if (!r.ok() && !r.Missing) return keep_access_chain(out, kDynamic, kWho, r);
  access_chain_open(out, kDynamic);
  std::vector<std::string> sources;
  // A list that is not there resolves nothing; the chains stay, without sources.
  for (const TListLine& line : names) {
    const std::string& name = line.Text;
    if (name.empty()) continue;
    if (!_host_name(name)) {
      SkipLine(kWho, path, line.No, "name " + _shown(name) + ", not a host name");
      continue;
    }
    // timeout ends a lookup program that hangs (first TERM, then KILL a second later).
    double seconds = std::chrono::duration<double>(limit).count();
    kx_exec::TCmdResult r = kx_exec::Exec(
        "timeout", {"-k", "1", fmt::format("{:.3f}", seconds), "host", "-W", "6", name});
    if (r.ExitCode == 124 || r.ExitCode == 137)
      Log("hzn_firewall.fw_accesslist_dynamic:error:lookup of " + name + " stopped after " +
          fmt::format("{:.0f}", seconds) + " seconds");
    for (std::string& address : _lookup_addresses(r.Out_b)) sources.push_back(std::move(address));
  }
  return access_chain_fill(out, kDynamic, sources);
}

kx::Result<std::string> fw_accesslist_dynamic(TIPTablesOut& out) {
  return _accesslist_dynamic(out, kAccesslistDynamicPath, kLookupLimit);
}

kx::Result<std::string> _venlowd(TIPTablesOut& out, const std::string& path) {
  constexpr char kWho[] = "fw_venlowd";
  // Each line trimmed is one entry; a repeated one counts once, and they go in byte order.
  std::vector<TListLine> lines;
  TListRead r = ReadListLines(path, kWho, lines);
  // No chain is entered before its list is known: a missing list leaves the ports to the later
  // chains, as an empty chain would.
  if (r.Missing) return r.Unusable;
  out.ChainAdd("filter", kVenlowdChain);
  out.ChainAdd("filter", kVenlowdLogChain);
  for (const char* port : kVenlowdPorts)
    AppendRule(out, "filter", "KX-INPUT-GROUP-ONE",
               fmt::format("-p tcp --dport {} -i lo -m conntrack --ctstate NEW -j {}", port,
                           kVenlowdChain));
  auto close_chain = [&] {
    for (const char* port : kVenlowdPorts)
      AppendRule(out, "filter", kVenlowdChain,
                 fmt::format("-p tcp --dport {} -m conntrack --ctstate NEW -j {}", port,
                             kVenlowdLogChain));
    AppendRule(out, "filter", kVenlowdLogChain, kVenlowdLog);
    AppendRule(out, "filter", kVenlowdLogChain, "-j DROP");
  };
  if (!r.ok()) {
    // The last good sources stay; without them no source is admitted, as the list meant to
    // restrict.
    const std::optional<std::string> kept =
        KeepLastRules(out, "filter", kVenlowdChain, kVenlowdChain,
                      [](const kx_iptables::TIPTablesRule& rule) {
                        return rule.BuildRaw().ends_with("-j ACCEPT");
                      });
    close_chain();
    return ListKept(kWho, r,
                    KeptText(kVenlowdChain, kept,
                             "no last good rules: KX-VENLOWD-ACL admits no source"));
  }
  std::map<std::string, size_t> entries;
  for (const TListLine& line : lines) entries.emplace(kx::TrimSpace(line.Text), line.No);

  // A list of blank lines is an empty list: it admits every source. A list whose entries are all
  // unusable admits none, as the list meant to restrict.
  std::vector<std::string> sources;
  bool listed = false;
  for (const auto& [entry, line_no] : entries) {
    if (entry.empty()) continue;
    listed = true;
    const size_t no = line_no;  // clang 14 cannot capture a structured binding
    auto skip = [&](std::string_view why) { SkipLine(kWho, path, no, why); };
    if (_source_entry("entry", entry, skip)) sources.push_back(entry);
  }
  std::string desc = fmt::format("*filter\n:{}\n", kVenlowdChain);
  for (const char* port : kVenlowdPorts)
    desc += fmt::format(
        "-I KX-INPUT-GROUP-ONE -p tcp --dport {0} -i lo -m conntrack --ctstate NEW -j {1}\n"
        "-I {1} -p tcp --dport {0} -m conntrack --ctstate NEW -j {2}\n",
        port, kVenlowdChain, kVenlowdLogChain);
  for (const std::string& source : sources) {
    for (const char* port : kVenlowdPorts)
      AppendRule(out, "filter", kVenlowdChain,
                 fmt::format("-p tcp --dport {} -s {} -m conntrack --ctstate NEW -j ACCEPT", port,
                             source));
    desc += fmt::format(
        "-I {2} -p tcp --dport 30000 -s {0} -m conntrack --ctstate NEW -j ACCEPT\n"
        "-I {1} -p tcp --dport 30001 -s {0} -m conntrack --ctstate NEW -j ACCEPT\n",
        source, kVenlowdChain, kVenlowdLogChain);
  }
  if (!listed)
    for (const char* port : kVenlowdPorts)
      AppendRule(
          out, "filter", kVenlowdChain,
          fmt::format("-p tcp --dport {} -s 0.0.0.0/0 -m conntrack --ctstate NEW -j ACCEPT", port));
  close_chain();
  return desc + fmt::format("-A {0} {1}\n-A {0} -j DROP\nCOMMIT\n", kVenlowdLogChain, kVenlowdLog);
}

kx::Result<std::string> fw_venlowd(TIPTablesOut& out) { return _venlowd(out, kVenlowdAclPath); }

}  // namespace hzn_firewall
