#pragma once
// Local login against the product's users file: checks a user name and password and builds the
// authenticated user with its group's permissions and the password policy of the settings.
// Each call rebuilds process-wide group tables: calls are serialised by one lock.
#include <string>

#include "hzn/hzn_typedef/user.h"
#include "kx/error.h"

namespace hzn_authentication {

// Checks name and password against /var/hzn/data/.hzn.dat and fills `user`. A wrong password or
// an unknown, blocked or unprivileged user is no error: `user.IsAuthenticated` stays clear. Errors:
// the users file cannot be read ("TWebUsersGroups.FromFile:error:..."), or the user's group is
// missing ("authenticate:error:unknown group").
kx::Error Authenticate(const std::string& username, const std::string& password,
                       const std::string& remote, hzn_typedef::TAuthUser& user);

// The same for the daemon's own use, without a password: `user` is filled as Authenticate fills
// it after a successful password check. Never reachable from outside input.
kx::Error AuthenticateTrusted(const std::string& username, const std::string& remote,
                              hzn_typedef::TAuthUser& user);

// Enters a group and its subgroups into the process-wide tables by name and by id.
void web_group_map_build(const hzn_typedef::TWebGroup& group);

}  // namespace hzn_authentication
