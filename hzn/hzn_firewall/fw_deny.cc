#include "hzn/hzn_firewall/fw_deny.h"

#include <fmt/format.h>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"

namespace hzn_firewall {

namespace {
constexpr char kWho[] = "fw_denylist";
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
  d.Load = {"KX-DENYLIST", {"hash:net", "comment"}, kDenylistRestorePath};
  return d;
}

kx::Result<std::string> _denylist(kx_iptables::TIPTablesOut& out, const std::string& deny_path,
                                  const std::string& access_path) {
  TListRead unusable;
  auto read = [&]() -> kx::Result<std::optional<std::vector<TDenyEntry>>> {
    // The access list's addresses are exceptions to the deny list. Without the file there are
    // none; a file that is there but cannot be used leaves them unknown, so the deny list keeps
    // its last good form rather than deny an address that may be access-listed.
    std::vector<kx_common::TIP> access;
    TListRead a = ReadJSONList(access_path, kWho, access);
    if (a.Missing)
      Log(fmt::format("hzn_firewall.{}:error:{}, no address is excepted from the deny list", kWho,
                      a.Unusable.text()));
    else if (!a.ok())
      return (unusable = a).Unusable;
    std::unordered_set<std::string> allowed;
    for (kx_common::TIP& e : access) allowed.insert(std::move(e.IP));
    access = {};

    // Entry by entry, so that the file's records are never held all at once.
    std::vector<TDenyEntry> entries;
    TListRead d = ReadJSONEach<kx_common::TIP>(
        deny_path, kWho, [&](size_t at, kx_common::TIP&& tip) {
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
