#pragma once
// The host facts record that the host probe fills and the firewall reads, and the entries of the
// OS detection file. In the saved state the record's JSON keys are its field names. Plain data:
// one task fills it, the others only read it afterwards.
#include <string>
#include <vector>

#include "kx/json.h"

namespace c_system_typedef {

struct TService {
  std::string Name;
  std::string Port;
  std::string PortType;
  std::string LocalAddr;
};

struct TOS {
  std::string Distro;
  std::string Name;
  std::string Version;
  std::string VersionMajor;
  bool IsSupported = false;
  bool IsSystemd = false;
  std::string PathBin;  // systemctl, or service without systemd
  std::vector<TService> Services;
};

struct TKernel {
  std::string Version;
  std::string VersionMajor;
  bool IsQuillsand = false;  // the running kernel is one of the product's own builds
  bool IsQuillsandInstalled = false;
  std::string VersionQuillsand;
  std::vector<std::string> Installed;
  bool Is32bit = false;
  bool Is64bit = false;
};

struct TVirtualization {
  bool IsVirtual = false;
  std::string VirtType;
};

struct TContainerization {
  bool IsContainer = false;
  std::string ContainerType;
};

struct TPkg {
  std::string PkgType;  // "rpm", "dpkg", "zypper"
  std::string Manager;  // "yum", "up2date", "apt-get", "zypper"
  std::string PathBin;
  std::string PathBin2;
  bool IsRPM = false;
  bool IsDPKG = false;
  bool IsUp2date = false;
  bool IsZypper = false;
};

struct TUname {
  std::string KernelName;
  std::string KernelRelease;
  std::string NodeName;
  std::string Machine;
};

struct TID {
  std::string Hostseal;  // the machine identity
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
  std::vector<std::string> Adapters;
  std::vector<std::string> HWAddr;
  TUname Uname;
};

struct TPanel {
  bool HasPanel = false;
  std::string PanelType;
  std::string Version;
  std::string VersionMajor;
  bool IsPlesk = false;
  bool IsCPanel = false;
  bool IsDirectAdmin = false;
};

struct TGeneral {
  int UpdateCount = 0;
  bool CanSetFACL = false;
  int RunLevel = 0;
};

struct TCloud {
  bool IsAWS = false;
  std::string AWSIP;
};

struct TSystemUser {
  std::string Username;
  std::string HomeDirectory;
  std::string Uid;
  std::string Gid;
  std::string Shell;
};

// The host facts record. Probes overwrite single values and append to lists.
struct TState {
  TOS OS;
  TKernel Kernel;
  TVirtualization Virtualization;
  TContainerization Containerization;
  TPkg Pkg;
  TID ID;
  TPanel Panel;
  TGeneral General;
  TCloud Cloud;
  std::vector<TSystemUser> Users;
};

// One variant of a distribution in the OS detection file: "key" is a regular expression looked
// for anywhere in the release text.
struct TOSVariant {
  std::string Name;
  std::string Key;
  std::string Version;
};

struct TOSDetection {
  std::string Distro;
  std::vector<TOSVariant> Variants;
  std::vector<std::string> SupportedVersions;
};

// The record as the debug line of a full probe shows it: JSON indented by one blank per level.
std::string Dump(const TState& state);

KX_JSON(TService, KX_FIELD(Name, "Name"), KX_FIELD(Port, "Port"), KX_FIELD(PortType, "PortType"),
        KX_FIELD(LocalAddr, "LocalAddr"))
KX_JSON(TOS, KX_FIELD(Distro, "Distro"), KX_FIELD(Name, "Name"), KX_FIELD(Version, "Version"),
        KX_FIELD(VersionMajor, "VersionMajor"), KX_FIELD(IsSupported, "IsSupported"),
        KX_FIELD(IsSystemd, "IsSystemd"), KX_FIELD(PathBin, "PathBin"),
        KX_FIELD(Services, "Services"))
KX_JSON(TKernel, KX_FIELD(Version, "Version"), KX_FIELD(VersionMajor, "VersionMajor"),
        KX_FIELD(IsQuillsand, "IsQuillsand"),
        KX_FIELD(IsQuillsandInstalled, "IsQuillsandInstalled"),
        KX_FIELD(VersionQuillsand, "VersionQuillsand"), KX_FIELD(Installed, "Installed"),
        KX_FIELD(Is32bit, "Is32bit"), KX_FIELD(Is64bit, "Is64bit"))
KX_JSON(TVirtualization, KX_FIELD(IsVirtual, "IsVirtual"), KX_FIELD(VirtType, "VirtType"))
KX_JSON(TContainerization, KX_FIELD(IsContainer, "IsContainer"),
        KX_FIELD(ContainerType, "ContainerType"))
KX_JSON(TPkg, KX_FIELD(PkgType, "PkgType"), KX_FIELD(Manager, "Manager"),
        KX_FIELD(PathBin, "PathBin"), KX_FIELD(PathBin2, "PathBin2"), KX_FIELD(IsRPM, "IsRPM"),
        KX_FIELD(IsDPKG, "IsDPKG"), KX_FIELD(IsUp2date, "IsUp2date"),
        KX_FIELD(IsZypper, "IsZypper"))
KX_JSON(TUname, KX_FIELD(KernelName, "KernelName"), KX_FIELD(KernelRelease, "KernelRelease"),
        KX_FIELD(NodeName, "NodeName"), KX_FIELD(Machine, "Machine"))
KX_JSON(TID, KX_FIELD(Hostseal, "Hostseal"), KX_FIELD(IPv4, "IPv4"), KX_FIELD(IPv6, "IPv6"),
        KX_FIELD(Adapters, "Adapters"), KX_FIELD(HWAddr, "HWAddr"), KX_FIELD(Uname, "Uname"))
KX_JSON(TPanel, KX_FIELD(HasPanel, "HasPanel"), KX_FIELD(PanelType, "PanelType"),
        KX_FIELD(Version, "Version"), KX_FIELD(VersionMajor, "VersionMajor"),
        KX_FIELD(IsPlesk, "IsPlesk"), KX_FIELD(IsCPanel, "IsCPanel"),
        KX_FIELD(IsDirectAdmin, "IsDirectAdmin"))
KX_JSON(TGeneral, KX_FIELD(UpdateCount, "UpdateCount"), KX_FIELD(CanSetFACL, "CanSetFACL"),
        KX_FIELD(RunLevel, "RunLevel"))
KX_JSON(TCloud, KX_FIELD(IsAWS, "IsAWS"), KX_FIELD(AWSIP, "AWSIP"))
KX_JSON(TSystemUser, KX_FIELD(Username, "Username"), KX_FIELD(HomeDirectory, "HomeDirectory"),
        KX_FIELD(Uid, "Uid"), KX_FIELD(Gid, "Gid"), KX_FIELD(Shell, "Shell"))
KX_JSON(TState, KX_FIELD(OS, "OS"), KX_FIELD(Kernel, "Kernel"),
        KX_FIELD(Virtualization, "Virtualization"),
        KX_FIELD(Containerization, "Containerization"), KX_FIELD(Pkg, "Pkg"), KX_FIELD(ID, "ID"),
        KX_FIELD(Panel, "Panel"), KX_FIELD(General, "General"), KX_FIELD(Cloud, "Cloud"),
        KX_FIELD(Users, "Users"))
KX_JSON(TOSVariant, KX_FIELD(Name, "name"), KX_FIELD(Key, "key"), KX_FIELD(Version, "version"))
KX_JSON(TOSDetection, KX_FIELD(Distro, "distro"), KX_FIELD(Variants, "Variants"),
        KX_FIELD(SupportedVersions, "supported_versions"))

}  // namespace c_system_typedef
