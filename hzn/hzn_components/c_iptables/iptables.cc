#include "hzn/hzn_components/c_iptables/iptables.h"

#include <utility>

#include <re2/re2.h>

#include "hzn/hzn_components/c_system/system.h"
#include "kx/go.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace c_iptables {

using c_iptables_typedef::kNotAvailable;
using c_iptables_typedef::kYes;
using c_iptables_typedef::TInterrogatorTest;
using kx_exec::TCmdResult;

c_iptables_typedef::TState State;

namespace {

hzn_config::TCallback g_log;
hzn_config::TCallback g_debug;

void logf(const std::string& text) {
  if (g_log) g_log(0, text);
}

void debugf(int level, const std::string& text) {
  if (g_debug) g_debug(level, text);
}

constexpr char kLegacyPattern[] = R"(^iptables-([0-9\.\-]*)\..*$)";
constexpr char kNftPattern[] = R"(^iptables-nft-([0-9.-]*)\..*$)";

// Runs one test; a failure, including a program that could not be started, is no pass.
bool passes(const TCmdResult& r) {
  if (!r.Failed()) return true;
  debugf(2, "c_iptables::set_interrogator - cmd: " + kx::FormatList(r.Params) + ", err: " +
                r.Err_s);
  return false;
}

bool run_test(const std::string& program, const std::vector<std::string>& args) {
  return passes(kx_exec::Exec(program, args));
}

// Sets the capability to "not available", then to "yes" when the test passes.
void probe(const std::string& name, const std::string& program,
           const std::vector<std::string>& args) {
  State.SetCapability(name, kNotAvailable);
  if (run_test(program, args)) State.SetCapability(name, kYes);
}

void remove_scratch_set(const std::string& ipset) {
  (void)kx_exec::Exec(ipset, {"flush", kScratchSet});
  (void)kx_exec::Exec(ipset, {"destroy", kScratchSet});
}

// The kernel set test; its result is one of the texts of FW_IPSET_SUPPORT.
std::string test_ipset(const std::string& iptables, const std::string& ipset) {
  remove_scratch_set(ipset);
  TCmdResult list = kx_exec::Exec(ipset, {"list", "-n"});
  bool existed = false;
  if (!list.Failed())
    for (const auto& line : list.Out_s) existed = existed || line == kScratchSet;
  if (!run_test(ipset, {"-N", kScratchSet, "hash:ip"}) && !existed) return "could not create ipset";
  TCmdResult add = kx_exec::Exec(ipset, {"-A", kScratchSet, "127.0.0.127"});
  if (add.Failed()) {
    std::vector<std::string> rest;
    if (!add.Params.empty()) rest.assign(add.Params.begin() + 1, add.Params.end());
    debugf(2, "c_iptables::set_interrogator - cmd: " + kx::FormatList(rest) + ", err: " +
                  add.Err_s);
    return "could not add to ipset";
  }
  if (!run_test(iptables, {"-A", kScratchChain, "-m", "set", "--set", kScratchSet, "src", "-j",
                           "LOG"}))
    return "could not create rule for ipset";
  return kYes;
}

}  // namespace

void SetCallbacks(hzn_config::TCallback log, hzn_config::TCallback debug) {
  g_log = std::move(log);
  g_debug = std::move(debug);
}

