#include "hzn/hzn_firewall/fw_sets.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_lists.h"
#include "hzn/hzn_firewall/fw_services.h"
#include "hzn/hzn_firewall/fw_values.h"
#include "kx/go.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace hzn_firewall {

using kx_exec::TCmdResult;

namespace {

// The comment match keeps at most this many bytes.
constexpr size_t kCommentMax = 255;
constexpr size_t kDefaultMaxelem = 65536;

TCmdResult ipset(const std::vector<std::string>& args, const kx_exec::TExecOptions& options = {}) {
  return kx_exec::Exec(c_iptables::State.PathBinIPSet, args, options);
}

std::string log_rule(const std::string& prefix) {
  return "-m limit --limit 10/minute --limit-burst 2 -j LOG --log-level info --log-prefix \"" +
         prefix + "\" --log-tcp-sequence --log-tcp-options --log-ip-options";
}

}  // namespace

std::string CreateLine(const TSetLoad& load, size_t members) {
  // No -exist: S_tmp has just been destroyed, and one that could not be (a rule names it) must
  // fail the load rather than lend the new list its stale members.
  std::string line = "create " + load.Set + "_tmp";
  bool sized = false;
  for (const std::string& word : load.Create) {
    line.append(" ").append(word);
    sized = sized || word == "maxelem";
  }
  // A hash set holds 65536 members unless told otherwise, and one more fails the whole load.
  if (!sized && members > kDefaultMaxelem) line.append(" maxelem ").append(std::to_string(members));
  return line;
}

std::string RestoreText(const TSetLoad& load, const std::vector<std::string>& members) {
  const std::string tmp = load.Set + "_tmp";
  std::string text = CreateLine(load, members.size());
  text.push_back('\n');
  text.reserve(text.size() + members.size() * (tmp.size() + 32));
  for (const std::string& m : members) text.append("add ").append(tmp).append(" ").append(m).append(" -exist\n");
  return text;
}

namespace {

// What the spare-set logic asks of a kernel set: its type and family as ipset lists them
// ("hash:net inet"), and how many kernel rules reference it.
struct TSetHeader {
  std::string Kind;
  std::string References;
};

std::optional<TSetHeader> set_header(const std::string& set) {
  TCmdResult r = ipset({"list", "-t", set});
  if (r.Failed()) return std::nullopt;
  std::string type, family;
  TSetHeader h;
  for (const std::string& line : r.Out_s) {
    if (line.starts_with("Type: ")) type = line.substr(6);
    if (line.starts_with("Header: family ")) family = line.substr(15, line.find(' ', 15) - 15);
    if (line.starts_with("References: ")) h.References = line.substr(12);
  }
  h.Kind = type + " " + family;
  return h;
}

// By S, for TakeBackSets: the loads of this start that went into S_new because a rule named S,
// and the S_new that go once the new rule set is in force.
std::map<std::string, TSetLoad> spare_loads;
std::set<std::string> spare_drops;

// S_new is filled only when S, of another type, cannot take the list, and S is of S_new's type
// again only once a later load replaced it: until then S_new holds the newest list. `spare`, when
// given, receives S_new's header.
bool spare_is_newest(const std::string& set, std::optional<TSetHeader>* spare = nullptr) {
  std::optional<TSetHeader> header = set_header(set + "_new");
  bool newest = false;
  if (header) {
    std::optional<TSetHeader> s = set_header(set);
    newest = !s || s->Kind != header->Kind;
  }
  if (spare) *spare = std::move(header);
  return newest;
}

// Returns whether S_new holds the newest list; when it does not, and no rule references it now,
// it goes once the new rule set is in force. Not before: a start that fails puts back the live
// set read before it, which may name S_new. One that a rule references now (a stop snapshot
// restored at the start names it) stays for the next start to look at again.
bool tidy_spare(const std::string& set) {
  spare_drops.erase(set);
  std::optional<TSetHeader> spare;
  if (spare_is_newest(set, &spare)) return true;
  if (spare && spare->References == "0") spare_drops.insert(set);
  return false;
}

// The names of the kernel sets; nullopt when they cannot be listed.
std::optional<std::set<std::string>> set_names() {
  TCmdResult r = ipset({"list", "-n"});
  if (r.Failed()) return std::nullopt;
  return std::set<std::string>(r.Out_s.begin(), r.Out_s.end());
}

// Makes S_tmp and fills it from the restore text in one run: ipset adds members about twice as
// fast into a set that the same restore created as into one made by an earlier command. The text
// goes through ipset's standard input, so what it loads is the text itself, never what the
// restore file's path leads to. A leftover S_tmp, when there may be one, is destroyed first. A
// failed run leaves no S_tmp behind, since it would hold part of the list.
kx::Error fill_tmp(const TSetLoad& load, std::string text, bool leftover = true) {
  const std::string tmp = load.Set + "_tmp";
  if (leftover) (void)ipset({"destroy", tmp});
  TCmdResult r = ipset({"restore"}, {.Limit = kSetLoadLimit, .Input = std::move(text)});
  if (!r.Failed()) return {};
  (void)ipset({"destroy", tmp});
  return kx::Err(_failure_text(r));
}

}  // namespace

