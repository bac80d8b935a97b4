/*
 * Fills the builder with three sets of accept rules and returns for each a text in
 * iptables-restore form. Each set gets its own chain in the filter table, reached by jumps from
 * the group chains, which the caller's builder must already hold. The first set takes its servers
 * from a JSON list, checked entry by entry; the other two work from constants. Text and builder
 * are filled side by side and differ in places, so a change to a rule may be needed in both.
 */
#include "hzn/hzn_firewall/fw_updates.h"

#include <fmt/format.h>

#include <vector>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "kx/json.h"
#include "kx_file/file.h"

namespace hzn_firewall {

using kx_iptables::TIPTablesOut;

namespace {

// These names are also spelled out in the jump and text literals below, so a rename has to reach
// those too.
constexpr char kUpdates[] = "KX-UPDATES";
constexpr char kPanel[] = "KX-PLESK-UPDATES";
constexpr char kSpam[] = "KX-SPAMASSASSIN-UPDATES";

// The order counts, as iptables takes the first match that decides. The four agent port accepts do
// not depend on the server list, and the closing jump has no condition, so input that fell through
// the rest visits KX-UPDATES as well.
const std::vector<fw_rule> kUpdateEntries = {
    {"KX-INPUT-GROUP-ONE", "-m conntrack --ctstate RELATED,ESTABLISHED -j KX-UPDATES"},
    {"KX-INPUT-GROUP-ONE", "-p tcp -m conntrack --ctstate NEW -m tcp --dport 1514 -j ACCEPT"},
    {"KX-INPUT-GROUP-ONE", "-p tcp -m conntrack --ctstate NEW -m tcp --dport 1515 -j ACCEPT"},
    {"KX-INPUT-GROUP-ONE", "-p udp -m conntrack --ctstate NEW -m udp --dport 1514 -j ACCEPT"},
    {"KX-INPUT-GROUP-ONE", "-p udp -m conntrack --ctstate NEW -m udp --dport 1515 -j ACCEPT"},
    {"KX-INPUT-GROUP-ONE", "-j KX-UPDATES"},
    {"KX-OUTPUT-GROUP", "-p tcp --dport 443 -m conntrack --ctstate NEW -j KX-UPDATES"},
    {"KX-OUTPUT-GROUP", "-p tcp --dport 80 -m conntrack --ctstate NEW -j KX-UPDATES"},
};

// Both group chains jump here without a condition, so each accept works for incoming and outgoing
// packets alike. Only NEW packets match; later packets of a connection must be accepted elsewhere.
const std::vector<fw_rule> kSpamRules = {
    {"KX-INPUT-GROUP-ONE", "-j KX-SPAMASSASSIN-UPDATES"},
    {"KX-OUTPUT-GROUP", "-j KX-SPAMASSASSIN-UPDATES"},
    {kSpam, "-p udp -m udp --sport 6277  -m conntrack --ctstate  NEW -j ACCEPT"},
    {kSpam, "-p udp -m udp --dport 6277  -m conntrack --ctstate  NEW -j ACCEPT"},
    {kSpam, "-p tcp -m tcp --dport 7  -m conntrack --ctstate NEW -j ACCEPT"},
    {kSpam, "-p tcp -m tcp --dport 2703 -m conntrack --ctstate NEW -j ACCEPT"},
    {kSpam, "-p tcp -m tcp --dport 24441 -m conntrack --ctstate NEW -j ACCEPT"},
    {kSpam, "-p udp -m udp --dport 24441 -m conntrack --ctstate NEW -j ACCEPT"},
};

}  // namespace

kx::Result<std::string> _hzn_updates(TIPTablesOut& out, const std::string& path) {
  constexpr char kWho[] = "fw_hzn_updates";
  std::vector<std::string> servers;
  // The index counts from zero and the log from one: the element at index 5 is reported as entry
  // 6. A refused entry is left out and the rest are still used.
  TListRead read = ReadJSONEach<std::string>(path, kWho, [&](size_t at, std::string&& server) {
    auto skip = [&](std::string_view why) { SkipEntry(kWho, path, at + 1, why); };
    if (_source_entry("server", server, skip)) servers.push_back(std::move(server));
  });
  // This has to come before ChainAdd: without a file the builder stays untouched, with neither the
  // chain nor the agent ports.
  if (read.Missing) return read.Unusable;

  out.ChainAdd("filter", kUpdates);
  _append(out, kUpdateEntries);
  // Checked only after the fixed entries are laid, so the agent ports stay open with an unreadable
  // list. The result is then an error although the builder has changed, and servers gathered
  // before the failure are not used.
  if (!read.ok()) {
    return ListKept(kWho, read,
                    KeptText(kUpdates, KeepLastRules(out, "filter", kUpdates, kUpdates),
                             "no last good rules: KX-UPDATES admits no server"));
  }
  std::string desc =
      "*filter\n:KX-UPDATES - [0:0]\n"
      "-I KX-INPUT-GROUP-ONE -m conntrack --ctstate RELATED,ESTABLISHED -j KX-UPDATES\n"
      "-I KX-OUTPUT-GROUP -p tcp --dport 443 -m conntrack --ctstate NEW -j KX-UPDATES\n"
      "-I KX-OUTPUT-GROUP -p tcp --dport 80 -m conntrack --ctstate NEW -j KX-UPDATES\n";
  for (const std::string& server : servers) {
    const std::string rules[] = {
        fmt::format("-p tcp --sport 80 -s {} -j ACCEPT", server),
        fmt::format("-p tcp --sport 443 -s {} -j ACCEPT", server),
        fmt::format("-p tcp --dport 80 -d {} -m conntrack --ctstate NEW,RELATED,ESTABLISHED -j ACCEPT",
                    server),
        fmt::format(
            "-p tcp --dport 443 -d {} -m conntrack --ctstate NEW,RELATED,ESTABLISHED -j ACCEPT",
            server),
    };
    for (const std::string& rule : rules) AppendRule(out, "filter", kUpdates, rule);
    // The text puts the two outbound rules under KX-OUTPUT-GROUP, while the builder holds all four
    // in KX-UPDATES.
    desc += fmt::format("-I KX-UPDATES {}\n-I KX-UPDATES {}\n-I KX-OUTPUT-GROUP {}\n"
                        "-I KX-OUTPUT-GROUP {}\n",
                        rules[0], rules[1], rules[2], rules[3]);
  }
  return desc + "COMMIT\n";
}

kx::Result<std::string> fw_hzn_updates(TIPTablesOut& out) {
  return _hzn_updates(out, kUpdateServersPath);
}

kx::Result<std::string> fw_plesk_update(TIPTablesOut& out) {
  out.ChainAdd("filter", kPanel);
  // The key server listens on a port of its own, so it has its own way into the chain.
  const std::string entries[] = {
      fmt::format("-p tcp --dport {} -m conntrack --ctstate NEW -j {}", kPanelUpdatePort, kPanel),
      fmt::format("-p tcp --dport {} -m conntrack --ctstate NEW -j {}", kPanelKeyPort, kPanel),
  };
  // New connections to the right port but another address match nothing here and return to
  // KX-OUTPUT-GROUP.
  const std::string rules[] = {
      fmt::format("-p tcp --dport {} -d {} -m conntrack --ctstate NEW -j ACCEPT",
                  kPanelUpdatePort, kPanelUpdateServers[0]),
      fmt::format("-p tcp --dport {} -d {} -m conntrack --ctstate  NEW -j ACCEPT",
                  kPanelUpdatePort, kPanelUpdateServers[1]),
      fmt::format("-p tcp --dport {} -d {} -m conntrack --ctstate NEW -j ACCEPT", kPanelKeyPort,
                  kPanelKeyServer),
  };
  std::string desc = "*filter\n:KX-PLESK-UPDATES - [0:0]\n";
  for (const std::string& entry : entries) {
    AppendRule(out, "filter", "KX-OUTPUT-GROUP", entry);
    desc += "-I KX-OUTPUT-GROUP " + entry + "\n";
  }
  for (const std::string& rule : rules) {
    AppendRule(out, "filter", kPanel, rule);
    desc += "-I KX-PLESK-UPDATES " + rule + "\n";
  }
  return desc + "COMMIT\n";
}

kx::Result<std::string> fw_spamassassin_updates(TIPTablesOut& out) {
  out.ChainAdd("filter", kSpam);
  _append(out, kSpamRules);
  std::string desc =
      "*filter\n:KX-SPAMASSASSIN-UPDATES - [0:0]\n-A KX-INPUT-GROUP-ONE -j "
      "KX-SPAMASSASSIN-UPDATES\n-A KX-OUTPUT-GROUP -j KX-SPAMASSASSIN-UPDATES\n";
  // The two jumps are already in the text above, so the chain test lets through six of the eight
  // entries.
  for (const fw_rule& r : kSpamRules)
    if (r.Chain == kSpam) desc += fmt::format("-I {} {}\n", kSpam, r.Text);
  return desc + "COMMIT\n";
}

}  // namespace hzn_firewall
