/*
 * Exercises holding a till's cart and taking it back by calling the sales functions directly on a
 * database. Carts go in through suspend_cart, are checked both as stored rows and as list output,
 * and leave through resume_cart or delete_suspended_cart, so the row count of suspended_carts
 * tells which carts are still held. The last test gives each thread a connection of its own and
 * lets them race for one cart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/domain_fixture.h"
#include "sales/held_carts.h"

namespace lojix::testing {
namespace {

using namespace sales;

class HeldCarts : public PosTest {};

TEST_F(HeldCarts, HoldListResumeRoundTrip) {
  int64_t customer = add_customer("João Conceição", "");
  json cart = {{{"product_id", 1}, {"name", "Pão de forma"}, {"qty", 2}, {"price", 100}, {"note", "fatiado"}},
               {{"product_id", 2}, {"variant_id", 3}, {"qty", 1}, {"price", 50}}};
  Outcome held = suspend_cart(db, {{"cart", cart}, {"discount", 30}, {"customer_id", customer}, {"terminal_id", 2}},
                             cashier(7));
  ASSERT_EQ(held.status, 200) << held.body.dump();
  int64_t id = held.body["id"];

  auto row = db.query_one("SELECT * FROM suspended_carts WHERE id = ?", {id});
  // The total comes from the lines less the discount: 2 * 100 + 1 * 50 - 30 = 220. The count is 2
  // because it counts lines, not the 3 pieces.
  EXPECT_EQ(row->real("total"), 220);
  EXPECT_EQ(row->integer("item_count"), 2);
  EXPECT_EQ(row->text("customer_name"), "João Conceição");
  EXPECT_EQ(row->integer("user_id"), 7);
  EXPECT_EQ(row->integer("terminal_id"), 2);
  EXPECT_NE(row->text("cart_json").find("Pão de forma"), std::string::npos);  // not \u-escaped

  Outcome second = suspend_cart(db, {{"cart", {{{"qty", 1}, {"price", 10}}}}, {"discount", 25}}, cashier());
  int64_t second_id = second.body["id"];
  json list = list_suspended_carts(db);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second_id);  // newest first
  EXPECT_EQ(list[0]["total"].get<double>(), -15);  // not floored
  EXPECT_EQ(list[1]["customer_name"], "João Conceição");
  for (const char* key : {"id", "customer_name", "total", "item_count", "created_at"}) EXPECT_TRUE(list[1].contains(key));

  Outcome resumed = resume_cart(db, id);
  ASSERT_EQ(resumed.status, 200);
  // The cart must come back whole, including keys such as note and variant_id that play no part in
  // the total.
  EXPECT_EQ(resumed.body["cart"], cart);
  EXPECT_EQ(resumed.body["discount"].get<double>(), 30);
  EXPECT_EQ(resumed.body["customer"]["id"], customer);
  EXPECT_EQ(resumed.body["terminal_id"], 2);
  EXPECT_EQ(list_suspended_carts(db).size(), 1u);

  Outcome again = resume_cart(db, id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "挂起单不存在");

  // Deleting an id that is not held answers ok too, so repeating a delete is no error.
  EXPECT_EQ(delete_suspended_cart(db, 424242).body, json({{"ok", true}}));
  EXPECT_EQ(delete_suspended_cart(db, second_id).body, json({{"ok", true}}));
  EXPECT_EQ(count("suspended_carts"), 0);
}

TEST_F(HeldCarts, MissingCustomerAndBadInput) {
  int64_t customer = add_customer("Some", "");
  // The id now points at no customer. Holding still works: the row keeps the id, stores an empty
  // name and, with no terminal given, falls back to terminal 1.
  db.execute("DELETE FROM customers WHERE id = ?", {customer});
  Outcome held = suspend_cart(db, {{"cart", {{{"qty", 1}, {"price", 5}}}}, {"customer_id", customer}}, cashier());
  auto row = db.query_one("SELECT customer_id, customer_name, terminal_id FROM suspended_carts");
  EXPECT_EQ(row->integer("customer_id"), customer);
  EXPECT_EQ(row->text("customer_name"), "");
  EXPECT_EQ(row->integer("terminal_id"), 1);
  // This resume also removes the only row, which the zero count at the end of the test depends on.
  EXPECT_TRUE(resume_cart(db, held.body["id"]).body["customer"].is_null());

  EXPECT_EQ(suspend_cart(db, json::object(), cashier()).body["error"], "购物车为空");
  EXPECT_EQ(suspend_cart(db, {{"cart", json::array()}}, cashier()).status, 400);
  const json bad[] = {
      {{"cart", {{{"qty", 1}}}}},
      {{"cart", {{{"price", 1}}}}},
      {{"cart", {{{"qty", "um"}, {"price", 1}}}}},
      {{"cart", {{{"qty", 1}, {"price", 1}}}}, {"discount", "x"}},
      {{"cart", {{{"qty", 1}, {"price", 1}}}}, {"customer_id", "x"}},
      {{"cart", "abc"}},
      {{"cart", {1}}},
  };
  // Unlike an empty cart, which gets an answer with status 400, malformed values throw, and they
  // must do so before a row is written.
  for (const auto& body : bad) EXPECT_ANY_THROW(suspend_cart(db, body, cashier())) << body.dump();
  EXPECT_EQ(count("suspended_carts"), 0);
}

// Several tills resuming the same held cart at once: exactly one receives it.
TEST_F(HeldCarts, ConcurrentResumeHandsTheCartOutOnce) {
  for (int round = 0; round < 5; ++round) {
    Outcome held = suspend_cart(db, {{"cart", {{{"qty", 1}, {"price", 5}}}}}, cashier());
    int64_t id = held.body["id"];
    constexpr int TILLS = 6;
    std::atomic<int> ready{0};
    std::atomic<int> got{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> tills;
    for (int t = 0; t < TILLS; ++t) {
      tills.emplace_back([&] {
        store::Db own = store::get_db();
        // Each till waits here until all six have a connection, so the resumes overlap instead of
        // running one by one.
        ++ready;
        while (ready.load() < TILLS) std::this_thread::yield();
        Outcome answer = resume_cart(own, id);
        if (answer.status == 200) ++got;
        if (answer.status == 404) ++missing;
      });
    }
    for (auto& till : tills) till.join();
    EXPECT_EQ(got.load(), 1);
    // Counting the 404s as well catches a loser that got some other status.
    EXPECT_EQ(missing.load(), TILLS - 1);
  }
}

}  // namespace
}  // namespace lojix::testing
