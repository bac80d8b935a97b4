#include "hzn/hzn_firewall/clean.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "hzn/hzn_components/c_iptables/iptables.h"
#include "kx/go.h"

namespace hzn_firewall {

namespace {

using kx_iptables::TIPTables;
using kx_iptables::TIPTablesRule;

constexpr int kDebugLevel = 2;

RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The product's fixed INPUT rules, tried in this order on the filter table's INPUT chain.
struct InputPatterns {
  std::vector<std::string> shown;  // as the debug message names them
  std::vector<std::unique_ptr<RE2>> each;
  RE2::Set set{ByteOptions(), RE2::UNANCHORED};
  bool set_ok = false;

  InputPatterns() {
    std::vector<std::string> patterns;
    for (const char* addr : kServerAddresses) {
      // Whole address only: neither a digit nor a dot may touch it on either side.
      patterns.push_back("(?:^|[^0-9.])" + RE2::QuoteMeta(addr) + "(?:[^0-9.]|$)");
      shown.emplace_back(addr);
    }
    for (const char* p : {"-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                          "-i lo -p tcp -m tcp --dport 30000 -m conntrack --ctstate NEW -j ACCEPT",
                          "! -o lo -m conntrack --ctstate INVALID -j DROP",
                          "! -i lo -m conntrack --ctstate INVALID -j DROP",
                          "-p tcp -m tcp --dport 30001 -m conntrack --ctstate NEW -j ACCEPT"}) {
      patterns.emplace_back(p);
      shown.emplace_back(p);
    }
    set_ok = true;
    for (const std::string& p : patterns) {
      each.push_back(std::make_unique<RE2>(p, ByteOptions()));
      set_ok = set.Add(p, nullptr) >= 0 && set_ok;
    }
    set_ok = set_ok && set.Compile();
  }

  // The index of the first pattern found in the text, or -1.
  int First(const std::string& text) const {
    if (set_ok) {
      std::vector<int> hits;
      RE2::Set::ErrorInfo info{};
      if (set.Match(text, &hits, &info)) return *std::min_element(hits.begin(), hits.end());
      if (info.kind == RE2::Set::kNoError) return -1;
    }
    // The set's automaton ran out of memory: try the patterns one by one.
    for (size_t i = 0; i < each.size(); ++i) {
      if (RE2::PartialMatch(text, *each[i])) return static_cast<int>(i);
    }
    return -1;
  }
};

struct Patterns {
  RE2 kx_chain{"^KX-.*$", ByteOptions()};
  RE2 local_chain{R"(^LOCAL-\d-.*$)", ByteOptions()};
  InputPatterns input;
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string Join(const std::vector<std::string>& raw) {
  size_t size = raw.size();
  for (const std::string& t : raw) size += t.size();
  std::string s;
  s.reserve(size);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i) s += ' ';
    s += raw[i];
  }
  return s;
}

template <class... Args>
void Say(const TCallback& debug, fmt::format_string<Args...> f, Args&&... args) {
  if (debug) debug(kDebugLevel, fmt::format(f, std::forward<Args>(args)...));
}

// Why a rule goes, or empty when it stays.
std::string Verdict(const TIPTablesRule& r, const std::unordered_set<std::string>& removed) {
  const Patterns& p = P();
  if (removed.contains(r.ChainName)) {
    return fmt::format("hzn_firewall.Clean:rule_remove:{}:belongs to removed chain", r.ChainName);
  }
  if (r.TableName == "filter" && r.ChainName == "INPUT") {
    int i = p.input.First(Join(r.Raw));
    if (i >= 0) {
      return fmt::format("hzn_firewall.Clean:rule_remove:{}:rule matched:{}", r.ChainName,
                         p.input.shown[static_cast<size_t>(i)]);
    }
  }
  for (const kx_iptables::TIPTablesRuleElement& e : r.Elements) {
    if (e.Flag == "-j" && removed.contains(e.Param)) {
      return fmt::format("hzn_firewall.Clean:rule_remove:{}:rule jump to removed chain",
                         r.ChainName);
    }
    // ".*KX-.*" finds "KX-" anywhere in the value; a plain search says the same.
    if (e.Param.find("KX-") != std::string::npos) {
      return fmt::format("hzn_firewall.Clean:rule_remove:{}:rule matched .*KX-.*", r.ChainName);
    }
  }
  return {};
}

struct Kept {
  std::vector<const kx_iptables::TIPTablesChain*> chains;
  std::vector<const TIPTablesRule*> rules;
};

// The chains and rules that stay, in input order, pointing into the live set.
Kept Keep(const TIPTables& live, const TCallback& debug) {
  const Patterns& p = P();
  Kept kept;
  std::unordered_set<std::string> removed;
  for (const kx_iptables::TIPTablesChain& c : live.Chains) {
    if (c.Name == "VSR-ACTIVE-RESPONSE" || c.Name == "VSR-ACTIVE-RESPONSE-LOG") {
      removed.insert(c.Name);
    } else if (_probe_scratch(c)) {
      // Left by a capability probe that was killed halfway; no run may carry it on.
      Say(debug, "hzn_firewall.Clean:chain remove:{}", c.Name);
      removed.insert(c.Name);
    } else if (RE2::PartialMatch(c.Name, p.kx_chain) || RE2::PartialMatch(c.Name, p.local_chain)) {
      Say(debug, "hzn_firewall.Clean:chain remove:{}", c.Name);
      removed.insert(c.Name);
    } else {
      kept.chains.push_back(&c);
    }
  }

  kept.rules.reserve(live.Rules.size());
  for (const TIPTablesRule& r : live.Rules) {
    if (debug) Say(debug, "hzn_firewall.Clean:rule:{}", kx::FormatList(r.Raw));
    std::string why = Verdict(r, removed);
    if (!why.empty()) {
      if (debug) debug(kDebugLevel, why);
      continue;
    }
    if (debug) Say(debug, "hzn_firewall.Clean:rule_add:{}:{}", r.ChainName, kx::FormatList(r.Raw));
    kept.rules.push_back(&r);
  }
  return kept;
}

}  // namespace

