#include "hzn/hzn_firewall/fw_lists.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "kx/go.h"
#include "kx/scanner.h"
#include "kx_file/file.h"

namespace hzn_firewall {

namespace {
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
}  // namespace

std::string_view TListFile::Text() const {
  std::string_view text = Data;
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  return text;
}

TListFile ReadListFile(const std::string& path) {
  TListFile f;
  kx::Result<std::string> data = kx_file::FileReadRegular(path, nullptr, kListMax);
  if (data.ok()) {
    f.Data = std::move(*data);
    return f;
  }
  // The status query tells a missing list from one that is there but unusable.
  f.Read.Missing = !kx_file::FileExists(path);
  f.Read.Unusable = kx::Err(path + " cannot be read (" + data.error().text() + ")");
  if (f.Read.Missing) f.Read.Unusable = data.error();
  return f;
}

namespace {
// A reason quotes outside values: one of a megabyte must not make a log line of a megabyte.
constexpr size_t kWhyMax = 512;

std::string_view cut(std::string_view why, std::string& tail) {
  if (why.size() <= kWhyMax) return why;
  size_t n = kWhyMax;
  // Never cut a UTF-8 sequence in two.
  while (n > 0 && (static_cast<unsigned char>(why[n]) & 0xC0) == 0x80) --n;
  tail = "...";
  return why.substr(0, n);
}
}  // namespace

void SkipLine(std::string_view who, std::string_view path, size_t no, std::string_view why) {
  std::string tail;
  Log(fmt::format("hzn_firewall.{}:error:{} line {}: skipped, {}{}", who, path, no,
                  cut(why, tail), tail));
}

void SkipEntry(std::string_view who, std::string_view path, size_t no, std::string_view why) {
  std::string tail;
  Log(fmt::format("hzn_firewall.{}:error:{} entry {} skipped: {}{}", who, path, no,
                  cut(why, tail), tail));
}

namespace {

// Splits as the line scanner does, except that a line over the limit costs only itself.
template <class Add>
TListRead each_line(const std::string& path, std::string_view who, Add&& add) {
  TListFile f = ReadListFile(path);
  if (!f.Read.ok()) return f.Read;
  std::string_view text = f.Text();
  for (size_t no = 1; !text.empty(); ++no) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() >= kx::kFileLineMax) {
      SkipLine(who, path, no, fmt::format("longer than {} bytes", kx::kFileLineMax));
      continue;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    add(no, line);
  }
  return f.Read;
}

}  // namespace

TListRead ReadListLines(const std::string& path, std::string_view who,
                        std::vector<TListLine>& lines) {
  lines.clear();
  return each_line(path, who, [&](size_t no, std::string_view line) {
    lines.push_back({no, std::string(line)});
  });
}

TListRead ReadListStrings(const std::string& path, std::string_view who,
                          std::vector<std::string>& lines) {
  lines.clear();
  return each_line(path, who,
                   [&](size_t, std::string_view line) { lines.emplace_back(line); });
}

namespace {

std::optional<std::vector<kx_iptables::TIPTablesRule>> chain_rules(
    const kx_iptables::TIPTables& set, std::string_view table, std::string_view chain) {
  bool found = false;
  for (const auto& c : set.Chains) found = found || (c.TableName == table && c.Name == chain);
  if (!found) return std::nullopt;
  std::vector<kx_iptables::TIPTablesRule> rules;
  for (const auto& r : set.Rules)
    if (r.TableName == table && r.ChainName == chain) rules.push_back(r);
  return rules;
}

}  // namespace

std::optional<TLastRules> LastRules(std::string_view table, std::string_view chain) {
  // The live set is newer than any record; the stop snapshot that this start restored is not
  // looked at, as it may be older than a later start.
  if (auto rules = chain_rules(RulesInForce(), table, chain))
    return TLastRules{std::move(*rules), "the rule set in force"};
  if (const kx_iptables::TIPTables* last = RulesLastInForce())
    if (auto rules = chain_rules(*last, table, chain))
      return TLastRules{std::move(*rules),
                        fmt::format("the rule set last in force ({})", kLastInForcePath)};
  return std::nullopt;
}

std::optional<std::string> KeepLastRules(
    kx_iptables::TIPTablesOut& out, std::string_view table, std::string_view from,
    std::string_view chain, const std::function<bool(const kx_iptables::TIPTablesRule&)>& keep) {
  std::optional<TLastRules> last = LastRules(table, from);
  if (!last) return std::nullopt;
  const std::string t(table), c(chain);
  for (kx_iptables::TIPTablesRule& rule : last->Rules) {
    if (keep && !keep(rule)) continue;
    rule.ChainName = c;
    rule.Idx = -1;
    // Applied once already, as iptables-save printed it back or the engine rendered it.
    out.RuleAddLive(t, c, std::move(rule));
  }
  return std::move(last->From);
}

std::string KeptText(std::string_view what, const std::optional<std::string>& from,
                     std::string_view none) {
  if (!from) return std::string(none);
  return fmt::format("{} keeps its last good rules from {}", what, *from);
}

kx::Error ListError(std::string_view who, const TListRead& read) {
  return kx::Err(fmt::format("hzn_firewall.{}:error:{}", who, read.Unusable.text()));
}

kx::Error ListKept(std::string_view who, const TListRead& read, std::string_view outcome) {
  return kx::Err(ListError(who, read).text() + ", " + std::string(outcome));
}

}  // namespace hzn_firewall
