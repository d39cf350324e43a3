// The business setup and the demo catalogue of each business type.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/password.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/setup.h"
#include "support/temp_home.h"
#include "value_print.h"

namespace lojix::store {
namespace {

// Runs setup_business on fresh databases and checks what it writes: categories, products,
// variants, stock, customers, terminals, the administrator and the settings row. Each test first
// calls init_db without a business type, so that the schema exists but nothing is installed, and
// then reads the results through a connection of its own. Running the setup twice is part of the
// contract tested here: missing things are added, existing ones are kept. The last test makes the
// setup fail on purpose and expects an empty shop.
int64_t count(Db& db, std::string_view sql) { return db.scalar(sql).as_int(); }

BusinessSetup business(std::string type) {
  BusinessSetup setup;
  setup.business_type = std::move(type);
  // A fixed password lets the tests verify the stored hash, and a filled one keeps the default
  // from being used.
  setup.admin_password = "s3gredo";
  return setup;
}

// The stock count is products plus variants, as each product has a row for itself and each variant
// one more. For retail that is 11 + 8 = 19.
struct SeedCase {
  const char* type;
  int64_t products, variants, stock_rows, customers;
  const char* first_category;
};

class Seed : public ::testing::TestWithParam<SeedCase> {};

TEST_P(Seed, CountsPerBusinessType) {
  const SeedCase& expected = GetParam();
  testing::TempHome home;
  // Without a type here, the call to setup_business below is the first installation and not a
  // repeat.
  init_db();
  setup_business(business(expected.type));
  Db db = get_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM categories WHERE kind = 'general'"), 5);
  EXPECT_EQ(db.scalar("SELECT name FROM categories ORDER BY id LIMIT 1").as_text(), expected.first_category);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM products"), expected.products);
  // The join would exceed the product count if a product had two rows with variant 0, and fall
  // short if one had none.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM products p JOIN stock s ON s.product_id = p.id AND s.variant_id = 0"),
            expected.products);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM products WHERE min_stock = 10 AND vat_rate = 15 AND category_id > 0"),
            expected.products);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_variants"), expected.variants);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM stock"), expected.stock_rows);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM customers"), expected.customers);
  // The type is stored as given, even for one without a catalogue of its own.
  EXPECT_EQ(db.scalar("SELECT business_type FROM settings WHERE id = 1").as_text(), expected.type);

  // A second setup of the same shop adds nothing but keeps the data as it is.
  setup_business(business(expected.type));
  // Doubled rows would show here at once, for example 10 categories instead of 5.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM categories"), 5);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM products"), expected.products);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_variants"), expected.variants);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM customers"), expected.customers);
}

// The bakery case covers a type without demo products: it still gets five categories, led by the
// same one as retail, and the four customers. The type doubles as the test name, so it must be
// unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Types, Seed,
                         ::testing::Values(SeedCase{"hardware", 11, 0, 11, 4, "建材"},
                                           SeedCase{"retail", 11, 8, 19, 4, "超市百货"},
                                           SeedCase{"restaurant", 11, 0, 11, 4, "主菜"},
                                           SeedCase{"bakery", 0, 0, 0, 4, "超市百货"}),
                         [](const ::testing::TestParamInfo<SeedCase>& info) { return info.param.type; });

