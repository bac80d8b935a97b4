#pragma once
// The SCA report (sca.json): the policies of every agent, and per check title the check's texts
// with the agents that passed, failed or gave another result. Filled from the rows of the agents'
// SCA check tables and read by the console outside this toolset, so its keys and shapes are
// fixed. The file is compact JSON with sorted keys; a set is an object of empty objects.
//
// PolicyAdd and EventAdd take the report's lock; Init and ToFile run while no other task uses it.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"
#include "kx/json.h"

namespace c_ossec {

using TAgentSet = std::map<std::string, kx::json::Empty>;

// One row of an agent's SCA check table, its texts whole. The keys are the column names that the
// checks query gives them.
struct TSCACheck {
  std::string PolicyId;
  std::string Title;
  std::string Description;
  std::string Rationale;
  std::string Remediation;
  std::string References;  // comma-separated
  std::string Result;
};
KX_JSON(TSCACheck, KX_FIELD(PolicyId, "policy_id"), KX_FIELD(Title, "title"),
        KX_FIELD(Description, "description"), KX_FIELD(Rationale, "rationale"),
        KX_FIELD(Remediation, "remediation"), KX_FIELD(References, "references"),
        KX_FIELD(Result, "result"))

// Whether a check result counts as a failure: only "fail", "Fail", "failed" and "Failed" do. The
// day's statistics count failed checks by the same test, so that they and sca.json agree.
bool SCAResultFailed(std::string_view result);

struct TSCAReportDataPolicy {
  std::string PolicyId;
  TAgentSet Hosts;  // agents with checks of the policy
};
KX_JSON(TSCAReportDataPolicy, KX_FIELD(PolicyId, "policy_id"),
        KX_FIELD(Hosts, "hosts", kx::json::kEmptyList))

// One check title; the texts come from the first row seen with the title.
struct TSCAReportDataResult {
  std::string PolicyId;
  std::string Title;
  std::string Description;
  std::string Rationale;
  std::string Remediation;
  std::vector<std::string> References;  // split at ",", pieces as they stand
  TAgentSet HostsPass;
  TAgentSet HostsFail;
  TAgentSet HostsInvalid;
  int64_t Idx = 0;  // number of results minus one when the entry was last updated
};
KX_JSON(TSCAReportDataResult, KX_FIELD(PolicyId, "policy_id"), KX_FIELD(Title, "title"),
        KX_FIELD(Description, "description"), KX_FIELD(Rationale, "rationale"),
        KX_FIELD(Remediation, "remediation"), KX_FIELD(References, "references"),
        KX_FIELD(HostsPass, "hosts_pass", kx::json::kEmptyList),
        KX_FIELD(HostsFail, "hosts_fail", kx::json::kEmptyList),
        KX_FIELD(HostsInvalid, "hosts_invalid", kx::json::kEmptyList), KX_FIELD(Idx, "idx"))

struct TSCAReportData {
  std::string DateTime;                                  // carried as read; nothing fills it
  std::map<std::string, std::string> Policy;             // policy id -> name
  std::map<std::string, TSCAReportDataPolicy> ByPolicy;  // by policy id
  std::map<std::string, TSCAReportDataResult> Results;   // by check title

  void Init();
  // The latest name of a policy wins.
  void PolicyAdd(const std::string& policy_id, const std::string& name);
  // One check row of the agent.
  void EventAdd(const std::string& agent_id, const TSCACheck& row);
  kx::Error ToFile(const std::string& path) const;

  std::mutex mu;
};
KX_JSON(TSCAReportData, KX_FIELD(DateTime, "date_time"),
        KX_FIELD(Policy, "policy", kx::json::kEmptyList),
        KX_FIELD(ByPolicy, "by_policy", kx::json::kEmptyList),
        KX_FIELD(Results, "results", kx::json::kEmptyList))

}  // namespace c_ossec
