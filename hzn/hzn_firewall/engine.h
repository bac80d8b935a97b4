#pragma once
// The firewall engine: the process-wide firewall state and its refresh from the live rule set, the
// ipset mode, the local user names, the capability test of the builders, the kernel network
// settings, the builder table, and the three operations of the command line: start, stop and
// restart.
//
// The live rule set is never changed step by step. An operation fills one TIPTablesOut from the
// live set with the product's chains taken out (CleanAlt), lets the builders add to it, renders it
// into a file, snapshots the live set into another and hands the first file to iptables-restore
// at once; the rules of other software survive because they pass through that builder.
//
// Everything here is process-wide and runs on the program's one task: Init, StateUpdate and the
// operations must not run from several tasks at once. Builders run inside Start and may call
// test_reqs, IpsetMode, Unames, Log and Debug.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_config/config.h"
#include "hzn/hzn_firewall/clean.h"
#include "hzn/hzn_firewall/hzn_firewall_typedef/typedef.h"
#include "hzn/hzn_typedef/interaction.h"
#include "kx/error.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kFirewallDataDir[] = "/var/hzn/data/firewall/";
inline constexpr char kStopPath[] = "/var/hzn/etc/firewall/hzn_stop.fw";
// The rule set last in force with the product's chains: the set the last successful start
// applied, or the stop snapshot of a later stop. A start whose live set lacks a row's chain (after
// a stop or a reboot) takes the row's last good rules from here; the stop snapshot alone may be
// older than a later start.
inline constexpr char kLastInForcePath[] = "/var/hzn/data/firewall/fw_last_in_force.fw";
// The largest rule set this program can work with: what iptables-save may print of the live set
// (kx_iptables::kRuleSetMaxOutput). A start whose live set is larger fails before it builds, so
// no snapshot or record it wrote, nor any set it applied (which iptables-save prints back at
// least as long), is larger.
inline constexpr size_t kRuleSetMax = kx_iptables::kRuleSetMaxOutput;
inline constexpr char kPasswdPath[] = "/etc/passwd";
inline constexpr char kBeancountersPath[] = "/proc/user_beancounters";
inline constexpr char kVeinfoPath[] = "/proc/vz/veinfo";
inline constexpr char kDisabledText[] = "HZN Firewall is disabled by user configuration";
// A live set read this recently is taken as current: one run reads it once.
inline constexpr std::chrono::seconds kStateUpdateInterval{5};
// The smallest rule limit of an OpenVZ container that holds the product's rule set.
inline constexpr int64_t kOpenVZMinRules = 100000;

// The firewall state of this process.
extern hzn_firewall_typedef::TState State;
// The settings object that the whole program shares; the command line and every Start read the
// settings file into it.
extern hzn_config::THZNConfig Config;

// A rule builder: adds its chains and rules to the builder under construction and returns a
// description text (an iptables-restore-like fragment for its row file, never applied) or an
// error, in which case the text is empty.
using TBuilder = kx::Result<std::string> (*)(kx_iptables::TIPTablesOut& out);

// One row of the builder table.
struct fw_builder {
  std::vector<std::string> Keys;  // settings that gate the row; empty: always runs
  std::string File;               // row file under kFirewallDataDir; empty: none
  TBuilder Builder = nullptr;     // nullptr: the row's builder is not part of this build
};

// One kernel setting: the setting's value goes into each file, "yes" as 1 (0 when inverted).
struct fw_proc {
  std::string Setting;
  std::vector<std::string> Paths;
  bool Inverted = false;
};

// The 36 rows in run order. The order is also the order of the builders' rules inside the shared
// group chains.
std::vector<fw_builder> Builders();
// The kernel settings; inside an OpenVZ container (veinfo true) the three TCP rows are left out.
std::vector<fw_proc> ProcSettings(bool veinfo);

// Stores the callbacks, gathers the user names and decides the ipset mode. Once per program,
// after the settings are read.
void Init(TCallback log, TCallback debug);
// The engine's callbacks, for the builders.
// Appends the rule made from `text` to a chain of a table; a missing chain, or a rule already there
// with the same rendered text, adds nothing. Every builder adds its rules through this.
void AppendRule(kx_iptables::TIPTablesOut& out, std::string_view table, std::string_view chain,
                std::string_view text);

void Log(const std::string& text);  // level 0
void Debug(int level, const std::string& text);
// Where a row whose list cannot be used finds its last good output. First the live set as this
// start found it, before the stop snapshot went back in: the newest rules in force.
const kx_iptables::TIPTables& RulesInForce();
// Then the record at kLastInForcePath, read once per start; nullptr when there is none or it
// cannot be used (said at level 0).
const kx_iptables::TIPTables* RulesLastInForce();
// True when the deny-list builders load kernel sets; false: they add rules address by address.
bool IpsetMode();
// The first field of every line of /etc/passwd.
const std::vector<std::string>& Unames();

