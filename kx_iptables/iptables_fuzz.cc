// Fuzzes the iptables-save parser and the iptables-restore renderer: any input parses; the
// rendered text holds no control character but its line ends, so no input can add lines to a
// restore file; and rendering is stable (what we render parses back to the same rendering).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kx/scanner.h"
#include "kx_iptables/iptables.h"
#include "kx_iptables/iptables_testing.h"

namespace {

kx_iptables::TIPTables Parse(std::string_view text, size_t max_line) {
  kx::Result<std::vector<std::string>> lines = kx::SplitLines(text, max_line);
  (void)kx_iptables::ComparisonText(*lines);
  return kx_iptables::ParseLines(*lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string first = kx_iptables::RenderAll(Parse(in, kx::kCommandLineMax));
  for (char ch : first) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  }
  if (first.empty() || first.back() != '\n') std::abort();
  // Rendering may lengthen a line by a blank; the second reading must see all of it.
  std::string second = kx_iptables::RenderAll(Parse(first, first.size() + 1));
  if (second != first) std::abort();
  return 0;
}
