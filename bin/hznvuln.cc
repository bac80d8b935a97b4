// hznvuln: writes the vulnerability, punch-list and SCA reports of the OSSEC agents and the day's
// vulnerability and SCA statistics. Takes no arguments. Ends with status 0, or 2 when the settings
// file or its schema cannot be read whole (nothing is then written).
#include "hzn/hzn_vuln/vuln.h"
#include "kx_startup/startup.h"

int main() {
  kx_startup::Init();
  return hzn_vuln::Main();
}
