#pragma once
// The rate-limit row: per-source hit counts (recent match) and concurrent connections (connlimit)
// for chosen TCP ports, packet rates (limit match) for chosen UDP ports, from two list files
// written outside the firewall; offending packets are rejected, logged first unless
// FW_RATE_LIMIT_LOG is "no". Runs on the engine's one task.
#include <optional>
#include <string>
#include <vector>

#include "hzn/hzn_firewall/fw_lists.h"
#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kRateLimitTCPPath[] = "/var/hzn/etc/firewall/rate-limit-tcp";
inline constexpr char kRateLimitUDPPath[] = "/var/hzn/etc/firewall/rate-limit-udp";

kx::Result<std::string> fw_rate_limit(kx_iptables::TIPTablesOut& out);

// One list file as read.
struct TRateList {
  TListRead Read;
  std::vector<TListLine> Lines;
};
// fw_rate_limit on given reads of the two list files.
kx::Result<std::string> _fw_rate_limit(kx_iptables::TIPTablesOut& out, const TRateList& tcp,
                                       const TRateList& udp);

// The rules of one list line: nothing for an empty line; an error text for a line without the
// line's field count or whose values would not make a sound rule.
struct TRateLine {
  std::vector<std::string> Rules;
  std::string Error;
};
TRateLine _rate_limit_tcp_line(const std::string& line);
TRateLine _rate_limit_udp_line(const std::string& line);

}  // namespace hzn_firewall
