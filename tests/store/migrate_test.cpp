// The migration step on databases of earlier versions: each group of columns comes back with
// its type and default, and the document counters continue after the numbers already issued.
#include <gtest/gtest.h>

#include "common/time.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"
#include "value_print.h"

namespace lojix::store {
namespace {

// Checks that the schema migration brings a database lacking newer columns up to date. The
// parameterised test builds a current database, records a table's columns through describe, drops
// a group of them, runs _migrate directly and compares the result with the record, so the expected
// types and defaults are not repeated here. The other test writes old tables by hand and goes
// through init_db, then takes document numbers to show that the counters were filled from the rows
// already there. ColumnInfo has equality and a stream operator so that a mismatch prints type and
// default.
struct ColumnInfo {
  std::string type;
  std::string default_sql;
  bool operator==(const ColumnInfo&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ColumnInfo& info) { return out << info.type << " " << info.default_sql; }

// Type and default per column, as SQLite describes the table.
std::map<std::string, ColumnInfo> describe(Db& db, const std::string& table) {
  std::map<std::string, ColumnInfo> out;
  for (const auto& row : db.query("PRAGMA table_info(" + table + ")"))
    out[row.text("name")] = {row.text("type"), row.text("dflt_value")};
  return out;
}

// The two lists differ only where the migration must leave a dropped column out. The first list
// needs at least one entry, since the test name is built from its front element.
struct GroupCase {
  const char* table;
  std::vector<std::string> dropped;   // columns an older database lacks
  std::vector<std::string> restored;  // columns the migration adds back
};

class MigrationGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(MigrationGroups, AddsTheMissingGroupWithTypeAndDefault) {
  const GroupCase& group = GetParam();
  // Declared before the connection, so it is destroyed after it.
  testing::TempHome home;
  init_db();
  Db db = get_db();
  // Taken before anything is dropped: this is the reference for both the column comparison and the
  // expected row values below.
  auto up_to_date = describe(db, group.table);
  // SQLite refuses to drop a column that an index uses, which matters for the shift_id case of
  // sales. The statement runs for every table, and IF EXISTS keeps it harmless for the others.
  db.exec_script("DROP INDEX IF EXISTS idx_sales_shift");
  // The row must exist before the migration runs, because only then does adding a column have to
  // supply a value for old data.
  db.execute(std::string("INSERT INTO ") + group.table + " DEFAULT VALUES");  // an existing row
  for (const auto& column : group.dropped)
    db.exec_script(std::string("ALTER TABLE ") + group.table + " DROP COLUMN " + column);
  _migrate(db);
  auto now = describe(db, group.table);
  for (const auto& column : group.restored) {
    // Stops the test here if the column is absent, since operator[] on the map would otherwise
    // insert an empty entry and hide the real cause.
    ASSERT_TRUE(now.count(column)) << column;
    EXPECT_EQ(now[column], up_to_date[column]) << column;
  }
  // Has something to check only when a dropped column is not in the restored list. With
  // efatura_password dropped alone, efatura_login is still there, so the group counts as present
  // and the column must stay away.
  for (const auto& column : group.dropped)
    if (std::find(group.restored.begin(), group.restored.end(), column) == group.restored.end())
      EXPECT_FALSE(now.count(column)) << column << " was added although its group was present";
  // The existing row takes the defaults.
  auto row = db.query_one(std::string("SELECT * FROM ") + group.table);
  for (const auto& column : group.restored) {
    const ColumnInfo& info = up_to_date[column];
    // The default is SQL text, quotes included, so SQLite evaluates it rather than the test. The
    // cast copies the column's affinity: a default written as 0 on a REAL column reads back as
    // 0.0, not as the integer 0.
    auto expected = db.scalar("SELECT CAST(" + info.default_sql + " AS " + info.type + ")");
    EXPECT_EQ((*row)[column], expected) << column;
  }
  // A transaction left open by the migration would swallow the caller's next writes until someone
  // commits.
  EXPECT_FALSE(db.in_transaction());
}

// Each case runs on its own database, so a group is tested without the effects of the others. A
// new column group in the migration needs a case here with its first column in the dropped list.
INSTANTIATE_TEST_SUITE_P(
    Steps, MigrationGroups,
    ::testing::Values(
        GroupCase{"settings", {"paper_size"}, {"paper_size"}}, GroupCase{"settings", {"logo"}, {"logo"}},
        GroupCase{"settings", {"receipt_header"}, {"receipt_header"}},
        // Lacks efatura_client_id but has efatura_login: only the three columns of its own group.
        GroupCase{"settings",
                  {"efatura_client_id", "efatura_client_secret", "efatura_api_base"},
                  {"efatura_client_id", "efatura_client_secret", "efatura_api_base"}},
        GroupCase{"settings", {"efatura_login", "efatura_password"}, {"efatura_login", "efatura_password"}},
        // A group is recognised by its first column only.
        GroupCase{"settings", {"efatura_password"}, {}},
        GroupCase{"settings",
                  {"vip_discount_rate", "wholesale_discount_rate"},
                  {"vip_discount_rate", "wholesale_discount_rate"}},
        GroupCase{"terminals", {"opening_cash"}, {"opening_cash"}},
        GroupCase{"shifts", {"sales_total"}, {"sales_total"}}, GroupCase{"sales", {"shift_id"}, {"shift_id"}},
        GroupCase{"sales", {"nc_id", "nc_from"}, {"nc_id", "nc_from"}},
        GroupCase{"sales",
                  {"customer_name", "customer_nif", "customer_address", "customer_phone", "customer_email",
                   "nif_verified"},
                  {"customer_name", "customer_nif", "customer_address", "customer_phone", "customer_email",
                   "nif_verified"}},
        GroupCase{"customers", {"email"}, {"email"}},
        GroupCase{"settings",
                  {"inps_employee_rate", "inps_employer_rate", "absence_base_days"},
                  {"inps_employee_rate", "inps_employer_rate", "absence_base_days"}},
        GroupCase{"settings", {"auto_upload"}, {"auto_upload"}},
        GroupCase{"settings",
                  {"receipt_printer", "a4_printer", "auto_print_talao"},
                  {"receipt_printer", "a4_printer", "auto_print_talao"}},
        GroupCase{"settings", {"lang"}, {"lang"}}, GroupCase{"users", {"lang"}, {"lang"}},
        GroupCase{"employees", {"deleted"}, {"deleted"}}, GroupCase{"sales", {"converted_to"}, {"converted_to"}},
        GroupCase{"sale_items", {"vat_rate"}, {"vat_rate"}}, GroupCase{"users", {"permissions"}, {"permissions"}},
        GroupCase{"customers", {"type", "industry", "discount_rate"}, {"type", "industry", "discount_rate"}},
        GroupCase{"products", {"wholesale_price", "expiry_date"}, {"wholesale_price", "expiry_date"}},
        GroupCase{"purchase_items", {"wholesale_price", "sale_price"}, {"wholesale_price", "sale_price"}}),
    [](const ::testing::TestParamInfo<GroupCase>& info) {
      // The first case becomes settings_paper_size_0. The index keeps names distinct, as
      // GoogleTest requires, even if two cases share a table and a first column.
      return std::string(info.param.table) + "_" + info.param.dropped.front() + "_" + std::to_string(info.index);
    });

// A database of the first versions: old-shaped tables written by hand, no counters.
TEST(Migration, OldDatabaseComesUpToDate) {
  testing::TempHome home;
  // The file is opened by hand before init_db has run, so its folder has to be made here.
  std::filesystem::create_directories(home.data());
  {
    // The inner scope closes this connection before init_db opens the same file.
    Db old = Db::open(database_path());
    old.exec_script(R"(
      CREATE TABLE settings (id INTEGER PRIMARY KEY, company_name TEXT, business_type TEXT, nif TEXT,
        address TEXT, phone TEXT, email TEXT, vat_rate REAL, receipt_footer TEXT, efatura_login TEXT DEFAULT '');
      INSERT INTO settings (id, company_name, business_type, vat_rate) VALUES (1, 'Loja Velha', 'retail', 15);
      CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT, password_hash TEXT, full_name TEXT, role TEXT,
        pin TEXT, active INTEGER DEFAULT 1, created_at TEXT);
      CREATE TABLE sales (id INTEGER PRIMARY KEY, receipt_no TEXT, terminal_id INTEGER, customer_id INTEGER,
        user_id INTEGER, subtotal REAL, discount REAL, vat_amount REAL, total REAL, doc_type TEXT,
        payment_method TEXT, status TEXT DEFAULT 'completed', tax_status TEXT DEFAULT 'pending', created_at TEXT);
      INSERT INTO sales (receipt_no, total) VALUES ('TL-20240105-0007', 10), ('TL-20240105-0012', 20),
        ('FT-20240105-0002', 30), ('TL-20240104-0031', 40);
      CREATE TABLE purchases (id INTEGER PRIMARY KEY, supplier_id INTEGER, doc_no TEXT, total REAL, status TEXT,
        user_id INTEGER, created_at TEXT);
      INSERT INTO purchases (doc_no) VALUES ('CP-20240105-0004');
      CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, nif TEXT, phone TEXT, address TEXT);
    )");
  }
  // False means that the file was already there and was prepared, not created.
  EXPECT_FALSE(init_db());
  Db db = get_db();
  auto settings = db.query_one("SELECT * FROM settings WHERE id = 1");
  EXPECT_EQ(settings->text("company_name"), "Loja Velha");
  EXPECT_EQ(settings->text("paper_size"), "A4");
  EXPECT_EQ(settings->text("efatura_api_base"), DEFAULT_EFATURA_API_BASE);
  EXPECT_EQ((*settings)["inps_employee_rate"], Value(8.5));
  EXPECT_EQ((*settings)["absence_base_days"], Value(22));
  EXPECT_EQ((*settings)["auto_print_talao"], Value(1));
  EXPECT_EQ(settings->text("lang"), "zh");
  EXPECT_TRUE(is_installed(db));
  // All four old sales must have received the defaults. A NULL in either column would fail the
  // comparison and lower the count.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sales WHERE converted_to = 0 AND nif_verified = 0").as_int(), 4);
  // The customers table has no rows here, so the added column is checked through its declared
  // type.
  EXPECT_EQ(db.scalar("SELECT type FROM pragma_table_info('customers') WHERE name = 'discount_rate'").as_text(),
            "REAL");

