#pragma once
// Outbound services: the TCP and UDP ports that the settings allow for new outgoing connections
// (the rest is logged and rejected), and the output access lists that limit outgoing SMTP, DNS,
// NTP and rdate to the local host and to the processes of listed local users.
// Builders run on the engine's one task and read the engine's user-name list.
#include <cstddef>
#include <string>

#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

// Row 30: KX-Firewall-OUTPUT from FW_OUTPUT_TCP_SERVICES and FW_OUTPUT_UDP_SERVICES.
kx::Result<std::string> fw_outbound_services(kx_iptables::TIPTablesOut& out);
// Rows 31 to 34: KX-SMTP_OUT, KX-DNS_OUT, KX-NTP_OUT and KX-RDATE_OUT with the users of
// mta-output-acl.json (SMTP) or dns-output-acl.json (the other three).
kx::Result<std::string> fw_output_mta(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_output_dns(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_output_ntp(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_output_rdate(kx_iptables::TIPTablesOut& out);

// The output access lists in row order (SMTP, DNS, NTP, rdate).
enum class fw_output { MTA, DNS, NTP, RDATE };
// One output access list with its user list file in dir (ending in "/"), for the tests.
kx::Result<std::string> _output_acl(kx_iptables::TIPTablesOut& out, fw_output which,
                                    const std::string& dir);

}  // namespace hzn_firewall
