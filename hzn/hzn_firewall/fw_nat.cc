/*
 * Builds nat rules that lead a site's web traffic to its local proxy port, and the filter accepts
 * that some of those ports need. fw_vwaf gathers the cloud address, the site list and the ports
 * named by local service files, then hands them to _vwaf_rules, which numbers the qualifying sites
 * and writes their rules. If the list is there but unusable, the last redirections are kept and
 * the proxy ports are read back out of them. fw_recaptcha shares no data with this path and fills
 * a chain of its own.
 */
#include "hzn/hzn_firewall/fw_nat.h"

#include <re2/re2.h>

#include <filesystem>

#include "hzn/hzn_components/c_system/system.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_active_response.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_sets.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/go.h"
#include "kx/json.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace hzn_firewall {

namespace {

constexpr char kVWAF[] = "KX-VWAF";
constexpr char kRecaptchaChain[] = "KX-RECAPTCHA-PREROUTE";

// The instance's local address when this host is an EC2 instance.
std::optional<std::string> cloud_ip() {
  if (!kx_file::FileExists(kHypervisorUUIDPath)) return std::nullopt;
  kx::Result<std::string> uuid = c_system::ReadHypervisorUUID();
  if (!uuid.ok()) {
    Log("hzn_firewall.fw_vwaf:error:" + uuid.error().text());
    return std::nullopt;
  }
  // The marker is looked for in the first three bytes.
  if (kx::TrimSpace(std::string_view(*uuid).substr(0, 3)) != "ec2") return std::nullopt;
  // The "*" for --noproxy keeps the query off any configured proxy, since the answer must describe
  // this host. The two time limits and MaxOutput bound what a silent or talkative endpoint can
  // cost the engine.
  kx_exec::TCmdResult r = kx_exec::Exec(
      "curl", {"--silent", "--noproxy", "*", "--connect-timeout",
               std::to_string(c_system::kMetadataConnectSeconds), "--max-time",
               std::to_string(c_system::kMetadataMaxSeconds),
               std::string(c_system::kMetadataURL) + "/latest/meta-data/local-ipv4"},
      {.MaxOutput = c_system::kMetadataAnswerMax});
  // A query that did not answer leaves the host's cloud address unknown: said, not taken for
  // "no cloud instance".
  if (r.Failed()) {
    Log("hzn_firewall.fw_vwaf:error:cloud address not known:" + _failure_text(r));
    return std::nullopt;
  }
  std::string ip = kx::TrimSpace(r.Out);
  // Without --fail curl also exits with zero on an HTTP error page, so the body itself must prove
  // to be an IPv4 address before it goes into a rule with "/32" after it.
  if (!kx_common::ValidateIP(ip, false, false, true).first || !IPv4Address(ip)) return std::nullopt;
  return ip;
}

kx::Error vwaf_error(kx::Error err) {
  Log("hzn_firewall.fw_vwaf:error:" + err.text());
  return err;
}

}  // namespace

std::optional<std::string> _local_port(const std::string& name) {
  // "LOCAL-web-tcp-30002.json" gives "30002". The port stays text because _vwaf_rules looks it up
  // as text, so a leading zero in a file name would not match.
  static const RE2 kLocal(R"(^LOCAL-.*-tcp-(\d+).*)");
  std::string port;
  if (!RE2::PartialMatch(name, kLocal, &port)) return std::nullopt;
  return port;
}

std::string _vwaf_rules(kx_iptables::TIPTablesOut& out, const std::vector<hzn_typedef::TVWAF>& sites,
                        const std::set<std::string>& local_ports,
                        const std::optional<std::string>& cloud,
                        const std::vector<size_t>& entries) {
  std::string desc = "*nat\n:PREROUTING\n:KX-VWAF\n-A PREROUTING -j KX-VWAF\n";
  int port = kFirstProxyPort;
  for (size_t i = 0; i < sites.size(); ++i) {
    const hzn_typedef::TVWAF& site = sites[i];
    // Sites of another kind are passed over before the counter moves: with qualifying sites at
    // places 0 and 2 only, these get ports 30002 and 30003.
    if (site.BaseType != "ip based" || site.VWAFType != "local") continue;
    auto skip = [&](const std::string& why) {
      SkipEntry("fw_vwaf", kWAFConfigPath, i < entries.size() ? entries[i] : i + 1, why);
    };
    // The proxies number the qualifying sites: a bad one still takes its port.
    const int local = port++;
    const std::string l = std::to_string(local);
    // Ports 30002 to 65535 serve 35534 qualifying sites; the next one would get 65536 and is
    // skipped, as are those after it.
    if (!Port(l)) {
      skip("no proxy port left after 65535: " + _shown(site.Source));
      continue;
    }
    const std::string first = site.Ports.empty() ? "" : site.Ports[0];
    if (!IPv4Address(site.Source) || !Port(first)) {
      skip("invalid source or port: " + _shown(site.Source) + " " + _shown(first));
      continue;
    }
    auto dnat = [&](const std::string& addr) {
      std::string rule = "! -s 127.0.0.1/32 -d " + addr + "/32 -p tcp -m tcp --dport " + first +
                         " -j DNAT --to-destination " + addr + ":" + l;
      AppendRule(out, "nat", kVWAF, rule);
      desc += "-A KX-VWAF " + rule + "\n";
    };
    dnat(site.Source);
    // DNAT in PREROUTING happens before the filter table is consulted, so the accept must name the
    // proxy port and not the site's public one.
    if (local_ports.contains(l)) {
      std::string rule = "-p tcp --dport " + l + " -m conntrack --ctstate NEW -j ACCEPT";
      AppendRule(out, "filter", "KX-INPUT-GROUP-ONE", rule);
      desc += "-A KX-INPUT-GROUP-ONE " + rule + "\n";
    }
    // EC2 translates a public address to the instance's local one before packets arrive, so a rule
    // for the public address alone would not match them.
    if (cloud) dnat(*cloud);
  }
  return desc;
}

