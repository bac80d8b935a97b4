/*
 * Formats and parses texts the way Go programs do: integers, trimmed text, OS errors, wait
 * statuses, lists, durations and times. A Time carries its own UTC offset: Now, Unix and InLocal
 * get it from local_offset, which first lets follow_zone take up a changed host zone, while Civil
 * and FormatTime work from the stored offset. Calendar fields come from two inverse day-number
 * conversions, which need division that rounds down so that instants before 1970 work too. Tasks
 * share one ZoneState: an atomic limits how often the zone file is looked at, and a mutex guards
 * the rest.
 */
#include "kx/go.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

namespace kx {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point, or -1 for an invalid byte.
int32_t decode_rune(std::string_view s, size_t i, size_t* size) {
  // A bad sequence reports size 1 whatever its lead byte promised, so the caller resumes at the
  // very next byte and skips no valid character behind it.
  auto c = static_cast<unsigned char>(s[i]);
  *size = 1;
  if (c < 0x80) return c;
  int need;
  int32_t cp;
  // C0 and C1 could start nothing but overlong forms, and F5 and up nothing but values past
  // U+10FFFF, so none of them is a lead byte. The mask keeps the payload bits: E3 80 80 starts
  // with 3, grows to 0xC0 and ends as 0x3000.
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; cp = c & 0x07; }
  else return -1;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The lead byte alone does not exclude overlong three- and four-byte forms, the surrogates D800
  // to DFFF or values above U+10FFFF; they are refused here, before the size is raised.
  if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
    return -1;
  *size = static_cast<size_t>(need) + 1;
  return cp;
}

