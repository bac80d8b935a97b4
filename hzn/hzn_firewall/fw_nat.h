#pragma once
// The redirections of the "nat" table: protected sites to the local ports of their WAF proxies
// (KX-VWAF), and the web traffic of actively blocked addresses to the CAPTCHA unblock daemon
// (KX-RECAPTCHA-PREROUTE). Runs on the engine's one task.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hzn/hzn_typedef/vwaf.h"
#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kWAFConfigPath[] = "/var/hzn/etc/waf-config.json";
inline constexpr char kFirewallEtcDir[] = "/var/hzn/etc/firewall";
inline constexpr char kHypervisorUUIDPath[] = "/sys/hypervisor/uuid";
// The first proxy port; each further qualifying site takes the next.
inline constexpr int kFirstProxyPort = 30002;

// Row 13.
kx::Result<std::string> fw_vwaf(kx_iptables::TIPTablesOut& out);
// Row 35. Never fails, returns no text.
kx::Result<std::string> fw_recaptcha(kx_iptables::TIPTablesOut& out);

// The rules for the sites, on given values: local_ports are the proxy ports that have a local
// service file, cloud_ip the instance's local address on a cloud instance. Returns the
// description. A site that cannot be redirected is skipped with a level-0 message naming the WAF
// configuration and its entry: entries[i] for sites[i], else i + 1.
std::string _vwaf_rules(kx_iptables::TIPTablesOut& out, const std::vector<hzn_typedef::TVWAF>& sites,
                        const std::set<std::string>& local_ports,
                        const std::optional<std::string>& cloud_ip,
                        const std::vector<size_t>& entries = {});
// The port number of a file name "LOCAL-<name>-tcp-<port>...", or nothing.
std::optional<std::string> _local_port(const std::string& name);

}  // namespace hzn_firewall
