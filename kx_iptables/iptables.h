#pragma once
// The toolset's model of an iptables rule set, in both directions.
//
// Reading: Get runs iptables-save and parses the live set into tables, chains (with policy and
// counters) and rules split into elements; GetForComparison gives a normalised text of the live
// set for change detection. ParseLines and ComparisonText do the same work on lines that are
// already at hand.
//
// Writing: TIPTablesOut collects tables, chains and rules and renders them as iptables-restore
// input. iptables-restore replaces every table named in its input, so the builder is always filled
// from the whole live set first and the caller's own chains and rules are added to it.
//
// Rule texts are split into tokens at blanks, and doubled blanks are folded, only outside
// double-quoted spans: iptables-save prints a value such as --comment "a  b" quoted and verbatim,
// and a rule of other software must come back from a round trip unchanged. A quoted span begins
// at a double quote and ends at the next double quote not escaped by a backslash, as
// iptables-restore reads it.
//
// Refused texts: a table name that is not a run of lower-case letters; a chain name or policy
// that holds a line break (CR or LF) or NUL; a rule line from a builder (RuleAdd) that holds a
// line break or NUL or leaves a double-quoted span open (iptables-restore would read the rest of
// the line into the value). A rule read from the live set (RuleAddLive) is carried byte for byte,
// TABs and other bytes in quoted values included, and refused only where iptables-restore could
// not take it back as it stands: a LF or NUL, or a quoted span left open, which is what
// iptables-save prints for a value that holds a line break (the rule is then cut in two lines).
// A refused text is not added, so Generate never renders one, and it is noted in Refused(): the
// caller tells a builder's refused rule (a fault of that builder) from a live rule it cannot
// carry (whose loss the next restore would make permanent).
//
// The iptables-save path is looked up once, by Init at program start (the first reader waits for
// it); after that the reading functions may run from several tasks at once. Every method of
// TIPTablesOut but Tables takes the builder's lock.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kx/error.h"
#include "kx/json.h"
#include "kx_exec/exec.h"

namespace kx_iptables {

struct TIPTablesTable {
  std::string Name;
};
KX_JSON(TIPTablesTable, KX_FIELD(Name, "Name"))

struct TIPTablesChain {
  std::string Name;
  std::string TableName;  // the table it was listed under
  std::string Policy;     // "-" for a user chain, as listed
  int64_t Packets = 0;
  int64_t Bytes = 0;
};
KX_JSON(TIPTablesChain, KX_FIELD(Name, "Name"), KX_FIELD(TableName, "TableName"),
        KX_FIELD(Policy, "Policy"), KX_FIELD(Packets, "Packets"), KX_FIELD(Bytes, "Bytes"))

struct TIPTablesRuleElement {
  bool IsInverted = false;  // a "!" stood before the element
  std::string Flag;         // "-s", "-m", "--dport", "-j"; empty when the element has no option
  std::string Param;        // the value tokens joined by single blanks
};
KX_JSON(TIPTablesRuleElement, KX_FIELD(IsInverted, "IsInverse"), KX_FIELD(Flag, "Flag"),
        KX_FIELD(Param, "Param"))

struct TIPTablesRule {
  std::string TableName;
  std::string ChainName;
  // Parsed: the 1-based position within its table and chain. To be added: the wanted position
  // (see TIPTablesOut::RuleAdd).
  int64_t Idx = 0;
  std::vector<TIPTablesRuleElement> Elements;
  std::vector<std::string> Raw;  // the rule text's tokens; may hold empty tokens

