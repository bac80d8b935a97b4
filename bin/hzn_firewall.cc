// hzn_firewall: starts, stops or restarts the host firewall, keeping the rules that other software
// installed.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bin/hzn_firewall_core/firewall.h"
#include "kx/shortfall.h"
#include "kx_startup/startup.h"

namespace {

// A run holds the whole live rule set, some tens of megabytes in small pieces, several times over
// (read, parsed, cleaned, rendered). Most of its time outside the iptables tools went into page
// faults: the heap is therefore grown once, ahead, with huge pages where the kernel gives them on
// request, and freed memory stays in it instead of going back to the kernel between the steps.
void prepare_heap() {
  constexpr size_t kHeapAhead = size_t{256} << 20;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapAhead));
  mallopt(M_TOP_PAD, static_cast<int>(kHeapAhead));
  const uintptr_t before = reinterpret_cast<uintptr_t>(sbrk(0));
  // Grows the heap by the pad; volatile keeps the compiler from dropping the pair.
  void* volatile grow = std::malloc(1 << 20);
  std::free(grow);
  const uintptr_t after = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t start = (before + kHugePage - 1) & ~(kHugePage - 1);
  if (after > start + kHugePage)
    (void)madvise(reinterpret_cast<void*>(start), (after - start) & ~(kHugePage - 1),
                  MADV_HUGEPAGE);
}

}  // namespace

int main(int argc, char** argv) {
  kx::InstallShortfallEnd("hzn_firewall");
  prepare_heap();
  kx_startup::Init();
  for (const std::string& line : kx_startup::MendFolders()) std::printf("%s\n", line.c_str());
  return hzn_firewall_core::Main(argc, argv);
}
