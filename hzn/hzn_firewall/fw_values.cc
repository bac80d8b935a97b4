#include "hzn/hzn_firewall/fw_values.h"

#include <cstdint>

namespace hzn_firewall {
namespace {

// A decimal number without sign or leading zero, at most `max`; nothing else in `s`.
bool decimal(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n <= max;
}

uint32_t number(std::string_view s) {
  uint32_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint32_t>(c - '0');
  return n;
}

bool port(std::string_view s) { return decimal(s, 65535) && number(s) >= 1; }

}  // namespace

bool IPv4Address(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || !decimal(s.substr(0, dot), 255)) return false;
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

bool IPv4Network(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return IPv4Address(s);
  return IPv4Address(s.substr(0, slash)) && decimal(s.substr(slash + 1), 32);
}

bool PortRange(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return port(s);
  std::string_view low = s.substr(0, colon), high = s.substr(colon + 1);
  if (!port(low)) return false;
  if (high.empty()) return true;
  return port(high) && number(low) <= number(high);
}

std::optional<std::string> PortItem(std::string_view item) {
  std::string s(item);
  if (size_t dash = s.find('-'); dash != std::string::npos) s[dash] = ':';
  if (!PortRange(s)) return std::nullopt;
  return s;
}

}  // namespace hzn_firewall
