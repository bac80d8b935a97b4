/*
 * Decodes an alert line and then fills in the same record in place, so the order of steps matters.
 * ParseJSON runs Normalize first, which settles the source address and decides between WAF and
 * HIDS; the optional steps then read those results. Addresses are compared as 16 bytes, with IPv4
 * held in its mapped form, so one prefix comparison serves both families. The byte conversions at
 * the end stand apart from the alert path.
 */
#include "hzn/hzn_se/hzn_se_lib/parser.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "kx_common/common.h"
#include "kx_file/file.h"
#include "kx_index/entry.h"

namespace hzn_se_lib {
namespace {

// The expression is anchored on this text; testing it first spares the match for the many alerts
// that are not ModSecurity's.
constexpr std::string_view kModSecurityPrefix = "[modsecurity] [client ";

const RE2& modsecurity_expression() {
  static const RE2 expression{std::string(kModSecurityExpression)};
  return expression;
}

// An audit-log name from the log text may only name a file right inside the audit directory.
bool plain_file_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set, since a view built from the bare
  // literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The inserted text is shown inside an <xmp> block, which no markup ends but its own closing
// tag: any "</xmp" in it (in any letter case) is broken up so that the block holds.
std::string keep_inside_xmp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // At least five characters must remain, or reading text[i + 4] would pass the end. Setting bit
    // 0x20 folds case: 'X' is 0x58 and becomes 0x78, 'x'.
    if (text.compare(i, 2, "</") == 0 && text.size() - i >= 5 && (text[i + 2] | 0x20) == 'x' &&
        (text[i + 3] | 0x20) == 'm' && (text[i + 4] | 0x20) == 'p') {
      out += "<\\/";
      i += 2;
      continue;
    }
    out += text[i++];
  }
  return out;
}

void inline_audit_log(c_ossec::TAlert& a, const std::string& audit_dir) {
  const std::string& name = a.Waf.Audit_log;
  std::optional<std::string> text;
  if (!audit_dir.empty() && plain_file_name(name)) {
    auto r = kx_file::FileReadBytes(audit_dir + "/" + name);
    if (r.ok()) text = std::move(*r);
  }
  // A refused name and a failed read end in the same notice. The name comes from the log text, so
  // the notice passes through keep_inside_xmp as well.
  if (!text) text = "Alert " + name + " is not available.";
  a.Full_log += "<br/><br/><xmp>" + keep_inside_xmp(*text) + "</xmp>";
}

// A parsed address: 16 bytes, and whether it is IPv4 (also when written IPv4-mapped).
struct Address {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<Address> parse_address(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;
  Address a;
  if (inet_pton(AF_INET, buf, a.b.data() + 12) == 1) {
    a.b[10] = a.b[11] = 0xff;
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.b.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  a.v4 = std::memcmp(a.b.data(), kMapped, sizeof kMapped) == 0;
  return a;
}

// Whether `ip` lies inside the network `cidr`. An IPv4 address is only ever inside an IPv4
// network (also one written IPv4-mapped), an IPv6 address only inside an IPv6 one.
bool network_contains(std::string_view cidr, const Address& ip) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = parse_address(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!net || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0) {
    return false;
  }
  const bool v4_written = cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4_written ? 32 : 128)) return false;
  if (v4_written) bits += 96;
  if (net->v4 != ip.v4) return false;
  // A mapped network with a shorter prefix is raised to 96, so it covers all of IPv4 and the ff ff
  // marker is still compared.
  if (net->v4) bits = std::max(bits, 96);
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 4 bits left, 0xff00 >> 4 is 0xff0 and the mask is 0xf0, the upper half of the byte.
    const unsigned mask = bits >= 8 ? 0xffu : (0xff00u >> bits) & 0xffu;
    if ((net->b[i] & mask) != (ip.b[i] & mask)) return false;
  }
  return true;
}

void mark_blocklist(c_ossec::TAlert& a, const TBlocklistFacts& facts) {
  a.HznWeb.IPDisallowed = BlocklistIsDisallowed(facts, a.Src_ip);
  a.HznWeb.AlertBlocked = facts.BlocklistAlertIDMap.count(a.Id) > 0;
  const std::string& rule_id = a.Is_waf ? a.Waf.Rule_id : a.Rule.Id;
  a.HznWeb.RuleBlocked = !a.HznWeb.IPDisallowed && facts.ShunRules.count(rule_id) > 0;
}

}  // namespace

bool IsValidAddress(std::string_view ip) {
  return kx_common::ValidateIP(ip, false, false, true).first;
}

bool IsLocalAgent(std::string_view agent_id) { return agent_id == "000" || agent_id == "0"; }

