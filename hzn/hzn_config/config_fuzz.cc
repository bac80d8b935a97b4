// Fuzzes the settings reader: the input is a schema's JSON text, a NUL byte, and the text of a
// settings file. Whatever is read must repair and render without a crash, and a rendered file
// must never hold a line that could start a setting of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hzn/hzn_config/config.h"
#include "kx/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view schema = in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  kx::Result<std::vector<std::string>> lines = kx::SplitLines(text, kx::kFileLineMax);

  hzn_config::THZNConfig config;
  if (!config.ConfigParse(schema, *lines).ok()) return 0;
  for (const auto& section : config.Sections) {
    for (const auto& s : section.Settings) {
      (void)config.Get(s.Name);
      (void)s.Validate(s.Value_current);
    }
  }
  (void)config.Test();
  kx::Result<std::vector<std::string>> out = config.ConfigLines();
  if (!out.ok()) return 0;
  for (const std::string& line : *out) {
    if (line.empty() || line.back() != '\n') std::abort();
    std::string_view body(line.data(), line.size() - 1);
    if (body.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
  }
  return 0;
}
