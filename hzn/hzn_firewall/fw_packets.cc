/*
 * Fills the filter table with rules against malformed and unwanted packets, and returns a text in
 * iptables-save form for each row. A builder does the two jobs side by side: ChainAdd() and
 * AppendRule() change `out`, while a TRowText collects its lines separately, so a change to a rule
 * has to be made in both halves. Some rules appear in the texts as -I although AppendRule() is
 * what places them. Group chains such as KX-INPUT-GROUP-ONE are used here but not created, so they
 * have to be in `out` before a builder runs.
 */
#include "hzn/hzn_firewall/fw_packets.h"

#include <utility>

#include "hzn/hzn_firewall/engine.h"

namespace hzn_firewall {

namespace {

// The log rules keep their doubled blanks: the row files show them as the rule set was always
// written, the parser folds them.
constexpr char kBadLog[] =
    "-m limit --limit 1/second -j LOG  --log-level info --log-prefix \"KX_BADPACKET \"  "
    "--log-tcp-sequence  --log-tcp-options  --log-ip-options";
// LOG does not end a packet's walk, and the limit sits on this rule alone: a packet over the limit
// skips the log line and still meets the DROP after it.
constexpr char kSmallLog[] =
    "-m limit --limit 1/second -j LOG  --log-level info --log-prefix \"DROP_KX_TOOSMALL \"  "
    "--log-tcp-sequence  --log-tcp-options  --log-ip-options";
constexpr char kFragmentLog[] =
    "-m limit --limit 1/second -j LOG --log-level info --log-prefix \"KX_FRAGMENT \" "
    "--log-tcp-sequence --log-tcp-options --log-ip-options";
// -f matches the second and later fragments; the first one, at offset 0, passes this test by.
constexpr char kFragmentEntry[] = "-p ip -f -j KX-FRAGMENTS";
constexpr char kInvalidIn[] = "! -i lo -m conntrack --ctstate INVALID -j DROP";
constexpr char kInvalidOut[] = "! -o lo -m conntrack --ctstate INVALID -j DROP";

// The shortest whole IP packet of each protocol: its IP header and its own header.
const std::vector<const char*> kSmallTests = {
    "-p udp -m length --length 0:27 -j KX-SMALLPACKETS-LOG",
    "-p tcp -m length --length 0:39 -j KX-SMALLPACKETS-LOG",
    "-p icmp -m length --length 0:27 -j KX-SMALLPACKETS-LOG",
    "-p 30 -m length --length 0:31 -j KX-SMALLPACKETS-LOG",
    "-p 47 -m length --length 0:39 -j KX-SMALLPACKETS-LOG",
    "-p 50 -m length --length 0:49 -j KX-SMALLPACKETS-LOG",
    "-p 51 -m length --length 0:35 -j KX-SMALLPACKETS-LOG",
};

constexpr const char* kBroadcastTests[] = {
    "-m pkttype --pkt-type broadcast -j KX-IGNORE-BC",
    "-p tcp -d 255.255.255.255 -j KX-IGNORE-BC",
    "-p udp -d 255.255.255.255 -j KX-IGNORE-BC",
    // The local network-control block, every protocol.
    "-d 224.0.0.0/24 -j KX-IGNORE-BC",
};

}  // namespace

// The entries of `tests` must name the jump to the log chain themselves, as they are added
// unchanged: for KX-SMALLPACKETS that is KX-SMALLPACKETS-LOG. iptables takes chain names up to 28
// characters, which leaves 24 for `chain`.
std::string _logged_tests_row(kx_iptables::TIPTablesOut& out, const std::string& chain,
                              const std::vector<const char*>& tests, const std::string& log) {
  std::string log_chain = chain + "-LOG";
  out.ChainAdd("filter", chain);
  out.ChainAdd("filter", log_chain);
  AppendRule(out, "filter", "KX-INPUT-GROUP-ONE", "-j " + chain);
  for (const char* test : tests) AppendRule(out, "filter", chain, test);
  AppendRule(out, "filter", log_chain, log);
  AppendRule(out, "filter", log_chain, "-j DROP");

  TRowText text;
  text.Chain(chain);
  text.Line("-A KX-INPUT-GROUP-ONE -j " + chain);
  for (const char* test : tests) text.Line("-I " + chain + " " + test);
  text.Line("-A " + log_chain + " " + log);
  text.Line("-A " + log_chain + " -j DROP");
  return std::move(text).Done();
}

kx::Result<std::string> fw_bad_packets(kx_iptables::TIPTablesOut& out) {
  out.ChainAdd("filter", "KX-BADPACKETS");
  out.ChainAdd("filter", "KX-BADPACKETS-LOG");
  AppendRule(out, "filter", "KX-INPUT-GROUP-ONE", "-j KX-BADPACKETS");
  // A packet carrying both options leaves at this test and is dropped in the log chain, so it is
  // logged at most once.
  AppendRule(out, "filter", "KX-BADPACKETS", "-p tcp --tcp-option 64 -j KX-BADPACKETS-LOG");
  AppendRule(out, "filter", "KX-BADPACKETS", "-p tcp --tcp-option 128 -j KX-BADPACKETS-LOG");
  AppendRule(out, "filter", "KX-BADPACKETS-LOG", kBadLog);
  AppendRule(out, "filter", "KX-BADPACKETS-LOG", "-j DROP");

  TRowText text;
  text.Chain("KX-BADPACKETS");
  text.Line("-I KX-BADPACKETS -p tcp --tcp-option 64 -j KX-BADPACKETS-LOG");
  text.Line("-I  KX-BADPACKETS -p tcp --tcp-option 128 -j KX-BADPACKETS-LOG");
  text.Line(std::string("-A KX-BADPACKETS-LOG ") + kBadLog);
  text.Line("-A KX-BADPACKETS-LOG -j DROP");
  return std::move(text).Done();
}

// The ranges count the whole IP packet. UDP needs 20 bytes of IP header and 8 of its own, 28 in
// all, so 0:27 is too short; TCP needs 20 and 20, hence 0:39.
kx::Result<std::string> fw_small_packets(kx_iptables::TIPTablesOut& out) {
  return _logged_tests_row(out, "KX-SMALLPACKETS", kSmallTests, kSmallLog);
}

kx::Result<std::string> fw_fragments(kx_iptables::TIPTablesOut& out) {
  out.ChainAdd("filter", "KX-FRAGMENTS");
  out.ChainAdd("filter", "KX-FRAGMENTS-LOG");
  AppendRule(out, "filter", "KX-INPUT-GROUP-TWO", kFragmentEntry);
  AppendRule(out, "filter", "KX-OUTPUT-GROUP", kFragmentEntry);
  // The log chain returns here, where the fragment is dropped.
  AppendRule(out, "filter", "KX-FRAGMENTS", "-p ip -f -j KX-FRAGMENTS-LOG");
  // Catches the fragment on its return, whether or not it was logged. It has to follow the jump,
  // or the log chain would never be reached.
  AppendRule(out, "filter", "KX-FRAGMENTS", "-j DROP");
  AppendRule(out, "filter", "KX-FRAGMENTS-LOG", kFragmentLog);

  TRowText text;
  text.Chain("KX-FRAGMENTS");
  text.Line(std::string("-A KX-OUTPUT-GROUP ") + kFragmentEntry);
  text.Line(std::string("-A KX-INPUT-GROUP-TWO ") + kFragmentEntry);
  text.Line(std::string("-A KX-FRAGMENTS-LOG ") + kFragmentLog);
  text.Line("-A KX-FRAGMENTS -j DROP");
  return std::move(text).Done();
}

kx::Result<std::string> fw_ignore_broadcasts(kx_iptables::TIPTablesOut& out) {
  out.ChainAdd("filter", "KX-IGNORE-BC");
  for (const char* test : kBroadcastTests) AppendRule(out, "filter", "KX-INPUT-GROUP-THREE", test);
  AppendRule(out, "filter", "KX-IGNORE-BC", "-j DROP");

  TRowText text;
  text.Chain("KX-IGNORE-BC");
  for (const char* test : kBroadcastTests) text.Line(std::string("-I KX-INPUT-GROUP-THREE ") + test);
  text.Line("-A KX-IGNORE-BC -j DROP");
  return std::move(text).Done();
}

kx::Result<std::string> fw_invalid_packet(kx_iptables::TIPTablesOut& out) {
  AppendRule(out, "filter", "KX-INPUT-GROUP-FOUR", kInvalidIn);
  // FORWARD is a built-in chain and may already hold this rule from the live set; AppendRule()
  // then leaves the one copy.
  AppendRule(out, "filter", "FORWARD", kInvalidIn);
  AppendRule(out, "filter", "KX-OUTPUT-GROUP", kInvalidOut);

  TRowText text;
  text.Line(std::string("-A KX-INPUT-GROUP-FOUR ") + kInvalidIn);
  text.Line(std::string("-I FORWARD ") + kInvalidIn);
  text.Line(std::string("-I KX-OUTPUT-GROUP ") + kInvalidOut);
  return std::move(text).Done();
}

}  // namespace hzn_firewall
