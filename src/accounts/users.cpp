/*
 * Creates and changes user accounts in the store and lists them for display. The writing functions
 * do their checks and statements inside one Tx and refuse by returning before commit, so a refused
 * change leaves nothing behind. update_user and set_permissions write first and then ask
 * someone_manages_accounts, which judges the accounts as they would be after the change. What
 * counts as managing is decided by the caller's callback, not here.
 */
#include "accounts/users.h"

#include <nlohmann/json.hpp>

#include "store/sessions.h"

namespace lojix::accounts {

namespace {

constexpr std::string_view SQL_USERS = "SELECT * FROM users ORDER BY id";
constexpr std::string_view SQL_USER_BY_NAME = "SELECT id FROM users WHERE username = ?";
constexpr std::string_view SQL_CREATE_USER =
    "INSERT INTO users (username, password_hash, full_name, role, pin, active, lang, permissions) "
    "VALUES (?, ?, ?, ?, ?, 1, ?, ?)";
constexpr std::string_view SQL_UPDATE_USER =
    "UPDATE users SET role = ?, active = ?, full_name = ?, pin = ?, permissions = ? WHERE id = ?";
// Values are bound by position, so the lists in update_user must follow this order, with lang just
// before the id.
constexpr std::string_view SQL_UPDATE_USER_LANG =
    "UPDATE users SET role = ?, active = ?, full_name = ?, pin = ?, permissions = ?, lang = ? WHERE id = ?";
constexpr std::string_view SQL_SET_PERMISSIONS = "UPDATE users SET permissions = ? WHERE id = ?";
constexpr std::string_view SQL_ACTIVE_ACCOUNTS = "SELECT role, permissions FROM users WHERE active = 1";

// Inside the change's transaction, after its writes: does an active account still manage accounts?
bool someone_manages_accounts(store::Db& db, const ManagesAccounts& manages_accounts) {
  for (const auto& row : db.query(SQL_ACTIVE_ACCOUNTS))
    if (manages_accounts(row.text("role"), row.text("permissions"))) return true;
  return false;
}

}  // namespace

Outcome create_user(store::Db& db, const NewUser& user) {
  store::Tx tx(db);
  if (db.query_one(SQL_USER_BY_NAME, {user.username})) return refusal("用户名 " + user.username + " 已存在");
  db.execute(SQL_CREATE_USER,
             {user.username, user.password_hash, user.full_name, user.role, user.pin, user.lang, user.permissions});
  int64_t id = db.last_insert_id();
  tx.commit();
  return success({{"id", id}});
}

Outcome update_user(store::Db& db, const UserChange& change, const ManagesAccounts& manages_accounts) {
  int active = change.active ? 1 : 0;
  store::Tx tx(db);
  if (change.lang)
    db.execute(SQL_UPDATE_USER_LANG,
               {change.role, active, change.full_name, change.pin, change.permissions, *change.lang, change.user_id});
  else
    db.execute(SQL_UPDATE_USER, {change.role, active, change.full_name, change.pin, change.permissions, change.user_id});
  // The transaction rolls back when it is left without a commit.
  if (!someone_manages_accounts(db, manages_accounts)) return refusal(std::string(LAST_ACCOUNT_MANAGER));
  // Done in the same transaction, so disabling the account and ending its sessions take effect
  // together; after a refusal above, the sessions stay.
  if (!change.active) store::revoke_user_sessions(db, change.user_id);
  tx.commit();
  return success();
}

Outcome set_permissions(store::Db& db, int64_t user_id, const std::string& permissions,
                        const ManagesAccounts& manages_accounts) {
  store::Tx tx(db);
  db.execute(SQL_SET_PERMISSIONS, {permissions, user_id});
  // The check reads the rows as just changed: taking the permission from the sole manager gives
  // false, and leaving without commit undoes the write.
  if (!someone_manages_accounts(db, manages_accounts)) return refusal(std::string(LAST_ACCOUNT_MANAGER));
  tx.commit();
  return success();
}

nlohmann::json user_rows(store::Db& db) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : db.query(SQL_USERS)) {
    nlohmann::json item = row.to_json();
    // SELECT * brings in every column, so a new secret column would have to be erased here as
    // well.
    item.erase("password_hash");
    rows.push_back(std::move(item));
  }
  return rows;
}

}  // namespace lojix::accounts
