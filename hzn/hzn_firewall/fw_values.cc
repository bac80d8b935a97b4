#include "hzn/hzn_firewall/fw_values.h"

namespace hzn_firewall {
namespace {

constexpr uint32_t kU32Max = 0xFFFFFFFF;
// iptables-save prints the recent match's --seconds as a signed number, and iptables-restore
// refuses the negative one that a larger value comes out as.
constexpr uint32_t kRecentSecondsMax = 0x7FFFFFFF;
// The u32 match holds this many tests, numbers of a location and values of a test.
constexpr int kU32Parts = 10;

// The value of a run of decimal digits, or nothing when `s` is empty, holds anything else or
// passes 32 bits.
std::optional<uint32_t> digits(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > kU32Max) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// Reads the u32 grammar as iptables' own parser does, from the front of the text.
class U32Reader {
 public:
  U32Reader(std::string_view s, bool blanks) : s_(s), blanks_(blanks) {}

  bool Test() {
    for (int n = 0;; ++n) {
      if (n == kU32Parts || !Number()) return false;
      if (Take("=")) break;
      if (!(Take("&") || Take("<<") || Take(">>") || Take("@"))) return false;
    }
    for (int n = 0;; ++n) {
      if (n == kU32Parts || !Number()) return false;
      if (Take(":") && !Number()) return false;
      if (!Take(",")) return true;
    }
  }
  bool End() {
    skip();
    return s_.empty();
  }
  bool Take(std::string_view token) {
    skip();
    if (!s_.starts_with(token)) return false;
    // "&" is not the first half of "&&", which joins tests.
    if (token == "&" && s_.starts_with("&&")) return false;
    s_.remove_prefix(token.size());
    return true;
  }

 private:
  // Hexadecimal after "0x", octal after a leading 0, else decimal; within 32 bits.
  bool Number() {
    skip();
    int base = 10;
    size_t at = 0;
    if (s_.starts_with("0x") || s_.starts_with("0X")) {
      base = 16;
      at = 2;
    } else if (s_.starts_with("0")) {
      base = 8;
    }
    uint64_t n = 0;
    size_t start = at;
    for (; at < s_.size(); ++at) {
      int d = digit(s_[at]);
      if (d < 0 || d >= base) break;
      n = n * base + static_cast<uint64_t>(d);
      if (n > kU32Max) return false;
    }
    if (at == start && base != 8) return false;
    s_.remove_prefix(at);
    return true;
  }
  static int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  void skip() {
    if (blanks_)
      while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
  }

  std::string_view s_;
  bool blanks_;
};

}  // namespace

std::optional<uint32_t> Number(std::string_view s, uint32_t min, uint32_t max) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::optional<uint32_t> n = digits(s);
  if (!n || *n < min || *n > max) return std::nullopt;
  return n;
}

bool IPv4Address(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || !Number(s.substr(0, dot), 0, 255)) return false;
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

bool IPv4Network(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return IPv4Address(s);
  return IPv4Address(s.substr(0, slash)) && Number(s.substr(slash + 1), 0, 32);
}

bool IPv4Source(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return IPv4Address(s);
  return IPv4Address(s.substr(0, slash)) && Number(s.substr(slash + 1), 1, 32);
}

namespace {
constexpr std::string_view kWholeSpace = "the whole address space";
constexpr std::string_view kNotIPv4 = "not an IPv4 address or network";

// The address as a number; only for a text that passed IPv4Address.
uint32_t ipv4_value(std::string_view s) {
  uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = s.find('.');
    v = v << 8 | *digits(s.substr(0, dot));
    s.remove_prefix(dot == std::string_view::npos ? s.size() : dot + 1);
  }
  return v;
}
}  // namespace

std::string_view SourceFault(std::string_view s) {
  if (IPv4Source(s)) return "";
  return IPv4Network(s) ? kWholeSpace : kNotIPv4;
}

