#pragma once
// The vulnerability report (vulnerability.json: one event per vulnerability title with the agents
// that have it) and the punch list (vulnerability_punchlist.json: which agents have which CVE
// through which package version, by severity). Both are filled from the vulnerability alert
// records that hznvuln builds and are read by the console outside this toolset, so their keys and
// shapes are fixed. Files are compact JSON with sorted keys; a set is an object of empty objects.
//
// The report's EventAddFull takes the report's lock; the punch list has no lock and belongs to
// one task. Init and the writes run while no other task uses the record.
#include <map>
#include <mutex>
#include <string>

#include "hzn/hzn_components/c_ossec/alert.h"
#include "kx/error.h"
#include "kx/json.h"

namespace hzn_typedef {

using TAgentSet = std::map<std::string, kx::json::Empty>;

struct TReportVulnerabilityEvent {
  std::string Title;
  std::string Severity;  // of the first record seen for the title
  std::string State;
  std::string Cve;
  std::string Package;  // the package name
  TAgentSet Hosts;
};
KX_JSON(TReportVulnerabilityEvent, KX_FIELD(Title, "title"), KX_FIELD(Severity, "severity"),
        KX_FIELD(State, "state"), KX_FIELD(Cve, "cve"), KX_FIELD(Package, "package"),
        KX_FIELD(Hosts, "hosts", kx::json::kEmptyList))

struct TVulnerabilityReportData {
  std::string DateTime;  // local time of the first write, "YYYY-MM-DD hh:mm:ss"
  std::map<std::string, TReportVulnerabilityEvent> Events;  // by title

  // Empty time and events.
  void Init();
  // The record's agent joins the event of its vulnerability title; the first record of a title
  // gives the event its texts.
  void EventAddFull(const c_ossec::TAlert& alert);
  // Stamps the time of the first write, then writes the whole file with mode 0600.
  kx::Error ToFileJSON(const std::string& path);

  std::mutex mu;
};
KX_JSON(TVulnerabilityReportData, KX_FIELD(DateTime, "date_time"),
        KX_FIELD(Events, "events", kx::json::kEmptyList))

// package version -> CVE id -> agents
using TPunchlistVersions = std::map<std::string, std::map<std::string, TAgentSet>>;

struct TVulnerabilityPunchlist {
  // severity -> CVE id -> state of the first record of that CVE under the severity
  std::map<std::string, std::map<std::string, std::string>> CVEMap;
  // severity -> package name -> TPunchlistVersions
  std::map<std::string, std::map<std::string, TPunchlistVersions>> Data;

  void Init();
  void Add(const c_ossec::TAlert& alert);
  kx::Error ToFileJSON(const std::string& path) const;
};
KX_JSON(TVulnerabilityPunchlist, KX_FIELD(CVEMap, "CVEMap", kx::json::kEmptyList),
        KX_FIELD(Data, "Data", kx::json::kEmptyList))

}  // namespace hzn_typedef
