/*
 * Turns alerts into three kinds of per-day totals and carries each between memory and a JSON file.
 * The three records share one life cycle: Init or InitClean empties the tables and sets Path from
 * the date key, Add folds in one alert at a time, and ToFile writes to that Path, so one of the
 * first two must come before ToFile. Add and ToFile take the record's mutex, while Init and
 * InitClean do not. The templates load and to_file hold the file handling the records have in
 * common.
 */
#include "hzn/hzn_aggregator/hzn_aggregator_typedef/typedef.h"

#include <charconv>
#include <utility>

#include "kx_file/file.h"

namespace hzn_aggregator_typedef {

namespace {

// Counting continues from what the key's file holds. A file that cannot be read or decoded counts
// as absent; a member of the wrong type is skipped while the others still load. Either is said in
// the error, which a missing file does not give. The file's own path is where it lies: a Path
// stored inside it never redirects the next write (hence the copy of the path, which decoding may
// overwrite in the record).
template <class T>
kx::Error load(T& rec, std::string path) {
  kx::Error err;
  if (kx_file::FileExists(path)) {
    kx::Result<std::string> data = kx_file::FileReadRegular(path, nullptr, kStatFileMax);
    if (!data.ok()) {
      err = data.error();
    } else if (kx::Error bad = kx::json::Unmarshal(*data, rec)) {
      err = kx::Err(path + ": " + bad.text());
    }
  }
  rec.Path = std::move(path);
  return err;
}

template <class T>
kx::Error to_file(T& rec, size_t max) {
  // Held across the write as well as the marshalling, so no Add changes the tables halfway and two
  // calls on one record cannot overlap in the file.
  std::lock_guard<std::mutex> lock(rec.mu);
  const std::string text = kx::json::Marshal(rec);
  if (text.size() > max)
    return kx::Err(rec.Path + ": " + std::to_string(text.size()) + " bytes, more than the " +
                   std::to_string(max) + " it is read with: not written");
  return kx_file::FileWriteBytes(rec.Path, text, 0600);
}

// A decimal integer with an optional sign.
bool parse_int(std::string_view s, int64_t& out) {
  // std::from_chars takes a leading minus but no plus, so one plus is dropped first; "+" and "++4"
  // are then refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits must reach the end of the text: "1e3" stops at 'e' and fails, though out has already
  // become 1. Callers must look at the result before using out.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string_view LoginFailureKind(std::string_view rule_id) {
  static constexpr std::string_view kRemote[] = {"5503",  "5710",  "5716",  "50230", "50231",
                                                 "59222", "59223", "59224", "59225", "59226",
                                                 "59227", "59228", "59229"};
  static constexpr std::string_view kNonInteractive[] = {"59327", "59328", "59329",
                                                         "59330", "59331", "59332"};
  for (std::string_view id : kRemote) {
    if (rule_id == id) return "r";
  }
  if (rule_id == "59326") return "l";
  for (std::string_view id : kNonInteractive) {
    if (rule_id == id) return "n";
  }
  return "";
}

void TLoginFailureByType::Add(std::string_view kind) {
  int64_t* counter = kind == "r"   ? &Remote
                     : kind == "l" ? &Local
                     : kind == "n" ? &NonInteractive
                                   : nullptr;
  // Leaves before Total moves, so each counted failure raises Total and exactly one of the three
  // kinds.
  if (counter == nullptr) return;
  ++Total;
  ++*counter;
}

void TLoginFailure::InitClean(std::string_view date_key) {
  Total = {};
  ByIP.clear();
  ByUser.clear();
  ByAgent.clear();
  Path = kDirLoginFailure + std::string(date_key);
}

kx::Error TLoginFailure::Init(std::string_view date_key) {
  InitClean(date_key);
  return load(*this, Path);
}

void TLoginFailure::Add(const c_ossec::TAlert& a) {
  std::lock_guard<std::mutex> lock(mu);
  // The first non-empty name in this order becomes the user; an alert without one changes no
  // table.
  const std::string* user = nullptr;
  for (const std::string* u :
       {&a.Data.Win.EventData.TargetUserName, &a.Data.DstUser, &a.User, &a.Data.SrcUser}) {
    if (!u->empty()) {
      user = u;
      break;
    }
  }
  if (user == nullptr) return;
  std::string_view kind = LoginFailureKind(a.Rule.Id);
  Total.Add(kind);
  // operator[] creates missing rows, so a rule id of no known kind still leaves rows for its
  // address, user and agent, all at zero.
  ByIP[a.Src_ip].Add(kind);
  ByUser[*user].Add(kind);
  ByAgent[a.Agent.Id][*user].Add(kind);
}

kx::Error TLoginFailure::ToFile(size_t max) { return to_file(*this, max); }

void TVulnerability::reset(std::string_view date_key) {
  Total = {};
  ByHost.clear();
  ByCVE.clear();
  ByPatch.clear();
  PatchtoCVE.clear();
  CVEtoPatch.clear();
  Path = kDirVulnerability + std::string(date_key);
}

kx::Error TVulnerability::Init(std::string_view date_key) {
  reset(date_key);
  return load(*this, Path);
}

void TVulnerability::InitClean(std::string_view date_key) { reset(date_key); }

void TVulnerability::Add(const c_ossec::TAlert& a) {
  std::lock_guard<std::mutex> lock(mu);
  const auto& v = a.Data.Vulnerability;
  const std::string& patch = v.Package.Condition;
  const std::string& agent = a.Agent.Id;
  // Made before the CVE test, so an alert without a CVE still leaves its patch with an empty set.
  // The reference stays valid because std::map never moves its nodes.
  TSet& patch_cves = PatchtoCVE[patch];
  if (!v.Cve.empty()) {
    // CVSS 3 is preferred to CVSS 2. The "0.0" branch makes the whole expression a temporary copy,
    // which the const reference keeps alive.
    const std::string& score = !v.Cvss.Cvss3.BaseScore.empty()   ? v.Cvss.Cvss3.BaseScore
                               : !v.Cvss.Cvss2.BaseScore.empty() ? v.Cvss.Cvss2.BaseScore
                                                                 : std::string("0.0");
    std::string_view list = v.Cve;
    for (;;) {
      const size_t comma = list.find(',');
      std::string cve(list.substr(0, comma));
      auto [entry, made] = ByCVE.try_emplace(cve);
      if (made) entry->second.CVSS = score;
      // Indexing alone inserts the key, which is how these maps serve as sets; a repeat changes
      // nothing.
      entry->second.Hosts[agent];
      patch_cves[cve];
      CVEtoPatch[cve][patch];
      // Must come before the prefix is removed: npos + 1 wraps to 0, nothing would be cut off and
      // the loop would never end.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // From here on the alert counts once, however many CVEs it listed.
  TVulnerabilitySeverity& host = ByHost[agent];
  ++Total.Total;
  ++host.Total;
  using S = TVulnerabilitySeverity;
  // Member pointers let one matching rule raise the same severity in the overall and the host's
  // counters. Another rule id raises Total alone.
  static constexpr std::pair<std::string_view, int64_t S::*> kSeverities[] = {
      {"23503", &S::Low}, {"23504", &S::Medium}, {"23505", &S::High}, {"23506", &S::Critical}};
  for (const auto& [rule, severity] : kSeverities) {
    if (a.Rule.Id == rule) {
      ++(Total.*severity);
      ++(host.*severity);
    }
  }
  auto [p, made] = ByPatch.try_emplace(patch);
  if (made) p->second.Severity = v.Severity;
  p->second.Hosts[agent];
}

kx::Error TVulnerability::ToFile(size_t max) { return to_file(*this, max); }

void TSCA::InitClean(std::string_view date_key) {
  Total = 0;
  ByHost.clear();
  Path = kDirSCA + std::string(date_key);
}

kx::Error TSCA::Init(std::string_view date_key) {
  InitClean(date_key);
  return load(*this, Path);
}

void TSCA::Add(const c_ossec::TAlert& a) {
  std::lock_guard<std::mutex> lock(mu);
  // The agent gets its row before the text is parsed: an unreadable count gives a new agent 0 and
  // leaves a known agent's number alone.
  int64_t& failed = ByHost[a.Agent.Id];
  int64_t n = 0;
  // Replaces instead of adding, so 7 followed by 3 gives 3. Parsing goes through n because a
  // failed parse may have written to it.
  if (parse_int(a.Data.Sca.Failed, n)) failed = n;
}

kx::Error TSCA::ToFile(size_t max) { return to_file(*this, max); }

}  // namespace hzn_aggregator_typedef
