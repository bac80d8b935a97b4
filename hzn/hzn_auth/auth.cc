/*
 * Loads users and groups from JSON, encrypted or plain, and indexes them. Both entry points take
 * the lock and empty the tables, then share load, which takes no lock because mu_ is not
 * recursive.
 */
#include "hzn/hzn_auth/auth.h"

#include "hzn/hzn_typedef/users_file.h"

namespace hzn_auth {
namespace {

struct usersGroupsFile {
  std::vector<User> Users;
  std::map<std::string, Group> Groups;
};
KX_JSON(usersGroupsFile, KX_FIELD(Users, "users"), KX_FIELD(Groups, "groups"))

}  // namespace

kx::Error UsersGroups::FromFile(const std::string& users_path, const std::string& key_path) {
  std::lock_guard<std::mutex> lock(mu_);
  umap.clear();
  gmapId.clear();
  gmapName.clear();
  auto plain = hzn_typedef::UsersFileDecrypt(users_path, key_path);
  if (!plain.ok()) return plain.error();
  if (kx::Error err = load(*plain)) {
    return hzn_typedef::UsersFileDecodeError(users_path, key_path, *plain, err);
  }
  return {};
}

kx::Error UsersGroups::FromDecrypted(std::string_view plain) {
  std::lock_guard<std::mutex> lock(mu_);
  umap.clear();
  gmapId.clear();
  gmapName.clear();
  return load(plain);
}

kx::Error UsersGroups::load(std::string_view plain) {
  usersGroupsFile file;
  // Decoding into a local means a failed decode leaves Users and Groups unassigned.
  if (kx::Error e = kx::json::Unmarshal(plain, file)) return e;
  Users = std::move(file.Users);
  Groups = std::move(file.Groups);
  // Positions index Users as it stands now; reordering or erasing users later would break them.
  for (size_t i = 0; i < Users.size(); ++i) umap[Users[i].Username] = i;
  for (const auto& [id, group] : Groups) GroupMapBuild(group);
  return {};
}

void UsersGroups::GroupMapBuild(const Group& group) {
  // Stores copies, each with its whole subtree, so later edits to Groups do not show here.
  gmapId[group.Id] = group;
  gmapName[group.Name] = group;
  for (const auto& [id, sub] : group.Groups) GroupMapBuild(sub);
}

}  // namespace hzn_auth
