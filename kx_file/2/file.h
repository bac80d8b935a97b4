#pragma once
// Line reading for the packages that take it from here: the same operation as
// kx_file::FileReadStrings. Keeps no state; safe from several tasks at once.
#include <string>
#include <vector>

#include "kx/error.h"
#include "kx_file/file.h"

namespace kx_file2 {

// Lines of at most 65,536 bytes with their line end; on a longer line the lines before it come
// back together with the scanner's error. A file of more than `max` bytes is refused
// ("read <path>: larger than <max> bytes"; 0: kx_file::kDefaultReadMax).
kx::Result<std::vector<std::string>> FileReadStrings(const std::string& path,
                                                     size_t max = kx_file::kDefaultReadMax);

}  // namespace kx_file2
