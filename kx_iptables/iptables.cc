#include "kx_iptables/iptables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <utility>

#include "kx/go.h"
#include "kx/scanner.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"

namespace kx_iptables {

namespace {

// Set by Init before any other task runs; read-only afterwards. The path is looked up beside the
// program's other start-up work and waited for on first use.
std::shared_future<std::string> g_path_save;
bool g_in_container = false;

const std::string& path_save() {
  static const std::string none;
  return g_path_save.valid() ? g_path_save.get() : none;
}

// iptables-save prints bytes, not necessarily UTF-8 (comments and string matches carry whatever
// they were given); Latin-1 matching lets "." and "\S" take every byte instead of stopping at an
// invalid UTF-8 sequence.
RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 table{R"(^\*([a-z]+)$)", ByteOptions()};
  RE2 chain{R"(^\:(\S+) (\S+) \[(\d+):(\d+)\]$)", ByteOptions()};
  RE2 rule{R"(^-A ([^\s]*) (.*))", ByteOptions()};
  // iptables-save prints a rule without matches or target as the chain alone, with no blank.
  RE2 empty_rule{R"(^-A (\S+)$)", ByteOptions()};
  RE2 counters{R"(:(.*?)\[\d+.*)", ByteOptions()};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

int64_t ParseCounter(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Splits a rule text at single blanks after folding each pair of blanks into one (one left-to-
// right pass, so three blanks leave an empty token), both only outside double-quoted spans. A
// span opens at any double quote and closes at the next one not escaped by a backslash, as
// iptables-restore reads its input.
std::vector<std::string> SplitRule(std::string_view text) {
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ' ')) + 1);
  std::string cur;
  bool quoted = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      cur += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == ' ') {
      if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      tokens.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '"') quoted = true;
    cur += c;
  }
  tokens.push_back(std::move(cur));
  return tokens;
}

bool StartsElement(const std::string& token) { return token == "!" || token.starts_with('-'); }

struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& k) const {
    size_t h = std::hash<std::string>{}(k.first);
    return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace

void Init() {
  g_path_save = {};
  g_in_container = kx_file::FileExists("/.dockerenv");
  if (g_in_container) return;
  g_path_save = kx_exec::Background([] {
                  kx_exec::TCmdResult r = kx_exec::Exec("which", {"iptables-save"});
                  return r.ExitCode == 0 && !r.Out_s.empty() ? r.Out_s[0] : std::string();
                }).share();
}

const std::string& PathSave() { return path_save(); }

kx::Result<std::vector<std::string>> GetCurrentSlice() {
  if (g_in_container) return std::vector<std::string>{};
  const std::string& path = path_save();
  if (path.empty()) {
    return kx::Err("kx_iptables.GetCurrentSlice:error:iptables-save not found");
  }
  kx_exec::TCmdResult r = kx_exec::Exec(path, {}, kRuleSetRun);
  if (r.ExitCode != 0) {
    return kx::Err(fmt::format("Failed to execute {} ({})", path, r.ExitCode));
  }
  if (!r.Err_s.empty()) {
    return kx::Err(fmt::format("kx_iptables.GetCurrentSlice:error:{}", r.Err_s));
  }
  // Split here rather than take Out_s: a line over the limit must fail the read, not silently end
  // the list and have the rules after it dropped by the next restore.
  kx::Result<std::vector<std::string>> lines = kx::SplitLines(r.Out_b, kx::kCommandLineMax);
  if (!lines.ok()) {
    return kx::Err(
        fmt::format("kx_iptables.GetCurrentSlice:error:{}: {}", path, lines.error().text()));
  }
  return lines;
}

std::string ComparisonText(const std::vector<std::string>& lines) {
  std::string out;
  bool first = true;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    if (!first) out += '\n';
    first = false;
    if (line[0] == ':') {
      std::string l = line;
      RE2::GlobalReplace(&l, P().counters, R"(\1)");
      out += l;
    } else {
      out += line;
    }
  }
  return out;
}

kx::Result<std::string> GetForComparison() {
  kx::Result<std::vector<std::string>> lines = GetCurrentSlice();
  if (!lines.ok()) return lines.error();
  return ComparisonText(*lines);
}