TSetLoadResult LoadSet(const TSetLoad& load, const std::vector<std::string>& members) {
  const std::string tmp = load.Set + "_tmp";
  const std::string spare = load.Set + "_new";
  spare_loads.erase(load.Set);
  // Every ipset run costs a process start, a fair share of the whole load: one listing tells
  // which of S, S_tmp and S_new are there, and only those that are get a run of their own.
  const std::optional<std::set<std::string>> names = set_names();
  auto there = [&](const std::string& name) { return !names || names->contains(name); };
  if (there(spare)) (void)tidy_spare(load.Set);
  else spare_drops.erase(load.Set);
  TSetLoadResult res;
  res.Set = load.Set;
  res.Exists = names && names->contains(load.Set);
  // Whatever failed, the rule matches the set that holds the newest list: S_new while S still
  // has the type from before, which holds the list from before the change.
  auto fail = [&](kx::Error err) {
    res.Err = std::move(err);
    (void)ipset({"destroy", tmp});
    if (spare_is_newest(load.Set)) {
      res.Set = spare;
      res.Exists = true;
    }
    return res;
  };
  auto failed_run = [&](const TCmdResult& r) { return fail(kx::Err(_failure_text(r))); };
  // The restore file records what was loaded, as a new regular file: nothing planted at its path
  // is written through.
  std::string text = RestoreText(load, members);
  if (auto err = kx_file::FileWriteNew(load.RestoreFile, text, 0644)) return fail(err);
  if (auto err = fill_tmp(load, std::move(text), there(tmp))) return fail(err);
  if (!res.Exists) {
    if (TCmdResult r = ipset({"rename", tmp, load.Set}); r.Failed()) return failed_run(r);
    res.Exists = true;
    return res;
  }
  TCmdResult swap = ipset({"swap", tmp, load.Set});
  if (swap.Failed()) {
    // The kernel swaps only sets of one type: an S of another type would keep its stale members
    // at every run. It can be destroyed only when no rule matches it.
    const std::string why = kx::TrimSpace(swap.Err_s);
    if (!ipset({"destroy", load.Set}).Failed()) {
      if (TCmdResult r = ipset({"rename", tmp, load.Set}); r.Failed()) {
        res.Exists = false;
        return failed_run(r);
      }
      Log("hzn_firewall.LoadSet:error:" + load.Set + " replaced (" + why + ")");
      return res;
    }
    // A live rule still matches S: the list goes into S_new of the new type, the rule set about
    // to be applied matches that, and S is replaced once that rule set is in force.
    TCmdResult r = ipset({"swap", tmp, spare});
    if (r.Failed()) r = ipset({"rename", tmp, spare});
    if (r.Failed()) return failed_run(r);
    (void)ipset({"destroy", tmp});
    res.Set = spare;
    spare_loads[load.Set] = load;
    Log("hzn_firewall.LoadSet:error:" + load.Set + " is in use and cannot take the list (" + why +
        "): loaded into " + spare + " until it can be replaced");
    return res;
  }
  if (TCmdResult r = ipset({"destroy", tmp}); r.Failed()) return failed_run(r);
  return res;
}

void TakeBackSets() {
  for (const std::string& set : std::exchange(spare_drops, {}))
    (void)ipset({"destroy", set + "_new"});
  for (const auto& [set, load] : std::exchange(spare_loads, {})) {
    if (!spare_is_newest(set)) continue;
    // S_tmp is filled first: a stop snapshot may name S, and S must not be missing when the next
    // start restores it. The list is the one this start loaded into S_new, from its record.
    kx::Result<std::string> text = kx_file::FileReadRegular(load.RestoreFile, nullptr, kListMax);
    kx::Error err = text.ok() ? fill_tmp(load, std::move(*text)) : text.error();
    if (err) {
      Log("hzn_firewall.TakeBackSets:error:" + set + " not replaced:" + err.text());
      continue;
    }
    // A rule that the applied set carried over from other software may still name it.
    if (ipset({"destroy", set}).Failed()) {
      (void)ipset({"destroy", set + "_tmp"});
      continue;
    }
    if (TCmdResult r = ipset({"rename", set + "_tmp", set}); r.Failed()) {
      (void)ipset({"destroy", set + "_tmp"});
      Log("hzn_firewall.TakeBackSets:error:" + set + " not replaced:" + _failure_text(r));
      continue;
    }
    Log("hzn_firewall.TakeBackSets:error:" + set + " replaced, the next start matches it again");
  }
}

