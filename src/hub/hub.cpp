/*
 * Collects the sales, daily totals and customers that shops push as JSON and keeps them in
 * PostgreSQL. migrate() has to run first, as it creates the tables that the rest uses. add_shop()
 * registers a shop and hands out its key, of which the database keeps just the hash;
 * receive_push() hashes the key it is sent to find the shop again. A push is checked completely
 * and turned into batches of parameters before its transaction begins, and its batches are then
 * stored in that one transaction. Rows are identified by shop, machine and local id, so sending a
 * push again adds nothing twice.
 */
#include "hub/hub.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace lojix::hub {

namespace {

using json = nlohmann::json;

// A key that several processes agree on for the schema's advisory lock.
constexpr std::string_view SQL_LOCK_SCHEMA = "SELECT pg_advisory_xact_lock(4242015)";
constexpr std::string_view SQL_VERSIONS =
    "CREATE TABLE IF NOT EXISTS hub_migrations (version INTEGER PRIMARY KEY, "
    "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())";
// An empty table gives 0 rather than null, so a new database runs the migrations from version 1.
constexpr std::string_view SQL_CURRENT_VERSION = "SELECT coalesce(max(version), 0) FROM hub_migrations";
constexpr std::string_view SQL_RECORD_VERSION = "INSERT INTO hub_migrations (version) VALUES ($1::int)";
constexpr std::string_view SQL_INSERT_SHOP = "INSERT INTO hub_shops (name, key_hash) VALUES ($1, $2)";
constexpr std::string_view SQL_FIND_SHOP = "SELECT id FROM hub_shops WHERE key_hash = $1";

// Decides both which JSON values a column accepts and the cast of its placeholder.
enum class Kind { integer, real, text };
// The name serves as the JSON member and as the PostgreSQL column, and is pasted into the SQL, so
// it must stay a constant of this program.
struct Column {
  std::string_view name;
  Kind kind;
};
// The columns a shop sends per table (besides local_id and id, which carry the same value).
constexpr Column SALE_COLUMNS[] = {
    {"receipt_no", Kind::text},   {"doc_type", Kind::text},      {"total", Kind::real},
    {"payment_method", Kind::text}, {"created_at", Kind::text},  {"terminal_id", Kind::integer},
    {"shift_id", Kind::integer},  {"customer_name", Kind::text}, {"customer_nif", Kind::text}};
constexpr Column DAILY_COLUMNS[] = {{"doc_no", Kind::text},      {"day", Kind::text},
                                    {"sales_total", Kind::real}, {"cash_total", Kind::real},
                                    {"card_total", Kind::real},  {"sales_count", Kind::integer},
                                    {"created_at", Kind::text}};
constexpr Column CUSTOMER_COLUMNS[] = {{"name", Kind::text},  {"nif", Kind::text},     {"phone", Kind::text},
                                       {"email", Kind::text}, {"address", Kind::text}, {"type", Kind::text}};

struct HubTable {
  std::string_view name;   // on the wire
  std::string_view table;  // in PostgreSQL
  std::span<const Column> columns;
};
// A push may name only these tables. A new entry or column also needs a migration that creates it
// under the same name.
constexpr HubTable HUB_TABLES[] = {
    {"sales", "hub_sales", SALE_COLUMNS},
    {"daily", "hub_daily", DAILY_COLUMNS},
    {"customers", "hub_customers", CUSTOMER_COLUMNS},
};

// Values travel as strings, so each placeholder states its type instead of leaving PostgreSQL to
// infer it.
std::string_view cast_of(Kind kind) {
  switch (kind) {
    case Kind::integer: return "::bigint";
    case Kind::real: return "::numeric";
    case Kind::text: return "::text";
  }
  return "";
}

PushAnswer answer(int status, const json& body) { return {status, body.dump()}; }
// A refused push still answers with status 200; the sender has to look at "ok". Status 400 is kept
// for a body that is not a JSON object.
PushAnswer refuse(std::string message) { return answer(200, {{"ok", false}, {"error", std::move(message)}}); }

std::optional<int64_t> whole(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // Doubles hold every whole number exactly up to 2^53, about 9.007e15, so below 9e15 the cast
    // loses nothing. 12.0 passes as 12, while 12.5 gives no value.
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9e15)
      return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

// A column value in PostgreSQL's input form, or nullopt (with `bad` set) when it has the wrong shape.
PgParam column_param(const json& value, Kind kind, bool& bad) {
  // JSON null is a valid value for any column and becomes SQL NULL; `bad` stays untouched.
  if (value.is_null()) return std::nullopt;
  switch (kind) {
    case Kind::integer: {
      if (auto number = whole(value)) return std::to_string(*number);
      if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        char* end = nullptr;
        long long number = std::strtoll(text.c_str(), &end, 10);
        // The number must reach to the end of the string: "42" is accepted, "42x" and "" are not.
        if (!text.empty() && end && *end == '\0') return std::to_string(number);
      }
      break;
    }
    case Kind::real: {
      double number = 0;
      if (value.is_number()) {
        number = value.get<double>();
      } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        char* end = nullptr;
        number = std::strtod(text.c_str(), &end);
        if (text.empty() || !end || *end != '\0') break;
      } else {
        break;
      }
      // strtod also reads words such as "inf" and "nan", which are turned away here.
      if (!std::isfinite(number)) break;
      char buffer[64];
      // 17 significant digits are enough to identify any double, so 0.1 is sent as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", number);
      return std::string(buffer);
    }
    case Kind::text:
      if (value.is_string()) return value.get<std::string>();
      // A number sent for a text column is kept in its JSON spelling, so 123 becomes "123".
      // Booleans, arrays and objects are refused.
      if (value.is_number()) return value.dump();
      break;
  }
  // Every wrong shape ends up here. The flag is needed because an empty result alone means a
  // proper null.
  bad = true;
  return std::nullopt;
}

