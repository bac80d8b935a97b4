/*
 * Runs the foundation's initialisers in a fixed order and, as a separate call, passes a
 * null-terminated table of folders through kx_file::DirMend, collecting the outcomes as lines for
 * the caller to report.
 */
#include "kx_startup/startup.h"

#include "kx_common/common.h"
#include "kx_exec/exec.h"
#include "kx_file/file.h"
#include "kx_iptables/iptables.h"

namespace kx_startup {

void Init() {
  kx_exec::Init();  // the shell choice goes on beside the rest
  kx_iptables::Init();
  kx_common::Init();
}

// /var/hzn/tmp is left out: a scratch folder may be shared on purpose.
const char* const kProductFolders[] = {
    "/var/hzn",
    "/var/hzn/bin",
    "/var/hzn/etc",
    "/var/hzn/etc/.session",
    "/var/hzn/etc/.ssl",
    "/var/hzn/etc/firewall",
    "/var/hzn/data",
    "/var/hzn/data/diag",
    "/var/hzn/data/firewall",
    "/var/hzn/data/index",
    "/var/hzn/data/reports",
    "/var/hzn/data/reports/json_data",
    "/var/hzn/data/rules",
    "/var/hzn/data/rules/geomap",
    "/var/hzn/data/stat",
    "/var/hzn/data/stat/lf",
    "/var/hzn/data/stat/sca",
    "/var/hzn/data/stat/vuln",
    "/var/hzn/lib",
    "/var/hzn/lib/firewall",
    "/var/hzn/log",
    "/var/hzn/www",
    nullptr,
};

// The walk ends at the table's closing nullptr, so new folders must go before it. A folder that
// fails adds an error line and the walk goes on; an empty result from DirMend adds nothing.
std::vector<std::string> MendFolders() {
  std::vector<std::string> said;
  for (const char* const* dir = kProductFolders; *dir != nullptr; ++dir) {
    kx::Result<std::string> mended = kx_file::DirMend(*dir);
    if (!mended.ok())
      said.push_back("kx_startup.MendFolders:error:" + mended.error().text());
    else if (!mended->empty())
      said.push_back("kx_startup.MendFolders:" + *mended);
  }
  return said;
}

}  // namespace kx_startup
