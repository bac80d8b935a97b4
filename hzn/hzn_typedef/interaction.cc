/*
 * Turns parsed arguments into the state of one command run and manages that run's output file.
 * Init stores the caller's values, then walks the arguments once, switching modes on and handing
 * "file_out" to open_output. The file handle is -1 whenever no file is open, and close_output
 * restores that value, so Close, a repeated open and the destructor can follow each other freely.
 * TWaitGroup is separate and has its own lock, because other threads call it.
 */
#include "hzn/hzn_typedef/interaction.h"

#include <fcntl.h>
#include <unistd.h>

#include "kx_file/file.h"

namespace hzn_typedef {
namespace {

// The first value of a flag, when there is one and it is a text.
const std::string* first_value(const hzn_common::TArg& arg) {
  // The emptiness test must come before the look at element 0. The returned pointer refers into
  // arg and is valid only as long as arg is unchanged.
  if (arg.ParamsAlt.empty() || arg.ParamsAlt[0].kind != kx::json::Value::Kind::String)
    return nullptr;
  return &arg.ParamsAlt[0].s;
}

bool param_is(const hzn_common::TArg& arg, const std::string& key, const std::string& want) {
  auto it = arg.Params.find(key);
  return it != arg.Params.end() && it->second == want;
}

}  // namespace

// Takes negative counts too, which is how Done works. Call it before starting a task, or Wait may
// find zero and return early. The count stops at 0 since Wait looks for exactly 0 and would hang
// on a negative one.
void TWaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void TWaitGroup::Done() { Add(-1); }

void TWaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested under the lock before sleeping and after each wake-up, so a finish
  // that came earlier is not missed and a spurious wake-up does no harm.
  cv_.wait(lock, [this] { return count_ == 0; });
}

// Releases the descriptor without forcing data to disk; that happens only in Close.
TInteraction::~TInteraction() { close_output(false); }

void TInteraction::Init(kx::Time origin, std::vector<hzn_common::TArg> args, std::string source,
                        TInteractionInit init) {
  WebResponse = TWebResponse{};
  TimeStart = kx::Now();
  OriginTS = origin;
  // Must be set before the flag loop, which compares "is_close" with it.
  ClientID = std::move(init.ClientID);
  InteractionID = std::move(init.InteractionID);
  User = std::move(init.User);
  HandlerOutput = std::move(init.HandlerOutput);
  HandlerDone = std::move(init.HandlerDone);
  HandlerFlush = std::move(init.HandlerFlush);
  CallbackResponse = std::move(init.CallbackResponse);
  Source = std::move(source);
  // From here on the moved-from parameter args must not be read; the loop below uses the member
  // Args.
  Args = std::move(args);
  TasksDeferredMode.clear();
  Vars = TVars{91000, 89000};
  ModsecInstall = false;
  TLSReload = false;

  for (const hzn_common::TArg& arg : Args) {
    const std::string& f = arg.Flag;
    if (f == "f" || f == "uf") {
      Modes.Fix = true;
    } else if (f == "j") {
      Modes.JSON = true;
    } else if (f == "q" || f == "quiet" || f == "silent") {
      Modes.Silent = true;
    } else if (f == "quick") {
      Modes.Quick = true;
    } else if (f == "web") {
      Modes.Web = true;
    } else if (f == "web_raw") {
      Modes.Web = true;
      Modes.WebRaw = true;
    } else if (f == "init") {
      Modes.IsInstall = true;
    } else if (f == "test") {
      Modes.Test = true;
    } else if (f == "no_color") {
      Modes.NoColor = true;
    } else if (f == "plesk_ext") {
      Modes.PleskExt = true;
    } else if (f == "warn_only") {
      Modes.WarnOnly = true;
    } else if (f == "force-old") {
      Modes.KIVOld = true;
    } else if (f == "u" || f == "upgrade") {
      // Values add up over repeated flags: "-u a b -upgrade c" gives a, b, c. Values that are not
      // text are skipped.
      for (const kx::json::Value& v : arg.ParamsAlt)
        if (v.kind == kx::json::Value::Kind::String) UpdateComponents.push_back(v.s);
    } else if (f == "agent" || f == "group" || f == "group_os" || f == "channel") {
      const std::string* v = first_value(arg);
      // A flag given without a text value leaves its field as it was.
      if (!v) continue;
      if (f == "agent") Agent = *v;
      else if (f == "group") Group = *v;
      else if (f == "group_os") GroupOS = *v;
      else UpdateChannel = *v;
    } else if (f == "file_out") {
      open_output(arg, init.OutputDir);
    } else if (f == "internals") {
      if (param_is(arg, "is_single", "true")) IsSingle = true;
      if (param_is(arg, "source_type", "hzn")) IsHZN = true;
      if (param_is(arg, "source_type", "kiv")) IsKIV = true;
      if (param_is(arg, "source_type", "hznindexd")) IsHznIndexd = true;
      if (param_is(arg, "is_close", ClientID)) IsCloseNotice = true;
    }
  }
  // Done after the loop so that the order of flags does not matter; "web_raw" is covered too, as
  // it sets Web.
  if (Modes.Web) Modes.NoColor = true;
}

void TInteraction::open_output(const hzn_common::TArg& arg, const std::string& dir) {
  auto type = arg.Params.find("file_type");
  if (type == arg.Params.end()) return;
  // Provisional: the last line of this method takes it back when no file could be opened.
  Modes.FileOut = true;
  std::string name;
  // The name carries the current second, as in "hzn_scan.1700000000.log". Another type leaves the
  // name empty, and then nothing is opened.
  if (type->second == "kiv_scan" || type->second == "hzn_scan")
    name = type->second + "." + std::to_string(kx::Now().unix) + ".log";
  // The callers pass the directory without its closing "/"; the file belongs inside it.
  FileOutPath.clear();
  if (!name.empty()) {
    FileOutPath = dir;
    if (!dir.empty() && dir.back() != '/') FileOutPath += '/';
    FileOutPath += name;
  }
  // A second "file_out" would otherwise leak the first descriptor. It also ensures the handle is
  // -1 if no open follows.
  close_output(false);
  if (!FileOutPath.empty()) {
    // Two runs within the same second get the same name; O_APPEND lets them add to the file
    // instead of overwriting each other.
    kx::Result<int> fd = kx_file::FileOpen(FileOutPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
    FileOutHandle = fd.ok() ? *fd : -1;
  }
  if (FileOutHandle < 0) Modes.FileOut = false;
}

void TInteraction::close_output(bool sync) {
  if (FileOutHandle < 0) return;
  if (sync) ::fsync(FileOutHandle);
  ::close(FileOutHandle);
  FileOutHandle = -1;
}

void TInteraction::Close() {
  // Syncs only while the mode is on; the plain close at the end catches a handle still open with
  // the mode off.
  if (Modes.FileOut) close_output(true);
  TasksDeferred.clear();
  FilesChanged.clear();
  FilesAdded.clear();
  FileOutPath.clear();
  close_output(false);
}

// Matching is exact, so "critical" gives 0, which ranks below "Low" with 1.
int SeverityRank(std::string_view severity) {
  for (const TSeverityRank& s : kSeverityRanks)
    if (s.Severity == severity) return s.Rank;
  return 0;
}

}  // namespace hzn_typedef
