// One sync pass against a stand-in hub: what goes over the wire, and every way a hub can fail.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "store/db.h"
#include "sync/config.h"
#include "sync/sync.h"
#include "sync/sync_fixture.h"

namespace lojix {
namespace {

using ordered_json = nlohmann::ordered_json;
using testing::local_ids;
using testing::push_config;
using testing::ShopData;
using testing::StandInHub;

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

TEST(SyncPass, SendsTheRowsAsTheirColumnsWithStoredTypes) {
  ShopData shop;
  StandInHub hub;
  {
    // The total is written as the integer 300 in the second row, and shift_id and customer_name
    // are left out there, so the two rows show how column types and missing values travel.
    store::Db db = store::get_db();
    db.execute(
        "INSERT INTO sales (receipt_no, doc_type, total, payment_method, terminal_id, shift_id, customer_name, customer_nif) "
        "VALUES ('FT-20261220-0001', 'fatura', 1250.5, 'card', 2, 7, 'João Évora 王', '123456789')");
    db.execute("INSERT INTO sales (receipt_no, doc_type, total, payment_method, terminal_id, customer_nif) "
               "VALUES ('TL-20261220-0001', 'talao', 300, 'cash', 1, NULL)");
  }
  // Key and machine as typed, server with trailing slashes.
  auto result = sync::sync_once(push_config(hub.address() + "//", "  ab12-cd ", "  caixa-1 "));
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, std::string(sync::MSG_SYNCED) + R"({"sales":2})");

  ASSERT_EQ(hub.count(), 1u);
  EXPECT_EQ(hub.paths()[0], "/api/sync/push");
  EXPECT_EQ(hub.content_types()[0], "application/json");
  std::string raw = hub.raw_bodies()[0];
  // unsigned char matters: where char is signed, the bytes of UTF-8 text would be negative and
  // pass the comparison with 0x80.
  for (unsigned char c : raw) ASSERT_LT(c, 0x80) << "non-ASCII characters go out as \\u escapes";
  EXPECT_NE(raw.find("Jo\\u00e3o \\u00c9vora \\u738b"), std::string::npos) << raw;

  // ordered_json keeps members as they stand in the text, where plain json would sort them by name
  // and hide the real column order.
  ordered_json push = hub.pushes()[0];
  std::vector<std::string> members;
  for (const auto& [name, value] : push.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"license_key", "machine_id", "tables"}));
  EXPECT_EQ(push["license_key"], "AB12-CD");
  EXPECT_EQ(push["machine_id"], "caixa-1");
  EXPECT_EQ(push["tables"].size(), 1u);
  const ordered_json& first = push["tables"]["sales"][0];
  std::vector<std::string> columns;
  for (const auto& [name, value] : first.items()) columns.push_back(name);
  EXPECT_EQ(columns, (std::vector<std::string>{"local_id", "id", "receipt_no", "doc_type", "total", "payment_method",
                                               "created_at", "terminal_id", "shift_id", "customer_name", "customer_nif"}));
  EXPECT_EQ(first["local_id"], 1);
  EXPECT_EQ(first["id"], 1);
  // The type is checked apart from the value because nlohmann compares numbers across types: an
  // integer 300 equals a float 300.0.
  EXPECT_TRUE(first["total"].is_number_float());
  EXPECT_EQ(first["total"], 1250.5);
  EXPECT_TRUE(first["terminal_id"].is_number_integer());
  EXPECT_EQ(first["shift_id"], 7);
  EXPECT_EQ(first["customer_name"], "João Évora 王");
  const ordered_json& second = push["tables"]["sales"][1];
  EXPECT_TRUE(second["total"].is_number_float());  // the column is REAL: 300 is stored as 300.0
  EXPECT_TRUE(second["customer_nif"].is_null());
  // The state maps a table to the highest id delivered, not to a row count; both are 2 here
  // because the ids start at 1.
  EXPECT_EQ(sync::load_state(), (sync::SyncState{{"sales", 2}}));
  EXPECT_EQ(read_file(sync::state_path()).value_or(""), R"({"sales":2})");
}

