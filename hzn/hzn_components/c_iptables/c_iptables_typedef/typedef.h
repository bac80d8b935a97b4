#pragma once
// The capability probe record: where the iptables tools are, the kernel's match modules and the
// capability table that every rule builder asks through GetCapability. In the saved state its
// JSON keys are the field names. The record carries its own lock: GetCapability reads the table
// under it, and the probe writes single entries under it (SetCapability), so a reader on another
// task never sees a table half rebuilt.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx/json.h"

namespace c_iptables_typedef {

// What GetCapability and the probe write for a capability.
inline constexpr char kYes[] = "yes";
inline constexpr char kNo[] = "no";
inline constexpr char kNotAvailable[] = "not available";

using TInterrogator = std::map<std::string, std::string>;

struct TState {
  mutable std::mutex Mutex;
  bool IsInstalled = false;  // the package query found iptables; never reset by a probe
  std::string RPM;           // the package line that matched, trimmed
  std::string Version;
  std::string PathBin;
  std::string PathBinRestore;
  std::string PathBinSave;
  std::string PathBinIPSet;      // empty when ipset was not found
  std::string PathBinConntrack;  // empty when conntrack was not found
  std::vector<std::string> Modules;  // the lines of /proc/net/ip_tables_matches
  // Capability name to result. Absent (not merely empty) when a saved state carried none: the
  // firewall then knows that it cannot tell the ipset support without a probe.
  std::optional<TInterrogator> Interrogator;

  TState() = default;
  // Copies carry the data, each record keeps its own lock.
  TState(const TState& other);
  TState& operator=(const TState& other);

  // "yes" when iptables is installed and the table holds exactly "yes" for the name, else "no".
  std::string GetCapability(const std::string& name) const;
  // The stored value of a capability; empty when there is no table or no entry.
  std::string CapabilityValue(const std::string& name) const;
  // Writes one entry, making the table when there is none.
  void SetCapability(const std::string& name, const std::string& value);
};

// One row of the capability test table. The probe uses Name and Cmd (the iptables arguments).
struct TInterrogatorTest {
  std::string Name;
  std::string Name_human;
  bool Scan = false;
  std::string Severity;
  std::vector<std::string> Cmd;
};

KX_JSON(TState, KX_FIELD(IsInstalled, "IsInstalled"), KX_FIELD(RPM, "RPM"),
        KX_FIELD(Version, "Version"), KX_FIELD(PathBin, "PathBin"),
        KX_FIELD(PathBinRestore, "PathBinRestore"), KX_FIELD(PathBinSave, "PathBinSave"),
        KX_FIELD(PathBinIPSet, "PathBinIPSet"), KX_FIELD(PathBinConntrack, "PathBinConntrack"),
        KX_FIELD(Modules, "Modules"), KX_FIELD(Interrogator, "Interrogator"))

}  // namespace c_iptables_typedef