// Refreshes State.IPTables from the live set when it changed; at most once per
// kStateUpdateInterval. Returns whether it parsed the set again, and the read error.
kx::Result<bool> StateUpdate();
// Starts the first read of the live set now, for StateUpdate to take instead of reading, so that
// the read overlaps the host probe; without a stop snapshot on disk also the live snapshot of
// the coming start or stop. Only for a caller that changes no rule before it applies; a
// capability probe by StateUpdateIpset drops both, since its scratch chains may show in them.
void ReadLiveSetAhead();
// Decides the ipset mode from FW_ENABLE_IPSET and a fresh capability probe.
void StateUpdateIpset();

// The operations; the interaction only has to be there.
kx::Error Start(const hzn_typedef::TInteraction* in);
kx::Error StopClean(const hzn_typedef::TInteraction* in);
kx::Error Stop(const hzn_typedef::TInteraction* in);
kx::Error Restart(const hzn_typedef::TInteraction* in);

// "Requirement not met: <name>" for the first capability that the probe did not find.
kx::Error test_reqs(const std::vector<std::string>& names);
void get_global_unames();
// Writes one kernel setting file in place; an empty path writes nothing. The error is "not found:
// <path>" when there is no such setting, else the reason it could not be written ("open <path>:
// not a regular file", "open <path>: read-only file system", "write <path>: <reason>").
kx::Error proc_set(const std::string& path, const std::string& value, bool inverted);
// The kernel settings of Start: each file of each row gets its setting's value. Every failure is
// said at level 0 with its reason ("not found: <path>", or "<setting> not set: <reason>"); none
// stops the start.
void _write_proc_settings(const std::vector<fw_proc>& rows);

// Row 0: the group chains and their jumps from INPUT and OUTPUT.
kx::Result<std::string> fw_hzn_groups(kx_iptables::TIPTablesOut& out);
// Row 1: the accepts of established traffic, first in the group chains.
kx::Result<std::string> fw_policy(kx_iptables::TIPTablesOut& out);

// The steps of the operations, on given values.

// The text proc_set writes for a setting's value.
std::string _proc_text(const std::string& value, bool inverted);
// Whether a row runs: row 10's port-scan detection needs the product's own kernel, and a row
// whose every key is exactly "no" is skipped.
bool _row_runs(const fw_builder& row, const std::function<std::string(const std::string&)>& get,
               bool quillsand);
// The container's rule-limit check from the output of its numiptent query.
kx::Error _openvz_check(const kx_exec::TCmdResult& r);
// The same check on the counters file at `path`, read within its bound; a file that cannot be
// read, or gives no numiptent limit (empty, no such line), is said ("OpenVZ rule limit not
// checked: <why>") and leaves the limit unchecked.
kx::Error _openvz_rule_limit(const std::string& path);
// Adds "filter" and "nat" with their built-in chains when the live set lacked them.
void _add_builtin_tables(kx_iptables::TIPTablesOut& out);
// The kernel sets that rules of the builder match or fill.
std::set<std::string> _sets_named(const kx_iptables::TIPTablesOut& out);
// A copy of the builder without the rules that name a set outside `existing`; their rule lines
// (table and rule) go to `dropped`.
kx_iptables::TIPTablesOut _without_missing_sets(const kx_iptables::TIPTablesOut& out,
                                                const std::set<std::string>& existing,
                                                std::vector<std::string>& dropped);
// What makes a stored rule set unusable: "empty", "holds NUL bytes", "a line longer than <n>
// bytes" (over the command line limit) or "cut short" (its last rule line is not COMMIT); empty
// for a whole one.
std::string _rule_set_fault(std::string_view text);
// A stored rule set (the stop snapshot, the record of the set last in force) read whole: a
// regular file within kRuleSetMax without fault, else "<path> cannot be read (<why>)" or
// "<path> cannot be used (<fault>)".
kx::Result<std::string> _read_rule_set(const std::string& path);
// A recorded rule set as RulesLastInForce reads it: nullopt for none at the path, and, said at
// level 0, for one that _read_rule_set refuses.
std::optional<kx_iptables::TIPTables> _read_in_force(const std::string& path);
// A failed command as one text: the failure and what the program wrote on standard error.
std::string _failure_text(const kx_exec::TCmdResult& r);
// The whole command result with its type and field names.
std::string _dump(const kx_exec::TCmdResult& r);

}  // namespace hzn_firewall
