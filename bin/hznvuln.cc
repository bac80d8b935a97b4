// hznvuln: writes the vulnerability, punch-list and SCA reports of the OSSEC agents and the day's
// vulnerability and SCA statistics. Takes no arguments. A run writes all of these or, when it
// cannot do its whole job, none of them, so the earlier ones stay as they were; "Error:" lines on
// standard output say why. Exit statuses:
//   0  every report and statistics file written;
//   1  the agent list could not be had (agent_control missing, failing, over its time limit, or
//      printing no listing); nothing written;
//   2  an agent database or the day's statistics could not be read (named with the reason), or
//      the settings file or its schema exists but cannot be read whole; nothing written;
//   3  an output could not be written: an output path that is not a regular file or a directory
//      that cannot be made (then nothing is written), or a write that failed (named; the other
//      outputs are written);
//   4  another run held the run lock /var/hzn/data/hznvuln.lock for the whole wait (10 minutes;
//      the wait is said once on standard output), or the lock could not be taken; nothing
//      written;
//   128 + the signal  SIGTERM, SIGINT or SIGHUP stopped the run before its writes, or while it
//      waited for another run: the program it was running is ended with its process group,
//      nothing is written;
//   71  the run ran short of memory or could not start a thread (kx/shortfall.h), said on
//      standard error; what it had not yet written stays as it was.
#include <cstdio>
#include <string>

#include "hzn/hzn_vuln/vuln.h"
#include "kx/shortfall.h"
#include "kx_startup/startup.h"

int main() {
  kx::InstallShortfallEnd("hznvuln");
  kx_startup::Init();
  for (const std::string& line : kx_startup::MendFolders()) std::printf("%s\n", line.c_str());
  return hzn_vuln::Main();
}
