/*
 * Turns the listed country codes into the entries of one deny chain. fw_geo_denylist gives
 * BuildDenyChain a callback that reads the code list, and _countries_networks then finds the
 * networks of all codes in one pass over the map. Faults are graded: a bad code or map line costs
 * only itself, while a list or map that cannot be used as a whole is noted in a variable shared
 * with the callback, and KeepDeny then replaces the normal result.
 */
#include "hzn/hzn_firewall/fw_geo.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "hzn/hzn_index/hzn_index_common/scanner.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx/scanner.h"
#include "kx_file/file.h"

namespace hzn_firewall {

namespace {
constexpr char kWho[] = "fw_geo_denylist";
}  // namespace

void _map_line(size_t no, std::string_view line, std::vector<std::string>& networks,
               std::set<size_t>& said) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return;
  size_t end = line.find_first_of(" \t", start);
  std::string field = kx::TrimSpace(std::string(line.substr(start, end - start)));
  // The IPv6 case below is told by this exact wording; were DenyFault to phrase it otherwise, IPv6
  // lines would be logged as bad ones.
  std::string_view why = DenyFault(field);
  if (why.empty()) networks.push_back(std::move(field));
  // The map holds the IPv6 networks of each country as well: its own form, not a bad line.
  else if (why != "not IPv4" && said.insert(no).second)
    SkipLine(kWho, kCountryMapPath, no, _shown(field) + ": " + std::string(why));
}

bool _map_form(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  size_t end = line.find_first_of(" \t", start);
  if (end == std::string_view::npos || line.find_first_not_of(" \t\r", end) == std::string_view::npos)
    return false;
  std::string_view net = line.substr(start, end - start);
  if (IPv4Network(net)) return true;
  // inet_pton takes a bare, null-terminated address, so "2001:db8::/32" is tested as "2001:db8::";
  // the prefix length is not checked here.
  const std::string addr(net.substr(0, net.find('/')));
  in6_addr a{};
  return inet_pton(AF_INET6, addr.c_str(), &a) == 1;
}

namespace {

// The map as lines: gzip-compressed as hznd writes it, or plain, as a search of the map always
// took it too.
kx::Result<std::unique_ptr<hzn_index_common::TDataScanner>> open_map() {
  auto s = hzn_index_common::GZScannerGen(kCountryMapPath);
  if (!s.ok() && s.error().text() == "gzip: invalid header")
    s = hzn_index_common::ScannerGen(kCountryMapPath);
  if (!s.ok()) {
    if (s.error().text() == "EOF") return kx::Err("empty");
    if (s.error().text() == "unexpected EOF") return kx::Err("cut short (unexpected EOF)");
    return s.error();
  }
  // Bounds the stored size before a line is read. The text is bounded separately during the scan,
  // because a small gzip file can expand enormously.
  if (static_cast<uint64_t>((*s)->Stat().st_size) > kCountryMapMax)
    return kx::Err(fmt::format("larger than {} bytes", kCountryMapMax));
  return s;
}

// Counts decimal digits: 1234 goes through 123, 12 and 1 and gives 4; zero gives 1.
size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

}  // namespace

