#pragma once
// Grammar checks for the outside values that the rule builders put into rule texts and kernel-set
// members. iptables-restore and ipset restore refuse a whole file for one line they cannot parse,
// so a list entry or a setting item that fails its check is skipped by the builder instead of
// failing the apply of every other row. Pure functions; safe from any task.
#include <optional>
#include <string>
#include <string_view>

namespace hzn_firewall {

// A dotted-quad IPv4 address: four decimal parts 0-255, no sign, no leading zero ("010" would be
// octal to some tools and decimal to others).
bool IPv4Address(std::string_view s);
// An IPv4 address, or an IPv4 address with a prefix length 0-32 ("192.0.2.0/24").
bool IPv4Network(std::string_view s);
// One port or port range in iptables form: "N", "N:" (N and above) or "N:M" with N <= M, every
// number 1-65535 written without a leading zero.
bool PortRange(std::string_view s);
// A port-list item as the settings write it: the first "-" becomes ":" (1000-2000 is the range
// 1000:2000), then the item must be a PortRange. Returns the iptables form, or nothing.
std::optional<std::string> PortItem(std::string_view item);

}  // namespace hzn_firewall
