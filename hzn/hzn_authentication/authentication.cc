/*
 * Checks a login against the users file and fills a TAuthUser with identity, permissions and a
 * password-change flag. Each call rereads the file and rebuilds the group tables under g_mu. A
 * refused login is no error: the functions return success and leave IsAuthenticated false, so
 * callers must look at that flag as well as at the error.
 */
#include "hzn/hzn_authentication/authentication.h"

#include <map>
#include <mutex>
#include <optional>

#include "hzn/hzn_common/hzn_global/global.h"
#include "hzn/hzn_config/config.h"
#include "hzn/hzn_typedef/users_file.h"
#include "kx_crypt/crypt.h"

namespace hzn_authentication {
namespace {

constexpr char kAction[] = "authenticate";
constexpr char kSystemUser[] = "system";
constexpr char kConfigPath[] = "/var/hzn/etc/config";

std::mutex g_mu;  // one login at a time: the tables below are rebuilt by each
std::map<std::string, hzn_typedef::TWebGroup> g_groups_by_name;
std::map<std::string, hzn_typedef::TWebGroup> g_groups_by_id;

// Without a password: the trusted form, which skips the password check.
kx::Error authenticate(const std::string& username, const std::optional<std::string>& password,
                       const std::string& remote, hzn_typedef::TAuthUser& result) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Wiped first, so nothing of an earlier login stays in the caller's record on an early return.
  result = hzn_typedef::TAuthUser{};
  result.Username = username;

  hzn_typedef::TWebUsersGroups file;
  if (kx::Error e = file.FromFile(hzn_typedef::kUsersFilePath, hzn_typedef::kUsersKeyPath)) {
    return e;
  }
  // web_group_map_build only adds or overwrites, so groups gone from the file would linger without
  // this.
  g_groups_by_name.clear();
  g_groups_by_id.clear();
  for (const auto& [id, group] : file.Groups) web_group_map_build(group);

  std::string unprivileged;
  if (auto it = g_groups_by_name.find("Unprivileged"); it != g_groups_by_name.end()) {
    unprivileged = it->second.Id;
  }

  const hzn_typedef::TWebUser* found = nullptr;
  for (const auto& u : file.Users) {
    if (u.Username == username) {
      found = &u;
      break;
    }
  }
  if (found == nullptr) {
    hzn_global::Audit(username, remote, kAction, "fail", "unknown user");
    return {};
  }
  if (password) {
    // The file stores the base64 text of the MD5 digest, so the given password is put in that form
    // before comparing.
    const std::string digest = kx_crypt::Base64Encode(kx_crypt::MD5(*password));
    if (!kx_crypt::EqualConstantTime(found->Password, digest)) {
      hzn_global::Audit(username, remote, kAction, "fail", "invalid credentials");
      return {};
    }
  }
  const hzn_typedef::TWebUser& u = *found;
  result.Id = u.Id;
  result.Username = u.Username;
  result.IsBlocked = u.IsBlocked;

  // A blocked or unprivileged user leaves with just id, name and blocked flag; empty Permissions
  // then make the loops below do nothing.
  if (!u.IsBlocked && u.GroupId != unprivileged) {
    result.Email = u.Email;
    result.GroupId = u.GroupId;
    result.IsDefault = u.IsDefault;
    result.IsAdmin = u.IsAdmin;
    result.IsWebAuthnUser = u.IsWebAuthnUser;
    auto group = g_groups_by_id.find(u.GroupId);
    if (group == g_groups_by_id.end()) {
      hzn_global::Audit(username, remote, kAction, "error", "user belongs to an unknown group");
      return kx::Err("authenticate:error:unknown group");
    }
    // Only a user whose group grants permissions counts as logged in.
    result.IsAuthenticated = true;
    result.Permissions = group->second;
  }

  // TestMap lists flags per window, TestMapFlat all of them together; a flag found in two windows
  // appears once in the flat map.
  for (const auto& master : result.Permissions.Permissions) {
    auto& window = result.TestMap[master.WebWindow];
    for (const auto& perm : master.Permissions) {
      window[perm.Flag] = 0;
      result.TestMapFlat[perm.Flag] = 0;
    }
  }

  // If the configuration cannot be read, ForcePWChange stays false and the login still goes
  // through.
  hzn_config::THZNConfig config;
  if (config.InitQuick(kConfigPath).ok()) {
    const std::string policy = config.Get("HZN_PWSPEC");
    const int days = policy == "sec501-12.0" ? 90 : -1;
    bool change = u.PWIsExpired(days);
    if (!change) {
      // Catches a default account, other than the system one, that has no password time on record.
      change = u.Username != kSystemUser && u.IsDefault && u.PasswordTime.IsZero();
    }
    if (change && policy != "default") result.ForcePWChange = true;
  }

  if (u.Username != kSystemUser) {
    hzn_global::Audit(username, remote, kAction, "ok",
                      u.IsAdmin ? "administrative user authenticated" : "user authenticated");
  }
  return {};
}

}  // namespace

kx::Error Authenticate(const std::string& username, const std::string& password,
                       const std::string& remote, hzn_typedef::TAuthUser& user) {
  // The string becomes an engaged optional, so even an empty password is checked.
  return authenticate(username, password, remote, user);
}

kx::Error AuthenticateTrusted(const std::string& username, const std::string& remote,
                              hzn_typedef::TAuthUser& user) {
  return authenticate(username, std::nullopt, remote, user);
}

// Takes no lock itself: authenticate calls it with g_mu held, and g_mu is not recursive.
void web_group_map_build(const hzn_typedef::TWebGroup& group) {
  g_groups_by_name[group.Name] = group;
  g_groups_by_id[group.Id] = group;
  for (const auto& [id, sub] : group.Groups) web_group_map_build(sub);
}

}  // namespace hzn_authentication
