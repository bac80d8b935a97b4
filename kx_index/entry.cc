#include "kx_index/entry.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <limits>

namespace kx_index {

std::vector<TIndexHeaderField> StandardFields() {
  return {{"hour", 2}, {"minute", 2},      {"agent_id", 4}, {"level", 1}, {"rule_id", 4},
          {"ip", 4},   {"reporter_ip", 4}, {"geo", 3},      {"offset", 8}};
}

namespace {

// Signed decimal with an optional sign, as the alert ids' seconds are written.
bool parse_int64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate towards the negative side, which holds one more value than the positive one.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return false;
    v = -v;
  }
  out = v;
  return true;
}

// The local hour and minute of the last minute looked up, per task: alerts come in time order,
// and every zone lookup takes the C library's process-wide lock. The minute is only used again
// while the zone is the one it was computed in.
struct MinuteCache {
  int64_t from = 1, to = 0;  // the seconds it covers; none at first
  char hm[4] = {};
  long zone_offset = 0;
  int zone_daylight = 0;
  const char* zone_names[2] = {};

  bool Covers(int64_t sec) const {
    return sec >= from && sec <= to && zone_offset == timezone && zone_daylight == daylight &&
           zone_names[0] == tzname[0] && zone_names[1] == tzname[1];
  }
};
thread_local MinuteCache t_minute;

bool local_time(int64_t sec, struct tm& tm) {
  if (sec < std::numeric_limits<time_t>::min() || sec > std::numeric_limits<time_t>::max()) return false;
  time_t t = static_cast<time_t>(sec);
  return localtime_r(&t, &tm) != nullptr;  // null beyond the calendar's years
}

}  // namespace

void PutHourMinute(char* out, std::string_view id) {
  std::memset(out, 0, 4);
  int64_t sec = 0;
  if (!parse_int64(id.substr(0, id.find('.')), sec)) return;
  MinuteCache& c = t_minute;
  if (c.Covers(sec)) {
    std::memcpy(out, c.hm, 4);
    return;
  }
  struct tm tm;
  if (!local_time(sec, tm)) return;
  out[0] = static_cast<char>('0' + tm.tm_hour / 10);
  out[1] = static_cast<char>('0' + tm.tm_hour % 10);
  out[2] = static_cast<char>('0' + tm.tm_min / 10);
  out[3] = static_cast<char>('0' + tm.tm_min % 10);
  // The whole minute counts only when both its ends show it in the same offset: a zone change
  // inside it (or a leap second) leaves just this second cached.
  c.from = c.to = sec;
  struct tm first, last;
  if (tm.tm_sec <= 59 && sec - tm.tm_sec <= std::numeric_limits<int64_t>::max() - 59 &&
      local_time(sec - tm.tm_sec, first) && local_time(sec - tm.tm_sec + 59, last) &&
      first.tm_gmtoff == tm.tm_gmtoff && last.tm_gmtoff == tm.tm_gmtoff &&
      first.tm_min == tm.tm_min && last.tm_min == tm.tm_min && first.tm_hour == tm.tm_hour &&
      last.tm_hour == tm.tm_hour) {
    c.from = sec - tm.tm_sec;
    c.to = c.from + 59;
  }
  std::memcpy(c.hm, out, 4);
  c.zone_offset = timezone;
  c.zone_daylight = daylight;
  c.zone_names[0] = tzname[0];
  c.zone_names[1] = tzname[1];
}

uint32_t DecimalUint32(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (!over) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      over = v > std::numeric_limits<uint32_t>::max();
    }
  }
  return over ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

namespace {

// Dotted-quad IPv4 exactly as inet_pton reads it: four decimal parts of 0 to 255, no leading
// zeros, nothing else; without the copy that inet_pton's terminated text needs.
bool parse_ipv4(std::string_view s, unsigned char out[4]) {
  int parts = 0;
  bool digit = false;
  unsigned v = 0;
  for (char ch : s) {
    if (ch >= '0' && ch <= '9') {
      if (digit && v == 0) return false;
      v = v * 10 + static_cast<unsigned>(ch - '0');
      if (v > 255) return false;
      if (!digit) {
        if (++parts > 4) return false;
        digit = true;
      }
    } else if (ch == '.' && digit) {
      if (parts == 4) return false;
      out[parts - 1] = static_cast<unsigned char>(v);
      v = 0;
      digit = false;
    } else {
      return false;
    }
  }
  if (parts < 4 || !digit) return false;
  out[3] = static_cast<unsigned char>(v);
  return true;
}

}  // namespace

uint32_t IPv4Number(std::string_view address) {
  unsigned char b[16];
  const unsigned char* v4 = nullptr;
  if (parse_ipv4(address, b)) {
    v4 = b;
  } else {
    char buf[64];
    if (address.empty() || address.size() >= sizeof buf) return 0;
    std::memcpy(buf, address.data(), address.size());
    buf[address.size()] = '\0';
    if (std::memchr(buf, '\0', address.size()) != nullptr) return 0;
    if (inet_pton(AF_INET6, buf, b) != 1) return 0;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) != 0) return 0;
    v4 = b + 12;
  }
  return (uint32_t{v4[0]} << 24) | (uint32_t{v4[1]} << 16) | (uint32_t{v4[2]} << 8) | v4[3];
}

void PutUint32(char* out, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}

void PutUint64(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}

std::string EntryEncode(const TStandardEntry& e) {
  std::string out(kStandardEntryLength, '\0');
  EntryEncodeTo(out.data(), e);
  return out;
}

void EntryEncodeTo(char* p, const TStandardEntry& e) {
  PutHourMinute(p, e.Id);
  PutUint32(p + 4, DecimalUint32(e.AgentId));
  p[8] = static_cast<char>(static_cast<uint64_t>(e.Level) & 0xff);
  PutUint32(p + 9, DecimalUint32(e.RuleId));
  PutUint32(p + 13, IPv4Number(e.IP));
  PutUint32(p + 17, IPv4Number(e.ReporterIP));
  EntryPutGeo(p, e.Geo);
  PutUint64(p + kStandardOffsetAt, e.Offset);
}

void EntryPutGeo(char* entry, std::string_view geo) {
  constexpr size_t kAt = 21, kLength = 3;
  std::memset(entry + kAt, 0, kLength);
  if (!geo.empty()) std::memcpy(entry + kAt, geo.data(), std::min(geo.size(), kLength));
}

}  // namespace kx_index
