#pragma once
// Address checks and small utilities that every program shares: ValidateIP decides whether a text
// is an acceptable IPv4 or IPv6 address or network for the caller's purpose (feeds, access lists,
// alert sources), CIDRGetInfo describes a network, and the address records of the list files
// (TIP, TIPList) and of the validation result (TIPInfo, TCIDR) carry their JSON form here.
// Init builds the private IPv4 and reserved IPv6 range tables once, at program start; after that
// every function may run from several tasks at once.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx/go.h"
#include "kx/json.h"

namespace kx_common {

// A network's facts. IP_first_s is the address as written (not masked); IP_last_s and IP_count
// keep the 32-bit arithmetic that the list files and their readers were made with.
struct TCIDR {
  std::string IP_s;
  std::string IP_first_s;
  std::string IP_last_s;  // IPv4 only
  uint32_t IP_count = 0;
  bool IsIPv4 = false;
  bool IsIPv6 = false;
  bool operator==(const TCIDR&) const = default;
};
KX_JSON(TCIDR, KX_FIELD(IP_s, "ip_string"), KX_FIELD(IP_first_s, "ip_first"),
        KX_FIELD(IP_last_s, "ip_last"), KX_FIELD(IP_count, "ip_count"),
        KX_FIELD(IsIPv4, "is_ipv4"), KX_FIELD(IsIPv6, "is_ipv6"))

// One address entry of the access list and deny list files.
struct TIP {
  std::string IP;
  bool IsValid = false;
  bool IsIPv4 = false;
  bool IsIPv6 = false;
  bool IsBlocked = false;
  bool IsAccesslisted = false;
  bool IsDenylisted = false;
  bool IsCIDR = false;
  TCIDR CIDR;
  kx::Time ListedTime;
  std::string ListedBy;
  std::string Reason;
  bool operator==(const TIP&) const = default;
};
KX_JSON(TIP, KX_FIELD(IP, "ip"), KX_FIELD(IsValid, "is_valid"), KX_FIELD(IsIPv4, "is_ipv4"),
        KX_FIELD(IsIPv6, "is_ipv6"), KX_FIELD(IsBlocked, "is_blocked"),
        KX_FIELD(IsAccesslisted, "is_accesslisted"), KX_FIELD(IsDenylisted, "is_denylisted"),
        KX_FIELD(IsCIDR, "is_cidr"), KX_FIELD(CIDR, "cidr"), KX_FIELD(ListedTime, "listed_time"),
        KX_FIELD(ListedBy, "listed_by"), KX_FIELD(Reason, "reason"))

// The content of a list file: a JSON array of TIP.
struct TIPList : std::vector<TIP> {
  using std::vector<TIP>::vector;
  // True when an entry's IP is exactly the given text (same bytes; no address normalisation).
  bool Contains(std::string_view ip) const;
};

// What ValidateIP found: the fields of TIP without IsValid.
struct TIPInfo {
  std::string IP;
  bool IsIPv4 = false;
  bool IsIPv6 = false;
  bool IsBlocked = false;
  bool IsAccesslisted = false;
  bool IsDenylisted = false;
  bool IsCIDR = false;
  TCIDR CIDR;
  kx::Time ListedTime;
  std::string ListedBy;
  std::string Reason;
  bool operator==(const TIPInfo&) const = default;
};
KX_JSON(TIPInfo, KX_FIELD(IP, "ip"), KX_FIELD(IsIPv4, "is_ipv4"), KX_FIELD(IsIPv6, "is_ipv6"),
        KX_FIELD(IsBlocked, "is_blocked"), KX_FIELD(IsAccesslisted, "is_accesslisted"),
        KX_FIELD(IsDenylisted, "is_denylisted"), KX_FIELD(IsCIDR, "is_cidr"),
        KX_FIELD(CIDR, "cidr"), KX_FIELD(ListedTime, "listed_time"),
        KX_FIELD(ListedBy, "listed_by"), KX_FIELD(Reason, "reason"))

// Start-up step: builds the private IPv4 and reserved IPv6 range tables. Safe to call again.
void Init();

// Decides whether `ip` is an acceptable address or network. allowCIDR admits a network in CIDR
// form; allowZero admits 0.0.0.0 and networks of prefix length 0 (0.0.0.0/0, ::/0), so a
// poisoned feed line cannot become a deny-all entry; allowPrivate admits private IPv4 and
// reserved IPv6 addresses. Returns (valid, what was found).
std::pair<bool, TIPInfo> ValidateIP(std::string_view ip, bool allowCIDR, bool allowZero,
                                    bool allowPrivate);
// Describes a network in CIDR form; (facts, success). On failure only IP_s is set.
std::pair<TCIDR, bool> CIDRGetInfo(std::string_view cidr);

// The IPv4 address of the low 32 bits of n, in the 16-byte IPv4-in-IPv6 form.
std::array<uint8_t, 16> int64ToIPv4(int64_t n);
// The MD5 digest of text as 16 raw bytes.
std::string MD5String(std::string_view text);
// Compares version texts as plain byte strings: -1, 0 or 1 (so "10" sorts before "5").
int VersionCompare(std::string_view a, std::string_view b);

namespace detail {
template <class L>
concept VectorLike = requires {
  typename L::value_type;
  typename L::allocator_type;
} && std::is_base_of_v<std::vector<typename L::value_type, typename L::allocator_type>, L>;

template <class T>
concept Textual = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

// True when `list` is a list (a std::vector or a type built on one; a fixed-size array does not
// count) holding an element of the same type as `value` with equal content. Texts count as one
// type whatever their C++ spelling, so InArray("a", names) works on a list of std::string.
template <class V, class L>
bool InArray(const V& value, const L& list) {
  if constexpr (detail::VectorLike<L>) {
    using E = typename L::value_type;
    if constexpr (detail::Textual<V> && detail::Textual<E>) {
      const std::string_view want(value);
      for (const auto& item : list)
        if (std::string_view(item) == want) return true;
      return false;
    } else if constexpr (std::is_same_v<std::remove_cvref_t<V>, E>) {
      for (const auto& item : list)
        if (item == value) return true;
      return false;
    } else {
      return false;
    }
  } else {
    return false;
  }
}

// A fresh identifier as the host's uuidgen prints it; when uuidgen cannot be run or fails, one
// drawn as UUIDRandom draws it. Empty only when that fails too.
std::string UUIDGenerate();
// A fresh random identifier (version 4) in the same text form, made in the process: for callers
// that need one per event, where a program run each would cap their rate. Empty when the
// random source fails.
std::string UUIDRandom();
// The length of an identifier's text.
inline constexpr size_t kUUIDSize = 36;
// `count` such identifiers, kUUIDSize characters each, appended back to back to `out` from one draw of
// the random source: for callers that make them by the thousand. False, with nothing appended,
// when the random source fails.
bool UUIDsRandom(size_t count, std::string& out);

}  // namespace kx_common
