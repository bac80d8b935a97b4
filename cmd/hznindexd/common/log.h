#pragma once
// The one log of hznindexd, /var/hzn/log/hznindexd.log, that every component writes into. Each
// line is the local date and time ("2006/01/02 15:04:05"), a blank and the message. A Log
// serialises its writes with its lock and writes each line with one call, so all tasks share it.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kx/error.h"

namespace hznindexd_common {

inline constexpr char kLogPath[] = "/var/hzn/log/hznindexd.log";
// The mode of every file the daemon derives from the alerts (the line copies, indexes, summaries
// and this log) and of the index directory: an alert file lets only root and OSSEC's group read
// it, and these files are root's alone, as everything that reads them runs as root.
inline constexpr mode_t kDerivedMode = 0600;
inline constexpr mode_t kDerivedDirMode = 0700;

class Log {
 public:
  // Opens (creating with kDerivedMode) for appending; never through a symbolic link.
  static kx::Result<std::shared_ptr<Log>> Open(const std::string& path);

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Appends one line; write errors, and a closed log, are ignored.
  void Print(std::string_view message);
  void Close();

 private:
  explicit Log(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace hznindexd_common
