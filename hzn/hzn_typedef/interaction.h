#pragma once
// The context of one command run (TInteraction): when it started, who asked, with which
// arguments, in which modes, where its output goes and which handlers receive it; plus the
// records a run builds for its web answer and reports, and the product's severity ranks.
// An interaction belongs to the task that runs the command and has no lock; WGTasks lets that
// task wait for the tasks it starts.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_common/cli.h"
#include "hzn/hzn_common/hzn_constants/constants.h"
#include "hzn/hzn_components/c_ossec/alert.h"
#include "hzn/hzn_typedef/user.h"
#include "kx/go.h"
#include "kx/json.h"

namespace hzn_typedef {

struct TWebResponseScanLine {
  std::string LineType;
  std::string TestName;
  std::string Result;
  std::string ResultAction;
  std::string ResultText;
  std::string Severity;
};
KX_JSON(TWebResponseScanLine, KX_FIELD(LineType, "line_type"), KX_FIELD(TestName, "test_name"),
        KX_FIELD(Result, "result"), KX_FIELD(ResultAction, "result_action"),
        KX_FIELD(ResultText, "result_text"), KX_FIELD(Severity, "severity"))

struct TWebResponseScan {
  std::vector<std::string> Errors;
  std::vector<TWebResponseScanLine> Lines;
  std::vector<std::string> Summary;
};
KX_JSON(TWebResponseScan, KX_FIELD(Errors, "errors"), KX_FIELD(Lines, "lines"),
        KX_FIELD(Summary, "summary"))

struct TGeneric_KV {
  std::string Key;
  int64_t Value = 0;
};
KX_JSON(TGeneric_KV, KX_FIELD(Key, "key"), KX_FIELD(Value, "value"))

struct TReportStatKV {
  std::string Key;
  int64_t Value = 0;
};
KX_JSON(TReportStatKV, KX_FIELD(Key, "key"), KX_FIELD(Value, "value"))

struct TReportIgnoreIP {
  std::string ID;
  std::string IP;
};
KX_JSON(TReportIgnoreIP, KX_FIELD(ID, "ID"), KX_FIELD(IP, "IP"))

struct TReport {
  std::string ReportType;
  std::string KeyID;
  std::vector<c_ossec::TAlert> Events;
  int64_t EventsCount = 0;
  std::vector<TGeneric_KV> StatsNew;
  std::vector<TReportStatKV> ByDate;
  std::vector<TReportIgnoreIP> IgnoreIps;
};
KX_JSON(TReport, KX_FIELD(ReportType, "report_type"), KX_FIELD(KeyID, "key_id"),
        KX_FIELD(Events, "events"), KX_FIELD(EventsCount, "event_count"),
        KX_FIELD(StatsNew, "stats"), KX_FIELD(ByDate, "by_date"),
        KX_FIELD(IgnoreIps, "ignored_ips"))

// The web answer being built: one table of text to any value.
struct TWebResponse {
  std::map<std::string, kx::json::Value> Data;
};

struct TModes {
  bool Fix = false;
  bool Web = false;
  bool WebRaw = false;
  bool WarnOnly = false;
  bool NoColor = false;
  bool Silent = false;
  bool Quick = false;
  bool Debug = false;
  bool PleskExt = false;
  bool JSON = false;
  bool FileOut = false;
  bool ListOnly = false;
  bool IsInstall = false;
  bool Test = false;
  bool KIVOld = false;
  bool InitClusterScan = false;
  bool operator==(const TModes&) const = default;
};

struct TVars {
  int64_t WAFRuleDisableId = 0;
  int64_t WAFRuleRBLId = 0;
};

// Counts the tasks a run started so that it can wait until all of them are done.
class TWaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

using THandlerOutput = std::function<void(TInteraction&, const std::string&)>;
using THandler = std::function<void(TInteraction&)>;
using TCallbackResponse = std::function<void(std::string_view)>;

// What the calling program prepares for Init.
struct TInteractionInit {
  std::string ClientID;
  std::string InteractionID;
  TAuthUser User;
  std::string OutputDir;  // where the output file of "file_out" is made
  THandlerOutput HandlerOutput;
  THandler HandlerDone;
  THandler HandlerFlush;
  TCallbackResponse CallbackResponse;
};

class TInteraction {
 public:
  TInteraction() = default;
  TInteraction(const TInteraction&) = delete;
  TInteraction& operator=(const TInteraction&) = delete;
  ~TInteraction();

  // Fills the interaction from the parsed arguments; opens the output file when asked for one.
  void Init(kx::Time origin, std::vector<hzn_common::TArg> args, std::string source,
            TInteractionInit init);
  // Forces the output file to disk and closes it, and empties the per-run lists.
  void Close();

  kx::Time TimeStart;
  kx::Time OriginTS;
  std::string ClientID;
  std::string InteractionID;
  std::string Source;
  std::vector<hzn_common::TArg> Args;
  TAuthUser User;
  bool IsHZN = false;
  bool IsKIV = false;
  bool IsHznIndexd = false;
  bool IsSingle = false;
  bool IsCloseNotice = false;
  std::vector<std::string> Vulnerabilities;
  std::string Group;
  std::string GroupOS;
  std::string Agent;
  int64_t Page = 0;
  TModes Modes;
  std::vector<hzn_constants::TTaskConstant> TasksDeferred;
  std::map<hzn_constants::TTaskConstant, std::string> TasksDeferredMode;
  std::vector<hzn_constants::TTaskConstant> TasksHistory;
  std::vector<std::string> FilesChanged;
  std::vector<std::string> FilesAdded;
  TWaitGroup WGTasks;
  std::string FileOutPath;
  int FileOutHandle = -1;  // the output file, -1 when none is open
  int64_t ExitCode = 0;
  std::string UpdateChannel;
  std::vector<std::string> UpdateComponents;
  THandlerOutput HandlerOutput;
  THandler HandlerDone;
  THandler HandlerFlush;
  TCallbackResponse CallbackResponse;
  bool ModsecInstall = false;
  bool TLSReload = false;
  TWebResponse WebResponse;
  TWebResponseScan ScanTmp;
  std::vector<TReport> ReportTmp;
  TVars Vars;

 private:
  void open_output(const hzn_common::TArg& arg, const std::string& dir);
  void close_output(bool sync);
};

struct TSeverityRank {
  std::string_view Severity;
  int Rank;
};
inline constexpr std::array<TSeverityRank, 4> kSeverityRanks = {{
    {"Critical", 4},
    {"High", 3},
    {"Medium", 2},
    {"Low", 1},
}};
// The rank of a severity name (exact text); 0 when unknown.
int SeverityRank(std::string_view severity);

}  // namespace hzn_typedef
