#pragma once
// The intrusion-prevention row: a chain of payload signatures (shell-function injection, TLS
// heartbeat exploit, DNS TKEY query, DNS and NTP reflection) with a DROP rule each, LOG rules
// ahead of them when FW_IPS_LOG is "yes", and then also rules for the operator's own DNS names,
// whose u32 tests the product's domain-rule script computes. Runs on the engine's one task.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_firewall/fw_lists.h"
#include "kx/error.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kIPSDomainsPath[] = "/var/hzn/etc/firewall/custom-ips-domains";
inline constexpr char kIPSPython[] = "/usr/bin/python";
inline constexpr char kIPSScript[] = "/var/hzn/lib/firewall/custom-ips-domains.py";

// One line of the custom domain list.
struct fwTIPSDomain {
  std::string Domain;
  std::string QueryType;
};

kx::Result<std::string> fw_ips(kx_iptables::TIPTablesOut& out);

// Runs the domain-rule script for one domain.
using TIPSScript = std::function<kx_exec::TCmdResult(const fwTIPSDomain&)>;

// Reads the lines of the custom domain list (ReadListLines).
using TIPSList = std::function<TListRead(std::vector<TListLine>&)>;

// fw_ips with a given reader of the custom domain list and a given script.
kx::Result<std::string> _fw_ips(kx_iptables::TIPTablesOut& out, const TIPSList& read_list,
                                const TIPSScript& script);
// The domains of the list: each trimmed line split at commas, two parts exactly. Any other line
// but an empty one is skipped with a level-0 message naming the list and the line.
std::vector<fwTIPSDomain> _ips_domains(const std::vector<TListLine>& lines);
// The script's output as a u32 test for a rule line: its trailing white space trimmed, one test
// or several joined by "&&", bare or in double quotes (blanks only inside quotes), within the
// limits of the u32 match; nothing when it is anything else, so no option or line of the
// script's reaches the rule set and no test that iptables would refuse fails the whole set.
std::optional<std::string> _u32_test(std::string_view output);

}  // namespace hzn_firewall
