#pragma once
// For tests and the fuzz target: a builder filled from a whole parsed live set (every table,
// chain and rule, rules appended), and its rendering.
#include <string>
#include <utility>

#include "kx_iptables/iptables.h"

namespace kx_iptables {

inline TIPTablesOut FillAll(const TIPTables& t) {
  TIPTablesOut out;
  for (const TIPTablesTable& table : t.Tables) out.TableAdd(table.Name);
  for (const TIPTablesChain& c : t.Chains) {
    out.ChainAdd(c.TableName, c.Name);
    out.ChainSetAll(c.TableName, c.Name, c.Policy, c.Packets, c.Bytes);
  }
  for (TIPTablesRule r : t.Rules) {
    r.Idx = -1;
    out.RuleAddLive(r.TableName, r.ChainName, std::move(r));
  }
  return out;
}

inline std::string RenderAll(const TIPTables& t) { return FillAll(t).Generate(); }

}  // namespace kx_iptables
