#pragma once
// The command line of hzn_firewall: checks its one flag, takes the host facts from the saved state
// or a fresh probe, reads the settings, prepares the firewall engine and runs start, stop or
// restart. Everything it prints goes to standard output.
//
// Exit statuses: 0 after help, a completed operation, or a start that the settings disable; 1 for
// a wrong argument count or an unknown flag; 2 when the settings or their schema cannot be read
// whole or repaired (the error, naming the file and the line, is printed, and no rule is
// changed: also at boot, with no rules of the product in force, the firewall is then not
// started); 3 when the operation failed, or when another run held the run lock for the whole
// wait (nothing is then probed or changed).
//
// One run at a time: every run but help takes the run lock before it probes the host (the
// capability probe makes scratch chains and a scratch set in the live rule set) and keeps it to
// its end; a second run waits for it, at most kRunLockWait, saying so once.
#include <chrono>
#include <string>

namespace hzn_firewall_core {

inline constexpr char kUsage[] =
    "\nAccepted usages:\n1) hzn_firewall -start\n2) hzn_firewall -restart\n3) hzn_firewall "
    "-stop\n4) hzn_firewall (-h|-help)\n";
inline constexpr char kReportsDir[] = "/var/hzn/data/reports";
inline constexpr char kSuccessText[] = "Firewall operation completed successfully. Exiting ...";
inline constexpr char kSettingsRefusedText[] =
    "hzn_firewall:error:settings not used, the rules in force are left as they are";

// The run lock's file. It lies outside the firewall's own folders, which hold only what a run
// wrote, and it is never removed: a lock file removed while a run waits on it keeps nothing apart.
inline constexpr char kRunLockPath[] = "/var/hzn/data/hzn_firewall.lock";
// A start with the largest lists loads its sets in a minute or two; one held up by a slow host
// may take several times that. A run still waiting after this gives up rather than hang a boot.
inline constexpr std::chrono::minutes kRunLockWait{10};

inline constexpr int kExitUsage = 1;
inline constexpr int kExitSettings = 2;
inline constexpr int kExitFailed = 3;

int Main(int argc, char** argv);

}  // namespace hzn_firewall_core
