// The hub's push endpoint over HTTP on a real PostgreSQL database: rows stored once per
// (shop, machine, table, local id), whole pushes refused without a trace, and the schema's migrations.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "support/hub_fixture.h"

namespace lojix {
namespace {

using json = nlohmann::json;
using testing::HubDatabase;
using testing::HubServer;

// Sends pushes to a running hub over HTTP, then reads its tables directly to see what was kept.
// Small builders make the JSON rows, push wraps them with a license key and machine id, and post
// sends the text and hands back the status and parsed answer. The HTTP tests open a database,
// start a server on it and register a shop, in that order, because a push needs that shop's key.
// The last two tests leave HTTP out and check migrations and key storage on the database itself.
json sale(int64_t id, double total = 100, const std::string& created_at = "2026-12-20 10:00:00") {
  return {{"local_id", id},          {"id", id},           {"receipt_no", "TL-20261220-" + std::to_string(id)},
          {"doc_type", "talao"},      {"total", total},     {"payment_method", "cash"},
          {"created_at", created_at}, {"terminal_id", 1},   {"shift_id", 0},
          {"customer_name", ""},      {"customer_nif", nullptr}};
}

// Books the whole total as cash, so cash_total plus card_total equals sales_total.
json settlement(int64_t id, const std::string& day, double total) {
  return {{"local_id", id},    {"id", id},           {"doc_no", "DS-" + std::to_string(id)}, {"day", day},
          {"sales_total", total}, {"cash_total", total}, {"card_total", 0},                  {"sales_count", 3},
          {"created_at", day + " 22:00:00"}};
}

json customer(int64_t id, const std::string& name) {
  return {{"local_id", id}, {"id", id},       {"name", name},   {"nif", "123456789"},
          {"phone", ""},    {"email", ""},    {"address", ""},  {"type", "normal"}};
}

// Checks nothing, so a test can pass tables of the wrong shape, such as an array, and have it sent
// as it is.
json push(const std::string& key, const std::string& machine, json tables) {
  return {{"license_key", key}, {"machine_id", machine}, {"tables", std::move(tables)}};
}

// Ids run from first to first + count - 1: sales(1, 3) gives 1, 2, 3, and sales(0, 2) gives 0 and
// 1.
json sales(int64_t first, int64_t count, double total = 100) {
  json rows = json::array();
  for (int64_t id = first; id < first + count; ++id) rows.push_back(sale(id, total));
  return rows;
}

struct Sent {
  // Stays 0 when no HTTP answer came back, which no expected status matches; body is then null.
  int status = 0;
  json body;
};

Sent post(const HubServer& hub, const std::string& body) {
  httplib::Client client("127.0.0.1", hub.port());
  // A push of 10,000 rows or eight at once may take a while; a timeout would come back as status
  // 0.
  client.set_read_timeout(30, 0);
  auto result = client.Post("/api/sync/push", body, "application/json");
  if (!result) return {};
  // With exceptions turned off, an answer that is not JSON becomes a discarded value; a throw
  // inside a sender thread would end the whole test program.
  return {result->status, json::parse(result->body, nullptr, false)};
}

// Adds up the three tables that the pushes here write to, so a single row left behind in one of
// them shows as a nonzero count.
int64_t stored_rows(HubDatabase& database) {
  return database.count("hub_sales") + database.count("hub_daily") + database.count("hub_customers");
}

TEST(HubPush, StoresEachRowOnceAndARepeatedPushChangesNothing) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  std::string key = database.add_shop("Loja Praia");
  json tables = {{"sales", sales(1, 3, 250.5)},
                 {"daily", json::array({settlement(1, "2026-12-20", 751.5)})},
                 {"customers", json::array({customer(1, "Ana Lima"), customer(2, "Cláudia Évora")})}};
  std::string body = push(key, "caixa-1", tables).dump(-1, ' ', true);

  Sent first = post(hub, body);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_EQ(first.body["received"], json({{"sales", 3}, {"daily", 1}, {"customers", 2}}));
  EXPECT_EQ(first.body["stored"], json({{"sales", 3}, {"daily", 1}, {"customers", 2}}));

  // The answer was lost, so the shop sends the same rows again.
  Sent again = post(hub, body);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["ok"], true);
  EXPECT_EQ(again.body["received"], first.body["received"]);
  // received counts the rows in the request and stored only the new ones, so a repeat gives 3
  // received and 0 stored for sales.
  EXPECT_EQ(again.body["stored"], json({{"sales", 0}, {"daily", 0}, {"customers", 0}}));
  EXPECT_EQ(stored_rows(database), 6);

