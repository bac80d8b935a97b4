#include "hzn/hzn_firewall/fw_geo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx/scanner.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace hzn_firewall {

namespace {
constexpr char kWho[] = "fw_geo_denylist";
}  // namespace

void _map_fields(std::string_view found, std::vector<std::string>& networks,
                 std::set<size_t>& said) {
  auto skip = [&](size_t no, std::string_view why) {
    if (said.insert(no).second) SkipLine(kWho, kCountryMapPath, no, why);
  };
  while (!found.empty()) {
    size_t nl = found.find('\n');
    std::string_view line = found.substr(0, nl);
    found.remove_prefix(nl == std::string_view::npos ? found.size() : nl + 1);
    // "<line number>:<line>", as the search numbers the map's lines.
    size_t colon = line.find(':');
    std::optional<uint32_t> no = Number(line.substr(0, colon), 1, UINT32_MAX);
    if (colon == std::string_view::npos || !no) continue;
    line.remove_prefix(colon + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A map line is a network and a code: one this long is no map line, and a split of the
    // output into lines would stop at it, losing the networks after it.
    if (line.size() >= kx::kFileLineMax) {
      skip(*no, fmt::format("longer than {} bytes", kx::kFileLineMax));
      continue;
    }
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    size_t end = line.find_first_of(" \t", start);
    std::string field = kx::TrimSpace(std::string(line.substr(start, end - start)));
    std::string_view why = DenyFault(field);
    if (why.empty()) networks.push_back(std::move(field));
    // The map holds the IPv6 networks of each country as well: its own form, not a bad line.
    else if (why != "not IPv4") skip(*no, _shown(field) + ": " + std::string(why));
  }
}

namespace {

// One search of the country map; "-e" keeps a code that begins with a dash a pattern, and "-n"
// numbers the lines, for the messages of the lines that are skipped.
kx_exec::TCmdResult search_map(const std::string& code, const kx_exec::TExecOptions& bound) {
  return kx_exec::Exec("zgrep", {"-n", "-e", code, kCountryMapPath}, bound);
}

}  // namespace

kx::Result<std::vector<std::string>> _countries_networks(const std::vector<std::string>& codes,
                                                         size_t search_max) {
  const kx_exec::TExecOptions bound = {.MaxOutput = search_max};
  // Each search decompresses the whole map, so the searches run side by side, a few at a time;
  // the networks are still taken in the order of the codes.
  const size_t width = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::vector<std::string> networks;
  std::set<size_t> said;  // a bad line is said once, whichever codes it holds
  for (size_t first = 0; first < codes.size(); first += width) {
    std::vector<std::future<kx_exec::TCmdResult>> running;
    for (size_t i = first; i < std::min(codes.size(), first + width); ++i)
      running.push_back(std::async(std::launch::async, search_map, codes[i], bound));
    std::string over;
    for (size_t i = 0; i < running.size(); ++i) {
      kx_exec::TCmdResult r = running[i].get();
      if (kx_exec::OutputOverBound(r, bound) && over.empty()) over = codes[first + i];
      // The whole output, not its lines as the runner splits them: that split ends silently at
      // a line over its limit.
      if (r.ExitCode == 0) _map_fields(r.Out_b, networks, said);
    }
    if (!over.empty()) {
      return kx::Err(std::string(kCountryMapPath) + " cannot be read (its lines of " + over +
                     " pass " + std::to_string(search_max) + " bytes)");
    }
  }
  return networks;
}

kx::Error _openvz_limit(const std::string& stored, size_t networks) {
  if (stored.empty() || stored == "no") return {};
  std::optional<int64_t> max = kx::ParseInt(stored);
  if (!max) return kx::Err("strconv.Atoi: parsing " + kx::json::Marshal(stored) + ": invalid syntax");
  if (*max < static_cast<int64_t>(networks))
    return kx::Err("OpenVZ/Virtuozzo supports fewer than " + std::to_string(*max) + " entries");
  return {};
}

TDenyChain _geo_chain(bool outbound) {
  TDenyChain d;
  d.Chain = "KX-GEO-DENYLIST";
  d.LogChain = "KX-GEO-DENYLIST-LOG";
  d.Groups = {"KX-INPUT-GROUP-TWO"};
  if (outbound) d.Groups.push_back("KX-OUTPUT-GROUP");
  d.LogSetting = "FW_LOG_GEOBLOCK_DROP";
  d.Prefix = "KX_GEO_BLOCK ";
  d.Destination = outbound;
  d.Commit = true;
  d.Load = {"KX-GEO-DENYLIST",
            {"hash:net", "family", "inet", "hashsize", "131072", "maxelem", "1048560", "comment"},
            kGeoRestorePath};
  return d;
}

kx::Result<std::string> fw_geo_denylist(kx_iptables::TIPTablesOut& out) {
  TListRead unusable;
  auto read = [&]() -> kx::Result<std::optional<std::vector<TDenyEntry>>> {
    std::string path = kGeoListPath;
    if (!kx_file::FileExists(path)) path = kGeoListFallbackPath;
    if (!kx_file::FileExists(path)) return std::optional<std::vector<TDenyEntry>>();
    std::vector<std::string> searchable;
    TListRead r = ReadJSONEach<std::string>(path, kWho, [&](size_t at, std::string&& code) {
      if (CountryCode(code)) searchable.push_back(std::move(code));
      else SkipEntry(kWho, path, at + 1, "code " + _shown(code) + ", not a country code");
    });
    if (r.Missing) return r.Unusable;
    if (!r.ok()) return (unusable = r).Unusable;
    // The search would wait on a FIFO, and read a link to a device for ever.
    if (kx_file::FileExists(kCountryMapPath) && !kx_file::FileIsRegular(kCountryMapPath)) {
      unusable.Unusable = kx::Err(std::string(kCountryMapPath) + " cannot be read (open " +
                                  kCountryMapPath + ": not a regular file)");
      return unusable.Unusable;
    }
    kx::Result<std::vector<std::string>> found = _countries_networks(searchable);
    if (!found.ok()) {
      unusable.Unusable = found.error();
      return unusable.Unusable;
    }
    std::vector<std::string>& networks = *found;
    if (!IpsetMode()) {
      if (auto err = _openvz_limit(c_iptables::State.CapabilityValue("FW_OPENVZ_MAX"),
                                   networks.size()))
        return err;
    }
    std::vector<TDenyEntry> entries;
    entries.reserve(networks.size());
    for (std::string& n : networks) entries.push_back({std::move(n), ""});
    return std::optional(std::move(entries));
  };
  const TDenyChain d = _geo_chain(SettingOn("FW_GEO_DENYLIST_BLOCK_OUTBOUND"));
  kx::Result<std::string> built = BuildDenyChain(out, d, read, true);
  if (unusable.Unusable) return KeepDeny(out, d, ListError(kWho, unusable));
  return built;
}

}  // namespace hzn_firewall
