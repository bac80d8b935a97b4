#pragma once
// The saved state "/var/hzn/data/.state.json" that the product's daemon hznd writes, as far as
// this system reads it: the host facts record and the capability probe record under "component".
// Before decoding, a caller points Component.System and Component.Iptables at the records the
// file's values shall land in; members absent from the file leave those records as they were.
// The record carries its own lock, held for a whole load.
#include <mutex>
#include <string_view>

#include "hzn/hzn_components/c_iptables/c_iptables_typedef/typedef.h"
#include "hzn/hzn_components/c_system/c_system_typedef/typedef.h"
#include "kx/error.h"
#include "kx/json.h"

namespace hzn_state_typedef {

struct TComponent {
  c_system_typedef::TState* System = nullptr;
  c_iptables_typedef::TState* Iptables = nullptr;
};

struct TState {
  std::mutex Mutex;
  TComponent Component;
};

// The file's form. The other components ("Apache", "Hzn", "Ossec", ...), "config" and "data"
// are the daemon's own and are not read.
namespace file {
struct TComponent {
  kx::json::Raw System;
  kx::json::Raw Iptables;
};
struct TState {
  TComponent component;
};
KX_JSON(TComponent, KX_FIELD(System, "System"), KX_FIELD(Iptables, "Iptables"))
KX_JSON(TState, KX_FIELD(component, "component"))
}  // namespace file

// Decodes a saved state's text into the records that state.Component points at, all or nothing:
// on a syntax error or a value of the wrong type the records stay as they were and the error is
// returned. The caller holds state.Mutex.
kx::Error Decode(std::string_view text, TState& state);

}  // namespace hzn_state_typedef