TEST(SyncPass, ATableWithNewRowsOnlyIsTheOnlyMember) {
  ShopData shop;
  StandInHub hub;
  shop.add_sales(2);
  ASSERT_TRUE(sync::sync_once(push_config(hub.address(), "K")).ok);
  shop.add_customers(3, "Ana");
  auto result = sync::sync_once(push_config(hub.address(), "K"));
  ASSERT_TRUE(result.ok) << result.message;
  ordered_json push = hub.pushes().back();
  ASSERT_EQ(push["tables"].size(), 1u);
  EXPECT_EQ(local_ids(push, "customers"), (std::vector<int64_t>{1, 2, 3}));
  std::vector<std::string> columns;
  for (const auto& [name, value] : push["tables"]["customers"][0].items()) columns.push_back(name);
  EXPECT_EQ(columns, (std::vector<std::string>{"local_id", "id", "name", "nif", "phone", "email", "address", "type"}));
  // The second push carried no sales, yet their mark stays: a pass adds its marks to the stored
  // ones instead of replacing the whole state.
  EXPECT_EQ(sync::load_state(), (sync::SyncState{{"sales", 2}, {"customers", 3}}));
  // The state file keeps the tables in their order.
  EXPECT_EQ(read_file(sync::state_path()).value_or(""), R"({"sales":2,"customers":3})");
  // Nothing new: no request at all.
  EXPECT_EQ(sync::sync_once(push_config(hub.address(), "K")).message, sync::MSG_NOTHING_NEW);
  EXPECT_EQ(hub.count(), 2u);
}

// Each case gets its own shop and hub. The first pass meets the failing answer and must leave no
// state file; the hub then accepts, and the second pass must send the same body. That order shows
// that a failure neither loses rows nor marks them as delivered.
TEST(SyncPass, AFailingHubKeepsTheStateAndTheNextPassSendsTheSameRows) {
  using Request = httplib::Request;
  using Response = httplib::Response;
  struct Case {
    const char* what;
    StandInHub::Answer answer;
    std::string message;  // expected message, or its beginning when `prefix_only`
    bool prefix_only;
  };
  // The cases fall into three groups. An HTTP error gives the unreachable message plus the reason
  // phrase, even when the body says ok true. A 200 answer that is not a JSON object, or comes too
  // late, gives the failed message plus a detail. An object whose ok is not the boolean true is a
  // refusal, shown with the hub's own error text when it sends one; the text "true" does not
  // count.
  const Case cases[] = {
      {"HTTP 500", [](const Request&, Response& r) { r.status = 500; r.set_content(R"({"ok": true})", "application/json"); },
       std::string(sync::MSG_UNREACHABLE) + "Internal Server Error", false},
      {"HTTP 503", [](const Request&, Response& r) { r.status = 503; },
       std::string(sync::MSG_UNREACHABLE) + "Service Unavailable", false},
      {"HTTP 404", [](const Request&, Response& r) { r.status = 404; }, std::string(sync::MSG_UNREACHABLE) + "Not Found",
       false},
      {"an HTML page", [](const Request&, Response& r) { r.set_content("<html><body>Welcome</body></html>", "text/html"); },
       std::string(sync::MSG_FAILED), true},
      {"an empty answer", [](const Request&, Response& r) { r.set_content("", "application/json"); },
       std::string(sync::MSG_FAILED), true},
      {"a JSON array", [](const Request&, Response& r) { r.set_content("[true]", "application/json"); },
       std::string(sync::MSG_FAILED), true},
      {"JSON without ok", [](const Request&, Response& r) { r.set_content(R"({"received": 3})", "application/json"); },
       std::string(sync::MSG_REFUSED), false},
      {"ok false without error", [](const Request&, Response& r) { r.set_content(R"({"ok": false})", "application/json"); },
       std::string(sync::MSG_REFUSED), false},
      {"ok as a text", [](const Request&, Response& r) { r.set_content(R"({"ok": "true"})", "application/json"); },
       std::string(sync::MSG_REFUSED), false},
      {"ok false with the hub's reason",
       [](const Request&, Response& r) { r.set_content(R"({"ok": false, "error": "店铺已停用"})", "application/json"); },
       "店铺已停用", false},
      {"a slow hub",
       [](const Request&, Response& r) {
         // 1500 ms is well past the 400 ms timeout set below, so the client gives up first. The
         // answer itself would be accepted, which leaves the delay as the sole cause of failure.
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         r.set_content(R"({"ok": true})", "application/json");
       },
       std::string(sync::MSG_FAILED), true},
  };
  sync::set_push_timeout(std::chrono::milliseconds(400));
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    ShopData shop;
    StandInHub hub;
    shop.add_sales(3);
    shop.add_customers(1);
    hub.answer_with(item.answer);
    auto failed = sync::sync_once(push_config(hub.address(), "K"));
    EXPECT_FALSE(failed.ok);
    if (item.prefix_only) {
      EXPECT_TRUE(starts_with(failed.message, item.message)) << failed.message;
      EXPECT_GT(failed.message.size(), item.message.size()) << "the failure's text follows";
    } else {
      EXPECT_EQ(failed.message, item.message);
    }
    // The state is written after the hub has accepted. A file here would make the next pass skip
    // rows that never arrived.
    EXPECT_FALSE(std::filesystem::exists(sync::state_path()));

    hub.answer_with(StandInHub::accept);
    auto retried = sync::sync_once(push_config(hub.address(), "K"));
    EXPECT_TRUE(retried.ok) << retried.message;
    auto pushes = hub.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(local_ids(pushes[1], "sales"), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(pushes[1], pushes[0]);
    EXPECT_EQ(sync::load_state(), (sync::SyncState{{"sales", 3}, {"customers", 1}}));
  }
  sync::set_push_timeout(std::chrono::seconds(sync::PUSH_TIMEOUT_SECONDS));
}

