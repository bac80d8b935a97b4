#pragma once
// Inbound services: the TCP and UDP ports that the settings open for new inbound connections
// (every other new inbound connection is logged and dropped), and the per-service access lists
// of /var/hzn/etc/firewall that admit a service's port only from their listed sources.
//
// Also the pieces the other service builders share: the port-list reader of the settings, the
// source check of list entries and the appending of fixed rules. Builders run on the engine's one task.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kServiceAclDir[] = "/var/hzn/etc/firewall";

// Row 29: KX-Firewall-INPUT from FW_INBOUND_TCP_SERVICES and FW_INBOUND_UDP_SERVICES.
kx::Result<std::string> fw_inbound_services(kx_iptables::TIPTablesOut& out);
// Row 8: one KX-LOCAL-ACL-<label>-<n> chain per access-list file; writes a description file per
// chain itself and returns the accumulated text.
kx::Result<std::string> fw_local_service(kx_iptables::TIPTablesOut& out);

// One fixed rule: its chain and its text as LineToRule takes it.
struct fw_rule {
  std::string_view Chain;
  std::string_view Text;
};

// Appends fixed rules to their chains of "filter", in order.
void _append(kx_iptables::TIPTablesOut& out, const std::vector<fw_rule>& rules);

// The port items of a list setting in iptables form, in order. The value is split at every ","
// with nothing trimmed; the first "-" of an item becomes ":". An item outside the port grammar
// would make iptables-restore refuse the whole rule set: it is skipped with a level-0 message
// naming the setting. Empty items are skipped silently (an empty value lists no port).
std::vector<std::string> _port_items(std::string_view setting, std::string_view value);
// An outside text for a message: quoted with its control bytes escaped, cut after 64 bytes.
std::string _shown(std::string_view text);
// Whether a list entry may stand as a source of an accepting rule (SourceFault); anything else
// goes to skip as "<kind> <entry>, <why>" for the level-0 message that names file and place.
bool _source_entry(std::string_view kind, std::string_view entry,
                   const std::function<void(std::string_view)>& skip);
// The raw items of a list value: split at every ",", untrimmed; "" gives one empty item.
std::vector<std::string> _split(std::string_view value, char sep);

// The builders on given values and places, for the tests.
std::string _inbound_services(kx_iptables::TIPTablesOut& out, const std::string& tcp,
                              const std::string& udp);
// dir: where the access-list files are; desc_dir: where the description files go (ends in "/").
kx::Result<std::string> _local_service(kx_iptables::TIPTablesOut& out, const std::string& dir,
                                       const std::string& desc_dir);

// What an access-list file's name says, or an error text when it cannot name a chain: fewer than
// four "-" fields, a label, protocol or port outside their plain forms, or a chain name longer
// than iptables allows.
struct fw_acl_name {
  std::string Label, Proto, Port, Chain;
};
kx::Result<fw_acl_name> _acl_name(std::string_view name, int n);

}  // namespace hzn_firewall
