#include "hzn/hzn_components/c_iptables/iptables.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "hzn/hzn_components/c_system/system.h"
#include "kx/go.h"
#include "kx/scanner.h"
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

// The connection table's listing only shows that conntrack works. The table holds what the
// traffic from outside made, up to hundreds of megabytes, so only its start is read.
const kx_exec::TExecOptions kConntrackListing = {.MaxOutput = 1 << 20};

// How the package listings run: a damaged database must neither hold the start nor fill memory.
const kx_exec::TExecOptions kPackageQuery = {.MaxOutput = kPackageQueryMax,
                                             .Limit = kPackageQueryLimit};

constexpr char kStateRPM[] = "c_iptables.stateRPM:error - ";

// The listing of "dpkg -l", or why there is none. dpkg opens its status file itself, and would
// wait on a FIFO there until its limit: a status that is no regular file, or is over its bound,
// is refused first.
kx::Result<std::string> dpkg_listing() {
  struct stat st;
  kx::Result<int> status = kx_file::FileOpenRegular(kDpkgStatusPath, &st);
  if (!status.ok()) return status.error();
  kx_file::TFd opened(*status);
  if (static_cast<uint64_t>(st.st_size) > kDpkgStatusMax)
    return kx::Err(std::string("read ") + kDpkgStatusPath + ": larger than " +
                   std::to_string(kDpkgStatusMax) + " bytes");
  TCmdResult r = kx_exec::Exec("dpkg", {"-l"}, kPackageQuery);
  if (r.Failed()) return kx::Err("dpkg -l: " + c_system::FailureText(r));
  return std::move(r.Out_b);
}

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

// The set steps of the kernel set test, which touch ipset only: flush and destroy of a left-over
// set, whether it still exists, its creation and the first member.
struct TSetSteps {
  bool existed = false;
  TCmdResult create;
  std::optional<TCmdResult> add;   // absent when the test ends at the creation
  std::optional<TCmdResult> rule;  // the rule on the set, when run with the set steps
};

const std::vector<std::string> kSetRule = {"-A", kScratchChain, "-m",  "set", "--set",
                                           kScratchSet,  "src",  "-j", "LOG"};

TSetSteps prepare_set(const std::string& ipset) {
  TSetSteps steps;
  remove_scratch_set(ipset);
  TCmdResult list = kx_exec::Exec(ipset, {"list", "-n"});
  if (!list.Failed())
    for (const auto& line : list.Out_s) steps.existed = steps.existed || line == kScratchSet;
  steps.create = kx_exec::Exec(ipset, {"-N", kScratchSet, "hash:ip"});
  if (steps.create.Failed() && !steps.existed) return steps;
  steps.add = kx_exec::Exec(ipset, {"-A", kScratchSet, "127.0.0.127"});
  return steps;
}

// The kernel set test from its set steps; the result is one of the texts of FW_IPSET_SUPPORT.
std::string test_ipset(const std::string& iptables, const TSetSteps& steps) {
  if (!passes(steps.create) && !steps.existed) return "could not create ipset";
  const TCmdResult& add = *steps.add;
  if (add.Failed()) {
    std::vector<std::string> rest;
    if (!add.Params.empty()) rest.assign(add.Params.begin() + 1, add.Params.end());
    debugf(2, "c_iptables::set_interrogator - cmd: " + kx::FormatList(rest) + ", err: " +
                  add.Err_s);
    return "could not add to ipset";
  }
  if (!passes(steps.rule ? *steps.rule : kx_exec::Exec(iptables, kSetRule)))
    return "could not create rule for ipset";
  return kYes;
}

// iptables on nf_tables takes no global lock, so a listing may run beside the rule tests; the
// legacy tool would refuse the second of two concurrent calls.
bool lock_free(const std::string& iptables) {
  std::error_code ec;
  std::string target = std::filesystem::canonical(iptables, ec).filename().string();
  return !ec && target.find("nft") != std::string::npos;
}

constexpr const char* kTools[] = {"iptables", "iptables-restore", "iptables-save", "ipset",
                                  "conntrack"};