TEST(SyncPass, AHubThatIsDownIsUnreachable) {
  ShopData shop;
  shop.add_sales(1);
  std::string address;
  {
    // Starting and destroying a hub yields a well-formed address on a port where nothing should be
    // listening any more.
    StandInHub gone;
    address = gone.address();
  }
  auto result = sync::sync_once(push_config(address, "K"));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(starts_with(result.message, sync::MSG_UNREACHABLE)) << result.message;
  EXPECT_GT(result.message.size(), sync::MSG_UNREACHABLE.size());
  EXPECT_FALSE(std::filesystem::exists(sync::state_path()));
}

// The evidence is what does not exist afterwards: the database file and any request at the hub.
// The configuration therefore has to be checked before the pass opens or connects to anything.
TEST(SyncPass, OffOrIncompleteTouchesNeitherTheDatabaseNorTheNetwork) {
  testing::TempHome home;
  StandInHub hub;
  std::filesystem::path database = home.path() / "never.db";
  sync::SyncConfig off = push_config(hub.address(), "K");
  off.enabled = false;
  struct Case {
    const char* what;
    sync::SyncConfig config;
    std::string_view message;
  };
  auto without = [&](auto change) {
    sync::SyncConfig config = push_config(hub.address(), "K");
    change(config);
    return config;
  };
  // Values count after clean-up: "///" is nothing once the trailing slashes are removed and "   "
  // is nothing once trimmed, so both are as incomplete as "".
  const Case cases[] = {
      {"off", off, sync::MSG_NOT_ENABLED},
      {"no server", without([](sync::SyncConfig& c) { c.server = "///"; }), sync::MSG_INCOMPLETE},
      {"no key", without([](sync::SyncConfig& c) { c.license_key = "   "; }), sync::MSG_INCOMPLETE},
      {"no machine", without([](sync::SyncConfig& c) { c.machine_id = ""; }), sync::MSG_INCOMPLETE},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.what);
    auto result = sync::sync_once(item.config, database);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, item.message);
  }
  // No configuration given and none in the file, or a file that is not JSON: sync is off.
  EXPECT_EQ(sync::sync_once(std::nullopt, database).message, sync::MSG_NOT_ENABLED);
  // The text breaks off after enabled true. It must be rejected as a whole, not read up to the
  // break.
  write_file_atomic(sync::config_path(), "{\"enabled\": true, ");
  EXPECT_EQ(sync::sync_once(std::nullopt, database).message, sync::MSG_NOT_ENABLED);
  EXPECT_FALSE(sync::start_sync_thread());
  EXPECT_FALSE(std::filesystem::exists(database));
  EXPECT_EQ(hub.count(), 0u);
}