  auto row = database.pg().exec(
      "SELECT receipt_no, total, day, customer_nif IS NULL FROM hub_sales WHERE local_id = 2 AND machine_id = 'caixa-1'");
  ASSERT_EQ(row.size(), 1);
  EXPECT_EQ(row.text(0, 0), "TL-20261220-2");
  EXPECT_EQ(row.text(0, 1), "250.5");
  // sale sends no day member, so the day has to come from created_at: "2026-12-20 10:00:00" gives
  // "2026-12-20".
  EXPECT_EQ(row.text(0, 2), "2026-12-20");
  // PostgreSQL writes true as "t": the JSON null was stored as SQL NULL, not as empty text.
  EXPECT_EQ(row.text(0, 3), "t");
  EXPECT_EQ(database.pg().exec("SELECT name FROM hub_customers WHERE local_id = 2").text(0, 0), "Cláudia Évora");

  // The same local ids from another machine of the shop are other rows.
  Sent other = post(hub, push(key, "caixa-2", {{"sales", sales(1, 3)}}).dump());
  EXPECT_EQ(other.body["stored"], json({{"sales", 3}}));
  EXPECT_EQ(database.count("hub_sales"), 6);
}

TEST(HubPush, TheSamePushFromManyConnectionsAtOnceStoresEachRowOnce) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  std::string key = database.add_shop("Loja Mindelo");
  std::string body = push(key, "caixa-1", {{"sales", sales(1, 500)}}).dump();
  // Eight threads add to these counters at once, hence the atomics; they are compared after the
  // joins.
  std::atomic<int64_t> stored{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      Sent sent = post(hub, body);
      // The status is tested first because value() throws on the null body that stands for no
      // answer.
      if (sent.status == 200 && sent.body.value("ok", false)) {
        ++accepted;
        stored += sent.body["stored"]["sales"].get<int64_t>();
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(accepted, 8);
  // Which push wins a row does not matter, but the eight answers together must claim 500 new rows,
  // not 8 x 500 = 4000.
  EXPECT_EQ(stored, 500);
  EXPECT_EQ(database.count("hub_sales"), 500);
}

TEST(HubPush, RefusesAFaultyPushWholeAndStoresNothing) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  std::string key = database.add_shop("Loja Assomada");
  // Every faulty push also carries good rows, which must not be stored either.
  auto with_good_rows = [&](const std::string& table, json rows) {
    json tables = {{"customers", json::array({customer(1, "Ana")})}, {"daily", json::array({settlement(1, "2026-12-20", 5)})}};
    // Assigning by name replaces good rows of the same table: for "customers" the good customer
    // gives way to the faulty list, while the daily row still goes along.
    tables[table] = std::move(rows);
    return push(key, "caixa-1", tables).dump();
  };
  json bad_total = sales(1, 3);
  // The fault sits in the last of three rows, so two good sales come before it and the error must
  // name sales[2].
  bad_total[2]["total"] = "muito";
  json bad_terminal = sales(1, 2);
  bad_terminal[1]["terminal_id"] = "um";
  json bad_name = json::array({customer(1, "Ana"), customer(2, "Rui")});
  bad_name[1]["name"] = json::object({{"first", "Rui"}});
  json no_local_id = sales(1, 2);
  no_local_id[0].erase("local_id");
  json zero_local_id = sales(0, 2);
  json fractional_id = sales(1, 2);
  fractional_id[1]["local_id"] = 2.5;
  json text_id = sales(1, 2);
  text_id[0]["local_id"] = "1";

  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  // Row errors are this prefix followed by the path to the fault, with indexes counted from 0.
  const std::string bad = std::string(hub::ERR_BAD_ROWS);
  // A body that is not a JSON object is answered with 400; the other refusals come with status 200
  // and ok false, so the status alone does not tell a shop that its push was stored.
  const Case cases[] = {
      {"not JSON", "{\"license_key\": ", 400, std::string(hub::ERR_NOT_JSON)},
      {"a JSON array", "[1, 2]", 400, std::string(hub::ERR_NOT_JSON)},
      {"HTML", "<html><body>hi</body></html>", 400, std::string(hub::ERR_NOT_JSON)},
      {"no machine id", push(key, "", {{"sales", sales(1, 2)}}).dump(), 200, std::string(hub::ERR_MISSING_IDS)},
      {"no key", push("", "caixa-1", {{"sales", sales(1, 2)}}).dump(), 200, std::string(hub::ERR_MISSING_IDS)},
      {"an unknown key", push("NOPE-NOPE", "caixa-1", {{"sales", sales(1, 2)}}).dump(), 200,
       std::string(hub::ERR_UNKNOWN_KEY)},
      {"tables not an object", push(key, "caixa-1", json::array()).dump(), 200, bad + "tables"},
      {"an unknown table", with_good_rows("products", sales(1, 2)), 200, std::string(hub::ERR_UNKNOWN_TABLE) + "products"},
      {"a table that is not a list", with_good_rows("sales", json::object()), 200, bad + "sales"},
      {"a row that is not an object", with_good_rows("sales", json::array({sale(1), 7})), 200, bad + "sales[1]"},
      {"a missing local id", with_good_rows("sales", no_local_id), 200, bad + "sales[0].local_id"},
      {"a local id of 0", with_good_rows("sales", zero_local_id), 200, bad + "sales[0].local_id"},
      {"a fractional local id", with_good_rows("sales", fractional_id), 200, bad + "sales[1].local_id"},
      {"a local id as text", with_good_rows("sales", text_id), 200, bad + "sales[0].local_id"},
      {"a total that is no number", with_good_rows("sales", bad_total), 200, bad + "sales[2].total"},
      {"a terminal id that is no number", with_good_rows("sales", bad_terminal), 200, bad + "sales[1].terminal_id"},
      {"a name that is an object", with_good_rows("customers", bad_name), 200, bad + "customers[1].name"},
      {"10,000 rows", with_good_rows("sales", sales(1, 10000)), 200, std::string(hub::ERR_TOO_MANY)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    Sent sent = post(hub, item.body);
    EXPECT_EQ(sent.status, item.status);
    EXPECT_EQ(sent.body["ok"], false);
    ASSERT_TRUE(sent.body["error"].is_string());
    // rfind with position 0 tests whether the message starts with the expected text, so the hub
    // may add details after it.
    EXPECT_EQ(sent.body["error"].get<std::string>().rfind(item.error, 0), 0u) << sent.body["error"];
    // Counted after each case, so the trace names the push that left a row behind.
    EXPECT_EQ(stored_rows(database), 0);
  }
  // The checker itself: the same good rows alone are stored.
  Sent good = post(hub, with_good_rows("sales", sales(1, 2)));
  EXPECT_EQ(good.body["ok"], true);
  // One customer, one daily settlement and two sales make 4.
  EXPECT_EQ(stored_rows(database), 4);
}

TEST(HubPush, LenientWithStoredTypesThatStillMeanTheSame) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database);
  std::string key = database.add_shop("Loja Sal");
  // SQLite keeps what a writer gave it: a terminal id written as text, a whole total as an integer.
  json rows = sales(1, 2);
  // Numbers sent as text and a tax number sent as a number are converted to the column's type,
  // unlike "um" or "muito" in the refused pushes.
  rows[0]["terminal_id"] = "2";
  rows[0]["total"] = 300;
  rows[1]["total"] = "99.90";
  rows[1]["customer_nif"] = 123456789;
  // A member the hub has no use for must not cause the push to be refused.
  rows[1]["unknown_member"] = "kept out";
  Sent sent = post(hub, push(key, "caixa-1", {{"sales", rows}}).dump());
  ASSERT_EQ(sent.body["ok"], true) << sent.body;
  auto stored = database.pg().exec("SELECT terminal_id, total, customer_nif FROM hub_sales ORDER BY local_id");
  ASSERT_EQ(stored.size(), 2);
  EXPECT_EQ(stored.integer(0, 0), 2);
  EXPECT_EQ(stored.real(0, 1), 300);
  EXPECT_EQ(stored.real(1, 1), 99.9);
  EXPECT_EQ(stored.text(1, 2), "123456789");
}

