// The register, the tax queue and the document centre through the real server: tills racing on
// one document, bad input that must leave nothing behind, file names that try to leave the
// archive, and the pages in every language.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "i18n/i18n.h"
#include "sales/sale_document.h"
#include "store/db.h"
#include "support/digest.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

using json = nlohmann::json;

// Ids of the one product and the one customer the tests trade with. They stay 0 until add_goods
// fills them from the inserts.
struct Shop {
  int64_t product = 0;
  int64_t customer = 0;
};

// Writes straight into the store that get_db returns, so the tests construct their TestServer
// first. The 1000 units cover the longest test here, which sells 24 times 2. The customer's NIF,
// name and phone are the ones sell puts on a fatura, so change them in both places.
Shop add_goods() {
  store::Db db = store::get_db();
  db.execute("INSERT INTO products (barcode, name, price, cost, vat_rate) VALUES ('7000000000017', 'Feijão 1kg', 230, 150, 15)");
  Shop shop;
  // Read before the stock row goes in, because the next insert would replace the last id.
  shop.product = db.last_insert_id();
  db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 1000)", {shop.product});
  db.execute("INSERT INTO customers (name, nif, phone) VALUES ('Ana Lopes', '234567891', '9912345')");
  shop.customer = db.last_insert_id();
  return shop;
}

// Sells 2 units at the stored price through the real checkout and returns the new sale's id. The
// default talao goes without customer data, while a fatura carries Ana's. A refused sale is
// reported here with the server's answer.
int64_t sell(TestClient& client, const Shop& shop, const std::string& doc_type = "talao") {
  json cart = {{"items", {{{"product_id", shop.product}, {"qty", 2}, {"price", 230}}}}, {"doc_type", doc_type}};
  if (doc_type == "fatura") cart["customer"] = {{"nif", "234567891"}, {"name", "Ana Lopes"}, {"phone", "9912345"}};
  auto answer = client.post_json("/api/pos/checkout", cart);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.json()["sale_id"].get<int64_t>();
}

// One digest of the database and the data folder together. Taken before and after a request, two
// equal values mean that neither rows nor files changed.
std::string everything(const TestServer& server) {
  store::Db db = store::get_db();
  return nothing_written_digest(db, server.home().data());
}

// Two tills send the same request for the same document at the same moment, many times over:
// every time exactly one succeeds and the other gets the refusal.
void race(const TestServer& server, const std::vector<int64_t>& ids, const std::string& action, const json& body,
          const std::string& refusal) {
  // Each till has a client of its own, so the two requests don't share one connection object.
  TestClient first = server.admin();
  TestClient second = server.admin();
  for (int64_t id : ids) {
    std::string path = "/api/sales/" + std::to_string(id) + "/" + action;
    // A new barrier for each document holds both threads until the second one arrives, so the two
    // posts leave as close together as possible. Without it the first request would often be
    // finished before the thread had even started.
    std::barrier start(2);
    HttpResult answers[2];
    std::thread other([&] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, and the slots are read after the join, so the array
      // needs no lock.
      answers[1] = second.post_json(path, body);
    });
    start.arrive_and_wait();
    answers[0] = first.post_json(path, body);
    other.join();
    // Either till may win, so the loop counts successes and doesn't look at which slot holds one.
    // A loser must get 400 with the exact refusal text, which rules out a server error passing for
    // a refusal.
    int ok = 0;
    for (const auto& answer : answers) {
      if (answer.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_EQ(answer.json()["error"], refusal);
      }
    }
    EXPECT_EQ(ok, 1) << action << " of " << id;
  }
}