// The five path lookups, run at once.
std::vector<std::future<TCmdResult>> start_lookups() {
  std::vector<std::future<TCmdResult>> lookups;
  for (const char* tool : kTools) lookups.push_back(kx_exec::ExecAsync("which", {tool}));
  return lookups;
}

// The tool in the first of the usual directories that holds it as a program; empty when none does.
std::string usual_path(const std::string& tool) {
  for (const char* dir : kUsualToolDirs) {
    std::string path = std::string(dir) + "/" + tool;
    if (kx_exec::_look_path(path).ok()) return path;
  }
  return "";
}

// The paths from the lookups, taken in order; with `usual`, a tool that the lookup does not find
// is looked for in the usual directories too.
void paths_from(std::vector<std::future<TCmdResult>>& lookups, bool usual) {
  std::string* paths[] = {&State.PathBin, &State.PathBinRestore, &State.PathBinSave,
                          &State.PathBinIPSet, &State.PathBinConntrack};
  for (size_t i = 0; i < std::size(kTools); ++i) {
    const std::string name = kTools[i];
    TCmdResult r = lookups[i].get();
    if (r.Failed() && usual) {
      if (std::string path = usual_path(name); !path.empty()) {
        *paths[i] = path;
        continue;
      }
    }
    if (r.Failed()) {
      std::string text = "c_iptables.set_paths:error:" + name;
      if (name == "conntrack") debugf(1, text);
      else logf(text);
      continue;
    }
    if (r.Out_s.size() <= 1) *paths[i] = kx::TrimSpace(r.Out);
  }
}

// After a package query that could not tell (`unknown` says why): the tools on the host decide.
// The lookups give their paths, the usual directories those they do not find, and iptables
// found there counts as installed.
void tools_on_the_host(const std::string& unknown, std::vector<std::future<TCmdResult>>& lookups) {
  paths_from(lookups, true);
  if (State.PathBin.empty()) {
    logf(kStateRPM + unknown + "; iptables not found");
    return;
  }
  logf(kStateRPM + unknown + "; using the iptables tools found, " + State.PathBin);
  State.IsInstalled = true;
}

// The read-only parts of the probe started by StartAhead, for the next StateUpdate.
struct Ahead {
  bool started = false;
  std::vector<std::future<TCmdResult>> lookups;
  std::string listed_with;
  std::optional<std::future<TCmdResult>> listing;
  std::string pkg_type;
  std::optional<std::future<kx::Result<std::string>>> packages;
};
Ahead g_ahead;

// The package query; on a dpkg host with the listing of "dpkg -l" when one was started. Empty
// when it found the iptables package, else why it cannot tell whether iptables is installed.
std::string package_query(std::optional<std::future<kx::Result<std::string>>> dpkg_ahead);

// The capability tests, with the listing test already started where it could be; see
// StateUpdate for after_changes.
void interrogate(std::optional<std::future<TCmdResult>> listing,
                 const std::function<void()>& after_changes);

