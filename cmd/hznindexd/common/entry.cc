#include "cmd/hznindexd/common/entry.h"

#include "hzn/hzn_se/hzn_se_lib/parser.h"

namespace hznindexd_common {

void FillEntry(Entry& e, std::string_view source, std::string_view target, std::string_view data,
               uint64_t offset_line, uint64_t offset_byte) {
  e.Source = source;
  e.Target = target;
  e.Data = data;
  // Unlike the parser's ParseJSON, a line that does not decode is still normalised: the entry
  // goes to the dispatch, which refuses it.
  e.EventOk = c_ossec::AlertDecode(data, e.Event).ok();
  hzn_se_lib::Normalize(e.Event);
  e.OffsetLine = offset_line;
  e.OffsetByte = offset_byte;
  e.IsFinal = false;
  e.Unstored = false;
  e.OffsetNext = 0;
  e.StoredAfter = e.StoredLines = 0;
  e.IsPrepared = false;
}

Entry NewEntry(std::string_view source, std::string_view target, std::string_view data,
               uint64_t offset_line, uint64_t offset_byte) {
  Entry e;
  FillEntry(e, source, target, data, offset_line, offset_byte);
  return e;
}

Entry FinalEntry(std::string_view name) {
  Entry e;
  e.Source = name;
  e.Target = name;
  e.EventOk = true;
  e.IsFinal = true;
  return e;
}

}  // namespace hznindexd_common
