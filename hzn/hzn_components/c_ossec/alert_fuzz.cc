// Fuzzes the alert decoder with arbitrary lines: any input must decode or fail with an error
// value, exactly as a fresh alert read by the general decoder (also when the record it decodes
// into still holds the previous input's alert), and whatever decodes must write back as JSON
// that decodes to the same alert.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hzn/hzn_components/c_ossec/alert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // Decoded over a record that holds an earlier alert, as the readers reuse theirs.
  static c_ossec::TAlert a;
  const kx::Error err = c_ossec::AlertDecode(line, a);
  const std::string out = c_ossec::AlertEncode(a);
  c_ossec::TAlert fresh;
  if (kx::json::Unmarshal(line, fresh).text() != err.text()) std::abort();
  if (c_ossec::AlertEncode(fresh) != out) std::abort();
  c_ossec::TAlert b;
  if (!c_ossec::AlertDecode(out, b).ok()) std::abort();
  if (c_ossec::AlertEncode(b) != out) std::abort();
  return 0;
}
