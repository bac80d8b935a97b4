// hzn_firewall: starts, stops or restarts the host firewall, keeping the rules that other software
// installed.
#include "bin/hzn_firewall_core/firewall.h"
#include "kx_startup/startup.h"

int main(int argc, char** argv) {
  kx_startup::Init();
  return hzn_firewall_core::Main(argc, argv);
}
