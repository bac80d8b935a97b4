#pragma once
// Line reading for the packages that take it from here: the same operation as
// kx_file::FileReadStrings. Keeps no state; safe from several tasks at once.
#include <string>
#include <vector>

#include "kx/error.h"

namespace kx_file2 {

// Lines of at most 65,536 bytes with their line end; on a longer line the lines before it come
// back together with the scanner's error.
kx::Result<std::vector<std::string>> FileReadStrings(const std::string& path);

}  // namespace kx_file2
