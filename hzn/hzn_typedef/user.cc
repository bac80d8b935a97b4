/*
 * Computes password expiry and loads users and groups from the encrypted users file. A load
 * decrypts and parses into a separate record, then takes the lock, moves the result in and
 * rebuilds GroupList from the new Groups. Expiry works on one user's PasswordTime and touches none
 * of that state.
 */
#include "hzn/hzn_typedef/user.h"

#include <time.h>

#include "hzn/hzn_typedef/users_file.h"

namespace hzn_typedef {

bool TWebUser::PWIsExpired(int days) const { return PWIsExpiredAt(days, kx::Now()); }

bool TWebUser::PWIsExpiredAt(int days, kx::Time now) const {
  if (days == -1) return false;
  if (PasswordTime.IsZero()) return true;
  // Calendar days on the local clock, so a change of daylight saving time moves no deadline.
  const time_t set = static_cast<time_t>(PasswordTime.unix);
  struct tm tm {};
  if (localtime_r(&set, &tm) == nullptr) return true;
  // The day may pass the month's end: May 1 plus 90 is May 91, which mktime turns into July 30.
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  const time_t deadline = mktime(&tm);
  if (deadline == static_cast<time_t>(-1)) return true;
  kx::Time due = PasswordTime;
  due.unix = static_cast<int64_t>(deadline);
  return due < now;
}

kx::Error TWebUsersGroups::FromFile(const std::string& users_path, const std::string& key_path) {
  auto fail = [](const kx::Error& cause) {
    return kx::Err("TWebUsersGroups.FromFile:error:" + cause.text());
  };
  auto plain = UsersFileDecrypt(users_path, key_path);
  if (!plain.ok()) return fail(plain.error());
  TWebUsersGroupsFile fresh;
  if (kx::Error e = kx::json::Unmarshal(*plain, fresh)) {
    return fail(UsersFileDecodeError(users_path, key_path, *plain, e));
  }

  std::lock_guard<std::mutex> lock(mu_);
  Users = std::move(fresh.Users);
  Groups = std::move(fresh.Groups);
  GroupMapId.clear();
  GroupMapName.clear();
  GroupList.clear();
  for (const auto& [id, group] : Groups) group_list_build(group);
  return {};
}

void TWebUsersGroups::group_list_build(const TWebGroup& group) {
  // Leaving out root's own entry does not stop the walk into its subgroups; a repeated id keeps
  // the name visited last.
  if (group.Name != "root") GroupList[group.Id] = group.Name;
  for (const auto& [id, sub] : group.Groups) group_list_build(sub);
}

}  // namespace hzn_typedef
