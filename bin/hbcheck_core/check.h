#pragma once
// The heartbeat checker's core: the product's loops note their last beat in the heartbeat log as
// name=seconds lines; a loop is late when its beat is older than the age allowed for it.
// Pure functions apart from Main, which reads the log and writes to the standard streams.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/go.h"

namespace hbcheck_core {

inline constexpr char kLogPath[] = "/var/hzn/log/hbping.log";
// The log holds one short line per loop; anything near this size is not a heartbeat log.
inline constexpr size_t kLogMax = 1 << 20;

enum : int {
  kStatusOnTime = 0,
  kStatusLate = 1,
  kStatusUsage = 2,
  kStatusUnreadable = 100,
};

struct TFlags {
  bool Debug = false;  // -d: one line per checked loop on standard output
};

// Reads the command line as the platform's flag parser does. No value: go on. A value: end with
// that status (0 after -h/-help, 2 after a bad flag) once `err` (the message and the usage) is
// printed on standard error. `program` is the name the usage line shows.
std::optional<int> ParseFlags(const std::string& program, const std::vector<std::string>& args,
                              TFlags& flags, std::string& err);

// The allowed age in seconds (inclusive) of a loop, from its name or, for the alert log watchers,
// from the whole line; none for a loop that is not checked.
std::optional<int64_t> AllowedAge(std::string_view name, std::string_view line);

// Checks each line at `now`; true when any checked loop is late. With debug, the report lines
// are appended to `out`.
bool CheckLines(const std::vector<std::string>& lines, kx::Time now, bool debug, std::string& out);

// The log's lines: none when the log does not exist. Only a regular file is read, without waiting
// on a FIFO or device at the path, and only up to kLogMax bytes with lines of at most 64 KiB; the
// error names the path and the reason.
kx::Result<std::vector<std::string>> ReadLog(const std::string& path);

// The whole program; returns the exit status: 0 when every checked loop is on time (also with no
// log or no checked line), 1 when one is late, 2 for a bad command line, 100 when the log is there
// but cannot be read (the reason on standard error).
int Main(int argc, char** argv);

}  // namespace hbcheck_core
