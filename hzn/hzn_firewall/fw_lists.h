#pragma once
// The one way the builders read the lists that hznd and admins write: line files and JSON lists.
//
// A list is opened without waiting (a FIFO at its path cannot hold up a start), taken only when it
// is a regular file (a link to one is fine), and read up to kListMax bytes. A leading UTF-8 BOM
// and CRLF line ends are good input. One bad line or entry costs itself: a line longer than the
// line limit, or a JSON entry of the wrong form, is skipped with a level-0 message that names the
// file and the line or entry. A file that cannot be used as a whole (not a regular file, over the
// bound, unreadable, not decodable, not a list) is reported to the caller, whose row keeps its
// last good list in force (LastRules: the newest one that was in force) and says so. A missing file is told apart: each row keeps
// its own rule for a list that is not there.
// Runs on the engine's one task.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_firewall/engine.h"
#include "kx/error.h"
#include "kx/json.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

// Well above the largest list hznd writes (a deny list of 1.2 million entries is 58 MB), and
// below what would exhaust the host: a link to /dev/zero or a runaway file stops here.
inline constexpr size_t kListMax = size_t{256} << 20;

// A parser sized for a larger list is freed once the list is decoded.
inline constexpr size_t kParserKeep = size_t{32} << 20;

// What became of a list file.
struct TListRead {
  bool Missing = false;  // nothing at the path: the row's own rule for a missing list applies
  // Cannot be used as a whole: "<path> cannot be read (<why>)" or "... cannot be decoded (...)";
  // for a missing file the open error.
  kx::Error Unusable;
  bool ok() const { return !Missing && !Unusable; }
};

// A list file read whole, its BOM left out of Text.
struct TListFile {
  TListRead Read;
  std::string Data;
  std::string_view Text() const;
};
TListFile ReadListFile(const std::string& path);

// The lines of a list file in order, each with its 1-based line number, without CR before LF. A
// line that does not fit into kx::kFileLineMax bytes with its line end is skipped with
// "hzn_firewall.<who>:error:<path> line <n>: skipped, longer than 65536 bytes".
struct TListLine {
  size_t No;
  std::string Text;
};
TListRead ReadListLines(const std::string& path, std::string_view who,
                        std::vector<TListLine>& lines);
// The lines alone, for lists whose messages need no line number.
TListRead ReadListStrings(const std::string& path, std::string_view who,
                          std::vector<std::string>& lines);

// Level-0 messages of a skipped line or entry: "hzn_firewall.<who>:error:<path> line <n>:
// skipped, <why>" and "hzn_firewall.<who>:error:<path> entry <n> skipped: <why>" (n from 1). A
// reason over 512 bytes is cut there, "..." marking the cut: it may quote a value of megabytes.
void SkipLine(std::string_view who, std::string_view path, size_t no, std::string_view why);
void SkipEntry(std::string_view who, std::string_view path, size_t no, std::string_view why);

// A JSON list read entry by entry: each entry that decodes goes to take(position from 0, value)
// in file order; one that does not is skipped with SkipEntry. null is the empty list. A file that
// is no JSON list at all is Unusable ("<path> cannot be decoded (<why>)").
template <class T, class Take>
TListRead ReadJSONEach(const std::string& path, std::string_view who, Take&& take) {
  TListFile f = ReadListFile(path);
  if (!f.Read.ok()) return f.Read;
  if (kx::Error err = kx::json::UnmarshalVisit<T>(
          f.Text(), take,
          [&](size_t at, const kx::Error& e) { SkipEntry(who, path, at + 1, e.text()); }))
    f.Read.Unusable = kx::Err(path + " cannot be decoded (" + err.text() + ")");
  // A deny list's parse takes twice its size and more; the set load that follows needs room.
  if (f.Data.size() > kParserKeep) kx::json::detail::ReleaseParser();
  return f.Read;
}
template <class T>
TListRead ReadJSONList(const std::string& path, std::string_view who, std::vector<T>& out) {
  out.clear();
  return ReadJSONEach<T>(path, who, [&out](size_t, T&& v) { out.push_back(std::move(v)); });
}

// The rules that a chain of the product held where it was last in force, and where that was, as
// a row's message names it: the live set as this start found it ("the rule set in force"), else
// the record of the rule set last in force ("the rule set last in force (<path>)"). nullopt when
// neither has the chain.
struct TLastRules {
  std::vector<kx_iptables::TIPTablesRule> Rules;
  std::string From;
};
std::optional<TLastRules> LastRules(std::string_view table, std::string_view chain);
// Appends to `chain` of `out` the last good rules of `from` (LastRules) that `keep` accepts (all
// when empty); returns where they were in force, nullopt when there was no such chain.
std::optional<std::string> KeepLastRules(
    kx_iptables::TIPTablesOut& out, std::string_view table, std::string_view from,
    std::string_view chain,
    const std::function<bool(const kx_iptables::TIPTablesRule&)>& keep = {});
// "<what> keeps its last good rules from <where>", or `none` when nothing was kept.
std::string KeptText(std::string_view what, const std::optional<std::string>& from,
                     std::string_view none);
// A whole-file failure as a row's error: "hzn_firewall.<who>:error:<Unusable>", and with what
// stays in force: "..., <outcome>".
kx::Error ListError(std::string_view who, const TListRead& read);
kx::Error ListKept(std::string_view who, const TListRead& read, std::string_view outcome);

}  // namespace hzn_firewall
