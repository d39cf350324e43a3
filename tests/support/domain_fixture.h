#pragma once
// A fresh installed shop per test (retail, two terminals), with helpers to add exactly the
// products, variants and customers a case needs, actors with the permissions a case gives them,
// and the counts and digests that show what an operation wrote.
//
//   class WastageTest : public testing::DomainTest {};
//   TEST_F(WastageTest, TakesStockOut) {
//     int64_t milk = add_product("Leite", 120, 10);
//     auto outcome = stock::record_wastage(db, body, actor_with({"stock_manage"}));
//     EXPECT_EQ(stock_of(milk), 8);
//   }
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "support/temp_home.h"
#include "common/outcome.h"

namespace lojix::testing {

using json = nlohmann::json;

struct ProductSpec {
  std::string name = "Produto";
  double price = 100;
  double stock = 10;
  bool stock_row = true;
  double wholesale_price = 0;
  double vat_rate = 15;
  double cost = 60;
  std::string barcode;
  int active = 1;
};

class DomainTest : public ::testing::Test {
 protected:
  DomainTest();

  TempHome home;
  store::Db db;

  int64_t add_product(const ProductSpec& spec);
  int64_t add_product(const std::string& name, double price, double stock) {
    ProductSpec spec;
    spec.name = name;
    spec.price = price;
    spec.stock = stock;
    return add_product(spec);
  }
  int64_t add_variant(int64_t product_id, const std::string& options_json, double stock, double price = 100);
  int64_t add_customer(const std::string& name, const std::string& nif, const std::string& type = "normal",
                       double discount_rate = 0, const std::string& phone = "9911223");
  void set_setting(const std::string& column, const store::Value& value);

  double stock_of(int64_t product_id, int64_t variant_id = 0);
  int64_t count(const std::string& table);
  // Row counts of every table a till operation may write, for all-or-nothing checks.
  std::map<std::string, int64_t> table_counts();
  // A digest of every table's contents (so an UPDATE that slipped through shows too).
  std::string tables_digest();
  // The same plus every file under data/: what "nothing was written" compares.
  std::string nothing_written();

  // The default cashier (role defaults) and variations of it.
  static Actor cashier(int64_t user_id = 1);
  static Actor cashier_without(const std::string& key, int64_t user_id = 1);
  // An actor holding exactly these permission keys.
  static Actor actor_with(std::vector<std::string> perms, int64_t user_id = 1) { return {user_id, std::move(perms)}; }

  static json line(int64_t product_id, double qty, double price, int64_t variant_id = 0) {
    json item = {{"product_id", product_id}, {"qty", qty}, {"price", price}};
    if (variant_id) item["variant_id"] = variant_id;
    return item;
  }
};

// The till's tests were written against this name.
using PosTest = DomainTest;

}  // namespace lojix::testing
