#include "hzn/hzn_firewall/fw_deny.h"

#include <fmt/format.h>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"

namespace hzn_firewall {

namespace {

constexpr char kWho[] = "fw_denylist";

// An IPv4 address or network as the network it stands for, "a.b.c.d/n" with the host bits
// cleared: the form in which iptables prints a source back.
std::optional<std::string> network_of(std::string_view s) {
  if (!IPv4Network(s)) return std::nullopt;
  const size_t slash = s.find('/');
  const uint32_t bits = slash == std::string_view::npos ? 32 : *Number(s.substr(slash + 1), 0, 32);
  uint32_t addr = 0;
  std::string_view rest = s.substr(0, slash);
  for (int i = 0; i < 4; ++i) {
    const size_t dot = rest.find('.');
    addr = addr << 8 | *Number(rest.substr(0, dot), 0, 255);
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
  }
  if (bits < 32) addr &= bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return fmt::format("{}.{}.{}.{}/{}", addr >> 24, addr >> 16 & 0xff, addr >> 8 & 0xff,
                     addr & 0xff, bits);
}

// The sources of the last good access list as networks, and where it was in force; nullopt when
// no rule set holds the access chain.
std::optional<std::string> last_access_sources(std::unordered_set<std::string>& nets) {
  std::optional<TLastRules> last = LastRules("filter", kAccesslistChain);
  if (!last) return std::nullopt;
  for (const kx_iptables::TIPTablesRule& rule : last->Rules)
    for (const kx_iptables::TIPTablesRuleElement& e : rule.Elements)
      if (e.Flag == "-s" && !e.IsInverted)
        if (auto net = network_of(e.Param)) nets.insert(std::move(*net));
  return std::move(last->From);
}

}  // namespace

std::optional<TDenyEntry> _deny_entry(const kx_common::TIP& d,
                                      const std::unordered_set<std::string>& allowed,
                                      const std::function<void(std::string_view)>& skip) {
  if (allowed.contains(d.IP)) return std::nullopt;
  std::string_view why = kx_common::ValidateIP(d.IP, true, true, true).first
                             ? DenyFault(d.IP)
                             : "not an IP address or network";
  if (!why.empty()) {
    if (skip) skip(fmt::format("{}: {}", _shown(d.IP), why));
    return std::nullopt;
  }
  return TDenyEntry{d.IP, CleanReason(d.Reason)};
}

std::vector<TDenyEntry> _deny_entries(const kx_common::TIPList& deny,
                                      const kx_common::TIPList& access) {
  // Exact text equality, as TIPList::Contains has it, without a scan of the access list per entry.
  std::unordered_set<std::string> allowed;
  for (const kx_common::TIP& a : access) allowed.insert(a.IP);
  std::vector<TDenyEntry> entries;
  entries.reserve(deny.size());
  for (const kx_common::TIP& d : deny)
    if (auto e = _deny_entry(d, allowed, {})) entries.push_back(std::move(*e));
  return entries;
}

TDenyChain _denylist_chain() {
  TDenyChain d;
  d.Chain = "KX-DENYLIST";
  d.LogChain = "KX-DENYLIST-LOG";
  d.Groups = {"KX-INPUT-GROUP-ONE", "KX-OUTPUT-GROUP"};
  d.LogSetting = "FW_LOG_DENYLIST_DROP";
  d.Prefix = "KX_DENYLIST_BLOCK ";
  d.Destination = true;
  d.Comments = true;
  d.Load = {"KX-DENYLIST", {"hash:net", "comment"}, "", kDenylistRestorePath};
  return d;
}

kx::Result<std::string> _denylist(kx_iptables::TIPTablesOut& out, const std::string& deny_path,
                                  const std::string& access_path) {
  TListRead unusable;
  auto read = [&]() -> kx::Result<std::optional<std::vector<TDenyEntry>>> {
    // The access list's addresses are exceptions to the deny list. Without the file there are
    // none. A file that is there but cannot be used, written by another program than the deny
    // list, must not hold a newer deny list back: the sources of the last good access list are
    // the exceptions then. Only with none at all does the deny list keep its last good form
    // rather than deny an address that may be access-listed.
    std::vector<kx_common::TIP> access;
    TListRead a = ReadJSONList(access_path, kWho, access);
    // The last good list's sources, as iptables prints them (192.0.2.1/32 for 192.0.2.1).
    std::unordered_set<std::string> allowed_nets;
    if (a.Missing) {
      Log(fmt::format("hzn_firewall.{}:error:{}, no address is excepted from the deny list", kWho,
                      a.Unusable.text()));
    } else if (!a.ok()) {
      // What a cut file held before the cut is not taken: the list is unusable as a whole.
      access.clear();
      std::optional<std::string> from = last_access_sources(allowed_nets);
      if (!from) return (unusable = a).Unusable;
      Log(fmt::format("{}, the sources of {} in {} are excepted from the deny list",
                      ListError(kWho, a).text(), kAccesslistChain, *from));
    }
    std::unordered_set<std::string> allowed;
    for (kx_common::TIP& e : access) allowed.insert(std::move(e.IP));
    access = {};
    auto excepted = [&](const std::string& ip) {
      if (allowed_nets.empty()) return false;
      std::optional<std::string> net = network_of(ip);
      return net && allowed_nets.contains(*net);
    };

    // Entry by entry, so that the file's records are never held all at once.
    std::vector<TDenyEntry> entries;
    TListRead d = ReadJSONEach<kx_common::TIP>(
        deny_path, kWho, [&](size_t at, kx_common::TIP&& tip) {
          if (excepted(tip.IP)) return;
          auto skip = [&](std::string_view why) { SkipEntry(kWho, deny_path, at + 1, why); };
          if (auto e = _deny_entry(tip, allowed, skip)) entries.push_back(std::move(*e));
        });
    if (d.Missing) return d.Unusable;
    if (!d.ok()) return (unusable = d).Unusable;
    return std::optional(std::move(entries));
  };
  const TDenyChain d = _denylist_chain();
  kx::Result<std::string> built = BuildDenyChain(out, d, read);
  // A list half written or mangled must not lift the deny list: it keeps the last good one.
  if (unusable.Unusable) return KeepDeny(out, d, ListError(kWho, unusable));
  return built;
}

kx::Result<std::string> fw_denylist(kx_iptables::TIPTablesOut& out) {
  return _denylist(out, kDenylistPath, kAccesslistPath);
}

}  // namespace hzn_firewall
