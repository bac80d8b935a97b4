#include "hzn/hzn_firewall/fw_geo.h"

#include <algorithm>
#include <future>
#include <thread>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace hzn_firewall {

bool _searchable_code(std::string_view code) {
  return !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

void _map_fields(const std::vector<std::string>& lines, std::vector<std::string>& networks) {
  for (const std::string& line : lines) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    size_t end = line.find_first_of(" \t", start);
    std::string field = kx::TrimSpace(line.substr(start, end - start));
    if (IPv4Entry(field, "fw_geo_denylist")) networks.push_back(std::move(field));
  }
}

namespace {

// One search of the country map; "-e" keeps a code that begins with a dash a pattern.
kx_exec::TCmdResult search_map(const std::string& code) {
  return kx_exec::Exec("zgrep", {"-e", code, kCountryMapPath});
}

}  // namespace

std::vector<std::string> _countries_networks(const std::vector<std::string>& codes) {
  // Each search decompresses the whole map, so the searches run side by side, a few at a time;
  // the networks are still taken in the order of the codes.
  const size_t width = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::vector<std::string> networks;
  for (size_t first = 0; first < codes.size(); first += width) {
    std::vector<std::future<kx_exec::TCmdResult>> running;
    for (size_t i = first; i < std::min(codes.size(), first + width); ++i)
      running.push_back(std::async(std::launch::async, search_map, codes[i]));
    for (auto& f : running) {
      kx_exec::TCmdResult r = f.get();
      if (r.ExitCode == 0) _map_fields(r.Out_s, networks);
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
  d.Load = {"KX-GEO-DENYLIST", {},
            "create KX-GEO-DENYLIST_tmp hash:net family inet hashsize 131072 maxelem 1048560 "
            "comment",
            kGeoRestorePath};
  return d;
}

kx::Result<std::string> fw_geo_denylist(kx_iptables::TIPTablesOut& out) {
  constexpr char kWho[] = "fw_geo_denylist";
  TListRead unusable;
  auto read = [&]() -> kx::Result<std::optional<std::vector<TDenyEntry>>> {
    std::string path = kGeoListPath;
    if (!kx_file::FileExists(path)) path = kGeoListFallbackPath;
    if (!kx_file::FileExists(path)) return std::optional<std::vector<TDenyEntry>>();
    std::vector<std::string> searchable;
    TListRead r = ReadJSONEach<std::string>(path, kWho, [&](size_t at, std::string&& code) {
      if (_searchable_code(code)) searchable.push_back(std::move(code));
      else SkipEntry(kWho, path, at + 1, "code " + kx::json::Marshal(code) + ", not letters and digits");
    });
    if (r.Missing) return r.Unusable;
    if (!r.ok()) return (unusable = r).Unusable;
    // The search would wait on a FIFO, and read a link to a device for ever.
    if (kx_file::FileExists(kCountryMapPath) && !kx_file::FileIsRegular(kCountryMapPath)) {
      unusable.Unusable = kx::Err(std::string(kCountryMapPath) + " cannot be read (open " +
                                  kCountryMapPath + ": not a regular file)");
      return unusable.Unusable;
    }
    std::vector<std::string> networks = _countries_networks(searchable);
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