  // The rule line: "-A <chain> " and the elements, each as ["! "]Flag" "[Param" "], trimmed. An
  // element without a flag therefore leaves two blanks before its value.
  std::string BuildRaw() const;
};
KX_JSON(TIPTablesRule, KX_FIELD(TableName, "TableName"), KX_FIELD(ChainName, "ChainName"),
        KX_FIELD(Idx, "Idx"), KX_FIELD(Elements, "Elements"), KX_FIELD(Raw, "Raw"))

// The parsed live set; each list in iptables-save order, all tables together.
struct TIPTables {
  std::vector<TIPTablesTable> Tables;
  std::vector<TIPTablesChain> Chains;
  std::vector<TIPTablesRule> Rules;
};
KX_JSON(TIPTables, KX_FIELD(Tables, "Tables"), KX_FIELD(Chains, "Chains"),
        KX_FIELD(Rules, "Rules"))

// The bounds of an iptables-save or iptables-restore of a whole rule set. Besides the product's
// few rules (its lists live in kernel sets), a host may keep tens of thousands of rules of other
// software: a listing of tens of MB, and a restore of tens of seconds on a loaded host or with the
// nft back end. The bounds leave several times that; a cut run would fail a start or a stop.
inline constexpr size_t kRuleSetMaxOutput = size_t{256} << 20;
inline const kx_exec::TExecOptions kRuleSetRun = {.MaxOutput = kRuleSetMaxOutput,
                                                  .Limit = std::chrono::minutes(5)};

// Start-up step: looks up iptables-save with `which`, except inside a container (/.dockerenv
// exists), where the live set reads as empty. Runs once, before any other call.
void Init();
// The iptables-save path found by Init; empty when none was found or in a container.
const std::string& PathSave();

// The lines of iptables-save. Inside a container: no lines and no error. Outside, an error when
// iptables-save was not found or did not run, "Failed to execute <path> (<status>)" when it ended
// with a non-zero status, and an error when a line exceeds the command line limit (the set would
// otherwise be cut short and the rest of it lost on the next restore).
kx::Result<std::vector<std::string>> GetCurrentSlice();
// The live set normalised for change detection (ComparisonText of GetCurrentSlice).
kx::Result<std::string> GetForComparison();
// The parsed live set (ParseLines of GetCurrentSlice); on an error an empty set and the error.
kx::Result<TIPTables> Get();

// Comment and empty lines dropped, the counters of chain lines cut off, lines joined by "\n".
std::string ComparisonText(const std::vector<std::string>& lines);
// Parses iptables-save lines. Lines that match no form are ignored; rules of the chains
// VSR-GEO-BLACKLIST and VSR-GEO-BLACKLIST-LOG are dropped (their chains stay). A rule without
// matches or target, which iptables-save prints as "-A <chain>" alone, is a rule without
// elements, so that it too survives a round trip.
TIPTables ParseLines(const std::vector<std::string>& lines);

// Splits a rule text (what follows "-A <chain> ") into Raw and Elements.
TIPTablesRule _line_to_rule(const std::string& table, const std::string& chain, int64_t idx,
                            std::string_view text);
// A rule to be appended (position -1).
TIPTablesRule LineToRule(const std::string& table, const std::string& chain,
                         std::string_view text);

// True when a chain name, policy or builder's rule line may not reach an iptables-restore file:
// it holds CR, LF or NUL (a rule line also when a quoted span stays open).
bool TextRefused(std::string_view text);
// True when a rule line read from the live set cannot be carried to iptables-restore unchanged:
// it holds LF or NUL, or a double-quoted span stays open at its end.
bool LiveTextRefused(std::string_view text);
// True when a table name is not a run of lower-case letters (the only form that iptables-save
// prints and iptables-restore reads back as the same table).
bool TableNameRefused(std::string_view name);
// True when RuleAdd would refuse the rule's line (BuildRaw).
bool RuleRefused(const TIPTablesRule& rule);

struct TIPTablesOutChain {
  std::string Name;
  std::string Policy;  // empty renders as "-"
  int64_t Packets = 0;
  int64_t Bytes = 0;
  std::vector<TIPTablesRule> Rules;  // in chain order
};

struct TIPTablesOutTable {
  std::string Name;
  std::vector<TIPTablesOutChain> Chains;  // in the order added
};

// The rule-set builder. Table names are unique in it, chain names unique within their table, and
// no two rules of a chain render to the same BuildRaw text. Name lookups and the duplicate test
// are hashed, so filling a builder is linear in the number of rules. Calls on a table or chain
// that is not there, and calls with a refused text, do nothing and report nothing.
class TIPTablesOut {
 public:
  TIPTablesOut() = default;
  // Takes over another builder's contents (the other is left empty), so that a builder filled
  // from the live set can be handed on to be added to.
  TIPTablesOut(TIPTablesOut&& other) noexcept;
  TIPTablesOut& operator=(TIPTablesOut&&) = delete;
  TIPTablesOut(const TIPTablesOut&) = delete;
  TIPTablesOut& operator=(const TIPTablesOut&) = delete;

  void TableAdd(const std::string& table);
  void ChainAdd(const std::string& table, const std::string& chain);
  void ChainSetAll(const std::string& table, const std::string& chain, const std::string& policy,
                   int64_t packets, int64_t bytes);
  // Places the rule by its Idx: 0 or 1 first; from 2 up to the number of rules less one with
  // exactly Idx rules before it; any other value (-1 among them) last. A rule whose BuildRaw text
  // is already in the chain, or is refused, is not added.
  void RuleAdd(const std::string& table, const std::string& chain, const TIPTablesRule& rule);
  void RuleAdd(const std::string& table, const std::string& chain, TIPTablesRule&& rule);
  // RuleAdd for a rule read from the live set: refused only by LiveTextRefused.
  void RuleAddLive(const std::string& table, const std::string& chain, const TIPTablesRule& rule);
  void RuleAddLive(const std::string& table, const std::string& chain, TIPTablesRule&& rule);
  // What was refused so far, in order, one text each: "*<table>" for a table, "-t <table> -N
  // <chain>" for a chain, "-t <table> -P <chain> <policy>" for a policy, "-t <table> <rule
  // line>" for a rule. The texts hold the refused bytes as they were given.
  std::vector<std::string> Refused() const;
  // The iptables-restore text: per table "*name", its chain lines ":name policy [packets:bytes]"
  // (policy "-" when empty), its rules chain after chain, "COMMIT"; then one more "\n".
  std::string Generate() const;

  // The tables in the order added. The reference is valid while no other call changes the
  // builder; read it when no other task adds to it.
  const std::vector<TIPTablesOutTable>& Tables() const { return tables_; }

 private:
  struct ChainIndex {
    std::unordered_set<std::string> raws;   // BuildRaw of the chain's rules
    std::vector<const std::string*> lines;  // parallel to Rules: each rule's entry in raws
  };
  struct TableIndex {
    std::unordered_map<std::string, size_t> chains;  // name → position in Chains
    std::vector<ChainIndex> chain_index;             // parallel to Chains
  };

  // `table` and `chain` may refer into `rule`: it is moved only once they are no longer used.
  template <class Rule>
  void rule_add(const std::string& table, const std::string& chain, Rule&& rule, bool live);

  mutable std::mutex mu_;
  std::vector<TIPTablesOutTable> tables_;
  std::unordered_map<std::string, size_t> table_pos_;  // name → position in tables_
  std::vector<TableIndex> index_;                      // parallel to tables_
  std::vector<std::string> refused_;
};

}  // namespace kx_iptables
