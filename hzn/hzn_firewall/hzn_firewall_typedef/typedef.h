#pragma once
// The firewall's view of the live rule set and of the addresses it blocks: one process-wide
// record that the engine refreshes from iptables-save and the builders read. The block-list
// bookkeeping members belong to the product's daemon, which keeps the same record; nothing in this
// toolset sets or reads them.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kx_common/common.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall_typedef {

struct TState {
  // The firewall runs on one task and does not take it; it is there for the daemon's readers.
  std::mutex Mutex;
  // The live set as last parsed; empty until the first successful parse.
  kx_iptables::TIPTables IPTables;
  // MD5 (16 raw bytes) of the comparison text of the live set at the last successful parse.
  std::string IPTablesMD5;
  // Addresses blocked by active response, for rule mode.
  kx_common::TIPList Blocklist;
  // The ipset mode as last decided.
  bool IpsetUse = false;

  // The daemon's block-list bookkeeping.
  std::vector<std::string> IPSetNames;
  bool BlocklistWatcher = false;
  int64_t BlocklistLineLast = 0;  // "blocklist_line_last" in the daemon's files
  std::map<std::string, kx_common::TIP> BlocklistMap;
  std::map<std::string, std::string> BlocklistAlertIDMap;
  int64_t ShunMinLevel = 0;
  int64_t ShunTime = 0;
  int64_t ShunMultiplier = 0;
  bool ShunRepeatOffenders = false;
  std::vector<std::string> ShunRules;
  std::vector<std::string> ShunDisallow;
  std::vector<kx_common::TCIDR> ShunDisallowCIDR;
};

}  // namespace hzn_firewall_typedef
