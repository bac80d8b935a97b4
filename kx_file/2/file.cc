/*
 * Forwards line reading to kx_file, which opens, bounds and splits the file.
 */
#include "kx_file/2/file.h"

#include "kx_file/file.h"

namespace kx_file2 {

kx::Result<std::vector<std::string>> FileReadStrings(const std::string& path, size_t max) {
  return kx_file::FileReadStrings(path, max);
}

}  // namespace kx_file2
