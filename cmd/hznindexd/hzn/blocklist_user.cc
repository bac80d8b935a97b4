/*
 * Finds the user named "system" in the users file and authenticates it as coming from 127.0.0.1.
 */
#include "cmd/hznindexd/hzn/blocklist.h"
#include "hzn/hzn_auth/auth.h"
#include "hzn/hzn_authentication/authentication.h"
#include "hzn/hzn_typedef/users_file.h"

namespace hznindexd_hzn {

kx::Result<hzn_typedef::TAuthUser> SystemUserFromFile() {
  hzn_typedef::TAuthUser blocked;
  blocked.IsBlocked = true;
  hzn_auth::UsersGroups ug;
  // The result carries a value beside the error, so a caller that goes on after a failed read
  // holds a user marked blocked, with nothing else set.
  if (kx::Error err = ug.FromFile(hzn_typedef::kUsersFilePath, hzn_typedef::kUsersKeyPath)) return {blocked, err};
  bool found = false;
  for (const hzn_auth::User& u : ug.Users) found = found || u.Username == "system";
  if (!found) {
    return {blocked, kx::Err("system user not found in the users file " +
                             std::string(hzn_typedef::kUsersFilePath))};
  }
  hzn_typedef::TAuthUser user;
  kx::Error err = hzn_authentication::AuthenticateTrusted("system", "127.0.0.1", user);
  return {std::move(user), std::move(err)};
}

}  // namespace hznindexd_hzn
