// hzn_indexdiag: builds the diagnostics samples of OSSEC alerts with their indexes and their
// statistics under the date key 19840608. "-f" or "-force" rebuilds indexes already present.
#include "bin/hzn_indexdiag_core/diag.h"
#include "kx_startup/startup.h"

int main(int argc, char** argv) {
  kx_startup::Init();
  return hzn_indexdiag_core::Main(argc, argv);
}
