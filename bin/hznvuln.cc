// hznvuln: writes the vulnerability, punch-list and SCA reports of the OSSEC agents and the day's
// vulnerability and SCA statistics. Takes no arguments and always ends with status 0.
#include "hzn/hzn_vuln/vuln.h"
#include "kx_startup/startup.h"

int main() {
  kx_startup::Init();
  return hzn_vuln::Main();
}