// Sells 8 documents for each action and then races them list by list. The counts at the end come
// from the database, since two good answers could still hide a doubled row or a doubled stock
// return.
TEST(SalesHttp, TwoTillsOnOneDocumentGiveOneSuccess) {
  TestServer server;
  Shop shop = add_goods();
  TestClient admin = server.admin();
  std::vector<int64_t> to_convert, to_void, to_credit;
  for (int i = 0; i < 8; ++i) to_convert.push_back(sell(admin, shop));
  for (int i = 0; i < 8; ++i) to_void.push_back(sell(admin, shop));
  for (int i = 0; i < 8; ++i) {
    int64_t id = sell(admin, shop, "fatura");
    // A credit note is refused while the document is not yet reported, so the invoices are marked
    // as uploaded first. ASSERT stops the test here, because the race would otherwise fail for the
    // wrong reason.
    ASSERT_EQ(admin.post_json("/api/sales/" + std::to_string(id) + "/mark-uploaded", json::object()).status, 200);
    to_credit.push_back(id);
  }
  store::Db db = store::get_db();
  // Read after the 24 sales, so it stands at 1000 - 48 = 952. Conversions move no stock. 8 voids
  // and 8 credit notes bring back 2 units each, which makes 952 + 32 = 984 at the end.
  double stock_before = db.scalar("SELECT qty FROM stock WHERE product_id = ?", {shop.product}).as_double();

  race(server, to_convert, "convert", {{"to_type", "fatura"}, {"customer_id", shop.customer}}, "该小票已转换过");
  race(server, to_void, "void", json::object(), "该票据已不是完成状态");
  race(server, to_credit, "credit-note", json::object(), "该票据已不是完成状态");

  // The invoices sold for crediting are faturas too. They were the last sales before the races, so
  // an id above the last of them picks out just the 8 that the conversions made.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sales WHERE doc_type = 'fatura' AND customer_id = ? AND id > ?",
                      {shop.customer, to_credit.back()}).as_int(),
            8);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sales WHERE doc_type = 'nota_credito'").as_int(), 8);
  // Each void and credit note returned its 2 units once.
  EXPECT_EQ(db.scalar("SELECT qty FROM stock WHERE product_id = ?", {shop.product}).as_double(), stock_before + 32);
  // One movement per document, since each sale has a single line: 8 voids and 8 credit notes.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM stock_movements WHERE type IN ('void', 'credit_note')").as_int(), 16);
}

TEST(SalesHttp, BadInputAnswersItsStatusAndWritesNothing) {
  TestServer server;
  Shop shop = add_goods();
  TestClient admin = server.admin();
  int64_t slip = sell(admin, shop);
  std::string slip_path = "/api/sales/" + std::to_string(slip);
  // One request with the answer it must get.
  struct Bad {
    std::string path;
    std::string body;
    int status;
    std::string error;  // "" when the answer is not a JSON refusal
  };
  // The groups are ids that aren't numbers, ids without a sale, bodies without a usable target
  // type, customer data that fails the check, and values of the wrong JSON type, which end in 500.
  // A refusal text is compared only where the answer is JSON.
  const Bad cases[] = {
      {"/api/sales/abc/convert", "{\"to_type\":\"fatura\"}", 404, ""},
      {"/api/sales/12abc/void", "", 404, ""},
      {"/api/sales/999999/convert", "{\"to_type\":\"fatura\"}", 404, "原票据不存在"},
      {"/api/sales/999999/void", "", 404, "票据不存在"},
      {"/api/sales/999999/delete", "", 404, "票据不存在"},
      {"/api/sales/999999/mark-uploaded", "", 404, "票据不存在"},
      {"/api/sales/999999/credit-note", "", 404, "票据不存在"},
      {slip_path + "/convert", "not json", 400, "目标类型必须是 发票/收据/发票·收据"},
      {slip_path + "/convert", "{\"to_type\": 7}", 400, "目标类型必须是 发票/收据/发票·收据"},
      {slip_path + "/convert", "{\"to_type\": [\"fatura\"]}", 400, "目标类型必须是 发票/收据/发票·收据"},
      {slip_path + "/convert", "{\"to_type\":\"fatura\",\"nif\":\"999999999\",\"customer_name\":\"X\",\"phone\":\"1\"}", 400,
       "开票前必须核验客户 NIF+姓名：NIF 格式正确；未在本地客户库找到（接入 e-Fatura 后可自动读取税务局登记名）"},
      {slip_path + "/convert", "{\"to_type\":\"fatura\",\"nif\":\"12\",\"customer_name\":\"X\"}", 400,
       "开票必须填写客户 NIF（9 位数字）"},
      {slip_path + "/convert", "{\"to_type\":\"fatura\",\"customer\":\"Ana\"}", 500, ""},
      {slip_path + "/convert", "{\"to_type\":\"fatura\",\"customer_id\":\"ana\"}", 500, ""},
      {slip_path + "/credit-note", "", 400, "该票据还未上传 e-Fatura，可直接删除，无需红字退回"},
  };
  // Taken after the slip is sold and before the first bad request, so one comparison after the
  // loop covers the whole list.
  std::string before = everything(server);
  for (const Bad& c : cases) {
    // Sent as raw text, because a body such as "not json" couldn't pass through a JSON value
    // unchanged.
    auto answer = admin.post_raw(c.path, c.body, "application/json");
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << ": " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json()["error"], c.error) << c.path << " " << c.body;
    }
  }
  EXPECT_EQ(everything(server), before);
  // The server still works, and the refused slip converts.
  auto made = admin.post_json(slip_path + "/convert", {{"to_type", "fatura"}, {"customer_id", shop.customer}});
  EXPECT_EQ(made.status, 200) << made.body;
}

