#include "hzn/hzn_components/c_ossec/alert.h"

namespace c_ossec {
// The decoder and encoder of the whole record tree are instantiated here once, instead of in
// every reader that includes this header.
kx::Error AlertDecode(std::string_view line, TAlert& out) {
  out.IsReallyLocal = false;  // the one member outside the JSON form
  return kx::json::UnmarshalReset(line, out);
}

std::string AlertEncode(const TAlert& alert) { return kx::json::Marshal(alert); }

}  // namespace c_ossec