TIPTables ParseLines(const std::vector<std::string>& lines) {
  const Patterns& p = P();
  TIPTables t;
  std::string table;
  std::unordered_map<std::pair<std::string, std::string>, int64_t, PairHash> counts;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '*') {
      std::string name = kx::TrimSpace(line);
      std::string short_name;
      if (RE2::PartialMatch(name, p.table, &short_name)) name = std::move(short_name);
      if (name != table) {
        t.Tables.push_back({name});
        table = std::move(name);
      }
    } else if (line[0] == ':') {
      re2::StringPiece packets, bytes;
      TIPTablesChain c;
      if (!RE2::PartialMatch(line, p.chain, &c.Name, &c.Policy, &packets, &bytes)) continue;
      c.TableName = table;
      c.Packets = ParseCounter({packets.data(), packets.size()});
      c.Bytes = ParseCounter({bytes.data(), bytes.size()});
      t.Chains.push_back(std::move(c));
    } else if (line.starts_with("-A")) {
      std::string chain;
      re2::StringPiece text;
      if (!RE2::PartialMatch(line, p.rule, &chain, &text) &&
          !RE2::PartialMatch(line, p.empty_rule, &chain)) {
        continue;
      }
      // Rules of the retired country chains are left out so they fall away on the next restore.
      if (chain == "VSR-GEO-BLACKLIST" || chain == "VSR-GEO-BLACKLIST-LOG") continue;
      int64_t& n = counts[{table, chain}];
      ++n;
      t.Rules.push_back(_line_to_rule(table, chain, n, {text.data(), text.size()}));
    }
  }
  return t;
}

kx::Result<TIPTables> Get() {
  kx::Result<std::vector<std::string>> lines = GetCurrentSlice();
  if (!lines.ok()) return lines.error();
  return ParseLines(*lines);
}

TIPTablesRule _line_to_rule(const std::string& table, const std::string& chain, int64_t idx,
                            std::string_view text) {
  TIPTablesRule r;
  r.TableName = table;
  r.ChainName = chain;
  r.Idx = idx;
  r.Raw = SplitRule(text);
  const std::vector<std::string>& raw = r.Raw;
  r.Elements.reserve(raw.size() / 2 + 1);
  size_t i = 0;
  auto skip_empty = [&] {
    while (i < raw.size() && raw[i].empty()) ++i;
  };
  while (true) {
    skip_empty();
    if (i >= raw.size()) break;
    TIPTablesRuleElement e;
    if (raw[i] == "!") {
      e.IsInverted = true;
      ++i;
      skip_empty();
    }
    if (i < raw.size() && raw[i].starts_with('-')) {
      e.Flag = raw[i];
      ++i;
    }
    for (skip_empty(); i < raw.size() && !StartsElement(raw[i]); ++i, skip_empty()) {
      if (!e.Param.empty()) e.Param += ' ';
      e.Param += raw[i];
    }
    // A "!" with nothing after it (at the end, or before another "!") makes no element.
    if (e.Flag.empty() && e.Param.empty()) continue;
    r.Elements.push_back(std::move(e));
  }
  return r;
}

TIPTablesRule LineToRule(const std::string& table, const std::string& chain,
                         std::string_view text) {
  return _line_to_rule(table, chain, -1, text);
}

std::string TIPTablesRule::BuildRaw() const {
  size_t size = 4 + ChainName.size();
  for (const TIPTablesRuleElement& e : Elements) size += 4 + e.Flag.size() + e.Param.size();
  std::string s;
  s.reserve(size);
  s += "-A ";
  s += ChainName;
  s += ' ';
  for (const TIPTablesRuleElement& e : Elements) {
    if (e.IsInverted) s += "! ";
    s += e.Flag;
    s += ' ';
    if (!e.Param.empty()) {
      s += e.Param;
      s += ' ';
    }
  }
  // The line begins with "-A", so only its end can need trimming; the full Unicode trim is left
  // for the rare line that ends in a byte outside ASCII.
  for (;;) {
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0x80) s = kx::TrimSpace(s);
    // A "!" the trim left at the end (its element held nothing else) reads back as no element,
    // and iptables-restore refuses it: it goes too, so the line reads back as it was built.
    if (!s.ends_with(" !")) return s;
    s.resize(s.size() - 2);
  }
}