const std::vector<TInterrogatorTest>& InterrogatorTests() {
  static const std::vector<TInterrogatorTest> tests = {
      {"FW_LIST", "", false, "moderate", {"-L", "-n"}},
      {"FW_STATE_TRACKING", "State tracking supported", true, "moderate",
       {"-I", kScratchChain, "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"}},
      {"FW_COMMENT_SUPPORT", "Comments supported", true, "moderate",
       {"-A", kScratchChain, "-s", "10.10.10.10", "-m", "comment", "--comment", "test", "-j",
        "ACCEPT"}},
      {"FW_GEOIP_SUPPORT", "GeoIP supported", true, "moderate",
       {"-A", kScratchChain, "-m", "geoip", "!", "--src-cc", "CA", "-j", "ACCEPT"}},
      {"FW_PORTKNOCK_SUPPORT", "Port knocking supported", true, "moderate",
       {"-A", kScratchChain, "-p", "tcp", "-m", "pknock", "--knockports", "10000,10001,10002",
        "--time", "30", "--Name", "SSH", "-m", "tcp", "--dport", "22", "-j", "ACCEPT"}},
      {"FW_PSD_SUPPORT", "PSD supported", true, "moderate",
       {"-A", kScratchChain, "-m", "psd", "-j", "ACCEPT"}},
      {"FW_LSCAN_SUPPORT", "LScan supported", true, "moderate",
       {"-A", kScratchChain, "-p", "tcp", "-m", "lscan", "--stealth", "-j", "ACCEPT"}},
      {"FW_RECENT_SUPPORT", "Recent supported", true, "moderate",
       {"-A", kScratchChain, "-m", "recent", "--set"}},
      {"FW_CONNLIMIT_SUPPORT", "Connection limit supported", true, "moderate",
       {"-A", kScratchChain, "-p", "tcp", "--dport", "12345", "--syn", "-m", "connlimit",
        "--connlimit-above", "1000", "-j", "ACCEPT"}},
      {"FW_LIMIT_SUPPORT", "Limit supported", true, "moderate",
       {"-A", kScratchChain, "-p", "tcp", "--dport", "12345", "-m", "limit", "-j", "ACCEPT"}},
      {"FW_OWNER_SUPPORT", "Owner supported", true, "moderate",
       {"-A", kScratchChain, "-p", "tcp", "--dport", "25", "-m", "owner", "--uid-owner", "0", "-j",
        "ACCEPT"}},
      {"FW_WAIT_SUPPORT", "Wait supported", true, "moderate",
       {"-w", "2", "-A", kScratchChain, "-p", "tcp", "--dport", "12345", "-j", "ACCEPT"}},
      {"FW_CONNTRACK_SUPPORT", "Connection track supported", true, "moderate",
       {"-A", kScratchChain, "-p", "tcp", "-m", "tcp", "--dport", "21", "-m", "conntrack",
        "--ctstate", "ESTABLISHED,NEW", "-j", "ACCEPT"}},
      {"FW_LOG_SUPPORT", "Log supported", true, "moderate",
       {"-A", kScratchChain, "-p", "tcp", "--dport", "12345", "-j", "LOG"}},
      {"FW_U32_SUPPORT", "U32 supported", true, "moderate",
       {"-A", kScratchChain, "-m", "u32", "--u32", "0&0xFFFF=0x100:0xFFFF"}},
      {"FW_IPSET_SUPPORT", "IPSet supported", true, "moderate", {}},
      {"FW_CONNTRACK_FLUSH", "conntrack flush", true, "moderate", {}},
      {"FW_CHAIN_CREATE", "Chain create supported", true, "critical", {"-N", kScratchChain2}},
      {"FW_CHAIN_DELETE", "Chain delete supported", true, "critical", {"-X", kScratchChain2}},
  };
  return tests;
}

void StateUpdate() {
  stateRPM();
  if (!State.IsInstalled) return;
  statePaths();
  stateModules();
  stateInterrogator();
}

std::optional<TPackageQuery> _package_query(const c_system_typedef::TState& host) {
  if (host.Pkg.PkgType == "dpkg")
    return TPackageQuery{"dpkg -l | grep iptables | tr -s ' ' | cut -d ' ' -f 2,3,4 | tr ' ' .",
                         {R"(^iptables.([0-9\.-]*).*)"}};
  if (host.Pkg.PkgType != "rpm") return std::nullopt;
  TPackageQuery q{"rpm -qa | grep ^iptables | sort", {kLegacyPattern}};
  if (host.OS.Name == "Rocky") {
    auto major = c_system::_atoi(host.OS.VersionMajor);
    if (!major.ok())
      logf("c_iptables.stateRPM:error - Failed to convert Version Major on Rocky 9+");
    else if (*major >= 9)
      q.Patterns = {kNftPattern};
  }
  // From EL9 on, iptables ships only as iptables-nft, which the legacy pattern never matches.
  if (q.Patterns.front() == kLegacyPattern) q.Patterns.push_back(kNftPattern);
  return q;
}

bool _match_package(const std::vector<std::string>& lines, const std::vector<std::string>& patterns,
                    c_iptables_typedef::TState& state) {
  for (const auto& pattern : patterns) {
    RE2 re(pattern);
    for (const auto& line : lines) {
      if (!RE2::PartialMatch(line, re)) continue;
      state.RPM = kx::TrimSpace(line);
      state.Version = c_system::_rewrite(state.RPM, pattern);
      state.IsInstalled = true;
      return true;
    }
  }
  return false;
}

