#include "store/schema.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "common/time.h"
#include "store/setup.h"

namespace lojix::store {

const DocType* find_doc_type(std::string_view key) {
  for (const auto& type : DOC_TYPES)
    if (type.key == key) return &type;
  return nullptr;
}

std::string_view doc_title(std::string_view key) {
  const DocType* type = find_doc_type(key);
  return type ? type->title : find_doc_type("fatura_recibo")->title;
}

namespace {

// One column the migration adds: name and "TYPE DEFAULT value" as ALTER TABLE writes it.
struct ColumnDef {
  std::string_view name;
  std::string_view definition;
};

bool contains(const std::vector<std::string>& columns, std::string_view name) {
  for (const auto& column : columns)
    if (column == name) return true;
  return false;
}

// Adds a group of columns when its first column is missing from `known`. Columns of the group
// that the table already has (a database patched by hand) are skipped instead of failing.
void add_group(Db& db, std::string_view table, const std::vector<std::string>& known,
               std::initializer_list<ColumnDef> group) {
  if (contains(known, group.begin()->name)) return;
  if (!db.table_exists(table)) return;
  auto present = db.table_columns(table);
  for (const auto& column : group) {
    if (contains(present, column.name)) continue;
    db.exec_script("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column.name) + " " +
                   std::string(column.definition));
  }
}

// The same, reading the table's columns now.
void add_group(Db& db, std::string_view table, std::initializer_list<ColumnDef> group) {
  add_group(db, table, db.table_columns(table), group);
}

// The same address as DEFAULT_EFATURA_API_BASE and as the default in schema.sql.
constexpr std::string_view EFATURA_API_BASE_COLUMN = "TEXT DEFAULT 'https://services.efatura.cv'";

constexpr std::string_view SQL_CREATE_DOC_SEQ =
    "CREATE TABLE IF NOT EXISTS doc_seq (prefix TEXT NOT NULL, day TEXT NOT NULL, n INTEGER DEFAULT 0, "
    "PRIMARY KEY (prefix, day))";

constexpr std::string_view SQL_DOC_SEQ_EMPTY = "SELECT NOT EXISTS (SELECT 1 FROM doc_seq)";

// Counters continue after the highest number already issued per prefix and day. Numbers are
// PREFIX-YYYYMMDD-NNNN: prefix at 1-2, day at 4-11, counter from 13 on.
constexpr std::string_view SQL_BACKFILL_SALES =
    "INSERT OR IGNORE INTO doc_seq (prefix, day, n) "
    "SELECT substr(receipt_no, 1, 2), substr(receipt_no, 4, 8), MAX(CAST(substr(receipt_no, 13) AS INTEGER)) "
    "FROM sales WHERE length(receipt_no) >= 13 GROUP BY substr(receipt_no, 1, 2), substr(receipt_no, 4, 8)";
constexpr std::string_view SQL_BACKFILL_PURCHASES =
    "INSERT OR IGNORE INTO doc_seq (prefix, day, n) "
    "SELECT 'CP', substr(doc_no, 4, 8), MAX(CAST(substr(doc_no, 13) AS INTEGER)) "
    "FROM purchases WHERE length(doc_no) >= 13 GROUP BY substr(doc_no, 4, 8)";
constexpr std::string_view SQL_BACKFILL_WASTAGE =
    "INSERT OR IGNORE INTO doc_seq (prefix, day, n) "
    "SELECT 'CS', substr(doc_no, 4, 8), MAX(CAST(substr(doc_no, 13) AS INTEGER)) "
    "FROM wastage WHERE length(doc_no) >= 13 GROUP BY substr(doc_no, 4, 8)";
constexpr std::string_view SQL_BACKFILL_COUNTS =
    "INSERT OR IGNORE INTO doc_seq (prefix, day, n) "
    "SELECT 'IN', substr(doc_no, 4, 8), MAX(CAST(substr(doc_no, 13) AS INTEGER)) "
    "FROM inventory_counts WHERE length(doc_no) >= 13 GROUP BY substr(doc_no, 4, 8)";

// Indexes over columns that older databases only get from the migration, so the base script
// cannot create them.
constexpr std::string_view SQL_MIGRATED_INDEXES = "CREATE INDEX IF NOT EXISTS idx_sales_shift ON sales(shift_id)";

// Tables whose row ids are never handed out twice. Their rows can be deleted, and their ids
// travel: the hub receives sales and settlements above the highest id it has confirmed, slips and
// credit notes point at other sales by id, stock movements name their sale, pages and archived
// sheets name settlements, held carts and advances by id. With a plain INTEGER PRIMARY KEY SQLite
// gives the next row the id of a deleted newest row, so such a row would never reach the hub and
// an old link would point at an unrelated document; AUTOINCREMENT never reuses an id.
//
// `floor` is the highest id the table has ever handed out as far as the database still knows:
// the rows themselves, and for sales the links to sales from other rows (which outlive a deleted
// document). `sync_table` names the table in the hub sync's delivery state, whose confirmed id is
// a floor too.
struct KeptIds {
  std::string_view table;
  std::string_view floor;
  std::string_view sync_table;
};
constexpr KeptIds KEPT_IDS[] = {
    {"sales",
     "SELECT MAX(COALESCE((SELECT MAX(id) FROM sales), 0), COALESCE((SELECT MAX(converted_to) FROM sales), 0), "
     "COALESCE((SELECT MAX(nc_id) FROM sales), 0), COALESCE((SELECT MAX(nc_from) FROM sales), 0), "
     "COALESCE((SELECT MAX(ref_id) FROM stock_movements WHERE type IN ('sale', 'void', 'sale_delete', "
     "'credit_note')), 0))",
     "sales"},
    {"daily_settlements", "SELECT COALESCE(MAX(id), 0) FROM daily_settlements", "daily"},
    {"suspended_carts", "SELECT COALESCE(MAX(id), 0) FROM suspended_carts", ""},
    {"salary_advances", "SELECT COALESCE(MAX(id), 0) FROM salary_advances", ""},
};

constexpr std::string_view SQL_TABLE_DEFINITION = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?";
// Indexes and triggers in the order they were made; automatic indexes (UNIQUE) have no text and
// come back with the table's own definition.
constexpr std::string_view SQL_TABLE_DEPENDENTS =
    "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger') AND sql IS NOT NULL "
    "ORDER BY type = 'trigger', rowid";
constexpr std::string_view SQL_SEQUENCE_RAISE = "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?";
constexpr std::string_view SQL_SEQUENCE_ADD = "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)";

bool mentions_autoincrement(const std::string& definition) {
  std::string upper = definition;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper.find("AUTOINCREMENT") != std::string::npos;
}

// Reads `word` (letters, any case) at `at` after optional white space; advances past it.
bool read_word(const std::string& text, size_t& at, std::string_view word, bool space_required) {
  size_t i = at;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (space_required && i == at) return false;
  if (text.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (std::toupper(static_cast<unsigned char>(text[i + k])) != std::toupper(static_cast<unsigned char>(word[k])))
      return false;
  at = i + word.size();
  return true;
}

// The table's definition with AUTOINCREMENT after its "id INTEGER PRIMARY KEY" column; nullopt
// when the definition does not have that column exactly once in that plain form (optionally
// quoted id, any letter case and spacing, followed by "," or ")").
std::optional<std::string> with_autoincrement(const std::string& definition) {
  std::optional<size_t> insert_at;
  int found = 0;
  for (size_t start = 0; start < definition.size(); ++start) {
    if (definition[start] != '(' && definition[start] != ',') continue;
    size_t at = start + 1;
    bool quoted = false;
    size_t probe = at;
    while (probe < definition.size() && std::isspace(static_cast<unsigned char>(definition[probe]))) ++probe;
    if (probe < definition.size() && definition[probe] == '"') {
      quoted = true;
      at = probe + 1;
    }
    if (!read_word(definition, at, "id", false)) continue;
    if (quoted) {
      if (at >= definition.size() || definition[at] != '"') continue;
      ++at;
    }
    if (!read_word(definition, at, "INTEGER", true) || !read_word(definition, at, "PRIMARY", true) ||
        !read_word(definition, at, "KEY", true))
      continue;
    size_t end = at;
    while (end < definition.size() && std::isspace(static_cast<unsigned char>(definition[end]))) ++end;
    if (end >= definition.size() || (definition[end] != ',' && definition[end] != ')')) continue;
    ++found;
    insert_at = at;
  }
  if (found != 1) return std::nullopt;
  std::string rebuilt = definition;
  rebuilt.insert(*insert_at, " AUTOINCREMENT");
  return rebuilt;
}

// The delivered id of a table in the hub sync's state file data/sync_state.json (0 when there is
// none or the file cannot be read: then the rows alone are the floor).
int64_t delivered_id(std::string_view sync_table) {
  if (sync_table.empty()) return 0;
  std::ifstream in(data_folder() / "sync_state.json", std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::json state = nlohmann::json::parse(text.str(), nullptr, false);
  if (!state.is_object()) return 0;
  auto it = state.find(std::string(sync_table));
  if (it == state.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// Rebuilds a table of an earlier version as the same table with AUTOINCREMENT, inside the
// caller's transaction: every row with its id, every index and trigger, and the sequence at
// least at the table's floor. The rows are parked in a temporary table while the table is made
// again under its own name, so the lines that point at it keep pointing at it. On a connection
// that enforces foreign keys they are deferred meanwhile (the drop counts the lines of the parked
// rows as missing their document, putting the rows back counts them found again) and checked at
// the commit as always.
void keep_ids_unique(Db& db, const KeptIds& kept) {
  if (!db.table_exists(kept.table)) return;
  std::string definition = db.scalar(SQL_TABLE_DEFINITION, {kept.table}).as_text();
  if (mentions_autoincrement(definition)) return;
  std::optional<std::string> rebuilt = with_autoincrement(definition);
  if (!rebuilt) {
    std::fprintf(stderr, "warning: the table %.*s has no plain id column; its ids may be reused\n",
                 static_cast<int>(kept.table.size()), kept.table.data());
    return;
  }
  int64_t floor = std::max(db.scalar(kept.floor).as_int(), delivered_id(kept.sync_table));
  std::vector<std::string> dependents;
  for (const Row& row : db.query(SQL_TABLE_DEPENDENTS, {kept.table})) dependents.push_back(row.text("sql"));

  const std::string table(kept.table);
  const std::string parked = "temp.lojix_rebuild_" + table;
  bool deferred = db.scalar("PRAGMA defer_foreign_keys").as_int() != 0;
  db.exec_script("PRAGMA defer_foreign_keys = ON");
  db.exec_script("CREATE TABLE " + parked + " AS SELECT * FROM main." + table);
  db.exec_script("DROP TABLE main." + table);
  db.exec_script(*rebuilt);
  db.exec_script("INSERT INTO main." + table + " SELECT * FROM " + parked);
  db.exec_script("DROP TABLE " + parked);
  for (const std::string& sql : dependents) db.exec_script(sql);
  if (db.execute(SQL_SEQUENCE_RAISE, {floor, kept.table}) == 0) db.execute(SQL_SEQUENCE_ADD, {kept.table, floor});
  if (!deferred) db.exec_script("PRAGMA defer_foreign_keys = OFF");
}

std::string read_schema_script() {
  auto path = resource_folder() / "schema.sql";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the base script " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read the base script " + path.string());
  std::string script = text.str();
  if (script.find('\0') != std::string::npos)
    throw std::runtime_error("the base script " + path.string() + " is not a text file");
  return script;
}

// SQLite opens any file lazily; a file that is not a database would only fail later, half-way.
void check_sqlite_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the database file " + file.string());
  char header[16] = {};
  in.read(header, sizeof header);
  auto got = in.gcount();
  if (got == 0) return;  // an empty file is an empty database
  static const char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  if (got < 16 || !std::equal(header, header + 16, MAGIC))
    throw std::runtime_error("the database file " + file.string() + " is not a SQLite database");
}

void remove_database_files(const std::filesystem::path& file) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    std::filesystem::remove(file.string() + suffix, ignored);
}

// The demo business of the database initialiser.
BusinessSetup demo_business(const std::string& business_type) {
  BusinessSetup setup;
  setup.business_type = business_type;
  setup.company_name = "Minimercado Demo";
  setup.nif = "200000000";
  setup.address = "Rua de Lisboa 10, Mindelo, São Vicente";
  setup.phone = "+238 230 0000";
  setup.admin_user = "admin";
  setup.admin_password = default_admin_password();
  setup.terminal_count = 2;
  setup.vat_rate = 15;
  return setup;
}

}  // namespace

// Narrows a file's or folder's mode to `mode` when it is wider (a missing one is left alone).
static void keep_private(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if ((info.st_mode & 0777 & ~mode) != 0) ::chmod(path.c_str(), mode);
}

void _migrate(Db& db) {
  bool own_transaction = !db.in_transaction();
  if (own_transaction) db.begin_immediate();
  try {
    auto list_a = db.table_columns("settings");
    add_group(db, "settings", list_a, {{"paper_size", "TEXT DEFAULT 'A4'"}});
    add_group(db, "settings", list_a, {{"logo", "TEXT DEFAULT ''"}});
    add_group(db, "settings", list_a, {{"receipt_header", "TEXT DEFAULT ''"}});
    add_group(db, "settings", list_a,
              {{"efatura_client_id", "TEXT DEFAULT ''"},
               {"efatura_client_secret", "TEXT DEFAULT ''"},
               {"efatura_api_base", EFATURA_API_BASE_COLUMN}});
    add_group(db, "settings", list_a, {{"efatura_login", "TEXT DEFAULT ''"}, {"efatura_password", "TEXT DEFAULT ''"}});
    add_group(db, "settings", list_a,
              {{"vip_discount_rate", "REAL DEFAULT 0"}, {"wholesale_discount_rate", "REAL DEFAULT 0"}});
    add_group(db, "terminals", {{"opening_cash", "REAL DEFAULT 0"}});
    add_group(db, "shifts", {{"sales_total", "REAL DEFAULT 0"}});
    add_group(db, "sales", {{"shift_id", "INTEGER DEFAULT 0"}});
    add_group(db, "sales", {{"nc_id", "INTEGER DEFAULT 0"}, {"nc_from", "INTEGER DEFAULT 0"}});
    {
      // This group is recognised by its second column.
      auto sales = db.table_columns("sales");
      if (!contains(sales, "customer_nif"))
        add_group(db, "sales", {},
                  {{"customer_name", "TEXT DEFAULT ''"},
                   {"customer_nif", "TEXT DEFAULT ''"},
                   {"customer_address", "TEXT DEFAULT ''"},
                   {"customer_phone", "TEXT DEFAULT ''"},
                   {"customer_email", "TEXT DEFAULT ''"},
                   {"nif_verified", "INTEGER DEFAULT 0"}});
    }
    add_group(db, "customers", {{"email", "TEXT DEFAULT ''"}});
    auto list_b = db.table_columns("settings");
    add_group(db, "settings", list_b,
              {{"inps_employee_rate", "REAL DEFAULT 8.5"},
               {"inps_employer_rate", "REAL DEFAULT 16"},
               {"absence_base_days", "INTEGER DEFAULT 22"}});
    add_group(db, "settings", list_b, {{"auto_upload", "INTEGER DEFAULT 0"}});
    add_group(db, "settings", list_b,
              {{"receipt_printer", "TEXT DEFAULT ''"},
               {"a4_printer", "TEXT DEFAULT ''"},
               {"auto_print_talao", "INTEGER DEFAULT 1"}});
    db.exec_script(SQL_CREATE_DOC_SEQ);
    if (db.scalar(SQL_DOC_SEQ_EMPTY).as_int() == 1) {
      db.execute(SQL_BACKFILL_SALES);
      db.execute(SQL_BACKFILL_PURCHASES);
      db.execute(SQL_BACKFILL_WASTAGE);
      db.execute(SQL_BACKFILL_COUNTS);
    }
    add_group(db, "settings", list_a, {{"lang", "TEXT DEFAULT 'zh'"}});
    add_group(db, "users", {{"lang", "TEXT DEFAULT ''"}});
    add_group(db, "employees", {{"deleted", "INTEGER DEFAULT 0"}});
    add_group(db, "sales", {{"converted_to", "INTEGER DEFAULT 0"}});
    add_group(db, "sale_items", {{"vat_rate", "REAL DEFAULT 15.0"}});
    add_group(db, "users", {{"permissions", "TEXT DEFAULT ''"}});
    add_group(db, "customers", {{"type", "TEXT DEFAULT 'normal'"}});
    add_group(db, "customers", {{"industry", "TEXT DEFAULT ''"}});
    add_group(db, "customers", {{"discount_rate", "REAL DEFAULT 0"}});
    add_group(db, "products", {{"wholesale_price", "REAL DEFAULT 0"}});
    add_group(db, "products", {{"expiry_date", "TEXT DEFAULT ''"}});
    add_group(db, "purchase_items", {{"wholesale_price", "REAL DEFAULT 0"}});
    add_group(db, "purchase_items", {{"sale_price", "REAL DEFAULT 0"}});
    for (const KeptIds& kept : KEPT_IDS) keep_ids_unique(db, kept);
    if (db.table_exists("sales")) db.exec_script(SQL_MIGRATED_INDEXES);
    // The caller's open transaction (init_db's base script) is committed together with the columns.
    db.commit();
  } catch (...) {
    if (own_transaction) db.rollback();
    throw;
  }
}

bool init_db(const std::optional<std::string>& business_type) {
  // Everything that can be checked before touching the disk is checked first, so a broken
  // installation fails without leaving anything behind.
  std::string schema = read_schema_script();
  auto data = data_folder();
  std::error_code error;
  std::filesystem::create_directory(data, error);
  if (error) throw std::runtime_error("cannot create the folder " + data.string() + ": " + error.message());
  // The folder holds the password hashes and the customers: for the owner only.
  keep_private(data, 0700);
  auto file = database_path();
  bool fresh = !std::filesystem::exists(file);
  if (!fresh) check_sqlite_file(file);
  try {
    {
      Db db = Db::open(file);
      for (const char* suffix : {"", "-wal", "-shm"}) keep_private(file.string() + suffix, 0600);
      // The base script and the migration run as one transaction: either the database is
      // brought fully up to date, or it is left exactly as it was. Foreign keys are not
      // enforced on this connection meanwhile: the tables the migration rebuilds keep every
      // row under its id, so no line loses its document, and without enforcement the rebuild
      // of a large sales table is several times faster (the drop would otherwise look up the
      // lines of every sale, and putting them back would look them up again).
      db.exec_script("PRAGMA foreign_keys = OFF");
      db.begin_immediate();
      try {
        db.exec_script(schema);
      } catch (const DbError& failure) {
        db.rollback();
        throw DbError(failure.code, "error in the base script schema.sql: " + std::string(failure.what()));
      }
      _migrate(db);
      db.exec_script("PRAGMA foreign_keys = ON");
    }
    if (fresh && business_type) setup_business(demo_business(*business_type));
  } catch (...) {
    // A database file this call created is taken away again, so the next start is again a
    // first start (and performs the demo installation it was asked for).
    if (fresh) remove_database_files(file);
    throw;
  }
  return fresh;
}

constexpr std::string_view SQL_INSTALLED =
    "SELECT COALESCE(business_type, '') <> '' FROM settings WHERE id = 1";

bool is_installed(Db& db) {
  if (!db.table_exists("settings")) return false;
  return db.scalar(SQL_INSTALLED).as_int() == 1;
}

constexpr std::string_view SQL_NEXT_DOC_NO =
    "INSERT INTO doc_seq (prefix, day, n) VALUES (?, ?, 1) "
    "ON CONFLICT(prefix, day) DO UPDATE SET n = n + 1 RETURNING n";

std::string next_doc_no(Db& db, std::string_view prefix) {
  std::string day = today_compact();
  int64_t n = db.scalar(SQL_NEXT_DOC_NO, {prefix, day}).as_int();
  char counter[32];
  std::snprintf(counter, sizeof counter, "%04lld", static_cast<long long>(n));
  return std::string(prefix) + "-" + day + "-" + counter;
}

ShopSettings read_shop_settings(Db& db) {
  constexpr std::string_view SQL_SETTINGS_ROW = "SELECT * FROM settings WHERE id = 1";
  std::optional<Row> row = db.query_one(SQL_SETTINGS_ROW);
  return row ? ShopSettings::from_row(row->to_json()) : ShopSettings{};
}

}  // namespace lojix::store