void Normalize(c_ossec::TAlert& a) {
  const std::string& win_address = a.Data.Win.EventData.IPAddress;
  // Done before the locality test, so a remote agent's alert with a usable event address other
  // than loopback is not taken for a local one.
  if (!win_address.empty() && IsValidAddress(win_address)) a.Src_ip = win_address;

  a.UIDisplayType = "hub";
  // Looks at the source before the fallback below replaces an empty one, so an alert can be marked
  // local and still end with the address from Data.Src_ip.
  if (!IsLocalAgent(a.Agent.Id) &&
      (a.Src_ip == "127.0.0.1" || a.Src_ip == "0" || a.Src_ip.empty())) {
    if (a.Agent.Ip.empty()) {
      a.UIDisplayType = "agent";
    } else if (IsValidAddress(a.Agent.Ip)) {
      a.ReporterIp = a.Agent.Ip;
      a.UIDisplayType = "agent";
    }
    a.IsReallyLocal = true;
  } else if (a.Agent.Ip.empty() && a.Src_ip.empty() && IsValidAddress(a.Location)) {
    // An empty source here means the hub's own agent, because the branch above has taken the
    // remote ones.
    a.ReporterIp = a.Location;
    a.IsReallyLocal = true;
    a.UIDisplayType = "agentless";
  }

  if (a.Src_ip.empty()) a.Src_ip = a.Data.Src_ip.empty() ? "127.0.0.1" : a.Data.Src_ip;
  if (a.Srcgeoip.empty() && a.Src_ip != "127.0.0.1" && !a.Data.Srcgeoip.empty()) {
    a.Srcgeoip = a.Data.Srcgeoip;
  }

  // The null argument skips the client group; the other seven land in Waf in the order of the
  // expression. The client text therefore does not influence Src_ip.
  if (std::string_view(a.Full_log).starts_with(kModSecurityPrefix) &&
      RE2::FullMatch(a.Full_log, modsecurity_expression(), nullptr, &a.Waf.Dest_host,
                     &a.Waf.Http_response, &a.Waf.Audit_log, &a.Waf.Rules_file,
                     &a.Waf.Rules_line, &a.Waf.Rule_id, &a.Waf.Rule_description)) {
    a.Is_waf = true;
  } else {
    a.Is_hids = true;
    a.Is_waf = false;
  }
}

bool ParseJSON(std::string_view line, bool inline_audit, bool mark_blocklist_on,
               c_ossec::TAlert& out, const TParseContext& ctx) {
  if (!c_ossec::AlertDecode(line, out).ok()) return false;
  Normalize(out);
  if (inline_audit && out.Is_waf) inline_audit_log(out, ctx.AuditDir);
  if (mark_blocklist_on && ctx.Firewall != nullptr) mark_blocklist(out, *ctx.Firewall);
  return true;
}

// Goes from exact texts to networks: ShunDisallow matches by spelling, networks by parsed bytes.
// Text that is neither listed nor an address gives false.
bool BlocklistIsDisallowed(const TBlocklistFacts& facts, std::string_view ip) {
  if (ip.empty() || ip == "0" || ip == "127.0.0.1") return true;
  if (facts.ShunDisallow.count(std::string(ip)) > 0) return true;
  auto addr = parse_address(ip);
  if (!addr) return false;
  return std::any_of(facts.ShunDisallowCIDR.begin(), facts.ShunDisallowCIDR.end(),
                     [&](const std::string& cidr) { return network_contains(cidr, *addr); });
}

std::string ToBytes_agent_id(std::string_view agent_id, int width) {
  const uint32_t v = kx_index::DecimalUint32(agent_id);
  if (width == 2) {
    // Clamping keeps a large id from wrapping to a small one: 70000 gives ff ff, not 4464.
    const uint32_t w = std::min<uint32_t>(v, 0xffff);
    return {static_cast<char>(w >> 8), static_cast<char>(w & 0xff)};
  }
  if (width == 4) {
    std::string out(4, '\0');
    kx_index::PutUint32(out.data(), v);
    return out;
  }
  return {};
}

uint32_t ToLong_ip(std::string_view ip) { return kx_index::IPv4Number(ip); }

std::string ToBytes_ip(std::string_view ip) {
  std::string out(4, '\0');
  kx_index::PutUint32(out.data(), ToLong_ip(ip));
  return out;
}

std::string ToBytes_rule_id(std::string_view rule_id) { return ToBytes_agent_id(rule_id, 4); }

std::string ToBytes_uint64(uint64_t v) {
  std::string out(8, '\0');
  kx_index::PutUint64(out.data(), v);
  return out;
}

}  // namespace hzn_se_lib
