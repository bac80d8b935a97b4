#pragma once
// The standard 32-byte entry that both index writers of the system append: hour and minute of the
// alert in local time, agent id, level, rule id, source and reporter addresses, country code and
// line position. All numbers are big-endian. The functions are pure apart from reading the host's
// time zone, and may run from several tasks at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx_index/index.h"

namespace kx_index {

inline constexpr size_t kStandardEntryLength = 32;
// Where the line position lies in it: the one field a writer may set after the rest.
inline constexpr size_t kStandardOffsetAt = 24;

// hour 2, minute 2, agent_id 4, level 1, rule_id 4, ip 4, reporter_ip 4, geo 3, offset 8.
std::vector<TIndexHeaderField> StandardFields();

// What one entry is built from, as the alert and its caller give it.
struct TStandardEntry {
  std::string_view Id;       // alert id: seconds since 1970 (UTC), "." and a sequence
  std::string_view AgentId;  // decimal text
  int64_t Level = 0;         // only the low 8 bits are kept
  std::string_view RuleId;   // decimal text
  std::string_view IP;       // source address after the writer's address choice
  std::string_view ReporterIP;
  std::string_view Geo;  // country code bytes; cut or zero-padded to 3
  uint64_t Offset = 0;   // the entry's line position
};

// The 32 bytes of the standard layout.
std::string EntryEncode(const TStandardEntry& e);
// The same into out[0, kStandardEntryLength), for writers that keep entries in place.
void EntryEncodeTo(char* out, const TStandardEntry& e);
// Sets the country field of an encoded entry (cut or zero-padded to its 3 bytes), for writers
// that learn it after the rest.
void EntryPutGeo(char* entry, std::string_view geo);

// Field encoders, for writers that build entries field by field.
// Four ASCII digits HHMM of the id's instant in local time; four zero bytes when the part before
// the first "." is not a signed decimal 64-bit number.
void PutHourMinute(char* out, std::string_view id);
// Plain decimal reading: 0 for an empty or non-decimal text, 4294967295 for anything larger.
uint32_t DecimalUint32(std::string_view text);
// An IPv4 (or IPv4-mapped IPv6) address with its first octet most significant; 0 for any other
// address and for texts that are no address.
uint32_t IPv4Number(std::string_view address);
void PutUint32(char* out, uint32_t v);
void PutUint64(char* out, uint64_t v);

}  // namespace kx_index
