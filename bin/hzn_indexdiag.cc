// hzn_indexdiag: builds the diagnostics samples of OSSEC alerts with their indexes and their
// statistics under the date key 19840608. "-f" or "-force" rebuilds indexes already present.
// Exit status: 0 when each sample is indexed, was already indexed or is not present; 1 when the
// diagnostics directory cannot be made, another run is working in it, or the local sample cannot
// be cut from the alert log; 2 when a sample could not be indexed (its earlier sample and index
// stay); 71 when it ran short of memory or could not start a thread (said on standard error; see
// kx/shortfall.h). Every other failure is named with its file and reason on standard output.
#include <cstdio>
#include <string>

#include "bin/hzn_indexdiag_core/diag.h"
#include "kx/shortfall.h"
#include "kx_startup/startup.h"

int main(int argc, char** argv) {
  kx::InstallShortfallEnd("hzn_indexdiag");
  kx_startup::Init();
  for (const std::string& line : kx_startup::MendFolders()) std::printf("%s\n", line.c_str());
  return hzn_indexdiag_core::Main(argc, argv);
}