// The checked rows of one table, ready to store. `table` points into HUB_TABLES, and each row has
// one value more than the table has columns, an order and length that store_rows() relies on.
struct Batch {
  const HubTable* table = nullptr;
  std::vector<PgParams> rows;  // local_id, then the table's columns
};

// Stores one table's rows with multi-row inserts that leave rows already stored untouched.
int64_t store_rows(Pg& pg, int64_t shop_id, const std::string& machine, const Batch& batch) {
  // Keeps a statement under PostgreSQL's limit of 65535 parameters: the widest table, sales, takes
  // 10 values per row, so 500 rows need 5002 with the two shared ones.
  constexpr size_t ROWS_PER_STATEMENT = 500;
  const auto& columns = batch.table->columns;
  std::string head = "INSERT INTO " + std::string(batch.table->table) + " (shop_id, machine_id, local_id";
  for (const auto& column : columns) head += ", " + std::string(column.name);
  head += ") VALUES ";
  int64_t stored = 0;
  for (size_t start = 0; start < batch.rows.size(); start += ROWS_PER_STATEMENT) {
    size_t end = std::min(batch.rows.size(), start + ROWS_PER_STATEMENT);
    std::string sql = head;
    // $1 and $2 are the same for all rows, so they are sent once per statement and repeated by
    // number.
    PgParams params = {std::to_string(shop_id), machine};
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "($1::bigint, $2::text" : ", ($1::bigint, $2::text";
      const PgParams& row = batch.rows[i];
      for (size_t c = 0; c < row.size(); ++c) {
        // Added before the placeholder is written, so the new size is its number; the first
        // local_id becomes $3.
        params.push_back(row[c]);
        sql += ", $" + std::to_string(params.size());
        // Value 0 is the local_id, which `columns` does not list, hence the shift by one.
        sql += c == 0 ? std::string_view("::bigint") : cast_of(columns[c - 1].kind);
      }
      sql += ")";
    }
    // A stored row is kept as it is, even when the shop sends the same id with other values.
    sql += " ON CONFLICT (shop_id, machine_id, local_id) DO NOTHING";
    stored += pg.exec(sql, params).changed();
  }
  return stored;
}

}  // namespace