// The listing test ("-L -n"), started early where iptables allows a second call meanwhile.
std::optional<std::future<TCmdResult>> start_listing(const std::string& iptables) {
  if (iptables.empty() || !lock_free(iptables)) return std::nullopt;
  return kx_exec::ExecAsync(iptables, {"-L", "-n"});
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

void StartAhead() {
  g_ahead.started = true;
  g_ahead.lookups = start_lookups();
  g_ahead.pkg_type = c_system::State.Pkg.PkgType;
  if (g_ahead.pkg_type == "dpkg") g_ahead.packages = std::async(std::launch::async, dpkg_listing);
}

void StateUpdate(const std::function<void()>& after_changes) {
  // The lookups and the listing only read, so they start before the package query answers and
  // are dropped when it finds no iptables. The listing, the slowest test by far with a large
  // live set, starts on the path known so far and counts only when the lookup confirms it;
  // with a caller waiting to read the rule set after the probe, it runs beside that read instead.
  Ahead ahead = std::move(g_ahead);
  g_ahead = {};
  if (!ahead.started) ahead.lookups = start_lookups();
  if (!ahead.started && !after_changes) {
    ahead.listed_with = State.PathBin;
    ahead.listing = start_listing(ahead.listed_with);
  }
  if (ahead.pkg_type != c_system::State.Pkg.PkgType) ahead.packages.reset();
  const std::string unknown = package_query(std::move(ahead.packages));
  if (unknown.empty()) paths_from(ahead.lookups, false);
  else tools_on_the_host(unknown, ahead.lookups);
  if (!State.IsInstalled) return;
  stateModules();
  if (!after_changes && State.PathBin != ahead.listed_with)
    ahead.listing = start_listing(State.PathBin);
  interrogate(std::move(ahead.listing), after_changes);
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
  const std::string unknown = package_query(std::nullopt);
  if (unknown.empty()) return;
  std::vector<std::future<TCmdResult>> lookups = start_lookups();
  tools_on_the_host(unknown, lookups);
}

namespace {

std::string package_query(std::optional<std::future<kx::Result<std::string>>> dpkg_ahead) {
  const c_system_typedef::TState& host = c_system::State;
  auto query = _package_query(host);
  if (!query) {
    const std::string& distro = host.OS.Distro;
    return "cannot tell whether iptables is installed: " +
           (distro.empty() || distro == "unknown" ? std::string("distribution unknown")
                                                  : "no package query on " + distro);
  }
  // The filters of the shell lines are done here on the listing itself: the status looked at is
  // that of the package tool, not of the last filter, and five programs fewer run per start.
  std::vector<std::string> lines;
  const bool dpkg = host.Pkg.PkgType == "dpkg";
  if (dpkg) {
    kx::Result<std::string> listing = dpkg_ahead ? dpkg_ahead->get() : dpkg_listing();
    if (!listing.ok()) return "package query failed:" + listing.error().text();
    lines = _dpkg_iptables_lines(*listing);
  } else {
    auto packages = c_system::RpmPackages();
    if (!packages.ok()) return "package query failed:" + packages.error().text();
    for (std::string& line : *packages)
      if (line.starts_with("iptables")) lines.push_back(std::move(line));
  }
  if (_match_package(lines, query->Patterns, State)) return "";
  // An empty or emptied status file reads as a database without packages: the file is named so
  // that such a database is looked at.
  return dpkg ? std::string("dpkg -l lists no iptables package in ") + kDpkgStatusPath
              : "rpm -qa lists no iptables package";
}

}  // namespace

std::vector<std::string> _dpkg_iptables_lines(std::string_view listing) {
  std::string out;
  while (!listing.empty()) {
    size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.find("iptables") == std::string_view::npos) continue;  // grep iptables
    std::string squeezed;                                             // tr -s ' '
    for (char c : line)
      if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed.push_back(c);
    // cut -d ' ' -f 2,3,4: a line without the delimiter passes whole.
    std::string fields;
    if (squeezed.find(' ') == std::string::npos) {
      fields = squeezed;
    } else {
      size_t start = 0;
      for (int field = 1; field <= 4 && start <= squeezed.size(); ++field) {
        size_t stop = squeezed.find(' ', start);
        if (stop == std::string::npos) stop = squeezed.size();
        if (field >= 2) {
          if (field > 2) fields.push_back(' ');
          fields.append(squeezed, start, stop - start);
        }
        start = stop + 1;
      }
    }
    for (char& c : fields)  // tr ' ' .
      if (c == ' ') c = '.';
    out += fields;
    out += '\n';
  }
  return kx_exec::_bytes_to_string_slice(out);
}

void statePaths() {
  std::vector<std::future<TCmdResult>> lookups = start_lookups();
  paths_from(lookups, false);
}

void stateModules() {
  if (!kx_file::FileExists(kMatchesPath)) return;
  kx::Result<std::string> text = kx_file::FileReadRegular(kMatchesPath, nullptr, kMatchesMax);
  kx::Result<std::vector<std::string>> lines =
      text.ok() ? kx::SplitLines(*text, kx::kFileLineMax) : text.error();
  State.Modules = *lines;
  if (!lines.ok())
    logf("c_iptables.set_modules:error:failed to get iptables matches:" + lines.error().text());
}

