#include "cmd/hznindexd/hzn/blocklist.h"

namespace hznindexd_hzn {

kx::Result<hzn_typedef::TAuthUser> SystemUserFromFile() {
  hzn_typedef::TAuthUser blocked;
  blocked.IsBlocked = true;
  return {blocked, kx::Err("users file support is not built")};
}

}  // namespace hznindexd_hzn