// Compares three users: the admin, vera who holds only sales_view, and rita who is created without
// a permission list.
TEST(SalesHttp, GuardsOfTheActions) {
  TestServer server;
  Shop shop = add_goods();
  TestClient admin = server.admin();
  int64_t slip = sell(admin, shop);
  std::string path = "/api/sales/" + std::to_string(slip);
  server.create_user("vera", "cashier", "pw-vera", R"(["sales_view"])");
  TestClient vera = server.sign_in("vera", "pw-vera");
  EXPECT_EQ(vera.get("/sales").status, 200);
  EXPECT_EQ(vera.get("/tax").status, 200);
  EXPECT_EQ(vera.get("/docs").status, 200);
  EXPECT_EQ(vera.post_json(path + "/void", json::object()).status, 403);
  // The body names no customer, which would be refused with 400 for a user allowed to convert.
  // Getting 403 shows that the permission is checked before the content.
  EXPECT_EQ(vera.post_json(path + "/convert", {{"to_type", "fatura"}}).status, 403);
  EXPECT_EQ(vera.post_json("/api/tax/settings", {{"auto_upload", true}}).status, 403);
  // Sending the queue is open to a user with sales_view, unlike changing the tax settings just
  // above.
  EXPECT_EQ(vera.post_json("/api/tax/upload-all", json::object()).status, 200);
  // A page without the action buttons for a user who may only look.
  std::string page = vera.get("/sales").body;
  EXPECT_EQ(page.find("data-action=\"void\""), std::string::npos);
  // The same search must succeed for the admin. Otherwise a renamed attribute would let the check
  // for vera pass without proving anything.
  EXPECT_NE(admin.get("/sales").body.find("data-action=\"void\""), std::string::npos);
  EXPECT_EQ(server.client().get("/sales").status, 302);
  // The navigation shows the three pages to whoever may open them, and to nobody else.
  server.create_user("rita", "stock", "pw-rita");
  TestClient rita = server.sign_in("rita", "pw-rita");
  std::string shown = vera.get("/").body, hidden = rita.get("/").body;
  for (const char* href : {"href=\"/sales\"", "href=\"/tax\"", "href=\"/docs\""}) {
    EXPECT_NE(shown.find(href), std::string::npos) << href;
    EXPECT_EQ(hidden.find(href), std::string::npos) << href;
  }
  // Hiding the link is not the only guard: the address typed by hand is refused as well.
  EXPECT_EQ(rita.get("/docs").status, 403);
}

// The pages' own texts, none left in Chinese.
std::string untranslated(const std::string& html) {
  // Joins the leftovers into one string, so a failed comparison with "" prints the texts that
  // still need a translation.
  std::string joined;
  for (const auto& text : i18n::untranslated_chinese(html)) joined += text + " | ";
  return joined;
}

TEST(SalesHttp, PagesInEveryLanguage) {
  TestServer server;
  Shop shop = add_goods();
  TestClient admin = server.admin();
  int64_t slip = sell(admin, shop);
  int64_t invoice = sell(admin, shop, "fatura");
  // These requests give the pages something to show: an uploaded and credited invoice, a voided
  // slip with its return note, and an invoice PDF. Empty lists would leave the row texts
  // unchecked.
  admin.post_json("/api/sales/" + std::to_string(invoice) + "/mark-uploaded", json::object());
  admin.post_json("/api/sales/" + std::to_string(invoice) + "/credit-note", json::object());
  admin.post_json("/api/sales/" + std::to_string(slip) + "/void", json::object());
  admin.get("/receipt/pdf/" + std::to_string(invoice));
  for (const char* lang : {"zh", "pt", "en"}) {
    // The choice sticks to this client, so the page requests that follow need no language of their
    // own.
    admin.get(std::string("/lang/") + lang);
    for (const char* path : {"/sales", "/tax", "/docs"}) {
      auto answer = admin.get(path);
      ASSERT_EQ(answer.status, 200) << path;
      // Chinese is the source language of the texts, so the search for leftovers makes sense only
      // for the other two.
      if (std::string(lang) != "zh") {
        EXPECT_EQ(untranslated(answer.body), "") << lang << " " << path;
      }
      if (std::string(path) != "/docs") {
        EXPECT_NE(answer.body.find("/export/"), std::string::npos) << path;
      }
    }
  }
  std::string docs = admin.get("/docs").body;  // still English
  EXPECT_NE(docs.find("FT-"), std::string::npos);
  EXPECT_NE(docs.find("_devolucao.pdf"), std::string::npos);
}

