#pragma once
// Access lists: every packet from an address of the static access list, or from an address that
// a name of the host-name access list resolves to, is accepted before the deny lists and port
// rules; and new loopback connections to the web-panel daemon's ports 30000 and 30001 are
// accepted only from the entries of its access list, logged and dropped otherwise.
// Builders run on the engine's one task; host-name lookups run one after the other.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kAccesslistPath[] = "/var/hzn/etc/accesslist.json";
inline constexpr char kAccesslistChain[] = "KX-ACCESSLIST";
inline constexpr char kAccesslistDynamicPath[] = "/var/hzn/etc/firewall/accesslist-dynamic";
inline constexpr char kVenlowdAclPath[] = "/var/hzn/etc/hzn-acl";
// Per host name, the addresses the last build of KX-DYN-ACCESSLIST gave it, one "<name>
// <address>" line each: what tells whose an address in force is when a later lookup fails.
inline constexpr char kResolvedPath[] = "/var/hzn/data/firewall/accesslist-dyn.resolved";
// A lookup whose name server does not answer ends on host's own wait time; this limit only
// stops a lookup program that hangs, so that one name cannot hold up the whole start.
inline constexpr std::chrono::seconds kLookupLimit{30};

// Row 2: KX-ACCESSLIST from /var/hzn/etc/accesslist.json.
kx::Result<std::string> fw_accesslist(kx_iptables::TIPTablesOut& out);
// Row 18: KX-DYN-ACCESSLIST from the names of /var/hzn/etc/firewall/accesslist-dynamic. A name
// whose lookup fails keeps the addresses it has in force, said at level 0; only a definite answer
// takes them away.
kx::Result<std::string> fw_accesslist_dynamic(kx_iptables::TIPTablesOut& out);
// Row 17: KX-VENLOWD-ACL from /var/hzn/etc/hzn-acl.
kx::Result<std::string> fw_venlowd(kx_iptables::TIPTablesOut& out);

// A list file's content (the access list, the deny list): a JSON array of address records; null
// is the empty list. An entry of the wrong form is left out with a level-0 message naming the
// builder (who) and the file (path), so that it costs that entry only; the error is for a file
// that is not a JSON array at all.
kx::Result<kx_common::TIPList> _decode_list(std::string_view data, std::string_view who = "",
                                            std::string_view path = "");

// The builders on given files, for the tests.
kx::Result<std::string> _accesslist(kx_iptables::TIPTablesOut& out, const std::string& path);
kx::Result<std::string> _accesslist_dynamic(kx_iptables::TIPTablesOut& out,
                                            const std::string& path,
                                            std::chrono::milliseconds limit,
                                            const std::string& resolved_path);
kx::Result<std::string> _venlowd(kx_iptables::TIPTablesOut& out, const std::string& path);

// Whether a line of the host-name list may be handed to the lookup program: letters, digits,
// dots, hyphens and underscores, not beginning with "-" (which the program would take for an
// option).
bool _host_name(const std::string& name);
// The IPv4 addresses in the output of a host-name lookup, in order.
std::vector<std::string> _lookup_addresses(const std::string& output);
// What one lookup (host under timeout, stopped at `limit`) says of a name. Only a definite answer
// counts: addresses, an answer without an address, or the name not existing (NXDOMAIN). Anything
// else (a time-out, SERVFAIL, no name server reached, a program that cannot start or is ended)
// is a failure, never read as "no addresses"; Failure then says it for the message: "stopped
// after <n> seconds" or "failed (<what the program or the runner said>)".
struct TLookup {
  bool Answered = false;
  std::vector<std::string> Addresses;
  std::string Failure;
};
TLookup _lookup_answer(const kx_exec::TCmdResult& r, std::chrono::milliseconds limit);

}  // namespace hzn_firewall
