// Damaged, cut and hostile compressed data files must end a scan cleanly, never crash or hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "hzn/hzn_index/hzn_index_common/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("data", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  for (bool gz : {true, false}) {
    auto r = gz ? hzn_index_common::GZScannerGen(path) : hzn_index_common::ScannerGen(path);
    if (!r.ok()) continue;
    size_t total = 0;
    while ((*r)->Scan()) total += (*r)->Text().size();
    (void)(*r)->Err();
    if (total > size * 1100 + 65536) __builtin_trap();  // inflate cannot expand beyond ~1032:1
  }
  return 0;
}