TEST(HubSchema, ProcessesStartingAtOnceMigrateOnce) {
  HubDatabase database(false);
  HUB_DATABASE_OR_RETURN(database);
  // Each thread writes only its own element and the vector never grows, so no lock is needed; -1
  // would show a start that set no version.
  std::vector<int> versions(6, -1);
  std::vector<std::thread> starters;
  for (size_t i = 0; i < versions.size(); ++i) {
    starters.emplace_back([&, i] {
      // Each starter opens its own connection, as separate processes would, so the migrations have
      // to be coordinated in the database.
      hub::Pg pg(database.connection_string());
      versions[i] = hub::migrate(pg);
    });
  }
  for (auto& starter : starters) starter.join();
  for (int version : versions) EXPECT_EQ(version, hub::MIGRATIONS[hub::MIGRATION_COUNT - 1].version);
  // One row per migration, however many of the six starters tried to apply it.
  EXPECT_EQ(database.count("hub_migrations"), static_cast<int64_t>(hub::MIGRATION_COUNT));
  // A later start changes nothing.
  EXPECT_EQ(hub::migrate(database.pg()), versions[0]);
  EXPECT_EQ(database.count("hub_migrations"), static_cast<int64_t>(hub::MIGRATION_COUNT));
}

TEST(HubShops, KeysAreStoredOnlyAsHashes) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  std::string key = database.add_shop("Loja Fogo");
  EXPECT_EQ(database.count("hub_shops", "key_hash = '" + hub::key_hash(key) + "'"), 1);
  // Searches for the key anywhere inside the column, so a key stored next to other text would be
  // found too.
  EXPECT_EQ(database.pg().exec("SELECT count(*) FROM hub_shops WHERE key_hash LIKE $1", {"%" + key + "%"}).integer(0, 0), 0);
  // Registering the same name again yields a different key, so a key cannot be derived from the
  // shop's name.
  EXPECT_NE(database.add_shop("Loja Fogo"), key);
}

}  // namespace
}  // namespace lojix