kx::Result<std::vector<std::string>> _countries_networks(const std::vector<std::string>& codes,
                                                         size_t search_max) {
  auto unusable = [](std::string_view why) {
    return kx::Err(fmt::format("{} cannot be read ({})", kCountryMapPath, why));
  };
  // Nothing to look up: the map is not needed, and may well not be there.
  if (codes.empty()) return std::vector<std::string>{};
  auto map = open_map();
  if (!map.ok()) return unusable(map.error().text());
  hzn_index_common::TDataScanner& scanner = **map;

  // One pass over the map for all codes; each code keeps its own networks, so that they are
  // still taken in the order of the codes.
  std::vector<std::vector<std::string>> found(codes.size());
  std::vector<size_t> taken(codes.size(), 0);  // bytes of each code's lines, numbered
  std::set<size_t> said;  // a bad line is said once, whichever codes it holds
  size_t no = 0;
  uint64_t text = 0;
  bool form = false;
  auto line_of = [&](std::string_view line) {
    ++no;
    form = form || _map_form(line);
    for (size_t c = 0; c < codes.size(); ++c) {
      // A code past its limit is not counted further, so its total stays above search_max and
      // marks it for the check after the scan.
      if (taken[c] > search_max || line.find(codes[c]) == std::string_view::npos) continue;
      taken[c] += digits(no) + 1 + line.size() + 1;
      if (taken[c] > search_max) found[c] = {};
      else _map_line(no, line, found[c], said);
    }
  };
  hzn_index_common::TLineBatch batch;
  while (scanner.ScanBatch(batch)) {
    size_t next_long = 0;
    // Runs one step past the last line so that over-long lines at the end of a batch are numbered
    // too; without it the numbers of later lines would shift.
    for (size_t i = 0; i <= batch.Lines.size(); ++i) {
      for (; next_long < batch.Long.size() && batch.Long[next_long].Before == i; ++next_long) {
        ++no;
        text += batch.Long[next_long].Bytes;
        // A map line is a network and a code: one this long is no map line.
        if (said.insert(no).second)
          SkipLine(kWho, kCountryMapPath, no, fmt::format("longer than {} bytes", kx::kFileLineMax));
      }
      if (i == batch.Lines.size()) break;
      text += batch.Lines[i].size() + 1;
      if (text > kCountryMapTextMax)
        return unusable(fmt::format("more than {} bytes of lines", kCountryMapTextMax));
      line_of(batch.Lines[i]);
    }
  }
  // The scan also stops on a read error, so without this check the networks found before it would
  // pass for the full answer.
  if (kx::Error err = scanner.Err())
    return unusable(err.text() == "unexpected EOF" ? "cut short (unexpected EOF)" : err.text());
  // Read as gzip -d reads it: the whole members count, what follows them is said.
  if (uint64_t trailing = scanner.Trailing())
    Log(fmt::format("hzn_firewall.{}:error:{}: {} byte(s) after its last whole gzip member "
                    "ignored",
                    kWho, kCountryMapPath, trailing));
  if (no == 0) return unusable("empty");
  // Without this, a readable file of some other format would look like countries that have no
  // networks.
  if (!form) return unusable("no line of the map's form, a network and a country code");
  for (size_t c = 0; c < codes.size(); ++c)
    if (taken[c] > search_max)
      return unusable(fmt::format("its lines of {} pass {} bytes", codes[c], search_max));

  std::vector<std::string> networks;
  for (std::vector<std::string>& nets : found)
    for (std::string& n : nets) networks.push_back(std::move(n));
  return networks;
}

kx::Error _openvz_limit(const std::string& stored, size_t networks) {
  if (stored.empty() || stored == "no") return {};
  std::optional<int64_t> max = kx::ParseInt(stored);
  if (!max) return kx::Err("strconv.Atoi: parsing " + kx::json::Marshal(stored) + ": invalid syntax");
  // Reaching the limit is allowed: with "100", 100 networks pass and 101 fail. The signed
  // comparison keeps a stored -1 from turning into a huge limit.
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
  // Set by the callback only for an unusable list or map. A missing list or an exceeded OpenVZ
  // limit leaves it empty, so those results come back from BuildDenyChain as they are.
  TListRead unusable;
  auto read = [&]() -> kx::Result<std::optional<std::vector<TDenyEntry>>> {
    std::string path = kGeoListPath;
    // The fallback counts only when the first path does not exist; a first file that exists but
    // cannot be read is not replaced by it.
    if (!kx_file::FileExists(path)) path = kGeoListFallbackPath;
    if (!kx_file::FileExists(path)) return std::optional<std::vector<TDenyEntry>>();
    std::vector<std::string> searchable;
    // A code listed again adds nothing: it would scan the map and hold its networks once more.
    std::set<std::string> listed;
    TListRead r = ReadJSONEach<std::string>(path, kWho, [&](size_t at, std::string&& code) {
      if (!CountryCode(code))
        SkipEntry(kWho, path, at + 1, "code " + _shown(code) + ", not a country code");
      else if (listed.insert(code).second)
        searchable.push_back(std::move(code));
    });
    if (r.Missing) return r.Unusable;
    if (!r.ok()) return (unusable = r).Unusable;
    kx::Result<std::vector<std::string>> found = _countries_networks(searchable);
    if (!found.ok()) {
      unusable.Unusable = found.error();
      return unusable.Unusable;
    }
    std::vector<std::string>& networks = *found;
    // Without ipset the networks become rules, and the container's limit counts rules.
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
  // Must follow BuildDenyChain, which runs the callback that fills this in.
  if (unusable.Unusable) return KeepDeny(out, d, ListError(kWho, unusable));
  return built;
}

}  // namespace hzn_firewall
