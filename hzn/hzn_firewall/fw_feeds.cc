/*
 * Turns address feeds kept as text files into deny chains. A table describes each feed, and one
 * shared routine reads the feed's file, filters it line by line and lets BuildDenyChain make the
 * chain from the entries. The public functions at the end only choose the feed.
 */
#include "hzn/hzn_firewall/fw_feeds.h"

#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "kx/go.h"
#include "kx_common/common.h"
#include "kx_file/file.h"

namespace hzn_firewall {

namespace {
constexpr char kFeedDir[] = "/var/hzn/data/rules/geomap/";
constexpr char kRestoreDir[] = "/var/hzn/data/firewall/";

// Derives the names from the feed's words: "TOR" and "FW_TOR" give the log setting FW_TOR_LOG, the
// set KX-TOR and the log prefix "KX_TOR_BLOCK ".
TFeed feed(const std::string& word, const std::string& upper, const std::string& setting,
           const std::string& file, const std::string& restore, bool net24 = false) {
  return {word,     setting + "_LOG",    kFeedDir + file, "KX-" + upper, "KX_" + upper + "_BLOCK ",
          kRestoreDir + restore, net24};
}
}  // namespace

const std::vector<TFeed>& Feeds() {
  // The order is fixed: the functions below pick their feed by position, from 0 for dshield to 5
  // for tor, so a new feed belongs at the end.
  static const std::vector<TFeed> kFeeds = {
      feed("dshield", "DSHIELD", "FW_DSHIELD", "drop.dshield", "05-dshield-ipset.fw", true),
      feed("lasso", "LASSO", "FW_LASSO", "drop.lasso", "05-lasso-ipset.fw"),
      feed("elasso", "ELASSO", "FW_ELASSO", "drop.elasso", "05-elasso-ipset.fw"),
      feed("ciarmy", "CIARMY", "FW_CIARMY", "drop.ciarmy", "05-ciarmy-ipset.fw"),
      feed("emergingthreats", "EMERGINGTHREATS", "FW_EMERGING_THREATS",
           "drop.emerging-threats", "05-emerging-threats-ipset.fw"),
      feed("tor", "TOR", "FW_TOR", "drop.tor", "05-tor-ipset.fw"),
  };
  return kFeeds;
}

std::string _feed_entry(const TFeed& feed, std::string_view raw,
                        const std::function<void(std::string_view)>& skip) {
  std::string line = kx::TrimSpace(raw);
  // Blank lines, comments and lines beginning with "Start" are passed over without a call to skip.
  if (line.empty() || line.starts_with("#") || line.starts_with("Start")) return "";
  if (!IPv4Entry(line, "fw_" + feed.Word + "_denylist", skip)) return "";
  // Checked before the suffix is added, so the text is judged as the feed wrote it.
  if (!kx_common::ValidateIP(line, true, false, false).first) {
    if (skip) skip(_shown(line) + ": a private or reserved address");
    return "";
  }
  // A line that already names a network is taken as it stands: "x/24/24" fails the load.
  if (feed.Net24 && line.find('/') == std::string::npos) line += "/24";
  return line;
}

// Chain and kernel set share one name; for tor the log chain is KX-TOR-DROP-LOG.
TDenyChain _feed_chain(const TFeed& feed) {
  TDenyChain d;
  d.Chain = feed.Set;
  d.LogChain = feed.Set + "-DROP-LOG";
  d.Groups = {"KX-INPUT-GROUP-TWO", "KX-OUTPUT-GROUP"};
  d.LogSetting = feed.LogSetting;
  d.Prefix = feed.Prefix;
  d.Commit = true;
  d.Load = {feed.Set, {"hash:net"}, feed.RestoreFile};
  return d;
}

kx::Result<std::string> _feed_denylist(kx_iptables::TIPTablesOut& out, const TFeed& feed) {
  const std::string who = "fw_" + feed.Word + "_denylist";
  TListRead unusable;
  auto read = [&]() -> kx::Result<std::optional<std::vector<TDenyEntry>>> {
    std::vector<TListLine> lines;
    TListRead r = ReadListLines(feed.File, who, lines);
    // A missing file leaves unusable unset, so the result of BuildDenyChain stands and KeepDeny is
    // not called.
    if (r.Missing) return r.Unusable;
    // The failed read is also stored outside the lambda, where it can still be seen once the build
    // has returned.
    if (!r.ok()) return (unusable = r).Unusable;
    std::vector<TDenyEntry> entries;
    for (const TListLine& line : lines) {
      auto skip = [&](std::string_view why) { SkipLine(who, feed.File, line.No, why); };
      if (std::string addr = _feed_entry(feed, line.Text, skip); !addr.empty())
        entries.push_back({std::move(addr), ""});
    }
    return std::optional(std::move(entries));
  };
  const TDenyChain d = _feed_chain(feed);
  kx::Result<std::string> built = BuildDenyChain(out, d, read);
  // A file that is there but could not be read replaces whatever was built with the outcome of
  // KeepDeny.
  if (unusable.Unusable) return KeepDeny(out, d, ListError(who, unusable));
  return built;
}

kx::Result<std::string> fw_dshield_denylist(kx_iptables::TIPTablesOut& out) {
  return _feed_denylist(out, Feeds()[0]);
}
kx::Result<std::string> fw_lasso_denylist(kx_iptables::TIPTablesOut& out) {
  return _feed_denylist(out, Feeds()[1]);
}
kx::Result<std::string> fw_elasso_denylist(kx_iptables::TIPTablesOut& out) {
  return _feed_denylist(out, Feeds()[2]);
}
kx::Result<std::string> fw_ciarmy_denylist(kx_iptables::TIPTablesOut& out) {
  return _feed_denylist(out, Feeds()[3]);
}
kx::Result<std::string> fw_emergingthreats_denylist(kx_iptables::TIPTablesOut& out) {
  return _feed_denylist(out, Feeds()[4]);
}
kx::Result<std::string> fw_tor_denylist(kx_iptables::TIPTablesOut& out) {
  return _feed_denylist(out, Feeds()[5]);
}

}  // namespace hzn_firewall