TEST(Seed, RetailVariantsAndWholesalePrices) {
  testing::TempHome home;
  init_db();
  setup_business(business("retail"));
  Db db = get_db();
  auto shirt = db.query_one("SELECT id, has_variants FROM products WHERE name = 'Camisa Polo (变体)'");
  ASSERT_TRUE(shirt);
  EXPECT_EQ(shirt->integer("has_variants"), 1);
  // The shirt is the only product with the flag set, so all 8 variants of the catalogue belong to
  // it.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM products WHERE has_variants = 1"), 1);
  auto variants = db.query(
      "SELECT v.sku, v.barcode, v.options_json, v.price, v.cost, s.qty FROM product_variants v "
      "JOIN stock s ON s.product_id = v.product_id AND s.variant_id = v.id WHERE v.product_id = ? ORDER BY v.id",
      {shirt->integer("id")});
  // Stops before the fixed positions below are read from a shorter list.
  ASSERT_EQ(variants.size(), 8u);
  EXPECT_EQ(variants[0].text("sku"), "CAM-S-AZU");
  EXPECT_EQ(variants[1].text("sku"), "CAM-S-VER");
  EXPECT_EQ(variants[7].text("sku"), "CAM-XL-PRE");
  // Barcodes rise by one per variant in id order: the first ends in 150, the eighth in 157.
  EXPECT_EQ(variants[0].text("barcode"), "5600001000150");
  EXPECT_EQ(variants[7].text("barcode"), "5600001000157");
  // Compared as raw text, so the key order counts too: size comes before color.
  EXPECT_EQ(variants[6].text("options_json"), R"({"size":"L","color":"Preto"})");
  for (const auto& variant : variants) {
    auto options = nlohmann::json::parse(variant.text("options_json"));
    EXPECT_EQ(options.size(), 2u);
    EXPECT_EQ(variant["price"], Value(1200.0));
    EXPECT_EQ(variant["cost"], Value(850.0));
    // Each variant has its own stock row, joined by product and variant id together.
    EXPECT_EQ(variant["qty"], Value(10.0));
  }
  // Goods sold by weight have fractional stock, so the quantity must not be rounded to a whole
  // number.
  EXPECT_EQ(db.scalar("SELECT qty FROM stock WHERE product_id = (SELECT id FROM products WHERE name = "
                      "'Cebola (kg)') AND variant_id = 0"),
            Value(18.3));
  EXPECT_EQ(db.scalar("SELECT wholesale_price FROM products WHERE name = 'Arroz 5kg'"), Value(546.0));
  EXPECT_EQ(db.scalar("SELECT wholesale_price FROM products WHERE name = 'Cerveja Strela'"), Value(114.0));
  // The two products above are the only ones with a wholesale price; the rest of the catalogue
  // must not have gained one.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM products WHERE wholesale_price > 0"), 2);
  auto vip = db.query_one("SELECT type, industry, discount_rate, email FROM customers WHERE nif = '987654322'");
  EXPECT_EQ(vip->text("type"), "vip");
  EXPECT_EQ((*vip)["discount_rate"], Value(10.0));
  EXPECT_EQ(vip->text("email"), "");
}

TEST(Seed, WholesalePricesOfOtherCatalogues) {
  struct Case {
    const char* type;
    const char* product;
    double wholesale;
  };
  for (const Case& c : {Case{"hardware", "Cimento 50kg", 836}, Case{"hardware", "Tubo PVC 50mm", 106},
                        Case{"restaurant", "Cerveja Strela", 132}}) {
    // A new home for every case, because a repeated setup keeps the existing products. The
    // connection is declared later in the loop body and so closes first.
    testing::TempHome home;
    init_db();
    setup_business(business(c.type));
    Db db = get_db();
    EXPECT_EQ(db.scalar("SELECT wholesale_price FROM products WHERE name = ?", {c.product}), Value(c.wholesale))
        << c.type << " " << c.product;
  }
}