void stateRPM() {
  auto query = _package_query(c_system::State);
  if (!query) return;
  TCmdResult r = kx_exec::ExecRaw(query->Line);
  if (r.ExitCode != 0) {
    logf("c_iptables.stateRPM:error - package query failed:" + r.Err_s);
    return;
  }
  (void)_match_package(r.Out_s, query->Patterns, State);
}

void statePaths() {
  std::pair<const char*, std::string*> tools[] = {{"iptables", &State.PathBin},
                                                  {"iptables-restore", &State.PathBinRestore},
                                                  {"iptables-save", &State.PathBinSave},
                                                  {"ipset", &State.PathBinIPSet},
                                                  {"conntrack", &State.PathBinConntrack}};
  for (auto& [name, path] : tools) {
    TCmdResult r = kx_exec::Exec("which", {name});
    if (r.Failed()) {
      std::string text = std::string("c_iptables.set_paths:error:") + name;
      if (std::string_view(name) == "conntrack") debugf(1, text);
      else logf(text);
      continue;
    }
    if (r.Out_s.size() <= 1) *path = kx::TrimSpace(r.Out);
  }
}

void stateModules() {
  if (!kx_file::FileExists(kMatchesPath)) return;
  auto lines = kx_file::FileReadStrings(kMatchesPath);
  State.Modules = *lines;
  if (!lines.ok())
    logf("c_iptables.set_modules:error:failed to get iptables matches:" + lines.error().text());
}

void stateInterrogator() {
  const std::string iptables = State.PathBin;
  const std::string ipset = State.PathBinIPSet;
  for (const char* flag : {"-F", "-X"}) (void)kx_exec::Exec(iptables, {flag, kScratchChain});
  (void)kx_exec::Exec(iptables, {"-X", kScratchChain2});

  probe("FW_CHAIN_CREATE", iptables, {"-N", kScratchChain});
  if (State.CapabilityValue("FW_CHAIN_CREATE") == kYes) {
    for (const auto& t : InterrogatorTests()) {
      if (t.Name == "FW_IPSET_SUPPORT" || t.Name == "FW_CONNTRACK_FLUSH") continue;
      probe(t.Name, iptables, t.Cmd);
    }
    State.SetCapability("FW_IPSET_SUPPORT", kNotAvailable);
    if (!ipset.empty()) State.SetCapability("FW_IPSET_SUPPORT", test_ipset(iptables, ipset));
    probe("FW_CHAIN_FLUSH", iptables, {"-F", kScratchChain});
    probe("FW_CHAIN_DELETE", iptables, {"-X", kScratchChain});
    if (!ipset.empty()) remove_scratch_set(ipset);
  }

  State.SetCapability("FW_CONNTRACK_FLUSH", kNotAvailable);
  if (!State.PathBinConntrack.empty() &&
      run_test(State.PathBinConntrack, {"-L", "conntrack"}))
    State.SetCapability("FW_CONNTRACK_FLUSH", kYes);

  State.SetCapability("FW_OPENVZ_MAX", "0");
  State.SetCapability("FW_ENABLE", kYes);
  const auto& virt = c_system::State.Virtualization;
  if (!(virt.IsVirtual && virt.VirtType == "OpenVZ")) {
    State.SetCapability("FW_OPENVZ_MAX", "no");
    return;
  }
  TCmdResult r =
      kx_exec::ExecRaw("cat /proc/user_beancounters |awk '/numiptent/ {print $5}' | head -1");
  if (r.ExitCode != 0) {
    debugf(2, "c_iptables::set_interrogator - couldn't get rule limit");
    return;
  }
  TOpenVZLimit limit = _openvz_limit(r.Out);
  if (!limit.Numeric) debugf(2, "c_iptables::set_interrogator - non numeric numiptent");
  State.SetCapability("FW_OPENVZ_MAX", limit.Max);
  State.SetCapability("FW_ENABLE", limit.Enable);
}

TOpenVZLimit _openvz_limit(const std::string& output) {
  TOpenVZLimit out;
  out.Max = kx::TrimSpace(output);
  auto n = c_system::_atoi(out.Max);
  out.Numeric = n.ok();
  out.Enable = n.ok() && *n > 99999 ? "yes" : "no";
  return out;
}

}  // namespace c_iptables
