#pragma once
// Port-scan rows: TCP flag combinations no ordinary connection makes and port 0 (fw_port_scan),
// the kernel's psd match (fw_port_scan_advanced, a kernel of the product's own only) and the
// lscan match against SYN, stealth, connect and grab scans (fw_port_scan_lowlevel). Run on the
// engine's one task.
#include <functional>
#include <string>
#include <vector>

#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kGrabScanPortsPath[] = "/etc/KX/firewall/grscan_ports.json";

// The grab-scan port list: a JSON array of port texts.
using fwTGrabScan = std::vector<std::string>;

kx::Result<std::string> fw_port_scan(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_port_scan_advanced(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_port_scan_lowlevel(kx_iptables::TIPTablesOut& out);

// fw_port_scan_lowlevel with a given reader of the grab-scan port list.
kx::Result<std::string> _fw_port_scan_lowlevel(kx_iptables::TIPTablesOut& out,
                                               const std::function<fwTGrabScan()>& read_ports);
// The port list from its file: empty when the file is missing, unreadable, or not an array of
// texts.
fwTGrabScan _grab_scan_ports();

}  // namespace hzn_firewall
