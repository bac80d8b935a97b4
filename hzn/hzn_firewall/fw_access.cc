#include "hzn/hzn_firewall/fw_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <utility>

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

namespace {

// Texts of the lookup program that tell a failed query from an answer.
constexpr const char* kLookupFailures[] = {"timed out", "no servers could be reached", "SERVFAIL",
                                           "REFUSED"};

// The first line the lookup wrote, on standard output or else on standard error, trimmed.
std::string first_said(const kx_exec::TCmdResult& r) {
  for (const std::string* text : {&r.Out_b, &r.Err_b})
    for (const std::string& line : _split(*text, '\n'))
      if (std::string t = kx::TrimSpace(line); !t.empty()) return t;
  return "";
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The addresses that KX-DYN-ACCESSLIST admitted where it was last in force, in rule order.
std::vector<std::string> dynamic_in_force() {
  std::vector<std::string> addresses;
  std::optional<TLastRules> last = LastRules("filter", kDynamic.Chain);
  if (!last) return addresses;
  for (const kx_iptables::TIPTablesRule& rule : last->Rules) {
    std::string source;
    bool admits = false;
    for (const kx_iptables::TIPTablesRuleElement& e : rule.Elements) {
      if (e.Flag == "-s" && !e.IsInverted) source = e.Param;
      if (e.Flag == "-j") admits = e.Param == kDynamic.LogChain;
    }
    // iptables-save shows a single address as a /32 network.
    if (source.ends_with("/32")) source.resize(source.size() - 3);
    if (admits && IPv4Address(source)) addresses.push_back(std::move(source));
  }
  return addresses;
}

// The record of the names' addresses: per name, the addresses the last build gave it. nullopt
// when there is none or it cannot be read.
std::optional<std::map<std::string, std::set<std::string>>> read_resolved(
    const std::string& path) {
  constexpr char kWho[] = "fw_accesslist_dynamic";
  std::vector<TListLine> lines;
  TListRead r = ReadListLines(path, kWho, lines);
  if (r.Missing) return std::nullopt;
  if (!r.ok()) {
    Log(ListError(kWho, r).text() + ", the addresses of every name whose lookup fails are kept");
    return std::nullopt;
  }
  std::map<std::string, std::set<std::string>> names;
  for (const TListLine& line : lines) {
    size_t blank = line.Text.find(' ');
    if (blank == std::string::npos) continue;
    names[line.Text.substr(0, blank)].insert(line.Text.substr(blank + 1));
  }
  return names;
}

}  // namespace

TLookup _lookup_answer(const kx_exec::TCmdResult& r, std::chrono::milliseconds limit) {
  TLookup out;
  // timeout(1) ends a lookup that hangs with 124, or 137 when it had to kill it.
  if (r.ExitCode == 124 || r.ExitCode == 137) {
    out.Failure = fmt::format("stopped after {:.0f} seconds",
                              std::chrono::duration<double>(limit).count());
    return out;
  }
  const std::string said = first_said(r);
  bool failure_said = false;
  for (const char* text : kLookupFailures)
    failure_said = failure_said || r.Out_b.find(text) != std::string::npos ||
                   r.Err_b.find(text) != std::string::npos;
  if (r.ExitCode == 0 && r.Err_s.empty()) {
    out.Addresses = _lookup_addresses(r.Out_b);
    // An answer without an address is definite only when no query of the lookup failed.
    out.Answered = !out.Addresses.empty() || !failure_said;
    if (!out.Answered) out.Failure = "failed (" + _shown(said) + ")";
    return out;
  }
  // The program says a name that does not exist with status 1: a definite answer too.
  if (r.ExitCode == 1 && !failure_said && said.find("NXDOMAIN") != std::string::npos) {
    out.Answered = true;
    return out;
  }
  std::string why = said.empty() ? r.Err_s : _shown(said);
  if (why.empty()) why = fmt::format("exit status {}", r.ExitCode);
  out.Failure = "failed (" + why + ")";
  return out;
}

kx::Result<std::string> _accesslist_dynamic(TIPTablesOut& out, const std::string& path,
                                            std::chrono::milliseconds limit,
                                            const std::string& resolved_path) {
  constexpr char kWho[] = "fw_accesslist_dynamic";
  if (auto err = test_reqs({"FW_LOG_SUPPORT"})) return err;
  std::vector<TListLine> names;
  TListRead r = ReadListLines(path, kWho, names);
  if (!r.ok() && !r.Missing) return keep_access_chain(out, kDynamic, kWho, r);
  access_chain_open(out, kDynamic);
  std::vector<std::string> sources;
  // Each name with the addresses it is given in this build, for the record.
  std::vector<std::pair<std::string, std::vector<std::string>>> given;
  // What the last build gave the names, and the addresses in force: looked up at the first
  // failed lookup, as only a failed lookup needs them.
  bool looked = false;
  std::vector<std::string> in_force;
  std::optional<std::map<std::string, std::set<std::string>>> resolved;
  std::set<std::string> attributed;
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
    // The answer is what name servers send: a name's addresses fill far less than the bound.
    TLookup lookup = _lookup_answer(
        kx_exec::Exec("timeout",
                      {"-k", "1", fmt::format("{:.3f}", seconds), "host", "-W", "6", name},
                      {.MaxOutput = 1 << 20}),
        limit);
    if (!lookup.Answered) {
      // A failed lookup is no answer: the name keeps the addresses it has in force, so that a
      // name server outage locks out no host the admin admitted by name. An address in force is
      // the name's when the record gives it to the name, or to no name at all (no record yet).
      if (!std::exchange(looked, true)) {
        in_force = dynamic_in_force();
        resolved = read_resolved(resolved_path);
        if (resolved)
          for (const auto& [n, addresses] : *resolved)
            attributed.insert(addresses.begin(), addresses.end());
      }
      const std::set<std::string>* its = nullptr;
      if (resolved)
        if (auto it = resolved->find(name); it != resolved->end()) its = &it->second;
      for (const std::string& address : in_force)
        if ((its && its->contains(address)) || !attributed.contains(address))
          lookup.Addresses.push_back(address);
      Log(fmt::format("hzn_firewall.{}:error:lookup of {} {}, {}", kWho, name, lookup.Failure,
                      lookup.Addresses.empty()
                          ? std::string("no address of it is in force")
                          : "its addresses in force are kept: " + joined(lookup.Addresses)));
    }
    for (const std::string& address : lookup.Addresses) sources.push_back(address);
    given.emplace_back(name, std::move(lookup.Addresses));
  }
  std::string record;
  for (const auto& [name, addresses] : given)
    for (const std::string& address : addresses) record += name + " " + address + "\n";
  if (auto err = kx_file::FileWriteNew(resolved_path, record, 0644))
    Log(fmt::format("hzn_firewall.{}:error:{}, the addresses of the names are not recorded", kWho,
                    err.text()));
  return access_chain_fill(out, kDynamic, sources);
}

kx::Result<std::string> fw_accesslist_dynamic(TIPTablesOut& out) {
  return _accesslist_dynamic(out, kAccesslistDynamicPath, kLookupLimit, kResolvedPath);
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
