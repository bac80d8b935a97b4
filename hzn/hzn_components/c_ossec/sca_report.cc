/*
 * Collects the agents' check rows into one report and writes it out as JSON. PolicyAdd only
 * records a policy's name, while EventAdd files each row twice: the agent goes under the policy
 * id, and also under the check title in the set that the row's result text picks. Both change the
 * maps under the same mutex.
 */
#include "hzn/hzn_components/c_ossec/sca_report.h"

#include "kx_file/file.h"

namespace c_ossec {
namespace {

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  // Empty input still gives one empty piece, and blanks stay: "a,b , c" becomes "a", "b " and "
  // c".
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + 1)) {
    parts.emplace_back(s.substr(0, at));
  }
  parts.emplace_back(s);
  return parts;
}

// The agent sets a check result puts an agent into; only these spellings count as pass or fail.
TAgentSet& result_hosts(TSCAReportDataResult& entry, std::string_view result) {
  if (result == "pass" || result == "Pass" || result == "passed" || result == "Passed") {
    return entry.HostsPass;
  }
  if (SCAResultFailed(result)) return entry.HostsFail;
  return entry.HostsInvalid;
}

}  // namespace

bool SCAResultFailed(std::string_view result) {
  return result == "fail" || result == "Fail" || result == "failed" || result == "Failed";
}

void TSCAReportData::Init() {
  DateTime.clear();
  Policy.clear();
  ByPolicy.clear();
  Results.clear();
}

void TSCAReportData::PolicyAdd(const std::string& policy_id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  Policy[policy_id] = name;
}

void TSCAReportData::EventAdd(const std::string& agent_id, const TSCACheck& row) {
  std::lock_guard<std::mutex> lock(mu);
  auto [policy, new_policy] = ByPolicy.try_emplace(row.PolicyId);
  if (new_policy) policy->second.PolicyId = row.PolicyId;
  policy->second.Hosts.try_emplace(agent_id);

  auto [result, new_title] = Results.try_emplace(row.Title);
  TSCAReportDataResult& entry = result->second;
  if (new_title) {
    entry.PolicyId = row.PolicyId;
    entry.Title = row.Title;
    entry.Description = row.Description;
    entry.Rationale = row.Rationale;
    entry.Remediation = row.Remediation;
    entry.References = split(row.References, ',');
  }
  // An agent already in the set is left alone, so a repeated row adds nothing.
  result_hosts(entry, row.Result).try_emplace(agent_id);
  // The title is already inserted here, so the size is at least 1 and the first title gets 0.
  entry.Idx = static_cast<int64_t>(Results.size()) - 1;
}

kx::Error TSCAReportData::ToFile(const std::string& path) const {
  return kx_file::FileWriteBytes(path, kx::json::Marshal(*this), 0600);
}

}  // namespace c_ossec
