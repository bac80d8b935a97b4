#pragma once
// Packet sanity rows of the builder table: TCP options 64 and 128, packets too short for their
// protocol's header, IP fragments, broadcast and local multicast packets, and packets that
// connection tracking marks invalid. They read no setting, capability or file, never fail, and
// return fixed row texts.
//
// Also the helper the other rows of this family share: a row text kept line by line beside the
// rules. Builders run on the engine's one task.
#include <string>
#include <vector>

#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

// A row file text: "*filter", the lines added, "COMMIT"; every line ends in a line feed.
class TRowText {
 public:
  TRowText() : text_("*filter\n") {}
  void Line(const std::string& line) { text_ += line + "\n"; }
  // ":<chain> - [0:0]"
  void Chain(const std::string& chain) { Line(":" + chain + " - [0:0]"); }
  std::string Done() && { return std::move(text_) + "COMMIT\n"; }

 private:
  std::string text_;
};

// A row of one test chain entered from KX-INPUT-GROUP-ONE: the tests jump to "<chain>-LOG",
// which logs with `log` and drops. The row text shows the tests as insertions, as always written.
std::string _logged_tests_row(kx_iptables::TIPTablesOut& out, const std::string& chain,
                              const std::vector<const char*>& tests, const std::string& log);

kx::Result<std::string> fw_bad_packets(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_small_packets(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_fragments(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_ignore_broadcasts(kx_iptables::TIPTablesOut& out);
kx::Result<std::string> fw_invalid_packet(kx_iptables::TIPTablesOut& out);

}  // namespace hzn_firewall
