#include "hzn/hzn_components/c_iptables/c_iptables_typedef/typedef.h"

namespace c_iptables_typedef {

TState::TState(const TState& other) { *this = other; }

TState& TState::operator=(const TState& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(Mutex, other.Mutex);
  IsInstalled = other.IsInstalled;
  RPM = other.RPM;
  Version = other.Version;
  PathBin = other.PathBin;
  PathBinRestore = other.PathBinRestore;
  PathBinSave = other.PathBinSave;
  PathBinIPSet = other.PathBinIPSet;
  PathBinConntrack = other.PathBinConntrack;
  Modules = other.Modules;
  Interrogator = other.Interrogator;
  return *this;
}

std::string TState::GetCapability(const std::string& name) const {
  if (!IsInstalled) return kNo;
  std::lock_guard lock(Mutex);
  if (!Interrogator) return kNo;
  auto it = Interrogator->find(name);
  return it != Interrogator->end() && it->second == kYes ? kYes : kNo;
}

std::string TState::CapabilityValue(const std::string& name) const {
  std::lock_guard lock(Mutex);
  if (!Interrogator) return "";
  auto it = Interrogator->find(name);
  return it == Interrogator->end() ? "" : it->second;
}

void TState::SetCapability(const std::string& name, const std::string& value) {
  std::lock_guard lock(Mutex);
  if (!Interrogator) Interrogator.emplace();
  (*Interrogator)[name] = value;
}

}  // namespace c_iptables_typedef