void stateInterrogator() { interrogate(start_listing(State.PathBin), {}); }

namespace {

void interrogate(std::optional<std::future<TCmdResult>> listing,
                 const std::function<void()>& after_changes) {
  const std::string iptables = State.PathBin;
  const bool side_by_side = lock_free(iptables);
  // The listing test waits for the last change when a reader of the rule set is waiting too, so
  // that the two reads run side by side.
  const bool list_last = after_changes && !listing && side_by_side;
  const std::string ipset = State.PathBinIPSet;
  // Tests that touch neither the scratch chains nor each other run beside the rule tests; each
  // result is still taken, and logged, at the test's own turn.
  std::optional<std::future<TCmdResult>> conntrack;
  if (!State.PathBinConntrack.empty())
    conntrack = kx_exec::ExecAsync(State.PathBinConntrack, {"-L", "conntrack"}, kConntrackListing);

  // The listing must be over before the first change: every change to the rule set makes a
  // running listing on nf_tables start over.
  std::optional<TCmdResult> listed;
  if (listing) listed = listing->get();

  (void)kx_exec::Exec(iptables, {"-F", kScratchChain});
  // With the first scratch chain empty, no rule of the probe's refers to the scratch set any
  // more: the set steps, which touch ipset only, start now beside the chain steps.
  std::future<TSetSteps> set_steps;
  if (!ipset.empty()) set_steps = std::async(std::launch::async, prepare_set, ipset);
  (void)kx_exec::Exec(iptables, {"-X", kScratchChain});
  (void)kx_exec::Exec(iptables, {"-X", kScratchChain2});

  probe("FW_CHAIN_CREATE", iptables, {"-N", kScratchChain});
  if (State.CapabilityValue("FW_CHAIN_CREATE") == kYes) {
    // On nf_tables every rule test runs at once: none depends on another's outcome, and a
    // change that meets another's commit is redone by iptables itself. The tests on the second
    // chain (create, then delete) keep their order. The legacy tool takes one call at a time.
    const auto& tests = InterrogatorTests();
    std::vector<std::future<TCmdResult>> started(tests.size());
    std::shared_future<std::pair<TCmdResult, TCmdResult>> chain2;
    if (side_by_side) {
      for (size_t i = 0; i < tests.size(); ++i) {
        const auto& t = tests[i];
        if (t.Cmd.empty() || t.Name == "FW_LIST" || t.Name == "FW_CHAIN_CREATE" ||
            t.Name == "FW_CHAIN_DELETE")
          continue;
        started[i] = kx_exec::ExecAsync(iptables, t.Cmd);
      }
      chain2 = std::async(std::launch::async, [iptables] {
                 TCmdResult created = kx_exec::Exec(iptables, {"-N", kScratchChain2});
                 return std::pair{std::move(created),
                                  kx_exec::Exec(iptables, {"-X", kScratchChain2})};
               }).share();
    }
    // The set steps, then on nf_tables also the rule on the set, once the set is ready.
    std::future<TSetSteps> set_test;
    if (side_by_side && set_steps.valid()) {
      set_test = std::async(std::launch::async, [&set_steps, iptables] {
        TSetSteps steps = set_steps.get();
        if (steps.add && !steps.add->Failed()) steps.rule = kx_exec::Exec(iptables, kSetRule);
        return steps;
      });
    } else {
      set_test = std::move(set_steps);
    }
    for (size_t i = 0; i < tests.size(); ++i) {
      const auto& t = tests[i];
      if (t.Name == "FW_IPSET_SUPPORT" || t.Name == "FW_CONNTRACK_FLUSH") continue;
      if (t.Name == "FW_LIST" && list_last) continue;
      State.SetCapability(t.Name, kNotAvailable);
      TCmdResult r;
      if (t.Name == "FW_LIST" && listed) {
        r = *listed;
      } else if (started[i].valid()) {
        r = started[i].get();
      } else if (chain2.valid() && t.Name == "FW_CHAIN_CREATE") {
        r = chain2.get().first;
      } else if (chain2.valid() && t.Name == "FW_CHAIN_DELETE") {
        r = chain2.get().second;
      } else {
        r = kx_exec::Exec(iptables, t.Cmd);
      }
      if (passes(r)) State.SetCapability(t.Name, kYes);
    }
    State.SetCapability("FW_IPSET_SUPPORT", kNotAvailable);
    if (!ipset.empty())
      State.SetCapability("FW_IPSET_SUPPORT", test_ipset(iptables, set_test.get()));
    probe("FW_CHAIN_FLUSH", iptables, {"-F", kScratchChain});
    // Once the chain is flushed the set is free; it goes while the chain is deleted.
    std::future<void> set_removed;
    if (!ipset.empty()) set_removed = std::async(std::launch::async, remove_scratch_set, ipset);
    probe("FW_CHAIN_DELETE", iptables, {"-X", kScratchChain});
    if (set_removed.valid()) set_removed.get();
  } else if (set_steps.valid()) {
    (void)set_steps.get();
    remove_scratch_set(ipset);  // made for a test that does not run
  }
  if (after_changes) after_changes();
  if (list_last && State.CapabilityValue("FW_CHAIN_CREATE") == kYes) {
    probe("FW_LIST", iptables, {"-L", "-n"});
  }

  State.SetCapability("FW_CONNTRACK_FLUSH", kNotAvailable);
  if (conntrack) {
    // A table longer than what is kept was listed all the same.
    TCmdResult listed = conntrack->get();
    if (kx_exec::OutputOverBound(listed, kConntrackListing) || passes(listed))
      State.SetCapability("FW_CONNTRACK_FLUSH", kYes);
  }

  _openvz_capabilities(kBeancountersPath);
}

}  // namespace

