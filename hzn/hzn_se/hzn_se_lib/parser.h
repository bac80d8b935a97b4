#pragma once
// Turns one OSSEC JSON alert line into a normalised alert record: the source and reporter
// addresses and the display type are chosen, ModSecurity alerts are recognised by their log text
// and get their WAF fields, and, on request, the audit log is inlined and the block facts are
// marked. Also the byte conversions of index entry fields.
//
// Everything here keeps no state but the ModSecurity expression, compiled once and only read;
// every function may run from several tasks at once.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_components/c_ossec/alert.h"

namespace hzn_se_lib {

// Matched against full_log. Groups: client, domain, response status, audit-log name, rules file,
// rules line, rule id, message.
inline constexpr std::string_view kModSecurityExpression =
    R"(^\[modsecurity\] \[client (.*)\] \[domain (.*)\] \[(\d{3})\] \[(.*)\]\s+\[file \"(.*)\"\] \[line \"(\d+)\"\] \[id \"(\d{1,7})\"\].*\[msg \"(.*)\"\] \[severity.*$)";

// The product daemon's block-list bookkeeping, as its firewall state carries it.
struct TBlocklistFacts {
  std::set<std::string> ShunDisallow;           // addresses never to block
  std::vector<std::string> ShunDisallowCIDR;    // networks never to block, "a.b.c.d/n" or IPv6
  std::set<std::string> BlocklistAlertIDMap;    // ids of alerts that led to a block
  std::set<std::string> ShunRules;              // rule ids that lead to a block
};

// What the two switches of ParseJSON consult besides the line.
struct TParseContext {
  // The directory of ModSecurity's audit logs (the setting MODSEC_AUDITDIR); empty: none can be
  // read.
  std::string AuditDir;
  // The firewall state's block facts; null when the process holds no firewall state, and then
  // nothing is marked.
  const TBlocklistFacts* Firewall = nullptr;
};

// Decodes `line` into `out` (emptied first) and normalises it. False when the line is not an
// alert (no JSON, or a value of the wrong type); `out` is then not to be used.
// inline_audit: a ModSecurity alert's full_log gets its audit log appended for display.
// mark_blocklist: the "web" flags are set from ctx.Firewall.
bool ParseJSON(std::string_view line, bool inline_audit, bool mark_blocklist, c_ossec::TAlert& out,
               const TParseContext& ctx = {});

// The normalisation of a decoded alert without the two switches: the Windows event address as
// source, the display type, the reporter of a remote agent or an agentless host, the source
// address and country fallbacks, and the ModSecurity recognition.
void Normalize(c_ossec::TAlert& a);

// True when the address must never be blocked: empty, "0", "127.0.0.1", listed in ShunDisallow,
// or inside a network of ShunDisallowCIDR.
bool BlocklistIsDisallowed(const TBlocklistFacts& facts, std::string_view ip);

// Any single IPv4 or IPv6 address other than 0.0.0.0, private ones included.
bool IsValidAddress(std::string_view ip);
// The hub's own agent: "000" or "0". Every other id, the empty one included, is remote.
bool IsLocalAgent(std::string_view agent_id);

// The agent id as a big-endian number of `width` bytes (2 or 4; any other width gives no bytes).
// A text that is no decimal number gives 0; a number too large for the width its largest value.
std::string ToBytes_agent_id(std::string_view agent_id, int width);
// An IPv4 (or IPv4-mapped) address with its first octet most significant; 0 for anything else.
uint32_t ToLong_ip(std::string_view ip);
std::string ToBytes_ip(std::string_view ip);
// A decimal rule id as 4 big-endian bytes, read like an agent id of width 4.
std::string ToBytes_rule_id(std::string_view rule_id);
std::string ToBytes_uint64(uint64_t v);

}  // namespace hzn_se_lib
