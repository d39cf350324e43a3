#pragma once
// User accounts: creation, changes of role, state and permissions, and the list the user page
// shows (never with the password hash).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/outcome.h"
#include "store/db.h"

namespace lojix::accounts {

struct NewUser {
  std::string username;
  std::string password_hash;  // made by the caller before any write lock is taken (slow by design)
  std::string full_name, role, pin, lang;
  std::string permissions;    // the custom key set as JSON text, or empty for the role's defaults
};
// Refused with "用户名 <name> 已存在" when the name is taken; success carries the new id.
Outcome create_user(store::Db& db, const NewUser& user);

struct UserChange {
  int64_t user_id = 0;
  std::string role, full_name, pin, permissions;
  bool active = true;
  std::optional<std::string> lang;  // changed only when given
};
// Whether an account with this role and stored permission text may manage the accounts (the
// `users` permission); the sign-in rules decide, the caller hands them in.
using ManagesAccounts = std::function<bool(std::string_view role, std::string_view permissions)>;
// Both refuse, with "至少要保留一个能管理用户的启用账号" and nothing written, a change after which no
// active account could manage the accounts (nobody could reach /users or /settings again).
Outcome update_user(store::Db& db, const UserChange& change, const ManagesAccounts& manages_accounts);
Outcome set_permissions(store::Db& db, int64_t user_id, const std::string& permissions,
                        const ManagesAccounts& manages_accounts);

inline constexpr std::string_view LAST_ACCOUNT_MANAGER = "至少要保留一个能管理用户的启用账号";

// Every account by id, every column but the password hash.
nlohmann::json user_rows(store::Db& db);

}  // namespace lojix::accounts