void _openvz_capabilities(const std::string& path) {
  State.SetCapability("FW_OPENVZ_MAX", "0");
  State.SetCapability("FW_ENABLE", kYes);
  const auto& virt = c_system::State.Virtualization;
  if (!(virt.IsVirtual && virt.VirtType == "OpenVZ")) {
    State.SetCapability("FW_OPENVZ_MAX", "no");
    return;
  }
  // A container without the counters file has no limit to read. The kernel reports the file's
  // size as 0; the read takes what is there, up to the bound.
  kx::Result<bool> there = kx_file::FileExistsChecked(path);
  kx::Result<std::string> counters = std::string();
  if (!there.ok()) counters = there.error();
  else if (*there) counters = kx_file::FileReadRegular(path, nullptr, kBeancountersMax);
  if (!counters.ok()) {
    debugf(2, "c_iptables::set_interrogator - couldn't get rule limit: " + counters.error().text());
    return;
  }
  TOpenVZLimit limit = _openvz_limit(_numiptent(*counters));
  if (!limit.Numeric) debugf(2, "c_iptables::set_interrogator - non numeric numiptent");
  State.SetCapability("FW_OPENVZ_MAX", limit.Max);
  State.SetCapability("FW_ENABLE", limit.Enable);
}

std::string _numiptent(std::string_view counters) {
  while (!counters.empty()) {
    size_t end = counters.find('\n');
    std::string_view line = counters.substr(0, end);
    counters = end == std::string_view::npos ? std::string_view() : counters.substr(end + 1);
    if (line.find("numiptent") == std::string_view::npos) continue;
    // awk's fields: runs of blanks and tabs separate them.
    size_t i = 0;
    for (int field = 1;; ++field) {
      i = line.find_first_not_of(" \t", i);
      if (i == std::string_view::npos) return "";
      size_t stop = line.find_first_of(" \t", i);
      if (field == 5) return std::string(line.substr(i, stop - i));  // to the end when no stop
      if (stop == std::string_view::npos) return "";
      i = stop;
    }
  }
  return "";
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
