#pragma once
// The country deny list: the networks of the countries named in the country list file, found in
// the country map, loaded into the kernel set KX-GEO-DENYLIST (ipset mode) or as rules, dropped
// through KX-GEO-DENYLIST-LOG. Runs on the engine's one task.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_firewall/fw_sets.h"
#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kGeoListPath[] = "/var/hzn/etc/geo-blacklist.json";
inline constexpr char kGeoListFallbackPath[] = "/var/hzn/etc/geo-denylist.json";
inline constexpr char kCountryMapPath[] = "/var/hzn/data/rules/geomap/country-map.gz";
inline constexpr char kGeoRestorePath[] = "/var/hzn/data/firewall/01-ipset-geodenylist.fw";

// Row 26.
kx::Result<std::string> fw_geo_denylist(kx_iptables::TIPTablesOut& out);

// What the lines of one code may take, counted as "<line number>:<line>\n": the set holds at most
// 1,048,560 networks, so one country's lines never come near this unless the map is damaged.
inline constexpr size_t kCountrySearchMax = 64 << 20;
// The map as stored (compressed) and as read (its lines): a map of every network of the world
// takes some 10 MB compressed and 30 MB as text; more is damage, a runaway file or a gzip bomb.
inline constexpr size_t kCountryMapMax = size_t{256} << 20;
inline constexpr size_t kCountryMapTextMax = size_t{1} << 30;

// The networks of every code, in the order of the codes: the first field of each map line that
// holds the code, in the map's order. The map is read once, as a regular file within its bounds,
// gzip-compressed or plain. It is unusable ("<map> cannot be read (<why>)") when it cannot be
// read whole (not a regular file, over a bound, cut short, corrupt), is empty, holds no line of
// the map's form (a network and a code after it), or when the lines of one code pass
// `search_max`: a part of a country's networks must never pass for all of them.
kx::Result<std::vector<std::string>> _countries_networks(const std::vector<std::string>& codes,
                                                         size_t search_max = kCountrySearchMax);
// The network of a map line numbered `no` that holds a code: its first field, valid IPv4 only
// (an IPv6 network is passed over). A line that is no map line (its field not a network) costs
// itself: it is skipped with a level-0 message naming the map and the line, once for the lines
// numbered in `said`, which it adds to.
void _map_line(size_t no, std::string_view line, std::vector<std::string>& networks,
               std::set<size_t>& said);
// Whether a line is of the map's form: a network, IPv4 or IPv6, and a code after it.
bool _map_form(std::string_view line);
// The container's limit on rules against the number of networks: "no" or empty is no limit.
kx::Error _openvz_limit(const std::string& stored, size_t networks);
// The chain, its log chain and its set; outbound adds the jump from KX-OUTPUT-GROUP and the
// destination rules.
TDenyChain _geo_chain(bool outbound);

}  // namespace hzn_firewall