bool is_unicode_space(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Indexed by the Linux signal number; slot 0 is null because no signal has that number, so
// SignalText must keep it out.
const char* const kSignalNames[] = {
    nullptr, "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap",
    "aborted", "bus error", "floating point exception", "killed", "user defined signal 1",
    "segmentation fault", "user defined signal 2", "broken pipe", "alarm clock", "terminated",
    "stack fault", "child exited", "continued", "stopped (signal)", "stopped",
    "stopped (tty input)", "stopped (tty output)", "urgent I/O condition",
    "CPU time limit exceeded", "file size limit exceeded", "virtual timer expired",
    "profiling timer expired", "window changed", "I/O possible", "power failure",
    "bad system call"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. The shift by 399 makes
  // the division round down for negative years, so yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month. For 1970-01-01 the
  // month is 10, which gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the era is 4
  // and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reverses days_from_civil step by step: era, year of the era, day of the March-based year, then
// month and day.
void civil_from_days(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yy + (*m <= 2));
}

// C++ division rounds toward zero; this takes one off when there is a remainder and the signs
// differ. floor_div(-1, 86400) is -1, so the last second before 1970 falls on the day before and
// not on day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// glibc reads the host's zone file once: localtime_r never looks at it again, and only tzset
// (which localtime, mktime and strftime call, localtime_r does not) reads a replaced one. A
// daemon that only asks localtime_r would keep the zone it started with for good.
constexpr char kZoneFile[] = "/etc/localtime";
constexpr int64_t kZoneLookEvery = 1000000000;  // ns

// Identifies one state of the zone file. A missing file keeps the defaults, so two looks that both
// find none compare equal.
struct ZoneFile {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  off_t size = 0;
  bool operator==(const ZoneFile&) const = default;
};

ZoneFile zone_file() {
  ZoneFile z;
  struct stat st;
  // Through the link: a link replaced by one to another zone leads to another file.
  if (::stat(kZoneFile, &st) != 0) return z;
  z = {true, st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  return z;
}

// mu guards known, file and notice; looked is outside it so that the frequent early return in
// follow_zone takes no lock.
struct ZoneState {
  std::mutex mu;
  // The minimum means that no look has happened yet. It is tested before the subtraction, as now
  // minus the minimum would overflow.
  std::atomic<int64_t> looked{std::numeric_limits<int64_t>::min()};  // monotonic ns
  // False until the first look has set a baseline; that look calls tzset but reports no change.
  bool known = false;
  ZoneFile file;
  std::function<void(const std::string&)> notice;
};

ZoneState& zone_state() {
  // Never destroyed: a task may still ask for the time while the process exits.
  static ZoneState* z = new ZoneState;
  return *z;
}

std::string zone_text(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return "?";
  const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s (%c%02ld%02ld)", tm.tm_zone != nullptr ? tm.tm_zone : "",
                tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  return buf;
}

// Takes up a zone file replaced since the last look, at most once a second; with TZ set the zone
// is the one it names and the file is not looked at.
void follow_zone() {
  ZoneState& z = zone_state();
  // The coarse clock costs a few nanoseconds, against some thirty for the steady clock, on a
  // path that every local time takes; its millisecond steps are nothing against a second.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  int64_t last = z.looked.load(std::memory_order_relaxed);
  if (last != std::numeric_limits<int64_t>::min() && now - last < kZoneLookEvery) return;
  // One task looks; the others go on with the zone as it is.
  if (!z.looked.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  if (std::getenv("TZ") != nullptr) return;
  std::string said;
  std::function<void(const std::string&)> notice;
  {
    std::lock_guard lock(z.mu);
    const ZoneFile file = zone_file();
    if (z.known && file == z.file) return;
    const time_t at = std::time(nullptr);
    // Taken before tzset, which replaces the old zone. Both texts use the same instant, so a
    // summer-time switch between two looks is not mistaken for a new zone.
    const std::string was = z.known ? zone_text(at) : "";
    ::tzset();
    // A zone file rewritten with the same zone (a tzdata update) is no change worth saying.
    if (const std::string is = zone_text(at); z.known && is != was) {
      said = "the host's time zone changed from " + was + " to " + is;
      notice = z.notice;
    }
    // Recorded even when the zone reads the same, or the next look would load the unchanged file
    // again.
    z.known = true;
    z.file = file;
  }
  // Outside the lock: the notice may itself ask for the time.
  if (notice) notice(said);
}

// Seconds east of UTC at that instant, summer time included. follow_zone has to come first, since
// localtime_r alone keeps the zone loaded before; an instant that localtime_r cannot convert gets
// offset 0.
int32_t local_offset(int64_t unix) {
  follow_zone();
  time_t t = static_cast<time_t>(unix);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// A Time holds an offset but no zone name. The host's abbreviation is used just when the host has
// the same offset at that instant; otherwise 0 gives "UTC", 7200 gives "+02" and 19800 gives
// "+0530".
std::string zone_abbrev(Time t) {
  time_t tt = static_cast<time_t>(t.unix);
  struct tm tm;
  if (localtime_r(&tt, &tm) != nullptr && tm.tm_gmtoff == t.offset && tm.tm_zone != nullptr)
    return tm.tm_zone;
  if (t.offset == 0) return "UTC";
  int off = t.offset;
  std::string s = off < 0 ? "-" : "+";
  off = off < 0 ? -off : off;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", off / 3600);
  s += buf;
  if (off % 3600) {
    std::snprintf(buf, sizeof buf, "%02d", off % 3600 / 60);
    s += buf;
  }
  return s;
}

void pad(std::string& out, int64_t v, int width, char fill = '0') {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += fill;
  out += digits;
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  const bool plus = !s.empty() && s[0] == '+';
  // from_chars takes a minus but no plus, so the plus is removed here; the next test then refuses
  // "+-5", which would otherwise pass as -5.
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // end short of the text means trailing characters, as in "5x"; ec reports a text without digits
  // or a value outside 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One forward pass notes the start of the first non-space in b and the end of the last one in e,
// since decode_rune reads from the front. For " \t a b \r\n" b is 3 and e is 6, which leaves "a
// b".
std::string TrimSpace(std::string_view s) {
  size_t b = std::string_view::npos, e = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t r = decode_rune(s, i, &n);
    if (!is_unicode_space(r)) {
      if (b == std::string_view::npos) b = i;
      e = i + n;
    }
    i += n;
  }
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, e - b));
}

std::string ErrnoText(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg ? msg : "errno " + std::to_string(err);
  // Lowers the first letter unless a second capital follows, so a text that starts with an acronym
  // keeps it.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += ErrnoText(err);
  return s;
}

std::string SignalText(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  if (WIFSTOPPED(status)) return "stop signal: " + SignalText(WSTOPSIG(status));
  if (WIFCONTINUED(status)) return "continued";
  return "<unknown status " + std::to_string(status) + ">";
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i];
  }
  s += ']';
  return s;
}