bool _probe_scratch(const kx_iptables::TIPTablesChain& chain) {
  return chain.Name == c_iptables::kScratchChain || chain.Name == c_iptables::kScratchChain2;
}

TCleanResult Clean(const TIPTables& live, const TCallback& debug) {
  Kept kept = Keep(live, debug);
  TCleanResult out;
  out.Tables = live.Tables;
  out.Chains.reserve(kept.chains.size());
  for (const auto* c : kept.chains) out.Chains.push_back(*c);
  out.Rules.reserve(kept.rules.size());
  for (const auto* r : kept.rules) out.Rules.push_back(*r);
  return out;
}

kx_iptables::TIPTablesOut CleanAlt(const TIPTables& live, const TCallback& debug) {
  kx_iptables::TIPTablesOut out;
  Kept kept = Keep(live, debug);

  // Kept rules by table and chain, so that filling the builder stays linear.
  std::unordered_map<std::string,
                     std::unordered_map<std::string, std::vector<const TIPTablesRule*>>>
      by_chain;
  for (const TIPTablesRule* r : kept.rules) by_chain[r->TableName][r->ChainName].push_back(r);

  std::unordered_set<std::string> done;
  for (const kx_iptables::TIPTablesTable& t : live.Tables) {
    out.TableAdd(t.Name);
    // A table that iptables-save listed twice gets its chains once.
    if (!done.insert(t.Name).second) continue;
    auto rules = by_chain.find(t.Name);
    for (const kx_iptables::TIPTablesChain* c : kept.chains) {
      if (c->TableName != t.Name) continue;
      out.ChainAdd(t.Name, c->Name);
      out.ChainSetAll(t.Name, c->Name, c->Policy, c->Packets, c->Bytes);
      if (rules == by_chain.end()) continue;
      auto list = rules->second.find(c->Name);
      if (list == rules->second.end()) continue;
      for (const TIPTablesRule* r : list->second) {
        TIPTablesRule appended = *r;
        appended.Idx = -1;
        out.RuleAddLive(t.Name, c->Name, std::move(appended));
      }
      // A chain listed twice gets its rules once.
      rules->second.erase(list);
    }
  }
  return out;
}

}  // namespace hzn_firewall
