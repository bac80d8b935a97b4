// Fuzzes the iptables-save parser and the iptables-restore renderer: any input parses; the
// rendered text holds no NUL and no rule whose quoted span runs past its line, so no input can
// add lines to a restore file or join two; and rendering is stable (what we render parses back to
// the same rendering).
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
  if (first.empty() || first.back() != '\n') std::abort();
  if (first.find('\0') != std::string::npos) std::abort();
  // Each rule stays one line of iptables-restore input: no quoted span runs past its line end.
  for (size_t at = 0; at < first.size();) {
    size_t end = first.find('\n', at);
    std::string_view line(first.data() + at, end - at);
    if (line.starts_with("-A") && kx_iptables::LiveTextRefused(line)) std::abort();
    at = end + 1;
  }
  // Rendering may lengthen a line by a blank; the second reading must see all of it.
  std::string second = kx_iptables::RenderAll(Parse(first, first.size() + 1));
  if (second != first) std::abort();
  return 0;
}
