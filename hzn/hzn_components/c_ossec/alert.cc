#include "hzn/hzn_components/c_ossec/alert.h"

#include <tuple>
#include <type_traits>

namespace c_ossec {
namespace {

// Empties every member of the JSON form while keeping the buffers the texts already hold, so a
// record reused line after line stops allocating once it has seen the longest values.
template <class T>
void reset(T& v) {
  if constexpr (kx::json::Record<T>) {
    std::apply([&](const auto&... f) { (reset(v.*(f.member)), ...); },
               kxJsonFields(static_cast<const T*>(nullptr)));
  } else if constexpr (std::is_arithmetic_v<T>) {
    v = T{};
  } else {
    v.clear();
  }
}

}  // namespace

// The decoder and encoder of the whole record tree are instantiated here once, instead of in
// every reader that includes this header.
kx::Error AlertDecode(std::string_view line, TAlert& out) {
  reset(out);
  out.IsReallyLocal = false;  // the one member outside the JSON form
  return kx::json::Unmarshal(line, out);
}

std::string AlertEncode(const TAlert& alert) { return kx::json::Marshal(alert); }

}  // namespace c_ossec
