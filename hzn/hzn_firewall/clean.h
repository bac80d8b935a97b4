#pragma once
// Taking the product's own chains and rules out of the live rule set. Every start and stop of the
// firewall begins here: iptables-restore replaces each table named in its input whole, so the
// rules of other software survive only by passing through Clean into the builder that the
// firewall then fills and applies.
//
// Both operations are pure functions of the parsed live set they are given (the firewall state's
// copy of it) and report only through the debug callback, at level 2; an empty callback is not
// called. Safe to call from several tasks at once.
#include <functional>
#include <string>
#include <vector>

#include "kx_iptables/iptables.h"

namespace hzn_firewall {

// A log or debug callback of the firewall: a level number and a text.
using TCallback = std::function<void(int level, const std::string& text)>;

struct TCleanResult {
  std::vector<kx_iptables::TIPTablesTable> Tables;  // the live set's tables, unchanged
  std::vector<kx_iptables::TIPTablesChain> Chains;  // the kept chains, in input order
  std::vector<kx_iptables::TIPTablesRule> Rules;    // the kept rules, in input order
};

// The former update servers whose INPUT accepts the product left in the filter table; each is
// matched as a whole address, so a rule for a neighbouring address is not taken for one of them.
inline constexpr const char* kServerAddresses[] = {
    "192.0.2.10", "192.0.2.11", "198.51.100.20", "198.51.100.21", "203.0.113.30", "203.0.113.31",
};

// Whether a chain is one of the capability probe's scratch chains (TEST-CREATE1, TEST-CREATE2): the
// probe removes them, but one killed halfway leaves them in the live set.
bool _probe_scratch(const kx_iptables::TIPTablesChain& chain);

// Drops the product's chains (KX-…, LOCAL-<digit>-…, the retired active-response chains, the
// capability probe's scratch chains), every rule in them or jumping to them, every rule with "KX-"
// in a value, and the product's fixed INPUT rules of the filter table; keeps everything else in
// order.
TCleanResult Clean(const kx_iptables::TIPTables& live, const TCallback& debug);

// A new builder holding what Clean keeps: every table of the live set, the kept chains with their
// policies and counters, the kept rules appended in order as iptables-save printed them (a rule
// equal to one already in its chain falls away). What the builder could not carry is in its
// Refused(): applying it would delete those rules, so the caller must not. The firewall adds its
// own chains and rules to it and renders it.
kx_iptables::TIPTablesOut CleanAlt(const kx_iptables::TIPTables& live, const TCallback& debug);

}  // namespace hzn_firewall