std::vector<std::string> AddressRules(const TDenyEntry& e, const std::string& log_chain,
                                      bool destination, bool comment) {
  std::string tail = " -j " + log_chain;
  if (comment) tail += " -m comment --comment \"" + e.Reason + "\"";
  std::vector<std::string> rules = {"-s " + e.Addr + tail};
  if (destination) rules.push_back("-d " + e.Addr + tail);
  return rules;
}

namespace {

// The chains and the group jumps; the first lines of the description.
std::string open_deny_chain(kx_iptables::TIPTablesOut& out, const TDenyChain& d) {
  out.ChainAdd("filter", d.Chain);
  out.ChainAdd("filter", d.LogChain);
  std::string desc = "*filter\n:" + d.Chain + " - [0:0]\n:" + d.LogChain + " - [0:0]\n";
  for (const std::string& group : d.Groups) {
    AppendRule(out, "filter", group, "-j " + d.Chain);
    desc += "-I " + group + " -j " + d.Chain + "\n";
  }
  return desc;
}

void match_set(kx_iptables::TIPTablesOut& out, const TDenyChain& d, const std::string& set,
               std::string& desc) {
  std::string match = "-m set --match-set " + set + " src -j " + d.LogChain;
  AppendRule(out, "filter", d.Chain, match);
  desc += "-A " + d.Chain + " " + match + "\n";
}

void fill_log_chain(kx_iptables::TIPTablesOut& out, const TDenyChain& d, bool log,
                    std::string& desc) {
  if (log) {
    std::string rule = log_rule(d.Prefix);
    AppendRule(out, "filter", d.LogChain, rule);
    desc += "-A " + d.LogChain + " " + rule + "\n";
  }
  AppendRule(out, "filter", d.LogChain, "-j DROP");
  desc += "-A " + d.LogChain + " -j DROP\n";
}

}  // namespace

kx::Result<std::string> BuildDenyChain(kx_iptables::TIPTablesOut& out, const TDenyChain& d,
                                       const TDenyRead& read, bool read_late) {
  const bool log = SettingOn(d.LogSetting);
  if (log) {
    if (auto err = test_reqs({kLogSupport})) return err;
  }
  std::optional<std::vector<TDenyEntry>> entries;
  auto read_list = [&]() -> kx::Error {
    auto r = read();
    if (!r.ok()) return r.error();
    entries = std::move(*r);
    return {};
  };
  if (!read_late) {
    if (auto err = read_list()) return err;
  }

  std::string desc = open_deny_chain(out, d);

  if (read_late) {
    if (auto err = read_list()) return err;
  }
  if (!entries) return std::string();

  kx::Error load_err;
  if (IpsetMode()) {
    std::vector<std::string> members;
    members.reserve(entries->size());
    for (TDenyEntry& e : *entries) members.push_back(std::move(e.Addr));
    TSetLoadResult loaded = LoadSet(d.Load, members);
    load_err = loaded.Err;
    if (loaded.Exists) match_set(out, d, loaded.Set, desc);
  } else {
    const bool comment = d.Comments && c_iptables::State.GetCapability(kCommentSupport) == "yes";
    for (const TDenyEntry& e : *entries) {
      for (const std::string& rule : AddressRules(e, d.LogChain, d.Destination, comment)) {
        AppendRule(out, "filter", d.Chain, rule);
        desc += "-I " + d.Chain + " " + rule + "\n";
      }
    }
  }

  fill_log_chain(out, d, log, desc);
  if (load_err) return load_err;

  ConntrackFlush();
  if (d.Commit) desc += "COMMIT\n";
  return desc;
}

