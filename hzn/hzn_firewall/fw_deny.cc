#include "hzn/hzn_firewall/fw_deny.h"

#include <unordered_set>

#include "hzn/hzn_firewall/engine.h"
#include "kx_file/file.h"

namespace hzn_firewall {

std::vector<TDenyEntry> _deny_entries(const kx_common::TIPList& deny,
                                      const kx_common::TIPList& access) {
  // Exact text equality, as TIPList::Contains has it, without a scan of the access list per entry.
  std::unordered_set<std::string_view> allowed;
  for (const kx_common::TIP& a : access) allowed.insert(a.IP);
  std::vector<TDenyEntry> entries;
  entries.reserve(deny.size());
  for (const kx_common::TIP& d : deny) {
    if (allowed.contains(d.IP)) continue;
    if (!kx_common::ValidateIP(d.IP, true, true, true).first) continue;
    if (!IPv4Entry(d.IP, "fw_denylist")) continue;
    entries.push_back({d.IP, CleanReason(d.Reason)});
  }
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

kx::Result<std::string> fw_denylist(kx_iptables::TIPTablesOut& out) {
  kx::Error undecodable;
  auto read = [&undecodable]() -> kx::Result<std::optional<std::vector<TDenyEntry>>> {
    kx_common::TIPList lists[2];
    const char* paths[2] = {kAccesslistPath, kDenylistPath};
    for (int i = 0; i < 2; ++i) {
      auto data = kx_file::FileReadBytes(paths[i]);
      if (!data.ok()) return data.error();
      auto list = _decode_list(*data, "fw_denylist", paths[i]);
      if (!list.ok()) {
        undecodable = kx::Err(std::string("hzn_firewall.fw_denylist:error:") + paths[i] +
                              " cannot be decoded (" + list.error().text() + ")");
        return undecodable;
      }
      lists[i] = std::move(*list);
    }
    return std::optional(_deny_entries(lists[1], lists[0]));
  };
  const TDenyChain d = _denylist_chain();
  kx::Result<std::string> built = BuildDenyChain(out, d, read);
  // A list half written or mangled must not lift the deny list: the set keeps the last good one.
  if (undecodable && IpsetMode()) return KeepDenyChain(out, d, undecodable);
  return built;
}

}  // namespace hzn_firewall
