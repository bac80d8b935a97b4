#pragma once
// The six threat-feed deny lists: one builder over a table of six feeds. Each feed is a text file
// of addresses and networks under /var/hzn/data/rules/geomap/, written by the product; its valid
// lines are loaded into the feed's kernel set (ipset mode) or become one source rule each, dropped
// through the feed's log chain. Runs on the engine's one task.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_firewall/fw_sets.h"
#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

// One feed of the table.
struct TFeed {
  std::string Word;        // names the builder: "ciarmy"
  std::string LogSetting;  // FW_CIARMY_LOG
  std::string File;        // the feed file
  std::string Set;         // set and chain: KX-CIARMY
  std::string Prefix;      // log prefix, ending in a blank
  std::string RestoreFile;
  bool Net24 = false;      // a plain address stands for its /24 network
};

// The six feeds in the order of their rows.
const std::vector<TFeed>& Feeds();

// Rows 20 to 25.
kx::Result<std::string> fw_dshield_denylist(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_lasso_denylist(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_elasso_denylist(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_ciarmy_denylist(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_emergingthreats_denylist(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_tor_denylist(kx_iptables::TIPTablesOut& out);

// The builder of one feed.
kx::Result<std::string> _feed_denylist(kx_iptables::TIPTablesOut& out, const TFeed& feed);
// The feed's member or rule address for one line of its file, or empty when the line is skipped:
// a blank or comment line silently, any other through skip with why.
std::string _feed_entry(const TFeed& feed, std::string_view line,
                        const std::function<void(std::string_view)>& skip = {});
// The feed's deny chain.
TDenyChain _feed_chain(const TFeed& feed);

}  // namespace hzn_firewall
