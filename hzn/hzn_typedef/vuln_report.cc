/*
 * Gathers vulnerability alerts into two nested tables and writes each one out as JSON. The report
 * groups agents by title, the punch list by severity, package, version and CVE. Init empties a
 * table, adds fill it, and a write leaves it in place.
 */
#include "hzn/hzn_typedef/vuln_report.h"

#include "kx/go.h"
#include "kx_file/file.h"

namespace hzn_typedef {

void TVulnerabilityReportData::Init() {
  DateTime.clear();
  Events.clear();
}

void TVulnerabilityReportData::EventAddFull(const c_ossec::TAlert& alert) {
  const auto& v = alert.Data.Vulnerability;
  std::lock_guard<std::mutex> lock(mu);
  auto [event, made] = Events.try_emplace(v.Title);
  if (made) {
    event->second.Title = v.Title;
    event->second.Severity = v.Severity;
    event->second.State = v.State;
    event->second.Cve = v.Cve;
    event->second.Package = v.Package.Name;
  }
  // Done for repeated titles too; an agent already listed changes nothing.
  event->second.Hosts.try_emplace(alert.Agent.Id);
}

kx::Error TVulnerabilityReportData::ToFileJSON(const std::string& path) {
  if (DateTime.empty()) DateTime = kx::FormatTime(kx::Now(), "2006-01-02 15:04:05");
  return kx_file::FileWriteBytes(path, kx::json::Marshal(*this), 0600);
}

void TVulnerabilityPunchlist::Init() {
  CVEMap.clear();
  Data.clear();
}

void TVulnerabilityPunchlist::Add(const c_ossec::TAlert& alert) {
  const auto& v = alert.Data.Vulnerability;
  // Only the state is first come, first kept: a later record with another state still adds its
  // agent below.
  CVEMap[v.Severity].try_emplace(v.Cve, v.State);
  Data[v.Severity][v.Package.Name][v.Package.Version][v.Cve].try_emplace(alert.Agent.Id);
}

kx::Error TVulnerabilityPunchlist::ToFileJSON(const std::string& path) const {
  return kx_file::FileWriteBytes(path, kx::json::Marshal(*this), 0600);
}

}  // namespace hzn_typedef