  // The counters continue after the highest number per prefix and day.
  set_test_clock([] { return std::time_t(1704456000); });  // 2024-01-05 11:00 in Cape Verde
  {
    Tx tx(db);
    // The highest TL number of the day is 12, not the 7 listed before it, so the next is 13. The
    // 31 belongs to the previous day and has no influence.
    EXPECT_EQ(next_doc_no(db, "TL"), "TL-20240105-0013");
    EXPECT_EQ(next_doc_no(db, "FT"), "FT-20240105-0003");
    // This prefix is found in purchases, not in sales: 4 is there, so 5 follows.
    EXPECT_EQ(next_doc_no(db, "CP"), "CP-20240105-0005");
    // No old document has this prefix, so its counter starts at 1.
    EXPECT_EQ(next_doc_no(db, "CS"), "CS-20240105-0001");
    // Without the commit the numbers would be given back and the check for 13 at the end would
    // fail.
    tx.commit();
  }
  // The test clock is not tied to this test's objects, so it is cleared by hand before other tests
  // run.
  set_test_clock({});
  // Past days get a counter too, although no number was asked for on that day.
  EXPECT_EQ(db.scalar("SELECT n FROM doc_seq WHERE prefix = 'TL' AND day = '20240104'").as_int(), 31);

  // The back-fill runs only while the counters are empty: a later number is not picked up again.
  db.execute("INSERT INTO sales (receipt_no) VALUES ('TL-20240105-0099')");
  _migrate(db);
  // The counter stays at 13, the last number issued above. A second back-fill would have raised it
  // to 99.
  EXPECT_EQ(db.scalar("SELECT n FROM doc_seq WHERE prefix = 'TL' AND day = '20240105'").as_int(), 13);
}

}  // namespace
}  // namespace lojix::store
