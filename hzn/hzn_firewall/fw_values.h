#pragma once
// Checks for the outside values that the rule builders put into rule texts and kernel-set
// members, held to what iptables itself takes: its grammar and its limits. iptables-restore and
// ipset restore refuse a whole file for one line they cannot take, so a list entry or a setting
// item that fails its check is skipped by the builder instead of failing the apply of every other
// row. Every builder checks its values here. Pure functions; safe from any task.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hzn_firewall {

// iptables keeps a log prefix in 30 bytes and a chain name in 29, each with its closing NUL.
inline constexpr size_t kLogPrefixMax = 29;
inline constexpr size_t kChainNameMax = 28;

// A number as iptables reads the values of its options: decimal digits only, no sign and no
// leading zero (iptables reads "010" as octal 8 and refuses "09"), from `min` to `max`.
std::optional<uint32_t> Number(std::string_view s, uint32_t min, uint32_t max);

// A dotted-quad IPv4 address: four decimal parts 0-255, no sign, no leading zero ("010" would be
// octal to some tools and decimal to others).
bool IPv4Address(std::string_view s);
// An IPv4 address, or an IPv4 address with a prefix length 0-32 ("192.0.2.0/24").
bool IPv4Network(std::string_view s);
// An IPv4Network narrower than the whole address space: a source that a list may accept or
// deny. A prefix length of 0 would let one entry accept (or deny) every address.
bool IPv4Source(std::string_view s);

// Why an entry may not stand as the source of a rule that lets traffic in, or empty when it may
// (an IPv4Source): "the whole address space" or "not an IPv4 address or network".
std::string_view SourceFault(std::string_view s);
// The same for a source range of two addresses: each an IPv4Address, the low end at or below the
// high end ("low end above high end"), and not every address (0.0.0.0-255.255.255.255).
std::string_view SourceRangeFault(std::string_view low, std::string_view high);
// Why an entry may not be a member of a deny set or the address of a deny rule, or empty when it
// may: an IPv4Network narrower than the whole address space. An IPv6 (or IPv4-mapped) entry is
// "not IPv4".
std::string_view DenyFault(std::string_view s);

// A country code as the country map writes it: two or three ASCII letters or digits ("CN", "A1",
// "EU2"). Each code is a search of the whole map, read as a pattern: anything else could widen
// the search or match nothing at great cost.
bool CountryCode(std::string_view s);

// Why an entry cannot be a login name for the owner match, or empty when it may be: "an empty
// user name", "longer than 32 bytes" (the system's limit for a login name), or "not a user name"
// for a blank, a control byte, a colon, a slash, a quote or a backslash, which no login name holds
// and which would break the rule text. Whether the user exists on this host is the caller's question.
std::string_view UserNameFault(std::string_view s);

// One port, 1-65535.
bool Port(std::string_view s);
// One port or port range in iptables form: "N", "N:" (N and above) or "N:M" with N <= M.
bool PortRange(std::string_view s);
// A port-list item as the settings write it: the first "-" becomes ":" (1000-2000 is the range
// 1000:2000), then the item must be a PortRange. Returns the iptables form, or nothing.
std::optional<std::string> PortItem(std::string_view item);

// The recent match's --seconds: 1 to 2^31-1, the most that iptables-save prints back as it was
// given.
bool RecentSeconds(std::string_view s);
// A recent hit count as the rule takes it: the number when it is 0 to 20 (a "+" and leading
// zeros allowed), else "20". The kernel keeps 20 packets per address, so a larger count would
// never match.
std::string HitCount(std::string_view s);
// The connlimit match's --connlimit-above: 0 to 2^32-1.
bool ConnLimit(std::string_view s);
// The limit match's --limit-burst: 1 to 10000 (the kernel refuses 0), without a leading zero
// (iptables reads "010" as octal 8).
bool LimitBurst(std::string_view s);
// The limit match's --limit as "<count>/<unit>": unit second, minute, hour or day, and a count
// from 1 up to what the unit allows (10000 a second, iptables' "Rate too fast" beyond). The count
// may have leading zeros: iptables reads it as decimal ("010" is 10), unlike the burst.
bool LimitRate(std::string_view count, std::string_view unit);

// A u32 match's test text as iptables takes it: tests joined by "&&", each a location (numbers
// joined by "&", "<<", ">>" or "@") then "=" and values or ranges "a:b" joined by ","; every number
// within 32 bits, hexadecimal "0x..", octal "0..." or decimal; at most 10 tests, 10 numbers in a
// location and 10 values in a test. Blanks may stand between the parts only when `blanks`.
bool U32Test(std::string_view s, bool blanks);

// A LOG rule's prefix "<head><tail>" within iptables' limit: when too long, the head loses its
// first "-" fields, or bytes (its end is what tells one chain from another); the tail is kept.
std::string LogPrefix(std::string_view head, std::string_view tail);
// A chain name iptables takes: 1 to 28 bytes.
bool ChainName(std::string_view s);

}  // namespace hzn_firewall
