#include "kx_startup/startup.h"

#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_iptables/iptables.h"

namespace kx_startup {

void Init() {
  kx_exec::Init();  // the shell choice goes on beside the rest
  kx_iptables::Init();
  kx_common::Init();
}

}  // namespace kx_startup
