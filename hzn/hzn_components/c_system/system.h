#pragma once
// The host facts probe: distribution, package tool, kernel, machine identity and addresses,
// virtualisation, container, control panel and, in the full probe, package-database health,
// pending updates, ACL support, runlevel, adapters, listening services, local users and the cloud
// instance address, gathered into one process-wide record (State).
//
// Every file the probes read is read through the shared regular-file read with a bound of its own
// below; one that is not a regular file, cannot be opened or passes its bound is named at level 0
// and leaves its fields as they were.
//
// The probes run on the program's one task and only that task touches State; the package-database
// test alone watches its query from a second task. The commands of a probe run (StateUpdate,
// StateUpdateShort) start ahead on helper tasks so that they overlap, and each probe takes their
// results in its own order, so fields and messages are those of one command after the other.
// Every probe reports its own failure through the log callback (level 0) or the debug callback
// and leaves the fields it did not reach as they were. No outside text reaches a shell: the shell
// lines below are fixed texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_components/c_system/c_system_typedef/typedef.h"
#include "hzn/hzn_config/config.h"
#include "kx/error.h"
#include "kx_exec/exec.h"

namespace c_system {

inline constexpr char kHostsealPath[] = "/var/hzn/etc/hostseal";
inline constexpr size_t kHostsealLength = 128;
inline constexpr char kOSDetectionPath[] = "/var/hzn/etc/os_detection.json";
inline constexpr char kPasswdPath[] = "/etc/passwd";
inline constexpr char kPleskVersionPath[] = "/usr/local/psa/version";
inline constexpr char kCPanelVersionPath[] = "/usr/local/cpanel/version";
// Bounds of the files read. A release or version file is one line or a few; the detection table
// a few dozen entries; a sysfs attribute such as the hypervisor's UUID reports the size of one page
// and the machine identity is far shorter. The accounts file of a large hosting server holds some
// hundred thousand lines.
inline constexpr size_t kReleaseFileMax = 64 << 10;
inline constexpr size_t kOSDetectionMax = 1 << 20;
inline constexpr size_t kSmallFileMax = 4096;
inline constexpr size_t kPasswdMax = 16 << 20;
inline constexpr char kRepairScript[] = "/var/hzn/bin/dbmend.sh";
inline constexpr char kACLTestFile[] = "/var/hzn/tmp/posix-acl-test";
inline constexpr char kHypervisorUUID[] = "/sys/hypervisor/uuid";
// The link-local instance metadata service of the cloud platform.
inline constexpr char kMetadataURL[] = "http://169.254.169.254";
// A metadata service that does not answer must not hold up the firewall start.
inline constexpr int kMetadataConnectSeconds = 2;
inline constexpr int kMetadataMaxSeconds = 5;
// Its answer is one address; anything near this long is no such answer.
inline constexpr size_t kMetadataAnswerMax = 64 << 10;
// How long the package query may take before the package database counts as hung.
inline constexpr std::chrono::seconds kRpmdbTimeout{5};
// The listing of every installed package: a few thousand lines that rpm prints in a second or
// two; a database that makes it take far longer, or print far more, is damaged.
inline constexpr std::chrono::seconds kRpmQueryLimit{60};
inline constexpr size_t kRpmQueryMax = 64 << 20;

// The host facts record of this process.
extern c_system_typedef::TState State;

// Stores the callbacks, runs the full probe, then sends the record to the debug callback.
void Init(hzn_config::TCallback log, hzn_config::TCallback debug);
// Stores the callbacks and runs the short probe (over values loaded from the saved state).
void InitKIV(hzn_config::TCallback log, hzn_config::TCallback debug);
// Stores the callbacks without probing.
void SetCallbacks(hzn_config::TCallback log, hzn_config::TCallback debug);
// The program's settings object, asked for AIR_GAPPED. Without one (the firewall probes before it
// reads its settings) the pending-updates probe does not run.
void SetSettings(const hzn_config::THZNConfig* settings);

// The full probe.
void StateUpdate();
// The short probe: OS, packages, kernel, identity, virtualisation, container, panel.
void StateUpdateShort();
// Tests the rpm database with a watched query and runs the repair script when the query hangs
// (it is killed and reaped first) or fails. The result is informational.
kx::Error Rpmdb_fix();

// The single probes, in the order of the full probe.
void _set_os();
void _set_pkg();
void _set_kernel();
void _set_pkg_updates_available();
void _set_ID();
void _set_virt();
void _set_container();
void _set_panel();
void _set_acl_support();
void _set_runlevel();
void _set_adapters();
void _set_listening_ports();
void _set_system_users();
void _set_cloud();
// The metadata request of the cloud probe, for a host already known to be a cloud instance.
void _set_cloud_ip();

// The hypervisor's UUID file whole (at most kSmallFileMax bytes), for the cloud tests of the probe
// and of the firewall; the error names the file.
kx::Result<std::string> ReadHypervisorUUID();
// A program's failure text followed by what it said on standard error, on one line.
std::string FailureText(const kx_exec::TCmdResult& r);
// The installed packages as "rpm -qa" lists them, in byte order; rpm's own failure (its exit
// status with its standard error, or a run past kRpmQueryLimit or kRpmQueryMax) is the error.
kx::Result<std::vector<std::string>> RpmPackages();

// The parsing steps of the probes, on given texts.

// Compares version texts segment by segment (segments end at "." or "-"): two segments of digits
// compare as numbers, others byte by byte; a version that runs out of segments first sorts
// first. -1, 0 or 1. "10" sorts after "5", and "" before "5".
int VersionCompare(std::string_view a, std::string_view b);
// The text rewritten by a regular expression to its first group, wherever the expression matches
// (the text unchanged when it does not match, or when the expression is invalid).
std::string _rewrite(const std::string& text, const std::string& pattern);
// The part before the first dot: "7.9.2009" gives "7", "6.1.0-13-amd64" gives "6"; a version
// without a dot, or with nothing before it, gives itself.
std::string _get_version_major(const std::string& version);
// Distribution, name, version, major version and support from a release text and the OS
// detection entries (the last entry with a matching variant wins).
void _detect_os(const std::string& release,
                const std::vector<c_system_typedef::TOSDetection>& table,
                c_system_typedef::TOS& os);
// The package tool of a distribution; false (nothing set) for a distribution without one.
bool _pkg_for(const c_system_typedef::TOS& os, c_system_typedef::TPkg& pkg);
// The kernel facts that follow from its release text alone.
void _kernel_from_release(const std::string& release, c_system_typedef::TKernel& kernel);
// The listening services among the lines of "netstat -luntp" (tcp, tcp6 and udp).
std::vector<c_system_typedef::TService> _parse_listening(const std::vector<std::string>& lines);
// The accounts among the lines of /etc/passwd; lines without exactly seven fields are skipped.
std::vector<c_system_typedef::TSystemUser> _parse_passwd(const std::vector<std::string>& lines);
// The lines that follow the line "Updates" in the output of "yum list updates".
std::vector<std::string> _parse_yum_updates(const std::vector<std::string>& lines);
// Version and major version of Plesk from the first line of its version file.
void _plesk_version(const std::string& first_line, c_system_typedef::TPanel& panel);
// A decimal integer with an optional sign, nothing else.
kx::Result<int64_t> _atoi(std::string_view s);
// The runlevel from the first output line of the runlevel command.
kx::Result<int> _parse_runlevel(const std::string& line);
// True when the hypervisor's UUID marks an EC2 instance.
bool _is_ec2_uuid(std::string_view uuid);
// A fresh machine identity: kHostsealLength letters and digits from the cryptographic random
// source.
kx::Result<std::string> _new_hostseal();
// True when `seal` is a machine identity as _new_hostseal makes it.
bool _hostseal_form(std::string_view seal);

}  // namespace c_system
