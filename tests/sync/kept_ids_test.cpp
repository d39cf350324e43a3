// Against the real hub: a sale or a settlement made after the newest one was deleted reaches the
// hub, on a new database and on one of an earlier version that an upgrade rebuilds.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "sales/takeback.h"
#include "staff/daily.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/hub_fixture.h"
#include "sync/sync.h"
#include "sync/sync_fixture.h"

namespace lojix {
namespace {

using testing::HubDatabase;
using testing::HubServer;
using testing::push_config;

const Actor OWNER{1, {"sale_void"}};

// The hub's rows of a table for this machine, as "local_id:value" in local id order.
std::string at_hub(HubDatabase& database, const std::string& table, const std::string& column) {
  auto rows = database.pg().exec("SELECT local_id || ':' || " + column + " FROM " + table +
                                 " WHERE machine_id = 'caixa-1' ORDER BY local_id");
  std::string out;
  for (int i = 0; i < rows.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += rows.text(i, 0);
  }
  return out;
}

TEST(SyncKeptIds, ASaleAndASettlementAfterTheNewestWasDeletedReachTheHub) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  testing::ShopData shop;
  auto config = push_config(hub.address(), database.add_shop("Loja Praia"));
  shop.add_sales(3);
  int64_t settlement = shop.add_settlements(2);
  ASSERT_TRUE(sync::sync_once(config).ok);

  {
    store::Db db = store::get_db();
    ASSERT_EQ(sales::delete_sale(db, 3, OWNER).status, 200);
    ASSERT_EQ(staff::delete_settlement(db, settlement).status, 200);
  }
  shop.add_sales(1, 77);
  shop.add_settlements(1);
  auto result = sync::sync_once(config);
  EXPECT_EQ(result.message, R"(已同步 {"daily":1,"sales":1})");
  EXPECT_EQ(at_hub(database, "hub_sales", "total::bigint"), "1:100 2:100 3:100 4:77");
  EXPECT_EQ(at_hub(database, "hub_daily", "doc_no"), "1:DS-TEST-0 2:DS-TEST-1 3:DS-TEST-1");
}

// The earlier version pushed sales 1 to 3, then sale 3 was deleted; after the upgrade the next
// sale is 4 and travels.
TEST(SyncKeptIds, AfterAnUpgradeTheNextSaleLiesAboveTheDeliveredOne) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  testing::TempHome home;
  auto config = push_config(hub.address(), database.add_shop("Loja Mindelo"));
  std::filesystem::create_directories(home.data());
  {
    std::ifstream in(resource_folder() / "schema.sql", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string script = text.str();
    for (size_t at; (at = script.find(" AUTOINCREMENT")) != std::string::npos;) script.erase(at, 14);
    store::Db old = store::Db::open(store::database_path());
    old.exec_script(script);
    old.exec_script("INSERT INTO sales (receipt_no, total) VALUES ('TL-1', 10), ('TL-2', 20), ('TL-3', 30)");
  }
  ASSERT_TRUE(sync::sync_once(config).ok);
  {
    store::Db old = store::Db::open(store::database_path());
    old.execute("DELETE FROM sales WHERE id = 3");
  }
  store::init_db();
  {
    store::Db db = store::get_db();
    db.execute("INSERT INTO sales (receipt_no, total) VALUES ('TL-4', 40)");
    EXPECT_EQ(db.last_insert_id(), 4);
  }
  EXPECT_EQ(sync::sync_once(config).message, R"(已同步 {"sales":1})");
  EXPECT_EQ(at_hub(database, "hub_sales", "receipt_no"), "1:TL-1 2:TL-2 3:TL-3 4:TL-4");
}

}  // namespace
}  // namespace lojix
