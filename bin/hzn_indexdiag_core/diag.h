#pragma once
// The index diagnostics program: copies the shipped sample of OSSEC alerts and cuts a local one
// from the alert log, then writes an index beside each sample and counts its alerts in the
// statistics of the fixed date key "19840608". Reports progress and timings on standard output.
// A new sample is written beside the one it replaces and takes its place, together with its new
// index, only once it has been read whole and indexed; a sample that stays the same keeps its
// index. An index counts as present only when it is a complete index of the sample as it is, and
// is made complete only when the country database could be used for each entry: one at its path
// that cannot be used is said, and the earlier sample and index stay.
// Lines are decoded on a few tasks of their own and indexed and counted in line order on the
// calling task; the statistics aggregator adds its listener. Main is meant to run once.
#include <cstdint>
#include <string>
#include <vector>

#include "hzn/hzn_common/cli.h"

namespace hzn_indexdiag_core {

inline constexpr char kDiagDir[] = "/var/hzn/data/diag";
inline constexpr char kShippedSample[] = "/var/hzn/data/diag.json.gz";
inline constexpr char kShippedCopy[] = "/var/hzn/data/diag/diag.json.gz";
inline constexpr char kLocalSample[] = "/var/hzn/data/diag/diag_local.json";
inline constexpr char kLocalSampleGz[] = "/var/hzn/data/diag/diag_local.json.gz";
inline constexpr char kAlertLog[] = "/var/ossec/logs/alerts/alerts.json";
inline constexpr char kIndexDir[] = "/var/hzn/data/index";
inline constexpr char kDateKey[] = "19840608";
inline constexpr int kSampleLines = 100000;
inline constexpr int64_t kIndexBatch = 100000;

// The data files, in the order they are handled: the copy of the shipped sample, then the local
// sample.
std::vector<std::string> paths_data_get();

// True when the command line holds the flag "force" or "f".
bool ForceMode(const std::vector<hzn_common::TArg>& args);

// A list of durations kept as what its mean needs.
struct TDurations {
  int64_t SumNanos = 0;
  int64_t Count = 0;
  void Add(int64_t ns) {
    SumNanos += ns;
    ++Count;
  }
};
// The mean, cut to whole nanoseconds; 0 for an empty list.
int64_t MeanDurations(const TDurations& d);

// Exit statuses.
enum : int {
  kExitDone = 0,         // each sample indexed, already indexed, or not present
  kExitCannotStart = 1,  // no diagnostics directory, another run in it, or no local sample cut
  kExitNotIndexed = 2,   // a sample could not be indexed; its earlier sample and index stay
};

// The program; returns its exit status.
int Main(int argc, const char* const* argv);

}  // namespace hzn_indexdiag_core