TEST(SalesHttp, TheDocumentCentreServesOnlyArchivedFiles) {
  TestServer server;
  std::vector<std::filesystem::path> opened;
  std::mutex opened_mutex;
  // Records the paths the server would open, in place of opening them. The lock is there because
  // the hook may run on a server thread.
  sales::set_open_path_hook([&](const std::filesystem::path& path) {
    std::lock_guard lock(opened_mutex);
    opened.push_back(path);
  });
  std::filesystem::path data = server.home().data();
  std::filesystem::path invoices = data / "receipts" / "FT";
  std::filesystem::create_directories(invoices);
  { std::ofstream(invoices / "FT-20250101-0001.pdf") << "%PDF-1.4 invoice"; }
  { std::ofstream(data / "secret.pdf") << "%PDF-1.4 outside"; }
  // Three entries with harmless names inside the archive: a link to the database, a link to a PDF
  // outside it, and a directory. Each ends in .pdf, so a check of the name alone would let them
  // through.
  std::filesystem::create_symlink(data / "demo.db", invoices / "link.pdf");
  std::filesystem::create_symlink(data / "secret.pdf", invoices / "secret.pdf");
  std::filesystem::create_directories(invoices / "sub.pdf");
  TestClient admin = server.admin();

  auto good = admin.get("/docs/file/fatura/FT-20250101-0001.pdf");
  ASSERT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "%PDF-1.4 invoice");
  EXPECT_EQ(good.header("Content-Type"), "application/pdf");
  // rfind with position 0 tests only the start of the header, so further parameters may follow the
  // file name.
  EXPECT_EQ(good.header("Content-Disposition").rfind("inline; filename=\"FT-20250101-0001.pdf\"", 0), 0u);
  // Only the last component counts: a path before it is dropped, so this is the same file.
  EXPECT_EQ(admin.get("/docs/file/fatura/x/FT-20250101-0001.pdf").status, 200);

  // Covers parent steps in plain and encoded form, backslashes, absolute paths, the links and the
  // directory made above, empty names, unknown folder keys and an encoded zero byte after a valid
  // name.
  const char* refused[] = {
      "/docs/file/fatura/../../demo.db",        "/docs/file/fatura/..%2F..%2Fdemo.db",
      "/docs/file/fatura/%2e%2e",               "/docs/file/fatura/%2E%2E%2F%2E%2E%2Fsecret.pdf",
      "/docs/file/fatura/..%5C..%5Cdemo.db",    "/docs/file/fatura/%2Fetc%2Fpasswd",
      "/docs/file/fatura//etc/passwd",          "/docs/file/fatura/link.pdf",
      "/docs/file/fatura/secret.pdf",           "/docs/file/fatura/sub.pdf",
      "/docs/file/fatura/.",                    "/docs/file/fatura/",
      "/docs/file/receipts/FT-20250101-0001.pdf", "/docs/file/..%2Freceipts/FT-20250101-0001.pdf",
      "/docs/file/fatura/FT-20250101-0001.pdf%00.txt",
  };
  for (const char* path : refused) {
    EXPECT_EQ(admin.get(path).status, 404) << path;
    // Swaps the route and keeps the rest: "/docs/file/fatura/link.pdf" becomes
    // "/docs/open/fatura/link.pdf". Both routes must refuse the same names.
    std::string open_path = std::string("/docs/open/") + (path + std::string("/docs/file/").size());
    EXPECT_EQ(admin.get(open_path).status, 404) << open_path;
  }
  EXPECT_TRUE(opened.empty());

  EXPECT_EQ(admin.get("/docs/open/fatura/FT-20250101-0001.pdf").json()["ok"], true);
  EXPECT_EQ(admin.get("/docs/open-folder").status, 404);
  EXPECT_EQ(admin.get("/docs/open-folder?folder=receipts").status, 404);
  EXPECT_EQ(admin.get("/docs/open-folder?folder=..").status, 404);
  // The folder is absent before the request and present after it, so opening a known folder also
  // creates it.
  EXPECT_FALSE(std::filesystem::exists(data / "payroll"));
  EXPECT_EQ(admin.get("/docs/open-folder?folder=payroll").json()["ok"], true);
  EXPECT_TRUE(std::filesystem::is_directory(data / "payroll"));
  // ASSERT, because the two lines below index the list. The count also shows that the refused
  // folder requests opened nothing.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], invoices / "FT-20250101-0001.pdf");
  EXPECT_EQ(opened[1], data / "payroll");
  // The hook refers to local variables of this test, so it is taken out before they go away.
  sales::set_open_path_hook({});
}

}  // namespace
}  // namespace lojix::testing
