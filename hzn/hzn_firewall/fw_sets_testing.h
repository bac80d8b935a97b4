#pragma once
// For the tests of the deny-list, feed, country, active-response and NAT builders: a builder laid
// out as Start lays it before the rows run, and the rules of one chain as iptables-save shows them.
#include <string>
#include <vector>

#include "hzn/hzn_firewall/engine.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

// "filter" and "nat" with their built-in chains, and the group chains.
inline kx_iptables::TIPTablesOut Skeleton() {
  kx_iptables::TIPTablesOut out;
  _add_builtin_tables(out);
  (void)fw_hzn_groups(out);
  return out;
}

inline std::vector<std::string> Rules(const kx_iptables::TIPTablesOut& out,
                                      const std::string& table, const std::string& chain) {
  std::vector<std::string> rules;
  for (const auto& t : out.Tables())
    if (t.Name == table)
      for (const auto& c : t.Chains)
        if (c.Name == chain)
          for (const auto& r : c.Rules) rules.push_back(r.BuildRaw());
  return rules;
}

}  // namespace hzn_firewall
