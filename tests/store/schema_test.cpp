// The base script, init_db's preparation of new and existing files, and rows read by name.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"
#include "value_print.h"

namespace lojix::store {
namespace {

// Exercises the base script and init_db on real files in a temporary home, then the way rows and
// statements behave. The tests compare the whole schema as text through schema_dump before and
// after an action, so any added, lost or altered object shows up. The failure tests swap the
// resource folder for one with a missing or broken script and check that the database file is
// absent or unchanged afterwards. The remaining tests cover column defaults, constraints, index
// use, the JSON form of a row, the document type table and the refusal of a second statement.
std::string read_text(const std::filesystem::path& file) {
  // Binary mode leaves the bytes as they are, which the comparison with the junk file relies on. A
  // file that cannot be opened gives an empty string, not an exception.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every object of the database with its SQL, in a stable order.
std::string schema_dump(Db& db) {
  std::string out;
  // The fixed order lets two dumps be compared as plain strings, whatever order the objects were
  // created in.
  for (const auto& row : db.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    out += row.text("type") + " " + row.text("name") + ": " + row.text("sql") + "\n";
  return out;
}

TEST(BaseScript, RunningItTwiceChangesNothing) {
  testing::TempHome home;
  // True stands for a newly created file; the second call further down returns false on the same
  // file.
  ASSERT_TRUE(init_db());
  Db db = get_db();
  std::string before = schema_dump(db);
  // The script runs over the tables it has already built, so a CREATE statement without IF NOT
  // EXISTS would fail here.
  db.exec_script(read_text(resource_folder() / "schema.sql"));
  EXPECT_EQ(schema_dump(db), before);
  // init_db on an up-to-date database: not new, and the schema stays as it is.
  EXPECT_FALSE(init_db());
  EXPECT_EQ(schema_dump(db), before);
  // Calling init_db without a business type builds the schema only and leaves the shop
  // uninstalled.
  EXPECT_FALSE(is_installed(db));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM settings").as_int(), 0);  // the script creates no rows
}

TEST(BaseScript, InsertDefaults) {
  testing::TempHome home;
  init_db();
  Db db = get_db();
  db.execute("INSERT INTO sales (receipt_no) VALUES ('TL-20240105-0001')");
  // The age check is done in SQL as a text comparison, which works because both sides are local
  // times in the same year-first format.
  auto sale = db.query_one("SELECT status, tax_status, shift_id, nc_id, nc_from, converted_to, created_at, "
                           "created_at >= datetime('now','localtime','-1 minute') AS recent FROM sales");
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->text("status"), "completed");
  EXPECT_EQ(sale->text("tax_status"), "pending");
  // These links use 0 for "none". A NULL would not match conditions such as converted_to = 0.
  for (auto column : {"shift_id", "nc_id", "nc_from", "converted_to"}) EXPECT_EQ((*sale)[column], Value(0)) << column;
  // The length of "2024-01-05 23:59:30": date, space and time without fractions.
  EXPECT_EQ(sale->text("created_at").size(), 19u);
  EXPECT_EQ(sale->integer("recent"), 1);

  db.execute("INSERT INTO products (name) VALUES ('a')");
  db.execute("INSERT INTO products (name) VALUES ('b')");  // empty barcodes side by side
  auto product = db.query_one("SELECT vat_rate, has_variants, active FROM products WHERE name = 'a'");
  EXPECT_EQ((*product)["vat_rate"], Value(15.0));
  EXPECT_EQ((*product)["has_variants"], Value(0));
  EXPECT_EQ((*product)["active"], Value(1));
  db.execute("INSERT INTO customers (name) VALUES ('x')");
  db.execute("INSERT INTO customers (name) VALUES ('y')");  // empty NIFs side by side
  db.execute("INSERT INTO categories (name) VALUES ('c')");
  EXPECT_EQ(db.scalar("SELECT kind FROM categories").as_text(), "general");

  // What the writers keep unique is declared unique.
  EXPECT_THROW(db.execute("INSERT INTO sales (receipt_no) VALUES ('TL-20240105-0001')"), DbError);
  db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (1, 0, 5)");
  // Only the quantity differs from the row before, so the refusal shows that product and variant
  // together form the unique key.
  EXPECT_THROW(db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (1, 0, 6)"), DbError);
  // Links whose "none" is 0 carry no foreign key although foreign keys are enforced.
  EXPECT_EQ(db.scalar("PRAGMA foreign_keys").as_int(), 1);
  db.execute("INSERT INTO stock_movements (product_id, variant_id, ref_id, user_id) VALUES (1, 0, 0, 0)");
  db.execute("INSERT INTO suspended_carts (customer_id) VALUES (0)");
  // No sale 999 exists. The error proves that enforcement is active, so the two inserts above
  // passed because their zero links are not constrained.
  EXPECT_THROW(db.execute("INSERT INTO sale_items (sale_id) VALUES (999)"), DbError);
}

TEST(BaseScript, DayQueriesUseTheCreatedAtIndex) {
  testing::TempHome home;
  init_db();
  Db db = get_db();
  std::string plan;
  // The half-open range fits plain text order: "2024-01-05 10:00:00" sorts after "2024-01-05" and
  // before "2024-01-06". Because created_at stands bare in the condition, SQLite can search its
  // index.
  for (const auto& row : db.query("EXPLAIN QUERY PLAN SELECT COUNT(*), SUM(total) FROM sales "
                                  "WHERE created_at >= ? AND created_at < ?",
                                  {"2024-01-05", "2024-01-06"}))
    plan += row.text("detail");
  EXPECT_NE(plan.find("idx_sales_created_at"), std::string::npos) << plan;
}

TEST(Rows, KeepStorageTypesInJson) {
  testing::TempHome home;
  init_db();
  Db db = get_db();
  auto row = db.query_one("SELECT 100.0 AS price, 3 AS qty, 'x' AS name, NULL AS none, 0.1 AS tenth");
  ASSERT_TRUE(row);
  nlohmann::json json = row->to_json();
  EXPECT_TRUE(json["price"].is_number_float());
  // nlohmann::json sorts object keys, so the order differs from the SELECT. The price keeps its
  // ".0" and therefore stays a float for whoever parses the text.
  EXPECT_EQ(json.dump(), R"({"name":"x","none":null,"price":100.0,"qty":3,"tenth":0.1})");
  EXPECT_TRUE(json["qty"].is_number_integer());
  EXPECT_EQ(row->text("tenth"), "0.1");
  // The text form drops the zero fraction that the JSON form keeps.
  EXPECT_EQ(row->text("price"), "100");
  // A misspelt column name throws instead of reading as NULL.
  EXPECT_THROW((*row)["missing"], std::out_of_range);
}

TEST(InitDb, CorruptBaseScriptChangesNothing) {
  testing::TempHome home;
  auto resources = home.path() / "resources";
  std::filesystem::create_directories(resources);
  // The folder is still empty, so the script cannot be found.
  set_resource_folder(resources);
  // Missing script: nothing is created.
  EXPECT_THROW(init_db("retail"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(database_path()));
  // A script that breaks half-way: the tables before the error do not remain either.
  std::ofstream(resources / "schema.sql") << "CREATE TABLE IF NOT EXISTS settings (id INTEGER PRIMARY KEY);\n"
                                             "CREATE TABLE broken (;\n";
  // A try block is used because the message is checked as well as the type: it has to name the
  // script.
  try {
    init_db("retail");
    FAIL() << "init_db accepted a broken script";
  } catch (const DbError& error) {
    EXPECT_NE(std::string(error.what()).find("schema.sql"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(std::filesystem::exists(database_path()));

  // On an existing database the broken script leaves it exactly as it was.
  set_resource_folder(LOJIX_SOURCE_RESOURCES);
  init_db();
  std::string before;
  {
    // The scope closes this connection before init_db works on the file again.
    Db db = get_db();
    before = schema_dump(db);
  }
  set_resource_folder(resources);
  // The first statement is valid and would add a table, so an equal dump below means that it was
  // undone with the failing one.
  std::ofstream(resources / "schema.sql") << "CREATE TABLE IF NOT EXISTS extra (id INTEGER);\nnot sql at all;\n";
  EXPECT_THROW(init_db(), DbError);
  // The resource folder is set outside this test's objects and has to be put back for the tests
  // that follow.
  set_resource_folder(LOJIX_SOURCE_RESOURCES);
  Db db = get_db();
  EXPECT_EQ(schema_dump(db), before);
}

TEST(InitDb, RefusesAFileThatIsNotSqlite) {
  testing::TempHome home;
  std::filesystem::create_directories(home.data());
  std::string junk = "this is a spreadsheet, not a database\n" + std::string(4000, 'x');
  std::ofstream(database_path(), std::ios::binary) << junk;
  try {
    init_db("retail");
    FAIL() << "init_db accepted a file that is not a database";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not a SQLite database"), std::string::npos) << error.what();
  }
  // The refused file must keep every byte, since it may be somebody's document under the wrong
  // name.
  EXPECT_EQ(read_text(database_path()), junk);
  // A leftover journal file would show that SQLite had already begun to work on the file.
  EXPECT_FALSE(std::filesystem::exists(database_path().string() + "-wal"));
}

TEST(InitDb, DemoInstallationOnlyOnANewFile) {
  testing::TempHome home;
  EXPECT_TRUE(init_db("hardware"));
  {
    Db db = get_db();
    EXPECT_TRUE(is_installed(db));
    auto settings = db.query_one("SELECT business_type, vat_rate, paper_size FROM settings WHERE id = 1");
    EXPECT_EQ(settings->text("business_type"), "hardware");
    EXPECT_EQ((*settings)["vat_rate"], Value(15.0));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM terminals").as_int(), 2);
    EXPECT_EQ(db.scalar("SELECT role FROM users WHERE username = 'admin'").as_text(), "admin");
    // Stands for the owner's own data, which the next init_db must not overwrite.
    db.execute("UPDATE settings SET company_name = 'Loja do Zé'");
  }
  // An existing file is prepared, never installed again.
  EXPECT_FALSE(init_db("retail"));
  Db db = get_db();
  EXPECT_EQ(db.scalar("SELECT business_type || '/' || company_name FROM settings").as_text(), "hardware/Loja do Zé");
  // The retail catalogue brings variants and the hardware one has none, so zero shows that the
  // second type was ignored.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM product_variants").as_int(), 0);
}

TEST(DocTypes, Titles) {
  EXPECT_EQ(find_doc_type("talao")->prefix, "TL");
  EXPECT_EQ(find_doc_type("nota_credito")->title, "NOTA DE CRÉDITO");
  EXPECT_EQ(find_doc_type("xyz"), nullptr);
  EXPECT_EQ(doc_title("orcamento"), "ORÇAMENTO");
  // An unknown type falls back to this title, whereas find_doc_type returns a null pointer for it.
  EXPECT_EQ(doc_title("xyz"), "FATURA-RECIBO");
}

}  // namespace
}  // namespace lojix::store

namespace lojix::store {
namespace {

TEST(Rows, ASecondStatementIsRefusedNotDropped) {
  testing::TempHome home;
  init_db();
  Db db = get_db();
  EXPECT_THROW(db.execute("INSERT INTO suppliers (name) VALUES ('a'); INSERT INTO suppliers (name) VALUES ('b')"),
               DbError);
  // The first statement must not have run either: the text is refused as a whole.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM suppliers").as_int(), 0);
  // A comment after the semicolon is not a second statement, and the apostrophe inside it must not
  // be read as the start of a string.
  db.execute("INSERT INTO suppliers (name) VALUES (?); -- the shop's first supplier", {"c"});
  std::vector<int> ids = {1};
  // The size is 1, the id of the only supplier. The point is that a size_t can be passed as a
  // parameter.
  EXPECT_EQ(db.scalar("SELECT name FROM suppliers WHERE id = ?", {ids.size()}).as_text(), "c");
}

}  // namespace
}  // namespace lojix::store