namespace {

// True when a double-quoted span is still open at the end of the text, read as iptables-restore
// reads it (a backslash escapes the next byte inside a span).
bool quote_left_open(std::string_view text) {
  bool quoted = false;
  bool escaped = false;
  for (char c : text) {
    if (!quoted) {
      quoted = c == '"';
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = false;
    }
  }
  return quoted;
}

bool holds_any(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

constexpr std::string_view kLineBreakOrNul{"\r\n\0", 3};
constexpr std::string_view kLineFeedOrNul{"\n\0", 2};

}  // namespace

bool TextRefused(std::string_view text) {
  return holds_any(text, kLineBreakOrNul) || quote_left_open(text);
}

bool LiveTextRefused(std::string_view text) {
  return holds_any(text, kLineFeedOrNul) || quote_left_open(text);
}

bool TableNameRefused(std::string_view name) {
  if (name.empty()) return true;
  for (char c : name) {
    if (c < 'a' || c > 'z') return true;
  }
  return false;
}

bool RuleRefused(const TIPTablesRule& rule) { return TextRefused(rule.BuildRaw()); }

TIPTablesOut::TIPTablesOut(TIPTablesOut&& other) noexcept {
  std::lock_guard lock(other.mu_);
  // Moving the hash sets keeps their nodes, so the rendered lines stay where `lines` points.
  tables_ = std::move(other.tables_);
  table_pos_ = std::move(other.table_pos_);
  index_ = std::move(other.index_);
  refused_ = std::move(other.refused_);
  other.refused_.clear();
  other.tables_.clear();
  other.table_pos_.clear();
  other.index_.clear();
}

void TIPTablesOut::TableAdd(const std::string& table) {
  std::lock_guard lock(mu_);
  if (TableNameRefused(table)) {
    refused_.push_back("*" + table);
    return;
  }
  if (table_pos_.contains(table)) return;
  table_pos_.emplace(table, tables_.size());
  tables_.push_back({table, {}});
  index_.emplace_back();
}

void TIPTablesOut::ChainAdd(const std::string& table, const std::string& chain) {
  std::lock_guard lock(mu_);
  auto t = table_pos_.find(table);
  if (t == table_pos_.end()) return;
  if (holds_any(chain, kLineBreakOrNul)) {
    refused_.push_back("-t " + table + " -N " + chain);
    return;
  }
  TableIndex& index = index_[t->second];
  std::vector<TIPTablesOutChain>& chains = tables_[t->second].Chains;
  if (!index.chains.emplace(chain, chains.size()).second) return;
  chains.push_back({chain, "", 0, 0, {}});
  index.chain_index.emplace_back();
}

void TIPTablesOut::ChainSetAll(const std::string& table, const std::string& chain,
                               const std::string& policy, int64_t packets, int64_t bytes) {
  std::lock_guard lock(mu_);
  auto t = table_pos_.find(table);
  if (t == table_pos_.end()) return;
  auto c = index_[t->second].chains.find(chain);
  if (c == index_[t->second].chains.end()) return;
  if (holds_any(policy, kLineBreakOrNul)) {
    refused_.push_back("-t " + table + " -P " + chain + " " + policy);
    return;
  }
  TIPTablesOutChain& ch = tables_[t->second].Chains[c->second];
  ch.Policy = policy;
  ch.Packets = packets;
  ch.Bytes = bytes;
}

template <class Rule>
void TIPTablesOut::rule_add(const std::string& table, const std::string& chain, Rule&& rule,
                            bool live) {
  auto t = table_pos_.find(table);
  if (t == table_pos_.end()) return;
  TableIndex& index = index_[t->second];
  auto c = index.chains.find(chain);
  if (c == index.chains.end()) return;
  std::string raw = rule.BuildRaw();
  if (live ? LiveTextRefused(raw) : TextRefused(raw)) {
    refused_.push_back("-t " + table + " " + raw);
    return;
  }
  ChainIndex& ci = index.chain_index[c->second];
  auto [line, added] = ci.raws.insert(std::move(raw));
  if (!added) return;
  std::vector<TIPTablesRule>& rules = tables_[t->second].Chains[c->second].Rules;
  const auto n = static_cast<int64_t>(rules.size());
  const int64_t idx = rule.Idx;
  int64_t at = n;
  if (idx == 0 || idx == 1) {
    at = 0;
  } else if (idx >= 2 && idx <= n - 1) {
    at = idx;
  }
  ci.lines.insert(ci.lines.begin() + at, &*line);
  rules.insert(rules.begin() + at, std::forward<Rule>(rule));
}

void TIPTablesOut::RuleAdd(const std::string& table, const std::string& chain,
                           const TIPTablesRule& rule) {
  std::lock_guard lock(mu_);
  rule_add(table, chain, rule, false);
}

void TIPTablesOut::RuleAdd(const std::string& table, const std::string& chain,
                           TIPTablesRule&& rule) {
  std::lock_guard lock(mu_);
  rule_add(table, chain, std::move(rule), false);
}

void TIPTablesOut::RuleAddLive(const std::string& table, const std::string& chain,
                               const TIPTablesRule& rule) {
  std::lock_guard lock(mu_);
  rule_add(table, chain, rule, true);
}

void TIPTablesOut::RuleAddLive(const std::string& table, const std::string& chain,
                               TIPTablesRule&& rule) {
  std::lock_guard lock(mu_);
  rule_add(table, chain, std::move(rule), true);
}

std::vector<std::string> TIPTablesOut::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

std::string TIPTablesOut::Generate() const {
  std::lock_guard lock(mu_);
  std::string out;
  auto it = std::back_inserter(out);
  for (size_t ti = 0; ti < tables_.size(); ++ti) {
    const TIPTablesOutTable& t = tables_[ti];
    fmt::format_to(it, "*{}\n", t.Name);
    for (const TIPTablesOutChain& c : t.Chains) {
      fmt::format_to(it, ":{} {} [{}:{}]\n", c.Name, c.Policy.empty() ? "-" : c.Policy,
                     c.Packets, c.Bytes);
    }
    for (const ChainIndex& ci : index_[ti].chain_index) {
      for (const std::string* line : ci.lines) {
        out += *line;
        out += '\n';
      }
    }
    out += "COMMIT\n";
  }
  out += '\n';
  return out;
}

}  // namespace kx_iptables