TEST(SetupBusiness, AdministratorTerminalsAndSettings) {
  testing::TempHome home;
  init_db();
  BusinessSetup setup = business("hardware");
  setup.company_name = "Ferragens Sal";
  setup.terminal_count = 0;  // raised to one
  // Zero is a valid rate and must be stored as such, not replaced by the usual 15.
  setup.vat_rate = 0;
  setup_business(setup);
  Db db = get_db();
  EXPECT_TRUE(is_installed(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM terminals"), 1);
  EXPECT_EQ(db.scalar("SELECT name FROM terminals").as_text(), "收银台 1");
  auto admin = db.query_one("SELECT * FROM users WHERE username = 'admin'");
  // The pointer-like result is read on the next lines, so a missing administrator has to end the
  // test here.
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->text("role"), "admin");
  EXPECT_EQ(admin->text("full_name"), "Administrador");
  EXPECT_EQ(admin->text("pin"), "0000");
  // The stored value is a hash, so it is checked with verify_password and not by comparing text.
  EXPECT_TRUE(verify_password(admin->text("password_hash"), "s3gredo"));
  EXPECT_EQ((*db.query_one("SELECT vat_rate FROM settings"))["vat_rate"], Value(0.0));

  // Again with another password, more terminals and other company data: the administrator's
  // password stays, terminals are added up to the count, settings follow the new values and
  // the columns the setup does not own keep theirs.
  db.execute("UPDATE settings SET receipt_footer = 'Obrigado', lang = 'pt'");
  // The same setup object is used again, so whatever is not changed here keeps its first values,
  // such as the rate of 0.
  setup.admin_password = "outra";
  setup.terminal_count = 3;
  setup.company_name = "Ferragens do Sal";
  setup_business(setup);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM users"), 1);
  std::string hash = db.scalar("SELECT password_hash FROM users WHERE username = 'admin'").as_text();
  EXPECT_TRUE(verify_password(hash, "s3gredo"));
  // Running the setup again must not work as a password reset.
  EXPECT_FALSE(verify_password(hash, "outra"));
  // One terminal existed and three are wanted, so two are added and their numbering goes on at 2.
  EXPECT_EQ(db.scalar("SELECT group_concat(name, ',') FROM terminals ORDER BY id").as_text(),
            "收银台 1,收银台 2,收银台 3");
  auto settings = db.query_one("SELECT company_name, receipt_footer, lang FROM settings WHERE id = 1");
  EXPECT_EQ(settings->text("company_name"), "Ferragens do Sal");
  EXPECT_EQ(settings->text("receipt_footer"), "Obrigado");
  EXPECT_EQ(settings->text("lang"), "pt");
}

TEST(SetupBusiness, DefaultPasswordAndPinComeFromTheInstallationSettings) {
  testing::TempHome home;
  init_db();
  // The variables have to be set before setup_business runs, since the defaults are taken from the
  // environment at that time.
  setenv("LOJIX_ADMIN_PASSWORD", "loja-nova-2024", 1);
  setenv("LOJIX_ADMIN_PIN", "4321", 1);
  BusinessSetup setup;  // empty password: the default
  setup_business(setup);
  // Removed before the checks, so that the last two lines see the built-in fallbacks and later
  // tests in this process are not affected.
  unsetenv("LOJIX_ADMIN_PASSWORD");
  unsetenv("LOJIX_ADMIN_PIN");
  Db db = get_db();
  auto admin = db.query_one("SELECT password_hash, pin FROM users WHERE username = 'admin'");
  EXPECT_TRUE(verify_password(admin->text("password_hash"), "loja-nova-2024"));
  EXPECT_EQ(admin->text("pin"), "4321");
  EXPECT_EQ(default_admin_password(), "admin123");
  EXPECT_EQ(initial_admin_pin(), "0000");
}

TEST(SetupBusiness, AFailureLeavesNothing) {
  testing::TempHome home;
  init_db();
  Db db = get_db();
  // A trigger stands in for any failure late in the setup.
  db.exec_script("CREATE TRIGGER fail_customers BEFORE INSERT ON customers BEGIN SELECT RAISE(ABORT, 'boom'); END");
  EXPECT_THROW(setup_business(business("retail")), DbError);
  EXPECT_FALSE(is_installed(db));
  // Counts cannot be negative, so a sum of 0 proves that all four tables are empty.
  EXPECT_EQ(count(db, "SELECT (SELECT COUNT(*) FROM users) + (SELECT COUNT(*) FROM products) + "
                      "(SELECT COUNT(*) FROM terminals) + (SELECT COUNT(*) FROM settings)"),
            0);
}

}  // namespace
}  // namespace lojix::store
