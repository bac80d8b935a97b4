#pragma once
// Paths that stay open whatever the later chains restrict: the product's update servers on TCP
// 80 and 443 with the OSSEC agent ports 1514 and 1515, the control panel's update and key
// servers, and the SpamAssassin ports in both directions. Builders run on the engine's one task.
#include <string>

#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kUpdateServersPath[] = "/var/hzn/etc/hzn-update-servers.json";

// The control panel vendor's endpoints, in this one place. Addresses, not host names: a name in
// a rule is resolved by iptables-restore, and one failed lookup makes the whole apply fail.
inline constexpr const char* kPanelUpdateServers[] = {"203.0.113.10", "203.0.113.11"};
inline constexpr char kPanelKeyServer[] = "203.0.113.12";
inline constexpr char kPanelUpdatePort[] = "5224";
inline constexpr char kPanelKeyPort[] = "5524";

// Row 3: KX-UPDATES from /var/hzn/etc/hzn-update-servers.json, and the OSSEC agent ports.
kx::Result<std::string> fw_hzn_updates(kx_iptables::TIPTablesOut& out);
// Row 15: KX-PLESK-UPDATES.
kx::Result<std::string> fw_plesk_update(kx_iptables::TIPTablesOut& out);
// Row 16: KX-SPAMASSASSIN-UPDATES.
kx::Result<std::string> fw_spamassassin_updates(kx_iptables::TIPTablesOut& out);

// fw_hzn_updates on a given server list, for the tests.
kx::Result<std::string> _hzn_updates(kx_iptables::TIPTablesOut& out, const std::string& path);

}  // namespace hzn_firewall
