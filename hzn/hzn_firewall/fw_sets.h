#pragma once
// What the deny-list builders share: loading a kernel set through a temporary set, the deny chain
// with its log chain (set-match rule or address rules), the closing connection-tracking flush,
// and the checks that keep an outside list entry from breaking the restore of every other rule.
//
// The own deny list, the six threat feeds and the country list are one builder each over these
// pieces; they differ only in the values of a TDenyChain and in how they read their list.
// Runs on the engine's one task, as every builder does.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kConntrackPath[] = "/usr/sbin/conntrack";
inline constexpr char kLogSupport[] = "FW_LOG_SUPPORT";
inline constexpr char kCommentSupport[] = "FW_COMMENT_SUPPORT";

// The time one ipset restore may take. A list of 1.2 million networks loads in 15-25 s on a quiet
// host; a small or loaded one may take several times that, and a cut load leaves the old list in
// force and fails the start.
inline constexpr std::chrono::minutes kSetLoadLimit{10};

// How one kernel set is loaded: the set S, made as S_tmp by the first line of its restore file
// and filled by the rest of that file in one ipset run, then swapped with or renamed to S.
struct TSetLoad {
  std::string Set;
  std::vector<std::string> Create;  // the type words of the create line
  std::string RestoreFile;
};

struct TSetLoadResult {
  bool Exists = false;  // Set is there now: loaded, or left from before when the load failed
  std::string Set;      // the set that holds the list and that the rule matches: S or S_new
  kx::Error Err;
};

// Loads members into S. A leftover S_tmp of an interrupted run is destroyed first, so one failed
// run cannot fail every later one, and a failed step destroys the S_tmp it made. Errors are the
// failed run's text with what ipset wrote on standard error.
//
// An S that cannot take the new members in one swap (left with another type) is replaced: it is
// destroyed and S_tmp takes its name when nothing references it; while the live rules still
// match it, the list is loaded into the spare set S_new for the rule to match instead, and
// TakeBackSets replaces S once the new rule set is in force. Either way a level-0 message says
// so. S_new holds the newest list as long as S keeps the type from before: a failed load then
// leaves the rule on S_new, not on S's stale list. Once S is of S_new's type again, an S_new that
// nothing references goes at TakeBackSets.
TSetLoadResult LoadSet(const TSetLoad& load, const std::vector<std::string>& members);
// After the rule set of a start is applied: the S_new that LoadSet or KeepDenyChain found free
// and no longer needed are destroyed, and each S whose list this start loaded into S_new is
// replaced from its restore file, now that no rule names it (one of a stop snapshot, restored at
// the start, did), so the next start matches S again and removes S_new. An S still named by a
// rule stays for a later start. Level-0 messages say what was replaced or why not.
void TakeBackSets();
// "create S_tmp <type words>", sized for the members when the words set no maxelem.
std::string CreateLine(const TSetLoad& load, size_t members);
// The restore file's text: the create line, then "add S_tmp <member> -exist" each.
std::string RestoreText(const TSetLoad& load, const std::vector<std::string>& members);

// One address or network of a deny list, as it goes into a set member or rule text, with the
// reason that rule mode may put into a comment.
struct TDenyEntry {
  std::string Addr;
  std::string Reason;
};

// A deny chain and how it is built.
struct TDenyChain {
  std::string Chain;                // also the set's name
  std::string LogChain;
  std::vector<std::string> Groups;  // group chains that jump into Chain, in order
  std::string LogSetting;           // "yes": LOG before DROP, and FW_LOG_SUPPORT is required
  std::string Prefix;               // log prefix, ending in a blank
  bool Destination = false;         // rule mode: a -d rule beside each -s rule
  bool Comments = false;            // rule mode: the reason as a comment, when supported
  bool Commit = false;              // the description ends with "COMMIT"
  TSetLoad Load;
};

// The list of a deny chain: nullopt when there is none (the chain stays empty, nothing is
// loaded, the description is empty).
using TDenyRead = std::function<kx::Result<std::optional<std::vector<TDenyEntry>>>()>;

// Builds a deny chain: capability test of the log setting, the list (read before the chains are
// added, or after them when read_late), the chains and group jumps, the set load (ipset mode) or
// the address rules, the log chain, the flush. The log chain is filled whatever the load's
// outcome and the set-match rule is added only when the set exists, so a failed load neither
// leaves matched packets un-dropped nor names a missing set; its error is still returned.
kx::Result<std::string> BuildDenyChain(kx_iptables::TIPTablesOut& out, const TDenyChain& d,
                                       const TDenyRead& read, bool read_late = false);
// The deny chain of a list that exists but cannot be decoded, in ipset mode: the chains, the
// group jumps, the set-match rule on the set that holds the last good list (S_new while S keeps
// another type, as at a failed load, else S) when there is one, and the log chain. Nothing is
// loaded, unless no set is there (after a reboot): S is then filled again from its restore file
// when that file is whole and holds a good list. Returns why, with the set that stays in force,
// or why no set holds a list.
kx::Error KeepDenyChain(kx_iptables::TIPTablesOut& out, const TDenyChain& d, const kx::Error& why);

// KeepDenyChain in ipset mode; in rule mode the chains with the address rules that the chain held
// where it was last in force (LastRules), or none. Returns why, with what stays in force.
kx::Error KeepDeny(kx_iptables::TIPTablesOut& out, const TDenyChain& d, const kx::Error& why);

// The address rules of one entry in rule mode: "-s <addr> -j <log chain>", with -d beside it and
// the comment when asked.
std::vector<std::string> AddressRules(const TDenyEntry& e, const std::string& log_chain,
                                      bool destination, bool comment);
// "/usr/sbin/conntrack -F" when the capability and FW_FLUSH_RULES allow it; result ignored.
void ConntrackFlush();
// "yes" is on; so is "on" for the settings that say so. Nothing else, in any case.
bool SettingOn(const std::string& name, std::string_view on = "yes");

// A reason as it may stand inside a quoted comment: no quotes, backslashes or control
// characters, and no longer than the comment match takes (iptables refuses a longer one).
std::string CleanReason(std::string_view reason);
// An address or network that may reach an IPv4 rule or an inet set, and not the whole address
// space (DenyFault). Anything else is skipped: said through skip ("<addr quoted>: <why>") when
// given, else an IPv6 or IPv4-mapped entry and a /0 network with a debug line naming the builder.
bool IPv4Entry(std::string_view addr, std::string_view who,
               const std::function<void(std::string_view)>& skip = {});

}  // namespace hzn_firewall