namespace {

// The restore file that LoadSet wrote for S, read back for S to be filled from it again, when it is
// whole and holds a good list: the create line for its number of members, then one add line of a
// deny-list address or network each, every line ended. Else why not; nullopt for no file.
std::optional<kx::Result<std::string>> restore_record(const TSetLoad& load) {
  if (!kx_file::FileExists(load.RestoreFile)) return std::nullopt;
  kx::Result<std::string> text = kx_file::FileReadRegular(load.RestoreFile, nullptr, kListMax);
  if (!text.ok()) return text;
  const std::string_view all = *text;
  if (all.empty() || all.back() != '\n') return kx::Err("cut short");
  const std::string add = "add " + load.Set + "_tmp ";
  constexpr std::string_view kExist = " -exist";
  std::string_view create;
  size_t members = 0;
  for (std::string_view rest = all; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (create.empty()) {
      create = line;
      continue;
    }
    if (!line.starts_with(add) || !line.ends_with(kExist) ||
        !DenyFault(line.substr(add.size(), line.size() - add.size() - kExist.size())).empty())
      return kx::Err(fmt::format("line {} is not a member of {}", members + 2, load.Set));
    ++members;
  }
  if (create != CreateLine(load, members))
    return kx::Err("its first line does not create " + load.Set + "_tmp as this start would");
  return text;
}

// S filled again from its restore file, when S is gone (after a reboot) and the file holds a good
// list; returns what the chain's message says of it: empty when S now holds that list.
std::string put_back_set(const TSetLoad& load) {
  std::optional<kx::Result<std::string>> record = restore_record(load);
  if (!record) return "no set holds a list";
  kx::Error err = record->error();
  if (!err) err = fill_tmp(load, std::move(**record));
  if (!err) {
    if (TCmdResult r = ipset({"rename", load.Set + "_tmp", load.Set}); r.Failed()) {
      (void)ipset({"destroy", load.Set + "_tmp"});
      err = kx::Err(_failure_text(r));
    }
  }
  if (!err) return "";
  return "no set holds a list and " + load.RestoreFile + " cannot be put back (" + err.text() + ")";
}

}  // namespace

kx::Error KeepDenyChain(kx_iptables::TIPTablesOut& out, const TDenyChain& d,
                        const kx::Error& why) {
  const bool log = SettingOn(d.LogSetting);
  if (log) {
    if (auto err = test_reqs({kLogSupport})) return err;
  }
  std::string desc = open_deny_chain(out, d);
  // S_new holds the last good list while S still has the type from before; otherwise S does,
  // and an S_new that nothing matches goes, as at a load.
  const std::string set = tidy_spare(d.Load.Set) ? d.Load.Set + "_new" : d.Load.Set;
  if (!ipset({"list", "-n", set}).Failed()) {
    match_set(out, d, set, desc);
    fill_log_chain(out, d, log, desc);
    return kx::Err(why.text() + ", " + set + " keeps the last good list");
  }
  // Without the live set (after a reboot), the last good list is the one its restore file holds.
  const std::string none = put_back_set(d.Load);
  if (none.empty()) {
    match_set(out, d, d.Load.Set, desc);
    fill_log_chain(out, d, log, desc);
    return kx::Err(why.text() + ", " + d.Load.Set + " keeps the last good list, put back from " +
                   d.Load.RestoreFile);
  }
  fill_log_chain(out, d, log, desc);
  return kx::Err(why.text() + ", " + none + ": nothing is denied");
}

kx::Error KeepDeny(kx_iptables::TIPTablesOut& out, const TDenyChain& d, const kx::Error& why) {
  if (IpsetMode()) return KeepDenyChain(out, d, why);
  const bool log = SettingOn(d.LogSetting);
  if (log) {
    if (auto err = test_reqs({kLogSupport})) return err;
  }
  std::string desc = open_deny_chain(out, d);
  const std::optional<std::string> kept = KeepLastRules(out, "filter", d.Chain, d.Chain);
  fill_log_chain(out, d, log, desc);
  return kx::Err(why.text() + ", " +
                 KeptText(d.Chain, kept, "no last good rules: nothing is denied"));
}

void ConntrackFlush() {
  if (c_iptables::State.GetCapability("FW_CONNTRACK_FLUSH") != "yes" ||
      !SettingOn("FW_FLUSH_RULES"))
    return;
  (void)kx_exec::Exec(kConntrackPath, {"-F"});
}

bool SettingOn(const std::string& name, std::string_view on) { return Config.Get(name) == on; }

std::string CleanReason(std::string_view reason) {
  std::string out;
  out.reserve(reason.size());
  for (char c : reason) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\' || u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  if (out.size() > kCommentMax) {
    size_t n = kCommentMax;
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
  }
  return out;
}

bool IPv4Entry(std::string_view addr, std::string_view who,
               const std::function<void(std::string_view)>& skip) {
  std::string_view why = DenyFault(addr);
  if (why.empty()) return true;
  if (skip) skip(_shown(addr) + ": " + std::string(why));
  else if (why != "not an IPv4 address or network")
    Debug(2, "hzn_firewall." + std::string(who) + ":skipped, " + std::string(why) + ":" +
                 std::string(addr));
  return false;
}

}  // namespace hzn_firewall
