#pragma once
// The authenticated user that a command run carries, and the user groups of the product's users
// file with the permission groups and permissions they grant. Plain records with their JSON form
// (the users-file keys; TAuthUser is written with its field names as keys).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hzn/hzn_common/cli.h"
#include "kx/error.h"
#include "kx/json.h"

namespace hzn_typedef {

class TInteraction;

// The operation behind a permission or a permission group; unset in the records read from files.
using TMasterTarget = std::function<kx::Error(TInteraction&, const hzn_common::TArg&)>;

struct TMasterPermission {
  std::string Name;
  std::string Flag;
  bool IsWeb = false;
  bool IsCLI = false;
  bool NoAuth = false;
  bool NoPerm = false;
  TMasterTarget Target;  // not stored
};
KX_JSON(TMasterPermission, KX_FIELD(Name, "name"), KX_FIELD(Flag, "flag"),
        KX_FIELD(IsWeb, "is_web"), KX_FIELD(IsCLI, "is_cli"), KX_FIELD(NoAuth, "no_auth"),
        KX_FIELD(NoPerm, "no_perm"))

// A named group of permissions, shown in one window of the web console.
struct TMasterGroup {
  std::string Name;
  std::string WebWindow;
  TMasterTarget Target;  // not stored
  std::vector<TMasterPermission> Permissions;
};
KX_JSON(TMasterGroup, KX_FIELD(Name, "name"), KX_FIELD(WebWindow, "web_window"),
        KX_FIELD(Permissions, "permissions"))

// A user group of the users file with its permissions, members and subgroups.
struct TWebGroup {
  std::string Id;
  std::string Name;
  std::string Path;  // not stored
  std::string ParentId;
  bool AllowModify = false;
  bool AllowRemove = false;
  bool AllowRename = false;
  bool AllowSubGroup = false;
  std::vector<TMasterGroup> Permissions;
  std::vector<std::string> Users;          // user ids
  std::map<std::string, TWebGroup> Groups;  // subgroups by group id
};
KX_JSON(TWebGroup, KX_FIELD(Id, "id"), KX_FIELD(Name, "name"), KX_FIELD(ParentId, "parent_id"),
        KX_FIELD(AllowModify, "allow_modify"), KX_FIELD(AllowRemove, "allow_remove"),
        KX_FIELD(AllowRename, "allow_rename"), KX_FIELD(AllowSubGroup, "allow_subgroup"),
        KX_FIELD(Permissions, "permissions"), KX_FIELD(Users, "users"),
        KX_FIELD(Groups, "groups"))

struct TAuthUser {
  std::string Id;
  std::string Username;
  std::string Email;
  bool IsAuthenticated = false;
  std::string GroupId;
  bool IsDefault = false;
  bool IsAdmin = false;
  bool IsBlocked = false;
  TWebGroup Permissions;  // the user's group with its permission groups
  std::map<std::string, std::map<std::string, uint8_t>> TestMap;  // window -> flag -> value
  std::map<std::string, uint8_t> TestMapFlat;                      // flag -> value
  bool IsWebAuthnUser = false;
  bool ForcePWChange = false;
};
KX_JSON(TAuthUser, KX_FIELD(Id, "Id"), KX_FIELD(Username, "Username"), KX_FIELD(Email, "Email"),
        KX_FIELD(IsAuthenticated, "IsAuthenticated"), KX_FIELD(GroupId, "GroupId"),
        KX_FIELD(IsDefault, "IsDefault"), KX_FIELD(IsAdmin, "IsAdmin"),
        KX_FIELD(IsBlocked, "IsBlocked"), KX_FIELD(Permissions, "Permissions"),
        KX_FIELD(TestMap, "TestMap"), KX_FIELD(TestMapFlat, "TestMapFlat"),
        KX_FIELD(IsWebAuthnUser, "IsWebAuthnUser"), KX_FIELD(ForcePWChange, "ForcePWChange"))

}  // namespace hzn_typedef
