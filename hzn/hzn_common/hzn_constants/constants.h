#pragma once
// Names and numbers of the product that several packages share: the identifiers of deferred
// tasks and the display names of the product's components. Constant data only; safe everywhere.
#include <array>
#include <cstdint>
#include <string_view>

namespace hzn_constants {

// Names a task that a command run defers until after the command.
using TTaskConstant = int64_t;

struct TComponentName {
  std::string_view Component;
  std::string_view Name;
};

// Display names of the product's components, in the product's order.
inline constexpr std::array<TComponentName, 4> kComponentNames = {{
    {"ossec", "Host Intrusion Prevention"},
    {"modsec", "Web Application Firewall"},
    {"geomap", "Threat Intelligence Database"},
    {"clamav", "Malware/Rootkit rules"},
}};

// The display name of a component; empty when the component is unknown.
std::string_view ComponentName(std::string_view component);

}  // namespace hzn_constants
