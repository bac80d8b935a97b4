#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "kx_common/common.h"

namespace kx_common {
namespace {

// An address as the platform's parser reads it: 16 bytes, IPv4 in the IPv4-mapped form. `four`
// tells that the text was written as a dotted IPv4 address (4 address bytes, 32 prefix bits).
struct TAddr {
  std::array<uint8_t, 16> b{};
  bool four = false;
};

// A network of the range tables. Plain data, so the tables need no construction at load time.
struct TNet {
  std::array<uint8_t, 16> b{};
  int bits = 0;
  bool four = false;
};

constexpr const char* kPrivateIPv4[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
constexpr const char* kReservedIPv6[] = {
    "::/128",       "::1/128",        "::ffff:0:0/96", "64:ff9b::/96",
    "100::/64",     "2001::/32",      "2001:10::/28",  "2001:20::/28",
    "2001:db8::/32", "fc00::/7",      "fe80::/10",     "ff00::/8"};

std::array<TNet, std::size(kPrivateIPv4)> g_private{};
std::array<TNet, std::size(kReservedIPv6)> g_reserved{};
std::once_flag g_tables_once;

// Longer texts are no address; the bound also keeps the copy for the C parser small.
constexpr size_t kMaxAddrText = 64;

bool is_v4_mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// A plain address: dotted IPv4 (no leading zeros) or IPv6 text, the IPv4-mapped form included;
// zones are refused.
std::optional<TAddr> parse_addr(std::string_view s) {
  if (s.empty() || s.size() > kMaxAddrText || s.find('\0') != std::string_view::npos) return {};
  char buf[kMaxAddrText + 1];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  TAddr a;
  if (s.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, buf, a.b.data()) != 1) return {};
    return a;
  }
  uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) != 1) return {};
  a.b[10] = a.b[11] = 0xff;
  std::memcpy(a.b.data() + 12, v4, 4);
  a.four = true;
  return a;
}

struct TParsedCIDR {
  TAddr addr;
  int bits = 0;
  std::string_view addr_text;
};

// A network as "address/prefix": the prefix is decimal digits only (leading zeros allowed) and at
// most 32 for a dotted IPv4 address, 128 otherwise.
std::optional<TParsedCIDR> parse_cidr(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {};
  TParsedCIDR c;
  c.addr_text = s.substr(0, slash);
  const std::string_view mask = s.substr(slash + 1);
  auto addr = parse_addr(c.addr_text);
  if (!addr || mask.empty()) return {};
  c.addr = *addr;
  const int limit = c.addr.four ? 32 : 128;
  int n = 0;
  for (char ch : mask) {
    if (ch < '0' || ch > '9') return {};
    n = n * 10 + (ch - '0');
    if (n > limit) return {};
  }
  c.bits = n;
  return c;
}

bool contains(const TNet& net, const TAddr& a) {
  const int offset = net.four ? 12 : 0;
  int bits = net.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a.b[offset + i] & mask) != (net.b[offset + i] & mask)) return false;
  }
  return true;
}

void build_tables() {
  auto fill = [](auto& table, const auto& texts) {
    for (size_t i = 0; i < table.size(); ++i) {
      auto c = parse_cidr(texts[i]);
      table[i] = TNet{c->addr.b, c->bits, c->addr.four};
    }
  };
  fill(g_private, kPrivateIPv4);
  fill(g_reserved, kReservedIPv6);
}

// The tables are meant to be built by Init at start-up; a program that forgot that still must
// not take private addresses for public ones, so every reader makes sure they stand.
void ensure_tables() { std::call_once(g_tables_once, build_tables); }

std::string format_v4(uint32_t v) {
  char buf[INET_ADDRSTRLEN];
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  inet_ntop(AF_INET, b, buf, sizeof buf);
  return buf;
}

}  // namespace

void Init() { ensure_tables(); }

bool TIPList::Contains(std::string_view ip) const {
  for (const TIP& entry : *this)
    if (entry.IP == ip) return true;
  return false;
}

std::pair<TCIDR, bool> CIDRGetInfo(std::string_view cidr) {
  TCIDR info;
  info.IP_s = std::string(cidr);
  auto c = parse_cidr(cidr);
  if (!c) return {std::move(info), false};
  info.IP_first_s = std::string(c->addr_text);
  if (c->addr.four) {
    // 2^(32 - prefix) in 32 bits: a /0 network counts 0 addresses, as the list files have it.
    const int shift = 32 - c->bits;
    info.IP_count = shift >= 32 ? 0 : uint32_t{1} << shift;
    uint32_t first = 0;
    for (int i = 12; i < 16; ++i) first = (first << 8) | c->addr.b[i];
    info.IP_last_s = format_v4(first + info.IP_count - 2);
    info.IsIPv4 = true;
  } else {
    const int shift = 128 - c->bits;
    info.IP_count = shift >= 32 ? 0 : uint32_t{1} << shift;
    info.IsIPv6 = true;
  }
  return {std::move(info), true};
}

std::pair<bool, TIPInfo> ValidateIP(std::string_view ip, bool allowCIDR, bool allowZero,
                                    bool allowPrivate) {
  TIPInfo info;
  if (!allowZero && ip == "0.0.0.0") return {false, TIPInfo{}};
  if (auto c = parse_cidr(ip)) {
    if (!allowCIDR) return {false, TIPInfo{}};
    if (!allowZero && c->bits == 0) return {false, TIPInfo{}};
    auto [cidr, ok] = CIDRGetInfo(ip);
    info.IP = std::string(ip);
    info.IsCIDR = true;
    info.CIDR = std::move(cidr);
    return {ok, std::move(info)};
  }
  auto addr = parse_addr(ip);
  if (!addr) return {false, TIPInfo{}};
  if (!allowPrivate) {
    ensure_tables();
    if (is_v4_mapped(addr->b)) {
      info.IsIPv4 = true;
      for (const TNet& net : g_private)
        if (contains(net, *addr)) return {false, std::move(info)};
    } else {
      info.IsIPv6 = true;
      for (const TNet& net : g_reserved)
        if (contains(net, *addr)) return {false, std::move(info)};
    }
  }
  info.IP = std::string(ip);
  return {true, std::move(info)};
}

std::array<uint8_t, 16> int64ToIPv4(int64_t n) {
  const auto v = static_cast<uint32_t>(static_cast<uint64_t>(n));
  std::array<uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  b[12] = static_cast<uint8_t>(v >> 24);
  b[13] = static_cast<uint8_t>(v >> 16);
  b[14] = static_cast<uint8_t>(v >> 8);
  b[15] = static_cast<uint8_t>(v);
  return b;
}

}  // namespace kx_common
