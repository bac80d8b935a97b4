// The service, access-list, outbound and update builders on large lists, against the
// iptables-restore of the file they generate: an access list of 10,000 entries, 500 entries of
// per-service access lists and 200 port items. The builders' time should stay a small share of
// the apply that no start can avoid. Writes the fixed list files, so it runs only inside the
// sandbox harness, on a release build:
//   tests/sandbox/run.sh build/rel/hzn/hzn_firewall/fw_services_bench [RUNS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_access.h"
#include "hzn/hzn_firewall/fw_outbound.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_updates.h"
#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_iptables/iptables.h"

namespace {

using Clock = std::chrono::steady_clock;
using hzn_firewall::TBuilder;

std::string Addr(int i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255); }

// Ends the program on failure, since timings over incomplete input would mean nothing.
void Write(const std::string& path, const std::string& text) {
  if (auto err = kx_file::FileWriteString(text, path, true)) {
    fmt::print(stderr, "{}\n", err.text());
    std::exit(1);
  }
}

void Lists() {
  std::filesystem::create_directories("/var/hzn/etc/firewall");
  std::filesystem::create_directories("/var/hzn/data/firewall");
  std::string list = "[";
  for (int i = 0; i < 10000; ++i)
    list += fmt::format("{}{{\"ip\":\"{}\",\"is_valid\":true,\"is_ipv4\":true,"
                        "\"listed_time\":\"2026-01-02T03:04:05Z\",\"reason\":\"bench\"}}",
                        i ? "," : "", Addr(0x100000 + i));
  Write(hzn_firewall::kAccesslistPath, list + "]");
  // 500 per-service entries over 5 services.
  for (int s = 0; s < 5; ++s) {
    std::string acl = "LOG=yes\n";
    for (int i = 0; i < 100; ++i)
      acl += i % 10 == 9 ? fmt::format("{}-{}\n", Addr(0x200000 + s * 1000 + i * 4),
                                       Addr(0x200000 + s * 1000 + i * 4 + 3))
                         : Addr(0x200000 + s * 1000 + i) + "\n";
    // The names follow the form _acl_name reads, from INPUT-svc0-tcp-5000-acl to
    // INPUT-svc4-tcp-5004-acl.
    Write(fmt::format("/var/hzn/etc/firewall/INPUT-svc{}-tcp-{}-acl", s, 5000 + s), acl);
  }
  Write(hzn_firewall::kVenlowdAclPath, "127.0.0.1\n10.0.0.0/8\n");
  Write(hzn_firewall::kUpdateServersPath, R"(["192.0.2.80","192.0.2.81"])");
  Write("/var/hzn/etc/firewall/mta-output-acl.json", R"(["root"])");
  Write("/var/hzn/etc/firewall/dns-output-acl.json", R"(["root"])");

  // 200 port items: 50 in each inbound and outbound list.
  auto ports = [](int base) {
    // Every fifth item is a range: with base 1000, i = 4 gives "1040-1045". Items start 10 apart,
    // so a range ends before the next item at 1050.
    std::string p;
    for (int i = 0; i < 50; ++i)
      p += fmt::format("{}{}", i ? "," : "", i % 5 == 4 ? fmt::format("{}-{}", base + i * 10, base + i * 10 + 5)
                                                          : std::to_string(base + i * 10));
    return p;
  };
  std::string schema = R"({"section": [{"section_name": "Firewall", "config_setting": [)";
  std::vector<std::string> lines;
  const std::pair<std::string, std::string> values[] = {
      {"FW_INBOUND_TCP_SERVICES", ports(1000)}, {"FW_INBOUND_UDP_SERVICES", ports(2000)},
      {"FW_OUTPUT_TCP_SERVICES", ports(3000)},  {"FW_OUTPUT_UDP_SERVICES", ports(4000)},
      {"FW_ACCESSLIST_LOG", "yes"},             {"FW_DYN_ACCESSLIST_LOG", "yes"}};
  for (const auto& [name, value] : values) {
    // The comma test reads `lines`, so the push has to come after it; otherwise the first entry
    // would get a leading comma.
    schema += std::string(lines.empty() ? "" : ",") + R"({"name": ")" + name +
              R"(", "value_default": "", "setting_type": "string"})";
    lines.push_back(name + "=\"" + value + "\"");
  }
  if (auto err = hzn_firewall::Config.ConfigParse(schema + "]}]}", lines)) {
    fmt::print(stderr, "{}\n", err.text());
    std::exit(1);
  }
}