// Fills buf from its end towards the front, so units and digits are written in reverse and w marks
// the start of the text. The longest result, that of the most negative value, has 25 characters.
std::string DurationString(int64_t d) {
  char buf[40];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negated as unsigned, where even the most negative int64 has a valid magnitude.
  if (neg) u = -u;
  // Writes prec fraction digits without trailing zeros, and no point when they are all zero;
  // returns the whole part. For 1100 at prec 3 it writes ".1" and returns 1, which makes 1.1µs.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000ULL) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    // Once a unit appears, the smaller ones are written even when 0, so an hour gives "1h0m0s".
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

void SetZoneNotice(std::function<void(const std::string&)> notice) {
  ZoneState& z = zone_state();
  std::lock_guard lock(z.mu);
  z.notice = std::move(notice);
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Unix(int64_t sec, int64_t nsec) {
  // Brings nsec into 0 to 999999999: Unix(0, -1) becomes second -1 and 999999999 ns. The seconds
  // are adjusted first because the next line overwrites nsec.
  sec += floor_div(nsec, 1000000000);
  nsec -= floor_div(nsec, 1000000000) * 1000000000;
  Time t;
  t.unix = sec;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = local_offset(sec);
  return t;
}

Time InUTC(Time t) {
  t.offset = 0;
  return t;
}

Time InLocal(Time t) {
  t.offset = local_offset(t.unix);
  return t;
}

Time AddNanos(Time t, int64_t ns) {
  // Split before adding, so the sum lies between -1e9 and 2e9. With nsec 200000000 and ns
  // -500000000 total is -300000000, which borrows a second and leaves 700000000. The offset is
  // kept even when a summer-time change is crossed; InLocal refreshes it.
  int64_t total = static_cast<int64_t>(t.nsec) + ns % 1000000000;
  t.unix += ns / 1000000000 + floor_div(total, 1000000000);
  t.nsec = static_cast<int32_t>(total - floor_div(total, 1000000000) * 1000000000);
  return t;
}

int64_t SubNanos(Time a, Time b) {
  // 128 bits hold the product for any two int64 seconds, so the clamping works on the exact
  // difference.
  __int128 d = (static_cast<__int128>(a.unix) - b.unix) * 1000000000 + (a.nsec - b.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

CivilTime Civil(Time t) {
  int64_t local = t.unix + t.offset;
  int64_t days = floor_div(local, 86400);
  int64_t secs = local - days * 86400;
  CivilTime c{};
  civil_from_days(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  // days % 7 may be as low as -6; adding 11 keeps it positive and puts day 0 at 4, Thursday. Day
  // -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - days_from_civil(c.year, 1, 1)) + 1;
  return c;
}

// Scans the layout once and tries longer patterns before their prefixes: "January" before "Jan",
// "2006" before "2", "15" before "1". Reordering such tests would change the output. Text that
// matches no pattern is copied as it is.
std::string FormatTime(Time t, std::string_view layout) {
  CivilTime c = Civil(t);
  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view p) { return layout.substr(i, p.size()) == p; };
  // With z set, offset 0 prints "Z"; without it, "+00" or one of its longer forms.
  auto zone = [&](bool z, bool colon, bool secs, bool hours_only) {
    if (z && t.offset == 0) {
      out += 'Z';
      return;
    }
    int off = t.offset;
    out += off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    pad(out, off / 3600, 2);
    if (hours_only) return;
    if (colon) out += ':';
    pad(out, off % 3600 / 60, 2);
    if (secs) {
      if (colon) out += ':';
      pad(out, off % 60, 2);
    }
  };
  while (i < layout.size()) {
    char ch = layout[i];
    if (starts("January")) { out += kMonths[c.month - 1]; i += 7; continue; }
    if (starts("Jan")) { out.append(kMonths[c.month - 1], 3); i += 3; continue; }
    if (starts("Monday")) { out += kDays[c.weekday]; i += 6; continue; }
    if (starts("Mon")) { out.append(kDays[c.weekday], 3); i += 3; continue; }
    if (starts("MST")) { out += zone_abbrev(t); i += 3; continue; }
    if (starts("2006")) { pad(out, c.year, 4); i += 4; continue; }
    if (starts("002")) { pad(out, c.yearday, 3); i += 3; continue; }
    if (starts("01")) { pad(out, c.month, 2); i += 2; continue; }
    if (starts("02")) { pad(out, c.day, 2); i += 2; continue; }
    if (starts("03")) { pad(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); i += 2; continue; }
    if (starts("04")) { pad(out, c.minute, 2); i += 2; continue; }
    if (starts("05")) { pad(out, c.second, 2); i += 2; continue; }
    if (starts("06")) { pad(out, c.year % 100, 2); i += 2; continue; }
    if (starts("15")) { pad(out, c.hour, 2); i += 2; continue; }
    if (starts("_2")) { pad(out, c.day, 2, ' '); i += 2; continue; }
    if (starts("PM")) { out += c.hour >= 12 ? "PM" : "AM"; i += 2; continue; }
    if (starts("pm")) { out += c.hour >= 12 ? "pm" : "am"; i += 2; continue; }
    if (starts("Z07:00:00")) { zone(true, true, true, false); i += 9; continue; }
    if (starts("-07:00:00")) { zone(false, true, true, false); i += 9; continue; }
    if (starts("Z070000")) { zone(true, false, true, false); i += 7; continue; }
    if (starts("-070000")) { zone(false, false, true, false); i += 7; continue; }
    if (starts("Z07:00")) { zone(true, true, false, false); i += 6; continue; }
    if (starts("-07:00")) { zone(false, true, false, false); i += 6; continue; }
    if (starts("Z0700")) { zone(true, false, false, false); i += 5; continue; }
    if (starts("-0700")) { zone(false, false, false, false); i += 5; continue; }
    if (starts("Z07")) { zone(true, false, false, true); i += 3; continue; }
    if (starts("-07")) { zone(false, false, false, true); i += 3; continue; }
    // A fraction is a point or comma followed by a run of 0s or of 9s with no other digit after
    // it. In ".05" the 5 follows, so the point is copied and "05" becomes the seconds.
    if ((ch == '.' || ch == ',') && i + 1 < layout.size() &&
        (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char kind = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == kind) ++j;
      if (j >= layout.size() || !std::isdigit(static_cast<unsigned char>(layout[j]))) {
        int n = static_cast<int>(j - i - 1);
        std::string frac;
        pad(frac, c.nsec, 9);
        // Cuts and does not round: 123456789 ns under ".000" gives ".123".
        frac.resize(static_cast<size_t>(n > 9 ? 9 : n));
        if (kind == '9') {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          // The 9 form drops trailing zeros, and the separator too when nothing is left.
          if (!frac.empty()) { out += ch; out += frac; }
        } else {
          out += ch;
          out += frac;
        }
        i = j;
        continue;
      }
    }
    if (ch == '1') { out += std::to_string(c.month); ++i; continue; }
    if (ch == '2') { out += std::to_string(c.day); ++i; continue; }
    if (ch == '3') { out += std::to_string(c.hour % 12 == 0 ? 12 : c.hour % 12); ++i; continue; }
    if (ch == '4') { out += std::to_string(c.minute); ++i; continue; }
    if (ch == '5') { out += std::to_string(c.second); ++i; continue; }
    out += ch;
    ++i;
  }
  return out;
}

// Checks the fixed positions of the first 19 characters, then an optional fraction, then a
// mandatory zone that must end the text.
Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Err("parsing time \"" + std::string(s) + "\" as \"" + std::string(kRFC3339) +
               "\": cannot parse \"" + std::string(s) + "\" as RFC 3339");
  };
  auto num = [&](size_t pos, size_t n, int* v) {
    if (pos + n > s.size()) return false;
    int r = 0;
    for (size_t k = pos; k < pos + n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
      r = r * 10 + (s[k] - '0');
    }
    *v = r;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, &y) || s.size() < 19 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se))
    return bad();
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes with 29 here and is checked against the year next; second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || se > 59)
    return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t j = i + 1;
    int digits = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
      // Digits past the ninth are read over and dropped; shorter fractions are filled up below, so
      // .5 becomes 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[j] - '0');
        ++digits;
      }
      ++j;
    }
    if (j == i + 1) return bad();
    while (digits++ < 9) nsec *= 10;
    i = j;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, &oh) || !num(i + 4, 2, &om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  Time t;
  // The text gives wall-clock time, so the offset is subtracted: 13:04:05+02:00 is 11:04:05 UTC.
  t.unix = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + se - offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = offset;
  return t;
}

}  // namespace kx
