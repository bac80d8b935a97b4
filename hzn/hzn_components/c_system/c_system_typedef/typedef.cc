/*
 * Renders the host state as indented JSON, falling back to the compact text when indenting fails.
 */
#include "hzn/hzn_components/c_system/c_system_typedef/typedef.h"

namespace c_system_typedef {

std::string Dump(const TState& state) {
  std::string compact = kx::json::Marshal(state);
  auto indented = kx::json::Indent(compact, "", " ");
  return indented.ok() ? *indented : compact;
}

}  // namespace c_system_typedef
