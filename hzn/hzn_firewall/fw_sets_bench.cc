// The own deny list and the country list in ipset mode against the kernel work they cannot avoid.
//  - deny list of 100,000 entries (90 % addresses, 10 % networks, 1,000 of them access-listed):
//    the builder's whole time (read, decode, filter, write the restore file, load the set) over one
//    raw "ipset restore" of the file it wrote, which creates the set and adds the same members,
//    with no set of that name there before; the two run by turns, so load on the machine falls on
//    both alike;
//  - country list of 20 codes over a map of 300,000 networks: the builder's time over one zcat of
//    the map times the number of codes (the builder searches the map once per code).
// Runs as root inside the sandbox harness, on a release build:
//   tests/sandbox/run.sh --bind BUILD_DIR BUILD_DIR/hzn/hzn_firewall/hzn_firewall_sets_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_components/c_system/system.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_deny.h"
#include "hzn/hzn_firewall/fw_geo.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"

namespace {

using Clock = std::chrono::steady_clock;
using hzn_firewall::Config;

[[noreturn]] void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "fw_sets_bench: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string addr(uint32_t n) {
  return std::to_string(n >> 24 & 255) + "." + std::to_string(n >> 16 & 255) + "." +
         std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255);
}

void lists() {
  std::string deny = "[", access = "[";
  for (uint32_t i = 0; i < 100000; ++i) {
    // Public space from 11.0.0.0 on; every tenth entry a /24 network of its own.
    std::string ip = i % 10 == 9 ? addr((11u << 24) + (1u << 20) + (i << 8)) + "/24"
                                 : addr((11u << 24) + i * 3);
    if (i) deny += ',';
    deny += R"({"ip":")";
    deny += ip;
    deny += R"(","listed_time":"2024-01-02T03:04:05Z","listed_by":"hznd","reason":"brute force"})";
    if (i % 100 != 0) continue;
    if (i) access += ',';
    access += R"({"ip":")";
    access += ip;
    access += R"("})";
  }
  write(hzn_firewall::kDenylistPath, deny + "]");
  write(hzn_firewall::kAccesslistPath, access + "]");
}

void country_map() {
  std::string map;
  map.reserve(300000 * 24);
  for (uint32_t i = 0; i < 300000; ++i) {
    map += addr((12u << 24) + (i << 8));
    map += "/24\tC";
    map += std::to_string(i % 200);
    map += '\n';
  }
  write("/tmp/country-map", map);
  std::filesystem::create_directories(
      std::filesystem::path(hzn_firewall::kCountryMapPath).parent_path());
  if (std::system(("gzip -c /tmp/country-map > " + std::string(hzn_firewall::kCountryMapPath))
                      .c_str()) != 0)
    fail("gzip", "");
  std::string codes = "[";
  for (int c = 0; c < 20; ++c) {
    if (c) codes += ',';
    codes += "\"C";
    codes += std::to_string(c * 7 + 50);
    codes += '"';
  }
  write(hzn_firewall::kGeoListPath, codes + "]");
}

double best(int runs, const std::function<void()>& fn) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    b = std::min(b, ms_since(t0));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
  kx_exec::Init();
  kx_iptables::Init();
  kx_common::Init();
  std::filesystem::create_directories(hzn_firewall::kFirewallDataDir);
  if (!Config.ConfigParse(R"({"section":[{"section_name":"Firewall","config_setting":[
        {"name":"FW_ENABLE_IPSET","value_default":"yes","setting_type":"text"}]}]})",
                          {"FW_ENABLE_IPSET=\"yes\""})
           .ok())
    fail("settings", "");
  // The host facts the capability probe needs: how to ask the package database.
  c_system::State.Pkg.PkgType = "dpkg";
  c_iptables::State.Interrogator = c_iptables_typedef::TInterrogator{};
  hzn_firewall::Init(nullptr, nullptr);
  if (!hzn_firewall::IpsetMode()) {
    std::fprintf(stderr, "fw_sets_bench: no ipset mode\n");
    return 1;
  }
  const std::string ipset = c_iptables::State.PathBinIPSet;

  lists();
  std::vector<double> deny, raw;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    kx_iptables::TIPTablesOut out;
    if (auto r = hzn_firewall::fw_denylist(out); !r.ok()) fail("fw_denylist", r.error().text());
    deny.push_back(ms_since(t0));
    kx_exec::Exec(ipset, {"destroy", "KX-DENYLIST_tmp"});
    t0 = Clock::now();
    if (auto r = kx_exec::Exec(ipset, {"restore", "-file", hzn_firewall::kDenylistRestorePath},
                                    {.Limit = hzn_firewall::kSetLoadLimit});
        r.Failed())
      fail("ipset restore", r.Err_s + " " + r.Err_b);
    raw.push_back(ms_since(t0));
    kx_exec::Exec(ipset, {"destroy", "KX-DENYLIST_tmp"});
  }
  // Each builder run over the restore right after it: a burst of load on a shared machine
  // falls on one pair, and the median pair leaves it out.
  std::vector<double> pairs;
  for (int i = 0; i < runs; ++i) pairs.push_back(deny[i] / raw[i]);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("deny list: builder min %.1f / median %.1f / max %.1f ms, raw ipset restore min "
              "%.1f / median %.1f / max %.1f ms; ratio of the minima %.2f, median of the run "
              "pairs %.2f (goal <= 1.2)\n",
              *std::min_element(deny.begin(), deny.end()), median(deny),
              *std::max_element(deny.begin(), deny.end()),
              *std::min_element(raw.begin(), raw.end()), median(raw),
              *std::max_element(raw.begin(), raw.end()),
              *std::min_element(deny.begin(), deny.end()) /
                  *std::min_element(raw.begin(), raw.end()),
              median(pairs));

  country_map();
  double geo = best(runs, [] {
    kx_iptables::TIPTablesOut out;
    if (auto r = hzn_firewall::fw_geo_denylist(out); !r.ok()) fail("fw_geo_denylist", r.error().text());
  });
  double zcat = best(runs, [] {
    if (kx_exec::Exec("sh", {"-c", std::string("zcat ") + hzn_firewall::kCountryMapPath +
                                       " > /dev/null"})
            .Failed())
      fail("zcat", "");
  });
  std::printf("country list: builder %.1f ms, one zcat %.1f ms x 20 = %.1f ms, ratio %.2f\n", geo,
              zcat, zcat * 20, geo / (zcat * 20));
  return 0;
}
