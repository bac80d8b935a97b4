#pragma once
// The authenticated user that a command run carries, and the user groups of the product's users
// file with the permission groups and permissions they grant. Plain records with their JSON form
// (the users-file keys; TAuthUser is written with its field names as keys).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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

// A user of the users file as the console writes it. Byte fields (WebAuthID, ChangeLogHash) are
// kept as their base64 text: this system only reads them through.
struct TWebUser {
  std::string Id;
  std::string Username;
  std::string Password;  // base64 (standard alphabet, padded) of the MD5 digest of the password
  kx::Time PasswordTime;  // when the password was last set; the zero time means never
  std::string Email;
  std::string GroupId;
  bool IsDefault = false;
  bool IsAdmin = false;
  bool IsBlocked = false;
  bool IsEula = false;
  bool IsWebAuthnUser = false;
  std::string WebAuthID;
  std::string WebAuthDisplayName;
  std::vector<kx::json::Raw> WebAuthCredentials;
  std::vector<std::string> WebAuthResetTokens;
  std::string ChangeLogHash;
  std::vector<std::string> PWHistory;

  // Whether the password is older than `days` calendar days (local time); -1 never expires, a
  // password never set always has.
  bool PWIsExpired(int days) const;
  bool PWIsExpiredAt(int days, kx::Time now) const;
};
KX_JSON(TWebUser, KX_FIELD(Id, "id"), KX_FIELD(Username, "username"),
        KX_FIELD(Password, "password", kx::json::kOmitEmpty),
        KX_FIELD(PasswordTime, "password_time"), KX_FIELD(Email, "email"),
        KX_FIELD(GroupId, "group_id"), KX_FIELD(IsDefault, "is_default"),
        KX_FIELD(IsAdmin, "is_admin"), KX_FIELD(IsBlocked, "is_blocked"),
        KX_FIELD(IsEula, "is_eula"),
        KX_FIELD(IsWebAuthnUser, "is_webauthuser", kx::json::kOmitEmpty),
        KX_FIELD(WebAuthID, "webauth_id", kx::json::kOmitEmpty),
        KX_FIELD(WebAuthDisplayName, "webdisplay_name", kx::json::kOmitEmpty),
        KX_FIELD(WebAuthCredentials, "webcredentials", kx::json::kOmitEmpty),
        KX_FIELD(WebAuthResetTokens, "webauthresettokens", kx::json::kOmitEmpty),
        KX_FIELD(ChangeLogHash, "log_hash", kx::json::kOmitEmpty),
        KX_FIELD(PWHistory, "pw_history"))

// The users file's content: users in file order and the tree of groups. FromFile works on a fresh
// record and swaps it in only on success; the lock guards that swap.
class TWebUsersGroups {
 public:
  std::vector<TWebUser> Users;
  std::map<std::string, TWebGroup> Groups;        // top-level groups by id
  std::map<std::string, TWebGroup> GroupMapId;    // left empty by FromFile
  std::map<std::string, TWebGroup> GroupMapName;  // left empty by FromFile
  std::map<std::string, std::string> GroupList;   // id -> name of every group not named "root"

  // Reads and decrypts the users file; on failure the record stays as it was and the error reads
  // "TWebUsersGroups.FromFile:error:<cause>".
  kx::Error FromFile(const std::string& users_path, const std::string& key_path);
  void group_list_build(const TWebGroup& group);

 private:
  std::mutex mu_;
};

// The JSON form of the users file as read into TWebUsersGroups.
struct TWebUsersGroupsFile {
  std::vector<TWebUser> Users;
  std::map<std::string, TWebGroup> Groups;
};
KX_JSON(TWebUsersGroupsFile, KX_FIELD(Users, "users"), KX_FIELD(Groups, "groups"))

}  // namespace hzn_typedef
