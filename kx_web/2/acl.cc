#include "kx_web/2/acl.h"

#include "kx/go.h"
#include "kx_file/2/file.h"

namespace kx_web2 {

kx::Error ACL::FromFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  ips.clear();
  kx::Result<std::vector<std::string>> lines = kx_file2::FileReadStrings(path);
  if (!lines.ok()) return lines.error();
  for (const auto& line : *lines) ips.insert(kx::TrimSpace(line));
  return {};
}

std::vector<std::string> ACL::GetSlice() const {
  std::lock_guard<std::mutex> lock(mu_);
  // std::string orders by unsigned bytes, which is the order the list is handed out in.
  return {ips.begin(), ips.end()};
}

}  // namespace kx_web2
