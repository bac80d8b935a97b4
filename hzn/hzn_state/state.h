#pragma once
// The saved state "/var/hzn/data/.state.json" that the product's daemon writes: whether it is
// young enough to stand in for a full host probe, and its loading into the process-wide records.
// The file decides what the firewall believes about the host and which programs it runs, so it is
// trusted only when it is a regular file owned by root that neither group nor others may write.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hzn/hzn_state/hzn_state_typedef/typedef.h"
#include "kx/error.h"
#include "kx/go.h"

namespace hzn_state {

inline constexpr char kStatePath[] = "/var/hzn/data/.state.json";
// The saved state holds the host facts and capability records, some kilobytes to a few megabytes
// on a host with many accounts; a larger file is refused unread.
inline constexpr size_t kStateMax = 16 << 20;
// A saved state older than this is not used.
inline constexpr int64_t kMaxAgeNanos = 24LL * 3600 * 1000000000;

// The saved-state record of this process.
extern hzn_state_typedef::TState State;

// True when a file modified at mtime is less than 24 hours old at now; a time in the future
// counts as young.
bool IsYoung(kx::Time mtime, kx::Time now);
// True when the saved state exists, its status can be read and it is young.
bool Fresh();

// Reads the saved state and decodes it into the records that State.Component points at, under
// State's lock. A file that is not a regular file owned by root (a link included), that group or
// others may write, or that is over kStateMax bytes is refused with an error, as is one that
// cannot be read or decoded; every error names the file, and the records then stay as they were.
kx::Error Load();

}  // namespace hzn_state