// Builders append to the rule set they are given, so each run needs a fresh one; reusing it would
// make every run larger than the last.
kx_iptables::TIPTablesOut Skeleton() {
  kx_iptables::TIPTablesOut out = hzn_firewall::CleanAlt(
      kx_iptables::ParseLines({"*filter", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]",
                               ":OUTPUT ACCEPT [0:0]", "COMMIT"}),
      nullptr);
  (void)hzn_firewall::fw_hzn_groups(out);
  (void)hzn_firewall::fw_policy(out);
  return out;
}

// Takes a copy because it sorts. With an even count it returns the upper middle value: 1, 2, 3, 4
// gives 3. The list must not be empty, which holds because at least one run is made.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before Lists(), which overwrites the list files at their fixed paths.
  if (!getenv("HZN_IN_SANDBOX")) {
    fmt::print(stderr, "fw_services_bench: runs only inside tests/sandbox/run.sh\n");
    return 2;
  }
  // atoi gives 0 for text that is no number, and max raises that to one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  kx_exec::Init();
  kx_iptables::Init();
  kx_common::Init();
  // The state is filled in by hand, with log and owner support set to "yes".
  c_iptables::State.IsInstalled = true;
  c_iptables::State.Interrogator =
      c_iptables_typedef::TInterrogator{{"FW_LOG_SUPPORT", "yes"}, {"FW_OWNER_SUPPORT", "yes"}};
  hzn_firewall::Init(nullptr, nullptr);
  Lists();

  // The rows of these builders, in table order.
  const TBuilder builders[] = {
      hzn_firewall::fw_accesslist,   hzn_firewall::fw_hzn_updates,
      hzn_firewall::fw_local_service, hzn_firewall::fw_plesk_update,
      hzn_firewall::fw_spamassassin_updates, hzn_firewall::fw_venlowd,
      hzn_firewall::fw_accesslist_dynamic,   hzn_firewall::fw_inbound_services,
      hzn_firewall::fw_outbound_services,    hzn_firewall::fw_output_mta,
      hzn_firewall::fw_output_dns,   hzn_firewall::fw_output_ntp,
      hzn_firewall::fw_output_rdate};
  const std::string file = "/var/hzn/data/firewall/fw_generated.bench.fw";
  std::vector<double> build_ms, restore_ms;
  // Overwritten in each run, so the last one's count is printed. It counts every line of the
  // generated text, chain declarations and COMMIT included.
  size_t rules = 0;
  for (int run = 0; run < runs; ++run) {
    kx_iptables::TIPTablesOut out = Skeleton();
    // Started after Skeleton(), so only the builders are timed.
    auto t0 = Clock::now();
    for (TBuilder b : builders) {
      kx::Result<std::string> r = b(out);
      // One failing builder ends the benchmark, as its missing rules would make both times too
      // small.
      if (!r.ok()) {
        fmt::print(stderr, "builder error: {}\n", r.error().text());
        return 1;
      }
    }
    // Taken before Generate(), so turning the rules into text counts towards neither time.
    build_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::string text = out.Generate();
    rules = std::count(text.begin(), text.end(), '\n');
    Write(file, text);
    // Started once the file is written; the time covers running iptables-restore as a process, not
    // only loading the rules.
    auto t1 = Clock::now();
    kx_exec::TCmdResult r = kx_exec::Exec("iptables-restore", {file}, kx_iptables::kRuleSetRun);
    restore_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    if (r.Failed()) {
      fmt::print(stderr, "iptables-restore: {} {}\n", r.Err_s, r.Err_b);
      return 1;
    }
  }
  double b = Median(build_ms), a = Median(restore_ms);
  // The ratio is builder time over restore time: medians of 5 ms and 100 ms would print 0.050.
  fmt::print("lines {}  runs {}  builders {:.1f} ms  iptables-restore {:.1f} ms  ratio {:.3f}\n",
             rules, runs, b, a, b / a);
  return 0;
}
