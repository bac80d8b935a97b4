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

}  // namespace

void PutHourMinute(char* out, std::string_view id) {
  std::memset(out, 0, 4);
  int64_t sec = 0;
  if (!parse_int64(id.substr(0, id.find('.')), sec)) return;
  if (sec < std::numeric_limits<time_t>::min() || sec > std::numeric_limits<time_t>::max()) return;
  time_t t = static_cast<time_t>(sec);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return;  // beyond the calendar's years
  out[0] = static_cast<char>('0' + tm.tm_hour / 10);
  out[1] = static_cast<char>('0' + tm.tm_hour % 10);
  out[2] = static_cast<char>('0' + tm.tm_min / 10);
  out[3] = static_cast<char>('0' + tm.tm_min % 10);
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

uint32_t IPv4Number(std::string_view address) {
  char buf[64];
  if (address.empty() || address.size() >= sizeof buf) return 0;
  std::memcpy(buf, address.data(), address.size());
  buf[address.size()] = '\0';
  if (std::memchr(buf, '\0', address.size()) != nullptr) return 0;
  unsigned char b[16];
  const unsigned char* v4 = nullptr;
  if (inet_pton(AF_INET, buf, b) == 1) {
    v4 = b;
  } else if (inet_pton(AF_INET6, buf, b) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) != 0) return 0;
    v4 = b + 12;
  } else {
    return 0;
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
  char* p = out.data();
  PutHourMinute(p, e.Id);
  PutUint32(p + 4, DecimalUint32(e.AgentId));
  p[8] = static_cast<char>(static_cast<uint64_t>(e.Level) & 0xff);
  PutUint32(p + 9, DecimalUint32(e.RuleId));
  PutUint32(p + 13, IPv4Number(e.IP));
  PutUint32(p + 17, IPv4Number(e.ReporterIP));
  if (!e.Geo.empty()) std::memcpy(p + 21, e.Geo.data(), std::min<size_t>(e.Geo.size(), 3));
  PutUint64(p + 24, e.Offset);
  return out;
}

}  // namespace kx_index
