#pragma once
// The iptables capability probe: asks the package manager whether iptables is installed, looks up
// the paths of the netfilter tools, reads the kernel's match modules and tries a fixed list of
// test rules in scratch chains (TEST-CREATE1, TEST-CREATE2) and a scratch set (TEST-IPSET),
// recording for each named capability whether it worked. The result is the process-wide record
// State, which the rule builders ask through GetCapability.
//
// A package query that cannot tell whether iptables is installed (no query for the host's
// distribution, a package database that cannot be read, a listing without iptables) is said at
// level 0 with its reason, and the probe goes on with the tools found by the path lookups or, where
// those find none, at their usual paths; only a host without iptables there stops the probe. Every
// program of the probe runs with a time limit and an output bound, and every file it reads is read
// through the shared regular-file read with a bound.
//
// The probe needs the host facts (c_system::State) filled first. It runs on the program's one
// task; the record's own lock guards its capability table against readers on other tasks. Only
// commands that change no rule run beside others (lookups, package listing, the listing test,
// the set steps, conntrack), and on nf_tables also the rule tests, whose results are still taken
// and logged in table order; with the legacy tool every rule change runs alone and in order. Every
// test runs the probed program with a fixed argument list, never through a shell, so paths taken
// from the saved state cannot change what runs.
#include <chrono>
#include <cstddef>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_components/c_iptables/c_iptables_typedef/typedef.h"
#include "hzn/hzn_components/c_system/c_system_typedef/typedef.h"
#include "hzn/hzn_config/config.h"

namespace c_iptables {

inline constexpr char kMatchesPath[] = "/proc/net/ip_tables_matches";
inline constexpr char kScratchChain[] = "TEST-CREATE1";
inline constexpr char kScratchChain2[] = "TEST-CREATE2";
inline constexpr char kScratchSet[] = "TEST-IPSET";
inline constexpr char kDpkgStatusPath[] = "/var/lib/dpkg/status";
inline constexpr char kBeancountersPath[] = "/proc/user_beancounters";
// Where the distributions keep the netfilter tools, in the order they are looked at.
inline constexpr const char* kUsualToolDirs[] = {"/usr/sbin", "/sbin"};
// "dpkg -l" lists a few thousand packages in well under a second; a database that makes it take
// far longer or print far more is damaged.
inline constexpr std::chrono::seconds kPackageQueryLimit{60};
inline constexpr size_t kPackageQueryMax = 64 << 20;
// The status file of some thousand packages holds a few megabytes; dpkg would read a larger one
// whole, in time and memory, before it says anything.
inline constexpr size_t kDpkgStatusMax = 64 << 20;
// The container's resource counters and the kernel's match modules: a few dozen lines each.
inline constexpr size_t kBeancountersMax = 1 << 20;
inline constexpr size_t kMatchesMax = 1 << 20;

// The capability probe record of this process.
extern c_iptables_typedef::TState State;

// The log and debug callbacks of the probe; messages to the log callback use level 0.
void SetCallbacks(hzn_config::TCallback log, hzn_config::TCallback debug);

// The whole probe: package query, then, when iptables is installed, paths, match modules and
// capability tests. after_changes, when given, is called once the probe has made its last
// change to the rule set and removed its scratch chains and set, so the caller can start reading
// the rule set; where iptables allows calls side by side, the listing test then runs beside that
// read instead of first.
void StateUpdate(const std::function<void()>& after_changes = {});
// Starts the parts of the probe that only read (path lookups, the dpkg package listing) now, on
// the package type known so far, for the next StateUpdate of this process to take; it drops what
// the host facts then contradict. For a caller that will probe after other work (the short host
// probe) and changes no rule meanwhile.
void StartAhead();

// The capability test table, in test order.
const std::vector<c_iptables_typedef::TInterrogatorTest>& InterrogatorTests();

// The steps of the probe. stateRPM is the package query and, where that cannot tell, the lookups
// of the tools as the fallback of StateUpdate makes them.
void stateRPM();
void statePaths();
void stateModules();
void stateInterrogator();

// The package query for the host: the shell line it stands for (the program runs alone, its
// filters are done here) and the patterns that pick the iptables package line, tried in order;
// nothing for a package type without a query.
struct TPackageQuery {
  std::string Line;
  std::vector<std::string> Patterns;
};
std::optional<TPackageQuery> _package_query(const c_system_typedef::TState& host);
// Takes the first line that a pattern matches (patterns in order): sets RPM to the trimmed line,
// Version to its first group and IsInstalled. False, and nothing changed, when no line matches.
bool _match_package(const std::vector<std::string>& lines, const std::vector<std::string>& patterns,
                    c_iptables_typedef::TState& state);
// The lines that the dpkg package query hands on ("dpkg -l | grep iptables | tr -s ' ' |
// cut -d ' ' -f 2,3,4 | tr ' ' ."), from the output of "dpkg -l".
std::vector<std::string> _dpkg_iptables_lines(std::string_view listing);
// FW_OPENVZ_MAX and FW_ENABLE from the output of the container's numiptent query.
struct TOpenVZLimit {
  std::string Max;
  std::string Enable;
  bool Numeric = false;
};
TOpenVZLimit _openvz_limit(const std::string& output);
// What "awk '/numiptent/ {print $5}' | head -1" prints for the counters text, without the line
// end: the fifth field of the first line naming numiptent, empty when there is none.
std::string _numiptent(std::string_view counters);
// FW_OPENVZ_MAX and FW_ENABLE from the host facts and, on an OpenVZ container, the counters file
// at `path` (kBeancountersPath in the probe). A missing file counts as one without the line; one
// that cannot be read leaves "0" and "yes".
void _openvz_capabilities(const std::string& path);

}  // namespace c_iptables