std::string_view SourceRangeFault(std::string_view low, std::string_view high) {
  if (!IPv4Address(low) || !IPv4Address(high)) return "not a range of two IPv4 addresses";
  const uint32_t lo = ipv4_value(low), hi = ipv4_value(high);
  if (lo > hi) return "low end above high end";
  if (lo == 0 && hi == kU32Max) return kWholeSpace;
  return "";
}

std::string_view DenyFault(std::string_view s) {
  if (IPv4Network(s)) return IPv4Source(s) ? "" : kWholeSpace;
  // A prefix of length 0 would deny every address, the host's admins included, and a hash set
  // refuses it, failing the load of the whole list.
  if (s.ends_with("/0")) return kWholeSpace;
  if (s.find(':') != std::string_view::npos) return "not IPv4";
  return kNotIPv4;
}

bool CountryCode(std::string_view s) {
  if (s.size() < 2 || s.size() > 3) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string_view UserNameFault(std::string_view s) {
  // The login name limit of the user database (UT_NAMESIZE).
  constexpr size_t kUserNameMax = 32;
  if (s.empty()) return "an empty user name";
  if (s.size() > kUserNameMax) return "longer than 32 bytes";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == ':' || c == '/' || c == '"' || c == '\\')
      return "not a user name";
  }
  return "";
}

bool Port(std::string_view s) { return Number(s, 1, 65535).has_value(); }

bool PortRange(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return Port(s);
  std::optional<uint32_t> low = Number(s.substr(0, colon), 1, 65535);
  std::string_view high = s.substr(colon + 1);
  if (!low) return false;
  return high.empty() || Number(high, *low, 65535);
}

std::optional<std::string> PortItem(std::string_view item) {
  std::string s(item);
  if (size_t dash = s.find('-'); dash != std::string::npos) s[dash] = ':';
  if (!PortRange(s)) return std::nullopt;
  return s;
}

bool RecentSeconds(std::string_view s) { return Number(s, 1, kRecentSecondsMax).has_value(); }

std::string HitCount(std::string_view s) {
  constexpr uint32_t kMax = 20;
  if (s.starts_with("+")) s.remove_prefix(1);
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  std::optional<uint32_t> n = digits(s);
  return std::to_string(n && *n <= kMax ? *n : kMax);
}

bool ConnLimit(std::string_view s) { return Number(s, 0, kU32Max).has_value(); }

bool LimitBurst(std::string_view s) { return Number(s, 1, 10000).has_value(); }

bool LimitRate(std::string_view count, std::string_view unit) {
  // iptables keeps the rate as the time between packets in units of 1/10000 s: a faster rate
  // would be no time at all.
  constexpr uint32_t kScale = 10000;
  uint32_t seconds = unit == "second" ? 1
                     : unit == "minute" ? 60
                     : unit == "hour"   ? 3600
                     : unit == "day"    ? 86400
                                        : 0;
  // Unlike its other numbers, iptables reads this count as decimal whatever its leading zeros.
  while (count.size() > 1 && count[0] == '0') count.remove_prefix(1);
  return seconds != 0 && Number(count, 1, kScale * seconds).has_value();
}

bool U32Test(std::string_view s, bool blanks) {
  U32Reader r(s, blanks);
  for (int n = 0;; ++n) {
    if (n == kU32Parts || !r.Test()) return false;
    if (!r.Take("&&")) return r.End();
  }
}

std::string LogPrefix(std::string_view head, std::string_view tail) {
  size_t room = kLogPrefixMax > tail.size() ? kLogPrefixMax - tail.size() : 0;
  if (head.size() > room) {
    size_t cut = head.size() - room;
    // Whole "-" fields go where they can, so that the prefix begins with a word of the name.
    if (head[cut - 1] != '-')
      if (size_t dash = head.find('-', cut); dash != std::string_view::npos) cut = dash + 1;
    head.remove_prefix(cut);
  }
  return std::string(head) + std::string(tail);
}

bool ChainName(std::string_view s) { return !s.empty() && s.size() <= kChainNameMax; }

}  // namespace hzn_firewall
