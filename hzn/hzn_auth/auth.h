#pragma once
// The users file read as the product's own records: users in file order, the tree of groups, and
// lookup tables by user name, group id and group name that FromFile builds. FromFile holds the
// record's lock; the tables are read by the one task that loaded them.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/hzn_typedef/user.h"
#include "kx/error.h"
#include "kx/json.h"

namespace hzn_auth {

// The group records are those of the interaction context: same fields, same keys.
using Permission = hzn_typedef::TMasterPermission;
using PermissionGroup = hzn_typedef::TMasterGroup;
using Group = hzn_typedef::TWebGroup;

// WebAuthID is kept as its base64 text and the credentials as raw JSON: read, not used here.
struct User {
  std::string Id;
  std::string Username;
  std::string Password;  // base64 (standard alphabet, padded) of the MD5 digest of the password
  std::string Email;
  bool IsAuthenticated = false;  // not stored
  std::string GroupId;
  bool IsDefault = false;
  bool IsAdmin = false;
  bool IsBlocked = false;
  bool IsWebauthnUser = false;
  bool ForcePWChange = false;  // not stored
  Group Permissions;           // not stored
  std::string WebAuthID;
  std::string WebAuthDisplayName;
  std::vector<kx::json::Raw> WebAuthCredentials;
  std::vector<std::string> WebAuthResetTokens;
};
KX_JSON(User, KX_FIELD(Id, "id"), KX_FIELD(Username, "username"),
        KX_FIELD(Password, "password"), KX_FIELD(Email, "email"),
        KX_FIELD(GroupId, "group_id"), KX_FIELD(IsDefault, "is_default"),
        KX_FIELD(IsAdmin, "is_admin"), KX_FIELD(IsBlocked, "is_blocked"),
        KX_FIELD(IsWebauthnUser, "is_webauthn"), KX_FIELD(WebAuthID, "webauth_id"),
        KX_FIELD(WebAuthDisplayName, "webauth_displayname"),
        KX_FIELD(WebAuthCredentials, "webauth_credentials"),
        KX_FIELD(WebAuthResetTokens, "webauth_tokens"))

class UsersGroups {
 public:
  std::vector<User> Users;                // in file order
  std::map<std::string, Group> Groups;    // top-level groups by id
  std::map<std::string, size_t> umap;     // user name -> position in Users (the last of a name)
  std::map<std::string, Group> gmapId;    // every group of the tree by id
  std::map<std::string, Group> gmapName;  // every group of the tree by name (the last of a name)

  // Reads and decrypts the users file (see hzn_typedef::UsersFileDecrypt) and rebuilds the
  // tables; on an error, which names the file it is about, no user is read.
  kx::Error FromFile(const std::string& users_path, const std::string& key_path);
  // FromFile after the decryption: fills the record from the file's JSON plaintext.
  kx::Error FromDecrypted(std::string_view plain);
  void GroupMapBuild(const Group& group);

 private:
  kx::Error load(std::string_view plain);
  std::mutex mu_;
};

}  // namespace hzn_auth
