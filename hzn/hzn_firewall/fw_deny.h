#pragma once
// The own deny list: the addresses of /var/hzn/etc/denylist.json that the access list does not
// name, loaded into the kernel set KX-DENYLIST (ipset mode) or as one rule pair each, dropped in
// and out of the host through KX-DENYLIST-LOG. Runs on the engine's one task.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hzn/hzn_firewall/fw_access.h"  // kAccesslistPath, shared with the access-list rows
#include "hzn/hzn_firewall/fw_sets.h"
#include "kx/error.h"
#include "kx_common/common.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kDenylistPath[] = "/var/hzn/etc/denylist.json";
inline constexpr char kDenylistRestorePath[] = "/var/hzn/data/firewall/01-ipset-denylist.fw";

// Row 4.
kx::Result<std::string> fw_denylist(kx_iptables::TIPTablesOut& out);

// The builder on given files, for the tests.
kx::Result<std::string> _denylist(kx_iptables::TIPTablesOut& out, const std::string& deny_path,
                                  const std::string& access_path);
// One deny-list entry as it is blocked, or nothing: an entry the access list names with the very
// same text, or one that is no IPv4 address or network narrower than the whole address space,
// which goes to skip with why.
std::optional<TDenyEntry> _deny_entry(const kx_common::TIP& d,
                                      const std::unordered_set<std::string>& allowed,
                                      const std::function<void(std::string_view)>& skip);
// The entries to block, in deny-list order: valid IPv4 addresses and networks that the access
// list does not name with the very same text, reasons cleaned for a comment.
std::vector<TDenyEntry> _deny_entries(const kx_common::TIPList& deny,
                                      const kx_common::TIPList& access);
// The chain, its log chain and its set.
TDenyChain _denylist_chain();

}  // namespace hzn_firewall
