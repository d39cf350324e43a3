// Ids that are never handed out twice: sales, daily settlements, held carts and salary advances
// whose newest row was deleted, on new databases and on databases of earlier versions that the
// migration rebuilds.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"

namespace lojix::store {
namespace {

constexpr const char* KEPT_TABLES[] = {"sales", "daily_settlements", "suspended_carts", "salary_advances"};

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The base script as earlier versions had it: the same tables with plain INTEGER PRIMARY KEY ids.
std::string earlier_base_script() {
  std::string script = read_text(resource_folder() / "schema.sql");
  for (size_t at; (at = script.find(" AUTOINCREMENT")) != std::string::npos;) script.erase(at, 14);
  return script;
}

// Every table, index and trigger of the database by name, with its SQL.
std::map<std::string, std::string> objects(Db& db) {
  std::map<std::string, std::string> out;
  for (const auto& row : db.query("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"))
    out[row.text("name")] = row.text("type") + " on " + row.text("tbl_name") + ": " + row.text("sql");
  return out;
}

// Every row of every table by table name, each column's type and value.
std::map<std::string, std::string> rows(Db& db) {
  std::map<std::string, std::string> out;
  for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    std::string& text = out[table.text("name")];
    for (const auto& row : db.query("SELECT * FROM \"" + table.text("name") + "\" ORDER BY rowid")) {
      for (size_t i = 0; i < row.size(); ++i)
        text += row.columns()[i] + "=" + std::to_string(static_cast<int>(row.at(i).type())) + ":" + row.at(i).as_text() + " ";
      text += "\n";
    }
  }
  return out;
}

int64_t insert_row(Db& db, const std::string& table) {
  static int day = 0;
  if (table == "daily_settlements")
    db.execute("INSERT INTO daily_settlements (day) VALUES (date('2030-01-01', ?))", {"+" + std::to_string(++day) + " days"});
  else
    db.execute("INSERT INTO " + table + " DEFAULT VALUES");
  return db.last_insert_id();
}

TEST(KeptIds, TheNewestRowDeletedLeavesItsIdUnused) {
  testing::TempHome home;
  init_db();
  Db db = get_db();
  for (const std::string table : KEPT_TABLES) {
    SCOPED_TRACE(table);
    int64_t first = insert_row(db, table);
    int64_t second = insert_row(db, table);
    db.execute("DELETE FROM " + table + " WHERE id = ?", {second});
    int64_t third = insert_row(db, table);
    EXPECT_GT(third, second);
    EXPECT_GT(second, first);
    // Also when every row is gone.
    db.execute("DELETE FROM " + table);
    EXPECT_GT(insert_row(db, table), third);
  }
}

// A shop database of an earlier version: rows with gaps, a sale's lines and payments, its own
// trigger and index, links to sales deleted before the upgrade, and a hub that has confirmed ids
// above the rows that are left.
TEST(KeptIds, AnEarlierDatabaseIsRebuiltKeepingEveryRowAndIdAndRaisingTheSequence) {
  testing::TempHome home;
  std::filesystem::create_directories(home.data());
  {
    Db old = Db::open(database_path());
    old.exec_script(earlier_base_script());
    old.exec_script(R"(
      INSERT INTO sales (id, receipt_no, total, converted_to) VALUES (1, 'TL-20250101-0001', 10, 7),
        (2, 'TL-20250101-0002', 20.5, 0), (5, 'FT-20250101-0001', 30, 0);
      INSERT INTO sale_items (sale_id, product_id, qty, price) VALUES (1, 3, 2, 5), (2, 3, 1, 20.5), (5, 4, 1, 30);
      INSERT INTO sale_payments (sale_id, method, amount) VALUES (1, 'cash', 10), (5, 'card', 30);
      INSERT INTO stock_movements (product_id, delta, type, ref_id) VALUES (3, -1, 'sale', 8), (3, 1, 'sale_delete', 8),
        (3, 5, 'purchase', 40);
      INSERT INTO daily_settlements (id, doc_no, day) VALUES (1, 'DS-20250102-0001', '2025-01-01'),
        (3, 'DS-20250103-0001', '2025-01-02');
      INSERT INTO suspended_carts (id, cart_json) VALUES (2, '[]'), (4, '[{"qty":1}]');
      INSERT INTO salary_advances (id, employee_id, amount) VALUES (6, 1, 500);
      CREATE INDEX idx_sales_total ON sales(total);
      CREATE TABLE sale_log (sale_id INTEGER, note TEXT);
      CREATE TRIGGER sale_logged AFTER INSERT ON sales BEGIN INSERT INTO sale_log VALUES (new.id, 'new'); END;
    )");
  }
  // The hub has confirmed sale 9 and settlement 12, since deleted here.
  std::ofstream(home.data() / "sync_state.json") << R"({"sales":9,"daily":12,"customers":0})";
  std::map<std::string, std::string> rows_before, objects_before;
  {
    Db old = Db::open(database_path());
    rows_before = rows(old);
    objects_before = objects(old);
  }

  EXPECT_FALSE(init_db());
  Db db = get_db();
  // Every row of every table is still there with its id and values; every object is there with
  // the same SQL, the tables with AUTOINCREMENT on their id.
  std::map<std::string, std::string> rows_after = rows(db), objects_after = objects(db);
  for (const auto& [table, content] : rows_before) EXPECT_EQ(rows_after[table], content) << table;
  for (auto [name, sql] : objects_before) {
    if (std::find(std::begin(KEPT_TABLES), std::end(KEPT_TABLES), name) != std::end(KEPT_TABLES)) {
      const std::string plain = "(\n  id INTEGER PRIMARY KEY,";
      size_t at = sql.find(plain);
      ASSERT_NE(at, std::string::npos) << name;
      sql.insert(at + plain.size() - 1, " AUTOINCREMENT");
    }
    EXPECT_EQ(objects_after[name], sql) << name;
  }
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
  EXPECT_EQ(db.scalar("PRAGMA integrity_check").as_text(), "ok");

  // The next ids lie above every id the shop has ever handed out as far as anything remembers.
  struct NextId {
    const char* table;
    int64_t next;  // the floor's reason in brackets
  };
  const NextId cases[] = {
      {"sales", 10},             // (the hub's 9 above the link 7, the movements' 8 and the rows' 5)
      {"daily_settlements", 13}, // (the hub's 12)
      {"suspended_carts", 5},    // (the rows)
      {"salary_advances", 7},    // (the rows)
  };
  for (const NextId& next : cases) EXPECT_EQ(insert_row(db, next.table), next.next) << next.table;
  // The table's own trigger came back, and fired for the new row only.
  EXPECT_EQ(db.scalar("SELECT group_concat(sale_id) FROM sale_log").as_text(), "10");
  // Lines still need their document.
  EXPECT_THROW(db.execute("INSERT INTO sale_items (sale_id) VALUES (3)"), DbError);

  // A second start changes nothing.
  auto sequences = [&] { return db.scalar("SELECT group_concat(name || ' ' || seq, ', ') FROM sqlite_sequence").as_text(); };
  rows_after = rows(db);
  objects_after = objects(db);
  std::string sequences_after = sequences();
  EXPECT_FALSE(init_db());
  EXPECT_EQ(rows(db), rows_after);
  EXPECT_EQ(objects(db), objects_after);
  EXPECT_EQ(sequences(), sequences_after);
}

// The migration on a connection that enforces foreign keys (the rebuild runs inside the caller's
// transaction): the lines keep their documents and the commit's check passes.
TEST(KeptIds, TheRebuildOnAConnectionEnforcingForeignKeys) {
  testing::TempHome home;
  std::filesystem::create_directories(home.data());
  Db db = Db::open(database_path());
  db.exec_script(earlier_base_script());
  db.exec_script("INSERT INTO sales (id, receipt_no) VALUES (1, 'A'), (4, 'B');"
                 "INSERT INTO sale_items (sale_id, qty) VALUES (1, 1), (4, 2), (4, 3);"
                 "INSERT INTO sale_payments (sale_id, amount) VALUES (4, 9)");
  ASSERT_EQ(db.scalar("PRAGMA foreign_keys").as_int(), 1);
  std::map<std::string, std::string> before = rows(db);
  _migrate(db);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(rows(db)["sales"], before["sales"]);
  EXPECT_EQ(rows(db)["sale_items"], before["sale_items"]);
  EXPECT_EQ(rows(db)["sale_payments"], before["sale_payments"]);
  EXPECT_EQ(db.scalar("PRAGMA defer_foreign_keys").as_int(), 0);
  EXPECT_EQ(db.scalar("SELECT seq FROM sqlite_sequence WHERE name = 'sales'").as_int(), 4);
  EXPECT_THROW(db.execute("INSERT INTO sale_items (sale_id) VALUES (2)"), DbError);
  db.execute("DELETE FROM sale_payments WHERE sale_id = 4");
  db.execute("DELETE FROM sale_items WHERE sale_id = 4");
  db.execute("DELETE FROM sales WHERE id = 4");
  db.execute("INSERT INTO sales (receipt_no) VALUES ('C')");
  EXPECT_EQ(db.last_insert_id(), 5);
}

// A table whose id is not declared the plain way is left as it is (with a warning); the others
// are still rebuilt, and an empty table starts above the hub's confirmed id.
TEST(KeptIds, AnUnusualDefinitionIsLeftAloneAndAnEmptyTableStartsAboveTheHub) {
  testing::TempHome home;
  std::filesystem::create_directories(home.data());
  {
    Db old = Db::open(database_path());
    std::string script = earlier_base_script();
    const std::string plain = "CREATE TABLE IF NOT EXISTS salary_advances (\n  id INTEGER PRIMARY KEY,";
    size_t at = script.find(plain);
    ASSERT_NE(at, std::string::npos);
    script.replace(at, plain.size(), "CREATE TABLE IF NOT EXISTS salary_advances (\n  id INTEGER NOT NULL PRIMARY KEY,");
    old.exec_script(script);
  }
  std::ofstream(home.data() / "sync_state.json") << R"({"sales":41})";
  init_db();
  Db db = get_db();
  EXPECT_EQ(db.scalar("SELECT instr(sql, 'AUTOINCREMENT') > 0 FROM sqlite_master WHERE name = 'salary_advances'").as_int(), 0);
  EXPECT_EQ(db.scalar("SELECT instr(sql, 'AUTOINCREMENT') > 0 FROM sqlite_master WHERE name = 'sales'").as_int(), 1);
  EXPECT_EQ(insert_row(db, "sales"), 42);
  EXPECT_EQ(insert_row(db, "daily_settlements"), 1);
}

}  // namespace
}  // namespace lojix::store
