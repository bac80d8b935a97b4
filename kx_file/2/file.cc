#include "kx_file/2/file.h"

#include "kx_file/file.h"

namespace kx_file2 {

kx::Result<std::vector<std::string>> FileReadStrings(const std::string& path) {
  return kx_file::FileReadStrings(path);
}

}  // namespace kx_file2