kx::Result<std::string> fw_vwaf(kx_iptables::TIPTablesOut& out) {
  out.ChainAdd("nat", kVWAF);
  AppendRule(out, "nat", "PREROUTING", std::string("-j ") + kVWAF);

  std::optional<std::string> cloud = cloud_ip();
  Debug(2, "hzn_firewall.fw_vwaf:aws:" + kx::FormatBool(cloud.has_value()) + "  " +
               cloud.value_or(""));

  std::vector<hzn_typedef::TVWAF> sites;
  std::vector<size_t> entries;  // of each site in the file, for the messages of those skipped
  // Both vectors grow together, so entries[i] belongs to sites[i] even when the reader drops an
  // entry: with the second of three dropped, entries holds 1 and 3.
  TListRead read = ReadJSONEach<hzn_typedef::TVWAF>(
      kWAFConfigPath, "fw_vwaf", [&](size_t at, hzn_typedef::TVWAF&& site) {
        sites.push_back(std::move(site));
        entries.push_back(at + 1);
      });
  if (read.Missing) return vwaf_error(read.Unusable);

  std::set<std::string> local_ports;
  std::error_code ec;
  std::filesystem::directory_iterator it(kFirewallEtcDir, ec);
  if (ec) return vwaf_error(kx::Err(kx::PathErrorText("open", kFirewallEtcDir, ec.value())));
  // A failing increment sets ec and turns the iterator into the end, so the loop stops and the
  // check after it reports the error.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto port = _local_port(it->path().filename().string())) local_ports.insert(*port);
  }
  if (ec) return vwaf_error(kx::Err(kx::PathErrorText("readdirent", kFirewallEtcDir, ec.value())));
  if (!read.ok()) {
    // The redirections of the last good list stay, with the accepts of their proxy ports.
    std::set<std::string> proxies;
    // Returning true for each rule keeps it; the lambda also collects what follows the last colon
    // of the destination, the proxy port. The set folds the two redirections a site has on a cloud
    // host into one port.
    const std::optional<std::string> kept =
        KeepLastRules(out, "nat", kVWAF, kVWAF, [&](const auto& rule) {
          for (const auto& e : rule.Elements)
            if (e.Flag == "--to-destination")
              proxies.insert(e.Param.substr(e.Param.rfind(':') + 1));
          return true;
        });
    for (const std::string& l : proxies)
      if (local_ports.contains(l))
        AppendRule(out, "filter", "KX-INPUT-GROUP-ONE",
                   "-p tcp --dport " + l + " -m conntrack --ctstate NEW -j ACCEPT");
    return ListKept("fw_vwaf", read,
                    KeptText(kVWAF, kept, "no last good rules: no site is redirected"));
  }
  return _vwaf_rules(out, sites, local_ports, cloud, entries);
}

kx::Result<std::string> fw_recaptcha(kx_iptables::TIPTablesOut& out) {
  // When off, neither the chain nor the jump is added.
  if (!RecaptchaOn()) return std::string();
  out.ChainAdd("nat", kRecaptchaChain);
  AppendRule(out, "nat", "PREROUTING", std::string("-p tcp -j ") + kRecaptchaChain);
  for (const char* port : {"80", "443", "30001"})
    AppendRule(out, "nat", kRecaptchaChain,
               std::string("-p tcp -m set --match-set KX-ACTIVE-RESPONSE src -m tcp --dport ") +
                   port + " -j REDIRECT --to-port 29999");
  return std::string();
}

}  // namespace hzn_firewall