// Versions must rise from entry to entry, because migrate() skips those up to the recorded one. An
// entry already applied somewhere must not be edited, as that database would not run it again;
// changes go into a new entry.
const Migration MIGRATIONS[] = {
    {1, R"SQL(
CREATE TABLE hub_shops (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE hub_sales (
  shop_id BIGINT NOT NULL REFERENCES hub_shops (id),
  machine_id TEXT NOT NULL,
  local_id BIGINT NOT NULL,
  receipt_no TEXT,
  doc_type TEXT,
  total NUMERIC,
  payment_method TEXT,
  created_at TEXT,
  terminal_id BIGINT,
  shift_id BIGINT,
  customer_name TEXT,
  customer_nif TEXT,
  day TEXT GENERATED ALWAYS AS (left(created_at, 10)) STORED,
  received_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (shop_id, machine_id, local_id)
);
CREATE INDEX hub_sales_shop_day ON hub_sales (shop_id, day);
CREATE TABLE hub_daily (
  shop_id BIGINT NOT NULL REFERENCES hub_shops (id),
  machine_id TEXT NOT NULL,
  local_id BIGINT NOT NULL,
  doc_no TEXT,
  day TEXT,
  sales_total NUMERIC,
  cash_total NUMERIC,
  card_total NUMERIC,
  sales_count BIGINT,
  created_at TEXT,
  received_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (shop_id, machine_id, local_id)
);
CREATE INDEX hub_daily_shop_day ON hub_daily (shop_id, day);
CREATE TABLE hub_customers (
  shop_id BIGINT NOT NULL REFERENCES hub_shops (id),
  machine_id TEXT NOT NULL,
  local_id BIGINT NOT NULL,
  name TEXT,
  nif TEXT,
  phone TEXT,
  email TEXT,
  address TEXT,
  type TEXT,
  received_at TIMESTAMPTZ NOT NULL DEFAULT now(),
  PRIMARY KEY (shop_id, machine_id, local_id)
);
CREATE TABLE hub_sessions (
  token_hash TEXT PRIMARY KEY,
  expires_at TIMESTAMPTZ NOT NULL
);
)SQL"},
};
const size_t MIGRATION_COUNT = std::size(MIGRATIONS);

int migrate(Pg& pg) {
  PgTx tx(pg);
  // Held until the transaction ends. A second process starting at the same time waits here and
  // then reads the version the first one recorded, so the order of lock, table and version
  // matters.
  pg.exec(SQL_LOCK_SCHEMA);
  pg.exec(SQL_VERSIONS);
  int version = static_cast<int>(pg.exec(SQL_CURRENT_VERSION).integer(0, 0));
  for (const auto& migration : std::span(MIGRATIONS, MIGRATION_COUNT)) {
    if (migration.version <= version) continue;
    pg.exec_script(migration.sql);
    // Recorded in the same transaction as the script, so a version is not on record without its
    // changes.
    pg.exec(SQL_RECORD_VERSION, {std::to_string(migration.version)});
    version = migration.version;
  }
  tx.commit();
  return version;
}

// Gives 64 lower-case hex digits. The same key always gives the same hash, which lets the shop be
// looked up by equality; case and dashes count, as the key is hashed just as it is given.
std::string key_hash(std::string_view key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += HEX[byte >> 4];
    hex += HEX[byte & 15];
  }
  return hex;
}

