#pragma once
// The three daily statistics of the aggregator and their files: login failures, vulnerabilities
// and SCA results of one date key, each stored as compact JSON under /var/hzn/data/stat/ in a file
// named by the date key. Sets are JSON objects whose values are empty objects; tables have sorted
// keys.
// Init reads the key's file only when it is a regular file, so a FIFO at the path never blocks; it
// says what kept a file that exists from being read whole.
// Each record carries its own lock, held by its Add and its ToFile; Init and InitClean run before
// any task shares the record.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_components/c_ossec/alert.h"
#include "kx/error.h"
#include "kx/json.h"

namespace hzn_aggregator_typedef {

using kx::json::kEmptyList;
using TSet = std::map<std::string, kx::json::Empty>;

inline constexpr char kDirLoginFailure[] = "/var/hzn/data/stat/lf/";
inline constexpr char kDirVulnerability[] = "/var/hzn/data/stat/vuln/";
inline constexpr char kDirSCA[] = "/var/hzn/data/stat/sca/";
// Above this a statistics file is not taken for one (a day's login failures of a busy host stay far
// below it); nor is one that large written: the earlier file, which reads, stays instead.
inline constexpr size_t kStatFileMax = size_t{256} << 20;

// The kind of a login-failure rule id, compared as a whole text: "r" remote, "l" local,
// "n" non-interactive, "" for any other id.
std::string_view LoginFailureKind(std::string_view rule_id);

struct TLoginFailureByType {
  std::string Key;  // never filled
  int64_t Total = 0;
  int64_t Local = 0;
  int64_t Remote = 0;
  int64_t NonInteractive = 0;
  std::vector<TLoginFailureByType> Sub;  // never filled

  // Counts one failure of a kind ("r", "l" or "n"); any other text counts nothing.
  void Add(std::string_view kind);
};
KX_JSON(TLoginFailureByType, KX_FIELD(Key, "Key"), KX_FIELD(Total, "Total"),
        KX_FIELD(Local, "Local"), KX_FIELD(Remote, "Remote"),
        KX_FIELD(NonInteractive, "NonInteractive"), KX_FIELD(Sub, "Sub"))

struct TLoginFailure {
  std::string Path;
  TLoginFailureByType Total;
  std::map<std::string, TLoginFailureByType> ByIP;
  std::map<std::string, TLoginFailureByType> ByUser;
  std::map<std::string, std::map<std::string, TLoginFailureByType>> ByAgent;  // agent, user

  // Zero counters and empty tables, then what the key's file holds. Nothing of an earlier pass
  // stays: where the file is missing, counts of a pass that was never written would otherwise
  // reach the next one.
  kx::Error Init(std::string_view date_key);
  // The same without reading the file.
  void InitClean(std::string_view date_key);
  void Add(const c_ossec::TAlert& alert);
  // Fails, leaving the file as it was, when the text would exceed `max` (kStatFileMax but in
  // tests), the bound the file is read with.
  kx::Error ToFile(size_t max = kStatFileMax);

  std::mutex mu;
};
KX_JSON(TLoginFailure, KX_FIELD(Path, "Path"), KX_FIELD(Total, "Total"),
        KX_FIELD(ByIP, "ByIP", kEmptyList), KX_FIELD(ByUser, "ByUser", kEmptyList),
        KX_FIELD(ByAgent, "ByAgent", kEmptyList))

struct TVulnerabilitySeverity {
  int64_t Critical = 0;
  int64_t High = 0;
  int64_t Medium = 0;
  int64_t Low = 0;
  int64_t Total = 0;
};
KX_JSON(TVulnerabilitySeverity, KX_FIELD(Critical, "Critical"), KX_FIELD(High, "High"),
        KX_FIELD(Medium, "Medium"), KX_FIELD(Low, "Low"), KX_FIELD(Total, "Total"))

struct TVulnerabilityCVE {
  std::string CVSS;  // the score of the first alert that named the CVE
  TSet Hosts;        // agent ids
};
KX_JSON(TVulnerabilityCVE, KX_FIELD(CVSS, "CVSS"), KX_FIELD(Hosts, "Hosts", kEmptyList))

struct TVulnerabilityPatch {
  std::string Severity;  // of the first alert with the patch key
  TSet Hosts;
};
KX_JSON(TVulnerabilityPatch, KX_FIELD(Severity, "Severity"), KX_FIELD(Hosts, "Hosts", kEmptyList))

struct TVulnerability {
  std::string Path;
  TVulnerabilitySeverity Total;
  std::map<std::string, TVulnerabilitySeverity> ByHost;
  std::map<std::string, TVulnerabilityCVE> ByCVE;
  std::map<std::string, TVulnerabilityPatch> ByPatch;  // by package condition
  std::map<std::string, TSet> PatchtoCVE;
  std::map<std::string, TSet> CVEtoPatch;

  // Zero counters and empty tables, then what the key's file holds.
  kx::Error Init(std::string_view date_key);
  // The same without reading the file: the day's totals are built afresh.
  void InitClean(std::string_view date_key);
  void Add(const c_ossec::TAlert& alert);
  // Fails, leaving the file as it was, when the text would exceed `max` (kStatFileMax but in
  // tests), the bound the file is read with.
  kx::Error ToFile(size_t max = kStatFileMax);

  std::mutex mu;

 private:
  void reset(std::string_view date_key);
};
KX_JSON(TVulnerability, KX_FIELD(Path, "Path"), KX_FIELD(Total, "Total"),
        KX_FIELD(ByHost, "ByHost", kEmptyList), KX_FIELD(ByCVE, "ByCVE", kEmptyList),
        KX_FIELD(ByPatch, "ByPatch", kEmptyList), KX_FIELD(PatchtoCVE, "PatchtoCVE", kEmptyList),
        KX_FIELD(CVEtoPatch, "CVEtoPatch", kEmptyList))

struct TSCA {
  std::string Path;
  int64_t Total = 0;                      // never computed
  std::map<std::string, int64_t> ByHost;  // latest failed-check count per agent

  // An empty table, then what the key's file holds.
  kx::Error Init(std::string_view date_key);
  // The same without reading the file.
  void InitClean(std::string_view date_key);
  void Add(const c_ossec::TAlert& alert);
  // Fails, leaving the file as it was, when the text would exceed `max` (kStatFileMax but in
  // tests), the bound the file is read with.
  kx::Error ToFile(size_t max = kStatFileMax);

  std::mutex mu;
};
KX_JSON(TSCA, KX_FIELD(Path, "Path"), KX_FIELD(Total, "Total"),
        KX_FIELD(ByHost, "ByHost", kEmptyList))

}  // namespace hzn_aggregator_typedef