TEST(SyncPass, ADatabaseFailureIsAMessage) {
  ShopData shop;
  StandInHub hub;
  store::get_db().exec_script("DROP TABLE customers");
  shop.add_sales(1);
  auto result = sync::sync_once(push_config(hub.address(), "K"));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(starts_with(result.message, sync::MSG_FAILED)) << result.message;
  EXPECT_NE(result.message.find("customers"), std::string::npos) << result.message;
  // The readable sale is not sent on its own: the tables are gathered before the request, so one
  // failing table stops the entire push.
  EXPECT_EQ(hub.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(sync::state_path()));
}

TEST(SyncFiles, ConfigurationKeepsUnknownMembersAndIsPrivate) {
  testing::TempHome home;
  // enabled as a number and interval as a text exercise the lenient reading; note and extra are
  // unknown to the program and must survive the save.
  write_file_atomic(sync::config_path(),
                    R"({"note": "filial São Vicente", "enabled": 1, "server": "http://hub", "interval": "45", "extra": [1, 2]})");
  sync::SyncConfig config = sync::load_config();
  EXPECT_FALSE(config.empty());
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.server, "http://hub");
  EXPECT_EQ(config.interval, 45);
  config.machine_id = "m1";
  sync::save_config(config);
  std::string written = read_file(sync::config_path()).value_or("");
  // Members of the file keep their place, with known values rewritten in their proper types: 1
  // becomes true and "45" becomes 45. Known members that were missing are appended, and the text
  // ends with a newline.
  EXPECT_EQ(written,
            "{\n  \"note\": \"filial São Vicente\",\n  \"enabled\": true,\n  \"server\": \"http://hub\",\n"
            "  \"interval\": 45,\n  \"extra\": [\n    1,\n    2\n  ],\n  \"license_key\": \"\",\n"
            "  \"machine_id\": \"m1\"\n}\n");
  struct stat info {};
  ASSERT_EQ(::stat(sync::config_path().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; 0600 lets the owner read and write and nobody
  // else, since this file holds the license key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  struct Case {
    const char* content;
    int64_t effective_interval;
    bool enabled;
  };
  // A positive interval below 30 is raised, so 10 gives 30; zero and unreadable text give 300, and
  // 90.7 is cut to 90. "yes" switches sync on. An array or an empty file gives the same defaults
  // as "{}".
  for (const auto& item : {Case{"{}", 300, false}, Case{R"({"interval": 10, "enabled": "yes"})", 30, true},
                           Case{R"({"interval": 0, "enabled": 0})", 300, false},
                           Case{R"({"interval": "soon", "enabled": true})", 300, true},
                           Case{R"({"interval": 90.7})", 90, false}, Case{"[1]", 300, false}, Case{"", 300, false}}) {
    SCOPED_TRACE(item.content);
    write_file_atomic(sync::config_path(), item.content);
    EXPECT_EQ(sync::load_config().effective_interval(), item.effective_interval);
    EXPECT_EQ(sync::load_config().enabled, item.enabled);
  }
  std::filesystem::remove(sync::config_path());
  EXPECT_TRUE(sync::load_config().empty());
}

TEST(SyncFiles, ACorruptStateCountsAsNothingDelivered) {
  ShopData shop;
  StandInHub hub;
  shop.add_sales(2);
  // The four cover text that is not JSON, JSON of the wrong shape, and a mark that is a text or
  // null. "2" is not read as 2, unlike an interval text in the configuration: taking it would skip
  // both sales.
  for (const char* state : {"{not json", "[5]", R"({"sales": "2"})", R"({"sales": null})"}) {
    SCOPED_TRACE(state);
    write_file_atomic(sync::state_path(), state);
    ASSERT_TRUE(sync::sync_once(push_config(hub.address(), "K")).ok);
    EXPECT_EQ(local_ids(hub.pushes().back(), "sales"), (std::vector<int64_t>{1, 2}));
  }
}

}  // namespace
}  // namespace lojix