// The returned key is its only readable copy, since the table receives the hash; it has to be
// passed on to the shop now.
std::string add_shop(Pg& pg, std::string_view name) {
  // Needed before random bytes are drawn. The call returns 1 when the library is already running,
  // so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // 120 random bits in base32 (letters and digits 2-7), in four groups of six.
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // 15 bytes make exactly 24 characters of 5 bits, with nothing left over to pad; the three dashes
  // bring the key to 27.
  unsigned char random[15];
  randombytes_buf(random, sizeof random);
  std::string key;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : random) {
    // Bits already used stay in the upper part and are masked off by & 31. A first byte of
    // 10110101 gives 10110, or 22, the letter W, and leaves 101 to lead the next character.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      // True at lengths 6, 13 and 20, so a dash comes before characters 7, 13 and 19 of the key
      // and never at its end.
      if (!key.empty() && key.size() % 7 == 6) key += '-';
      key += ALPHABET[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  pg.exec(SQL_INSERT_SHOP, {std::string(name), key_hash(key)});
  return key;
}

PushAnswer receive_push(Pg& pg, std::string_view body) {
  // With exceptions switched off, a malformed body gives a discarded value, which is tested next.
  json push = json::parse(body, nullptr, false);
  if (push.is_discarded() || !push.is_object())
    return answer(400, {{"ok", false}, {"error", std::string(ERR_NOT_JSON)}});

  // A missing member and one that is not a string both come back empty and are refused alike.
  auto text_member = [&](const char* name) {
    auto it = push.find(name);
    return it != push.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string key = text_member("license_key");
  std::string machine = text_member("machine_id");
  if (key.empty() || machine.empty()) return refuse(std::string(ERR_MISSING_IDS));

  // The whole push is checked before anything is stored.
  auto tables = push.find("tables");
  if (tables == push.end() || !tables->is_object()) return refuse(std::string(ERR_BAD_ROWS) + "tables");
  std::vector<Batch> batches;
  size_t total_rows = 0;
  for (const auto& [name, rows] : tables->items()) {
    const HubTable* table = nullptr;
    for (const auto& known : HUB_TABLES) {
      if (known.name == name) table = &known;
    }
    if (!table) return refuse(std::string(ERR_UNKNOWN_TABLE) + name);
    if (!rows.is_array()) return refuse(std::string(ERR_BAD_ROWS) + name);
    total_rows += rows.size();
    // The limit covers all tables of the push together and is tested before this table's rows are
    // converted; exactly MAX_PUSH_ROWS still passes.
    if (total_rows > MAX_PUSH_ROWS)
      return refuse(std::string(ERR_TOO_MANY) + " (" + std::to_string(MAX_PUSH_ROWS) + ")");
    Batch batch{table, {}};
    batch.rows.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const json& row = rows[i];
      std::string where = name + "[" + std::to_string(i) + "]";
      if (!row.is_object()) return refuse(std::string(ERR_BAD_ROWS) + where);
      auto local = row.find("local_id");
      auto local_id = local == row.end() ? std::nullopt : whole(*local);
      // The id is part of the primary key, so a row without a positive whole one cannot be stored
      // and stops the whole push.
      if (!local_id || *local_id <= 0) return refuse(std::string(ERR_BAD_ROWS) + where + ".local_id");
      PgParams params = {std::to_string(*local_id)};
      for (const auto& column : table->columns) {
        auto value = row.find(column.name);
        bool bad = false;
        // An absent column is stored as null. Members of the row that the table does not list are
        // not looked at.
        params.push_back(value == row.end() ? std::nullopt : column_param(*value, column.kind, bad));
        if (bad) return refuse(std::string(ERR_BAD_ROWS) + where + "." + std::string(column.name));
      }
      batch.rows.push_back(std::move(params));
    }
    batches.push_back(std::move(batch));
  }

  PgTx tx(pg);
  auto shop = pg.exec(SQL_FIND_SHOP, {key_hash(key)});
  if (shop.size() != 1) return refuse(std::string(ERR_UNKNOWN_KEY));
  int64_t shop_id = shop.integer(0, 0);
  json received = json::object();
  json stored = json::object();
  for (const auto& batch : batches) {
    std::string name(batch.table->name);
    // "received" counts the rows sent and "stored" those newly added: 10 rows of which 7 were
    // there before give 10 and 3.
    received[name] = batch.rows.size();
    stored[name] = batch.rows.empty() ? 0 : store_rows(pg, shop_id, machine, batch);
  }
  tx.commit();
  // Answered after the commit, so "ok" tells the shop that its rows are kept.
  return answer(200, {{"ok", true}, {"received", received}, {"stored", stored}});
}

}  // namespace lojix::hub
