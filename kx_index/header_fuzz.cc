// Fuzzes the index header reader with whole index files: any file must be continued or refused
// with an error, never crash, and a continued file must take exactly one more entry per entry
// written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kx_index/entry.h"
#include "kx_index/index.h"

namespace {

// A plain array: it must outlive the clean-up that runs at exit.
char g_dir[] = "/tmp/index_header_fuzz.XXXXXX";

std::string Dir() {
  static const bool made = [] {
    if (mkdtemp(g_dir) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
    return true;
  }();
  (void)made;
  return g_dir;
}

off_t Size(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<off_t>(f.tellg()) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Dir() + "/f.idx";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const bool verify = size > 0 && (data[size - 1] & 1);
  kx_index::TIndex idx;
  kx::Error err = idx.Init(
      path, Dir() + "/f.json", "string", [](int, const std::string&) {}, 1, true, verify,
      kx_index::StandardFields());
  if (!err.ok()) {
    if (idx.IsReady) std::abort();
    return 0;
  }
  const off_t before = Size(path);
  if (before < static_cast<off_t>(kx_index::kHeaderSize)) std::abort();
  idx.EntryBufferQueue(1, 2, std::string(kx_index::kStandardEntryLength, 'e'));
  if (idx.EntryBuffer.empty() &&
      Size(path) != before + static_cast<off_t>(kx_index::kStandardEntryLength)) {
    std::abort();
  }
  kx_index::TIndex reader;
  reader.FilePath = path;
  (void)reader.HeaderRead();
  return 0;
}
