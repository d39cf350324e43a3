/*
 * Gives each test an installed shop of its own without paying for the installation each time. The
 * first test in the process installs a shop in a template folder and keeps its database file; each
 * fixture then copies that file into its temporary home and opens it. The helpers write rows
 * straight through that connection with plain SQL, and the counting and digest helpers read back
 * through the same one.
 */
#include "support/domain_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/paths.h"
#include "store/schema.h"
#include "store/setup.h"
#include "support/digest.h"

namespace lojix::testing {

namespace {

// table_counts() runs a query on each name, so each must exist in the schema. A table missing from
// this list goes unnoticed by the count checks.
const std::vector<std::string> WRITTEN_TABLES = {"sales", "sale_items", "sale_payments", "stock",
                                                 "stock_movements", "customers", "doc_seq",
                                                 "suspended_carts", "shifts"};

// Installing a shop hashes the administrator's password (slow by design), so one installed
// database is made per test program and copied into each test's own folder.
std::filesystem::path installed_template() {
  static std::filesystem::path file;
  static std::once_flag once;
  // The process id in the folder name keeps test programs that run side by side apart.
  std::call_once(once, [] {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("lojix-pos-template-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The store works in the current program folder, which at this point is the calling test's
    // home, so it is switched for the installation and put back below.
    std::filesystem::path previous = program_folder();
    set_program_folder(folder);
    store::init_db();
    store::BusinessSetup setup;
    setup.business_type = "retail";
    setup.terminal_count = 2;
    store::setup_business(setup);
    {
      // The block closes this connection before the file is copied.
      store::Db db = store::get_db();
      // Moves what is still in the write-ahead log into the main file; demo.db is copied alone,
      // and rows left in the log would be lost.
      db.exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    file = folder / "template.db";
    std::filesystem::copy_file(folder / "data" / "demo.db", file, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(folder / "data");
    // Without this, get_db() in open_copy() would look in the template folder instead of the
    // test's copy.
    set_program_folder(previous);
    // The handler can use `file` without a capture because it is static, and since it is
    // registered after `file` was constructed, it runs before `file` is destroyed.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(file.parent_path(), ignored);
    });
  });
  return file;
}

store::Db open_copy(const TempHome& home) {
  std::filesystem::path source = installed_template();
  std::filesystem::create_directories(home.data());
  // Without an overwrite option this throws if the home already has a database, so a home can be
  // filled only once.
  std::filesystem::copy_file(source, home.data() / "demo.db");
  return store::get_db();
}

}  // namespace

// Relies on `home` being declared before `db`: the folder must exist before the copy is made, and
// the connection must close before the folder is removed.
DomainTest::DomainTest() : db(open_copy(home)) {}

int64_t DomainTest::add_product(const ProductSpec& spec) {
  db.execute(
      "INSERT INTO products (barcode, name, price, wholesale_price, cost, vat_rate, active) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {spec.barcode, spec.name, spec.price, spec.wholesale_price, spec.cost, spec.vat_rate, spec.active});
  // Read before the stock INSERT, which could replace the last id.
  int64_t id = db.last_insert_id();
  // Variant 0 stands for the product itself. With stock_row false there is no row at all, which is
  // a different case from a quantity of 0.
  if (spec.stock_row) db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, ?)", {id, spec.stock});
  return id;
}

int64_t DomainTest::add_variant(int64_t product_id, const std::string& options_json, double stock, double price) {
  // The product's own stock row stays as it was: a product added with 10 and given a variant with
  // 4 has stock_of(id) 10 and stock_of(id, variant) 4.
  db.execute("UPDATE products SET has_variants = 1 WHERE id = ?", {product_id});
  db.execute("INSERT INTO product_variants (product_id, sku, barcode, options_json, price, cost) VALUES (?, '', '', ?, ?, 0)",
             {product_id, options_json, price});
  int64_t id = db.last_insert_id();
  db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, ?, ?)", {product_id, id, stock});
  return id;
}

int64_t DomainTest::add_customer(const std::string& name, const std::string& nif, const std::string& type,
                              double discount_rate, const std::string& phone) {
  db.execute("INSERT INTO customers (name, nif, phone, type, discount_rate) VALUES (?, ?, ?, ?, ?)",
             {name, nif, phone, type, discount_rate});
  return db.last_insert_id();
}

void DomainTest::set_setting(const std::string& column, const store::Value& value) {
  // Column names come from the test code itself.
  db.execute("UPDATE settings SET " + column + " = ? WHERE id = 1", {value});
}

double DomainTest::stock_of(int64_t product_id, int64_t variant_id) {
  return db.scalar("SELECT qty FROM stock WHERE product_id = ? AND variant_id = ?", {product_id, variant_id})
      .as_double();
}

int64_t DomainTest::count(const std::string& table) {
  // A placeholder can bind only a value, so the table name has to be joined into the text.
  return db.scalar("SELECT COUNT(*) FROM " + table).as_int();
}

std::map<std::string, int64_t> DomainTest::table_counts() {
  std::map<std::string, int64_t> counts;
  for (const auto& table : WRITTEN_TABLES) counts[table] = count(table);
  return counts;
}

// Qualified because the unqualified name would find this member, which takes no argument.
std::string DomainTest::tables_digest() { return testing::tables_digest(db); }

std::string DomainTest::nothing_written() { return nothing_written_digest(db, home.data()); }

Actor DomainTest::cashier(int64_t user_id) {
  return {user_id,
          {"pos", "discount", "doc_talao", "doc_fatura", "doc_recibo", "doc_fatura_recibo", "doc_orcamento",
           "sale_void", "sale_convert", "sales_view"}};
}

Actor DomainTest::cashier_without(const std::string& key, int64_t user_id) {
  Actor actor = cashier(user_id);
  // A key the cashier does not hold leaves the list as it was.
  actor.perms.erase(std::remove(actor.perms.begin(), actor.perms.end(), key), actor.perms.end());
  return actor;
}

}  // namespace lojix::testing
