#pragma once
// The record that travels from a reader of hznindexd through its writers, and the entry builder
// that turns one alert line into it: the line is decoded and normalised (source and reporter
// addresses, display type, ModSecurity recognition) as the alert-line parser does, with the audit
// log never read in and the web flags never set. NewEntry keeps no state and may run from several
// tasks at once.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hzn/hzn_components/c_ossec/alert.h"

namespace hznindexd_common {

// The decoded alert comes last: the dispatch reads the small fields of entries that other tasks
// decoded, and these then share a few cache lines.
struct Entry {
  std::string Source;       // the reader that produced the entry
  std::string Target;       // the writer meant for it besides those serving every reader
  std::string_view Data;    // the line without its line end; valid only during the dispatch
  bool EventOk = false;     // the line decoded as JSON without error
  uint64_t OffsetLine = 0;  // the reader's line position of the line
  uint64_t OffsetByte = 0;  // where the line starts in the alert file
  bool IsFinal = false;     // set only on the final marker that ends a reader's pass
  // Set by a writer that refused the line because it could not store it (full disk, I/O error):
  // the reader then keeps its position and offers the line again until it is stored.
  bool Unstored = false;
  // Where the line ends in the alert file, its line end included: reading resumes here once the
  // line is indexed. Not OffsetByte + size + 1, since a dropped CR also counts.
  uint64_t OffsetNext = 0;
  // Set by the writer that stores the line (the live index writer of the entry's day), for the
  // writers behind it: the line is stored for good, never to be read again after a restart, once
  // that writer has stored StoredAfter lines; it had stored StoredLines when the entry passed it.
  // Both stay 0 where no writer stores the line. The final marker carries the count after its
  // flush.
  uint64_t StoredAfter = 0;
  uint64_t StoredLines = 0;
  // What the writer of the entry's day built for it ahead (Writer::Prepare); valid when set.
  std::array<char, 32> Prepared{};
  bool IsPrepared = false;
  c_ossec::TAlert Event;  // the decoded, normalised line
};

// Decodes and normalises one line. A line that does not decode still runs through the
// normalisation and comes back with EventOk clear (the dispatch refuses such an entry).
Entry NewEntry(std::string_view source, std::string_view target, std::string_view data,
               uint64_t offset_line, uint64_t offset_byte);

// The same into an entry that a reader reuses line after line: its buffers are kept, every field
// is set afresh.
void FillEntry(Entry& e, std::string_view source, std::string_view target, std::string_view data,
               uint64_t offset_line, uint64_t offset_byte);

// The marker a reader hands over after a pass that handled lines: the writers flush on it.
Entry FinalEntry(std::string_view name);

}  // namespace hznindexd_common
