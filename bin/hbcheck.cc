// hbcheck: tells through its exit status whether the product's periodic loops are alive.
#include "bin/hbcheck_core/check.h"
#include "kx/shortfall.h"

int main(int argc, char** argv) {
  kx::InstallShortfallEnd("hbcheck");
  return hbcheck_core::Main(argc, argv);
}
