#include "hzn/hzn_common/hzn_constants/constants.h"

namespace hzn_constants {

std::string_view ComponentName(std::string_view component) {
  for (const TComponentName& c : kComponentNames)
    if (c.Component == component) return c.Name;
  return {};
}

}  // namespace hzn_constants
