#pragma once
// The hub: the central place where a business with several branches sees all of them. Each
// branch machine pushes its new sales, daily settlements and customers; the hub stores every row
// once, by (shop, machine, table, local id), and shows the owner a report per branch and day.
//
//   hub::Pg pg(connection_string);
//   hub::migrate(pg);                                  // versioned schema, safe to run from many processes
//   std::string key = hub::add_shop(pg, "Loja Praia"); // the shop's new key, shown once
//   hub::PushAnswer answer = hub::receive_push(pg, body_text);
//
// Nothing lives in the process that another hub process would need: shops, rows and sign-in
// sessions are all rows of the database.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hub/pg.h"

namespace lojix::hub {

// The schema, one migration per version; applied in order, each once, at every start.
struct Migration {
  int version;
  std::string_view sql;
};
extern const Migration MIGRATIONS[];
extern const size_t MIGRATION_COUNT;

// Applies the missing migrations in one transaction under an advisory lock, so that processes
// starting at once against one database do not race. Returns the schema version.
int migrate(Pg& pg);

// Registers a shop and returns its new key (upper case, the form the shops send). Only a hash
// of the key is stored.
std::string add_shop(Pg& pg, std::string_view name);
// SHA-256 of a key, as lower-case hex: the stored form.
std::string key_hash(std::string_view key);

// The most rows one push may carry, over all its tables.
inline constexpr size_t MAX_PUSH_ROWS = 2000;

// Messages of refused pushes, shown on the shop's settings page.
inline constexpr std::string_view ERR_NOT_JSON = "推送内容不是 JSON 对象";
inline constexpr std::string_view ERR_MISSING_IDS = "缺少店铺密钥或机器指纹";
inline constexpr std::string_view ERR_UNKNOWN_KEY = "店铺密钥无效";
inline constexpr std::string_view ERR_UNKNOWN_TABLE = "未知的数据表: ";  // followed by its name
inline constexpr std::string_view ERR_BAD_ROWS = "数据格式错误: ";       // followed by where
inline constexpr std::string_view ERR_TOO_MANY = "单次推送行数过多";

struct PushAnswer {
  int status = 200;
  std::string body;  // the JSON answer
};

// Handles one push body: checks it whole, then stores its rows in one transaction (rows already
// stored are left as they are). The answer is {"ok": true, "received": {table: rows}, "stored":
// {table: new rows}} or {"ok": false, "error": ...}; a body that is not JSON answers 400, other
// refusals 200. Database failures throw PgError (the server answers 500).
PushAnswer receive_push(Pg& pg, std::string_view body);

}  // namespace lojix::hub
