#pragma once
// An access list: the set of entries of a file of one entry per line (the web-panel daemon's list
// /var/hzn/etc/hzn-acl). Safe from several tasks at once: every method holds the list's lock for
// its whole run.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kx/error.h"

namespace kx_web2 {

class ACL {
 public:
  // Replaces the entries by the file's lines, trimmed. There is no comment syntax, and a blank
  // line is the empty entry. On a read error the list stays empty.
  kx::Error FromFile(const std::string& path);
  // The entries in ascending byte order.
  std::vector<std::string> GetSlice() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ips;
};

}  // namespace kx_web2
