#include "hzn/hzn_state/hzn_state_typedef/typedef.h"

#include <optional>

namespace hzn_state_typedef {

namespace {

// Decodes one member over a copy of its record, so that a failed load changes nothing.
template <class T>
kx::Error decode_member(const kx::json::Raw& raw, T* target, std::optional<T>& out) {
  if (target == nullptr || raw.text.empty()) return {};
  out.emplace(*target);
  return kx::json::Unmarshal(raw.text, *out);
}

}  // namespace

kx::Error Decode(std::string_view text, TState& state) {
  file::TState doc;
  if (kx::Error e = kx::json::Unmarshal(text, doc)) return e;
  std::optional<c_system_typedef::TState> system;
  std::optional<c_iptables_typedef::TState> iptables;
  if (kx::Error e = decode_member(doc.component.System, state.Component.System, system)) return e;
  if (kx::Error e = decode_member(doc.component.Iptables, state.Component.Iptables, iptables))
    return e;
  if (system) *state.Component.System = std::move(*system);
  if (iptables) *state.Component.Iptables = *iptables;
  return {};
}

}  // namespace hzn_state_typedef
