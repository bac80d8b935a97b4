#pragma once
// The texts and value formats that the toolset's messages and files share with the platform its
// peers were written on: error texts of the OS and of process waits, list and flag formatting,
// durations, RFC 3339 and layout-based time formatting, white-space trimming.
// All functions are safe to call from several tasks at once; all but the clock's are pure.
//
// Local time follows the host's time zone as it changes: unless TZ names the zone, the zone file
// /etc/localtime is looked at again at most once a second by whatever asks for local time, and a
// zone file replaced since (as `timedatectl set-timezone` replaces its link) is read anew.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"

namespace kx {

// A decimal 64-bit integer as the peers read one (strconv.ParseInt base 10): an optional sign,
// then digits only; nothing when the text is not such a number or does not fit.
std::optional<int64_t> ParseInt(std::string_view s);

// White space as Unicode defines it, removed from both ends.
std::string TrimSpace(std::string_view s);

// errno as a lower-case text: "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", as in "open /x: no such file or directory".
std::string PathErrorText(std::string_view op, std::string_view path, int err);
// The ending of a process from its wait status: "exit status 1", "signal: killed",
// "signal: segmentation fault (core dumped)".
std::string WaitStatusText(int status);
std::string SignalText(int sig);

// %v of a list of texts: "[a b]".
std::string FormatList(const std::vector<std::string>& items);
// %#v of a flag.
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }

// A span of time as Go prints it: "0s", "1.5µs", "12.5s", "1h2m3.000000001s".
std::string DurationString(int64_t ns);

// An instant with the UTC offset it is shown in. The default value is the zero time
// (January 1 of year 1, 00:00:00 UTC).
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unix = kZeroUnix;  // seconds since 1970-01-01 UTC
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return unix == kZeroUnix && nsec == 0; }
  int64_t UnixNano() const { return unix * 1000000000 + nsec; }
  bool operator==(const Time& o) const { return unix == o.unix && nsec == o.nsec; }
  auto operator<=>(const Time& o) const {
    return unix != o.unix ? unix <=> o.unix : nsec <=> o.nsec;
  }
};

struct CivilTime {
  int year, month, day, hour, minute, second, nsec, weekday, yearday;
};

Time Now();                                     // local time
// Receives, once per change, the text "the host's time zone changed from <was> to <now>", each
// zone as its abbreviation and offset ("UTC (+0000)", "PDT (-0700)"). Called on the task that
// noticed the change, with no lock held; set once at start, without one nothing is said.
void SetZoneNotice(std::function<void(const std::string&)> notice);
Time Unix(int64_t sec, int64_t nsec);           // the instant, in local time
Time InUTC(Time t);
Time InLocal(Time t);
Time AddNanos(Time t, int64_t ns);
int64_t SubNanos(Time a, Time b);               // a - b, saturating
CivilTime Civil(Time t);                        // fields in the time's own offset

// Go reference-layout formatting ("2006-01-02T15:04:05Z07:00", "2006/01/02 15:04:05",
// "20060102", "Jan _2 15:04:05", ".000", ".999999999", "-0700", "MST", "PM", "Mon").
std::string FormatTime(Time t, std::string_view layout);
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// Parses RFC 3339 with an optional fraction, as JSON times are read.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace kx
