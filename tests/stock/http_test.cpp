// The stock routes over a real server: forms and JSON bodies as the pages send them, the sheets
// archived and sent inline, the answers to bad input, the upload limit and the permissions.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/db.h"
#include "support/digest.h"
#include "support/test_server.h"

namespace lojix::testing {
using json = nlohmann::json;

namespace {

// Each test gets its own server, because gtest builds a new fixture object every time. The other
// members are initialised from server in declaration order, so server has to stay first. Requests
// go in through admin, while db opens the server's database file directly, so a test can compare
// an answer with the rows behind it.
class StockHttp : public ::testing::Test {
 protected:
  TestServer server;
  TestClient admin = server.admin();
  store::Db db = store::Db::open(server.home().path() / "data" / "demo.db");
  std::filesystem::path data = server.home().path() / "data";

  // Takes the SQL as it stands, with no bound values; tests that look up by id or barcode call
  // db.scalar themselves.
  int64_t scalar_int(const std::string& sql) { return db.scalar(sql).as_int(); }
};

TEST_F(StockHttp, AddsAProductWithItsFirstStockRowAndRefusesBadNumbersWithNothingStored) {
  // The blanks around the name are there to be trimmed, and category_new has to create the
  // category that the join below finds. The rate is a typed "0", which must stay 0 and not turn
  // into the rate given to a blank field.
  auto added = admin.post_form("/products/add", {{"name", " Feijão "}, {"barcode", "777"}, {"category_new", "Grãos"},
                                                 {"price", "120.5"}, {"vat_rate", "0"}, {"initial_stock", "5"}});
  EXPECT_EQ(added.status, 302);
  EXPECT_EQ(added.location(), "/products");
  auto row = db.query_one("SELECT p.id, p.name, p.vat_rate, p.unit, c.name cat FROM products p "
                          "JOIN categories c ON c.id = p.category_id WHERE p.barcode = '777'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("name"), "Feijão");
  EXPECT_EQ(row->real("vat_rate"), 0);
  EXPECT_EQ(row->text("unit"), "un");
  EXPECT_EQ(row->text("cat"), "Grãos");
  EXPECT_EQ(db.scalar("SELECT qty FROM stock WHERE product_id = ?", {row->integer("id")}).as_double(), 5);
  // Opening stock is written straight to the stock row, so the movement log stays empty until the
  // first adjustment.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM stock_movements"), 0);

  // Counted after the successful add, so its product and category belong to the baseline. The
  // refused request names a new category beside a bad price; an unchanged count shows that the
  // category is not created ahead of the price check.
  int64_t categories = scalar_int("SELECT COUNT(*) FROM categories");
  int64_t products = scalar_int("SELECT COUNT(*) FROM products");
  EXPECT_EQ(admin.post_form("/products/add", {{"name", "X"}, {"category_new", "Nova"}, {"price", "doze"}}).status, 400);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM categories"), categories);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM products"), products);
}

// The add form reads each number by its kind, as the page showed it: prices and cost as money
// ("1,000" is one thousand), the pack ratio, stock levels and the VAT rate with a decimal comma.
TEST_F(StockHttp, AddFormReadsEachNumberByItsKind) {
  struct Case {
    const char* field;
    const char* typed;
    const char* stored;  // SQL giving the stored value of product ?
    double expected;
  };
  // The same text gives different numbers by field: "1,000" is 1000 as a price but 1 as
  // unit2_ratio or initial_stock. In money a comma can still be the decimal mark, as "12,5" gives
  // 12.5. An empty cost is stored as 0 and an empty vat_rate as 15, while a typed "0" rate stays
  // 0.
  const Case cases[] = {
      {"price", "1,000", "SELECT price FROM products WHERE id = ?", 1000},
      {"price", "12,480.50", "SELECT price FROM products WHERE id = ?", 12480.5},
      {"price", "12,5", "SELECT price FROM products WHERE id = ?", 12.5},
      {"price", " 1 250 ", "SELECT price FROM products WHERE id = ?", 1250},
      {"wholesale_price", "2,480", "SELECT wholesale_price FROM products WHERE id = ?", 2480},
      {"cost", "0,75", "SELECT cost FROM products WHERE id = ?", 0.75},
      {"cost", "", "SELECT cost FROM products WHERE id = ?", 0},
      {"vat_rate", "12,5", "SELECT vat_rate FROM products WHERE id = ?", 12.5},
      {"vat_rate", "", "SELECT vat_rate FROM products WHERE id = ?", 15},
      {"vat_rate", "0", "SELECT vat_rate FROM products WHERE id = ?", 0},
      {"unit2_ratio", "1,000", "SELECT unit2_ratio FROM products WHERE id = ?", 1},
      {"min_stock", "2,5", "SELECT min_stock FROM products WHERE id = ?", 2.5},
      {"initial_stock", "0,735", "SELECT qty FROM stock WHERE product_id = ? AND variant_id = 0", 0.735},
      {"initial_stock", "1,000", "SELECT qty FROM stock WHERE product_id = ? AND variant_id = 0", 1},
  };
  // The fresh form offers the base unit, and nothing else of a form sent before.
  std::string fresh = admin.get("/products").body;
  EXPECT_NE(fresh.find("name=\"unit\" value=\"un\""), std::string::npos);
  EXPECT_NE(fresh.find("name=\"price\" value=\"\""), std::string::npos);
  // The closed form is the counterpart of the refused one, which must come back with the details
  // element open.
  EXPECT_EQ(fresh.find("<details open>"), std::string::npos);
  int n = 0;
  for (const Case& c : cases) {
    // Every case adds a product of its own, "kind-1" to "kind-14", so the lookup by barcode finds
    // just the row that this case created.
    std::string barcode = "kind-" + std::to_string(++n);
    auto added = admin.post_form("/products/add", {{"name", "Produto"}, {"barcode", barcode}, {c.field, c.typed}});
    ASSERT_EQ(added.status, 302) << c.field << "=" << c.typed << " " << added.body.substr(0, 300);
    int64_t id = db.scalar("SELECT id FROM products WHERE barcode = ?", {barcode}).as_int();
    EXPECT_DOUBLE_EQ(db.scalar(c.stored, {id}).as_double(), c.expected) << c.field << "=" << c.typed;
  }
}

// A number that is still not a number answers the page again (400) with the message naming the
// field, the add form open with everything typed, and nothing stored, not even the new category.
TEST_F(StockHttp, AddFormWithANumberThatIsNoneAnswersThePageAgainAsTyped) {
  struct Case {
    const char* field;
    const char* typed;
    const char* label;
  };
  // What counts as a number depends on the field: "1,000.5" is refused as a VAT rate, where the
  // comma is the decimal mark, though "12,480.50" is a good price. Exponents, hex, "nan" and "inf"
  // are refused too, although common C parsers would take them.
  const Case cases[] = {
      {"price", "abc", "售价"},           {"price", "1,2,3", "售价"},       {"wholesale_price", "12,34,5", "批发价"},
      {"cost", "1e3", "进价"},            {"vat_rate", "15%", "税率 %"},    {"vat_rate", "1,000.5", "税率 %"},
      {"unit2_ratio", "nan", "每箱数量"}, {"min_stock", "inf", "最低库存"}, {"initial_stock", "0x10", "初始库存"},
  };
  // Taken once before the loop and compared once after it, so a write by any of the nine refused
  // requests would show.
  std::string before = nothing_written_digest(db, data);
  for (const Case& c : cases) {
    // A vector of pairs and not a map, because weight_item is sent twice: a ticked box posts "0"
    // and then "1".
    std::vector<std::pair<std::string, std::string>> form = {
        {"name", "Farinha <fina>"}, {"barcode", "5601"}, {"category_new", "Nova categoria"}, {"unit", "kg"},
        {"price", "1,000"},         {"vat_rate", "12,5"}, {"weight_item", "0"},              {"weight_item", "1"}};
    // The bad text overwrites the field if the base form has it, as with price and vat_rate;
    // otherwise it is appended, as with cost. Either way the field is sent once, so the good value
    // cannot hide the bad one.
    bool replaced = false;
    for (auto& [name, value] : form)
      if (name == c.field) value = c.typed, replaced = true;
    if (!replaced) form.emplace_back(c.field, c.typed);
    auto reply = admin.post_form("/products/add", form);
    EXPECT_EQ(reply.status, 400) << c.field << "=" << c.typed;
    EXPECT_NE(reply.body.find(std::string(c.label) + ": 请输入有效的数字"), std::string::npos) << c.field << "=" << c.typed;
    // The typed text can be searched for as it is, since none of the cases holds a character that
    // HTML escapes. The name "Farinha <fina>" covers escaping instead.
    EXPECT_NE(reply.body.find(std::string("name=\"") + c.field + "\" value=\"" + c.typed + "\""), std::string::npos)
        << "the typed value stays: " << c.field;
    EXPECT_NE(reply.body.find("value=\"Farinha &lt;fina&gt;\""), std::string::npos) << "so do the other fields";
    EXPECT_NE(reply.body.find("value=\"Nova categoria\""), std::string::npos);
    EXPECT_NE(reply.body.find("name=\"unit\" value=\"kg\""), std::string::npos);
    // The price must come back as "1,000", not as the 1000 it was read as. The check is skipped
    // where price is itself the bad field.
    if (std::string(c.field) != "price") EXPECT_NE(reply.body.find("name=\"price\" value=\"1,000\""), std::string::npos);
    EXPECT_NE(reply.body.find("value=\"1\" checked"), std::string::npos) << "the ticked box stays ticked";
    EXPECT_NE(reply.body.find("<details open>"), std::string::npos) << "the form is open";
  }
  EXPECT_EQ(nothing_written_digest(db, data), before);

  // In Portuguese the message is Portuguese.
  admin.get("/lang/pt");
  // The language switch stays with this client for its later requests, so it has to come after the
  // loop, which expects the Chinese messages.
  auto reply = admin.post_form("/products/add", {{"name", "X"}, {"price", "abc"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Preço: indique um número válido"), std::string::npos) << reply.body.substr(0, 2000);
  EXPECT_EQ(nothing_written_digest(db, data), before);
}

TEST_F(StockHttp, AddFormKeepsTheTickedWeightBox) {
  // A ticked box sends both values and an unticked one only the "0". The pair of products shows
  // that the "1" wins when present and that "0" alone stores 0.
  ASSERT_EQ(admin.post_form("/products/add", {{"name", "Queijo"}, {"barcode", "w1"}, {"weight_item", "0"}, {"weight_item", "1"}})
                .status,
            302);
  ASSERT_EQ(admin.post_form("/products/add", {{"name", "Pão"}, {"barcode", "w0"}, {"weight_item", "0"}}).status, 302);
  EXPECT_EQ(scalar_int("SELECT weight_item FROM products WHERE barcode = 'w1'"), 1);
  EXPECT_EQ(scalar_int("SELECT weight_item FROM products WHERE barcode = 'w0'"), 0);
}

TEST_F(StockHttp, AdjustsThroughTheFormAndAnswersMissingOrBadFields) {
  EXPECT_EQ(admin.post_form("/stock/adjust", {{"delta", "1"}}).status, 400);
  EXPECT_EQ(admin.post_form("/stock/adjust", {{"product_id", "um"}, {"delta", "1"}}).status, 500);
  std::string before = nothing_written_digest(db, data);
  // These cover a text without digits, bad grouping, two kinds of mark in one number, an exponent
  // and doubled signs. Each answer has to repeat the junk in its field and keep the note, escaped,
  // so that nothing needs typing again.
  for (const char* junk : {"x", "1,2,3", "2,5.0", "1e2", "--1", "+-"}) {
    auto refused = admin.post_form("/stock/adjust", {{"product_id", "1"}, {"delta", junk}, {"note", "quebra <3>"}});
    EXPECT_EQ(refused.status, 400) << junk;
    EXPECT_NE(refused.body.find("变动数量: 请输入有效的数字"), std::string::npos) << junk;
    EXPECT_NE(refused.body.find(std::string("name=\"delta\" value=\"") + junk + "\""), std::string::npos) << junk;
    EXPECT_NE(refused.body.find("name=\"note\" value=\"quebra &lt;3&gt;\""), std::string::npos) << junk;
  }
  EXPECT_EQ(nothing_written_digest(db, data), before);
  // The delta is a quantity: the comma is its decimal mark.
  auto adjusted = admin.post_form("/stock/adjust", {{"product_id", "1"}, {"delta", "-2,5"}});
  EXPECT_EQ(adjusted.status, 302);
  adjusted = admin.post_form("/stock/adjust", {{"product_id", "1"}, {"delta", "-2.5"}, {"note", ""}});
  EXPECT_EQ(adjusted.status, 302);
  EXPECT_EQ(adjusted.location(), "/stock");
  auto moves = db.query("SELECT delta, qty_after, note, user_id FROM stock_movements ORDER BY id");
  ASSERT_EQ(moves.size(), 2u);
  // Product 1 has 40 on hand before the test: 40 - 2.5 = 37.5 after the first move and 37.5 - 2.5
  // = 35 after the second. "-2,5" and "-2.5" must give the same delta.
  EXPECT_EQ(moves[0].real("delta"), -2.5);
  EXPECT_EQ(moves[0].real("qty_after"), 37.5);
  const store::Row* move = &moves[1];
  EXPECT_EQ(move->real("delta"), -2.5);
  EXPECT_EQ(move->real("qty_after"), 35);
  // The form sent an empty note, which is replaced by this default text and not stored blank.
  EXPECT_EQ(move->text("note"), "ajuste manual");
  EXPECT_EQ(move->integer("user_id"), 1);
}

TEST_F(StockHttp, SheetsAreArchivedAndSentInline) {
  // The nested braces make an array holding one object; the pairs inside become its keys.
  auto purchase = admin.post_json("/api/purchases/create", {{"items", json::array({{{"product_id", 1}, {"qty", 2}, {"cost", 500}}})}});
  ASSERT_EQ(purchase.status, 200) << purchase.body;
  auto answer = purchase.json();
  std::string doc_no = answer["doc_no"];
  EXPECT_FALSE(std::filesystem::exists(data / "purchases" / (doc_no + ".pdf")));  // only when asked for
  int64_t id = answer["purchase_id"];
  // The first round starts with no file in the archive and the second repeats the request after
  // the sheet has been sent. Status, headers and the PDF signature must be the same both times.
  for (int round = 0; round < 2; ++round) {
    auto sheet = admin.get("/purchases/pdf/" + std::to_string(id));
    ASSERT_EQ(sheet.status, 200);
    EXPECT_EQ(sheet.header("Content-Type"), "application/pdf");
    // Without "attachment" a browser shows the sheet in its own window, while the header still
    // offers the document number as the file name.
    EXPECT_EQ(sheet.header("Content-Disposition").find("attachment"), std::string::npos);
    EXPECT_NE(sheet.header("Content-Disposition").find(doc_no + ".pdf"), std::string::npos);
    EXPECT_EQ(sheet.body.substr(0, 5), "%PDF-");
  }
  EXPECT_TRUE(std::filesystem::exists(data / "purchases" / (doc_no + ".pdf")));
  EXPECT_EQ(admin.get("/purchases/pdf/999").status, 404);
  EXPECT_EQ(admin.get("/wastage/pdf/999").status, 404);

  auto wastage = admin.post_json("/api/wastage/create", {{"items", json::array({{{"product_id", 1}, {"qty", 1}}})}}).json();
  // Stops here if the wastage was refused, because reading a missing wastage_id as an integer
  // below would throw.
  ASSERT_TRUE(wastage["ok"]);
  EXPECT_EQ(admin.get("/wastage/pdf/" + std::to_string(wastage["wastage_id"].get<int64_t>())).status, 200);
  EXPECT_TRUE(std::filesystem::exists(data / "wastage" / (wastage["doc_no"].get<std::string>() + ".pdf")));
  auto inventory = admin.get("/inventory/pdf?date=2026-12-31");
  EXPECT_EQ(inventory.status, 200);
  EXPECT_TRUE(std::filesystem::exists(data / "inventory" / "Inventario_2026-12-31.pdf"));
  EXPECT_EQ(admin.get("/inventory/pdf?date=../../x").status, 200);  // not a date: today's sheet
}

TEST_F(StockHttp, BodiesThatAreNotJsonCountAsEmpty) {
  // A body that does not parse is handled like an empty one, so each route answers with its own
  // message about what is missing and not with a syntax error.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/purchases/create", "入库明细为空"}, {"/api/wastage/create", "明细为空"},
      {"/api/inventory/confirm", "盘点明细为空"}, {"/api/suppliers/create", "供应商名称必填"},
  };
  for (const auto& [path, error] : cases) {
    auto answer = admin.post_raw(path, "not json", "application/json");
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(answer.json()["error"], error) << path;
  }
  auto supplier = admin.post_json("/api/suppliers/create", {{"name", " Fornecedor "}, {"nif", "123"}}).json();
  EXPECT_EQ(supplier["supplier"]["name"], "Fornecedor");
}

TEST_F(StockHttp, ImportsAnUploadAndRefusesOneOverTheLimit) {
  httplib::MultipartFormDataItems items = {{"file", "Nome,Preço,Código\nArroz,150,9001\n", "lista.csv", "text/csv"}};
  auto preview = admin.post_multipart("/api/import/preview", items);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Columns count from 0 in the order of the header line: Nome 0, Preço 1, Código 2. The run below
  // sends this map back unchanged, as the page would.
  EXPECT_EQ(preview.json()["map"], json::parse(R"({"name":0,"barcode":2,"price":1})"));
  // The upload was called "lista.csv", but the run asks for "import.csv", the fixed name under
  // which the preview keeps it.
  auto run = admin.post_json("/api/import/run", {{"file", "import.csv"}, {"map", preview.json()["map"]}});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json()["created"], 1);
  EXPECT_EQ(admin.post_multipart("/api/import/preview", {{"other", "x", "", ""}}).json()["error"], "请选择文件");

  // Ten bytes more than 3 MiB, 3,145,738 in all, before the multipart framing is added.
  std::string big(3 * 1024 * 1024 + 10, 'a');
  auto refused = admin.post_multipart("/api/import/preview", {{"file", big, "big.csv", "text/csv"}});
  EXPECT_EQ(refused.status, 413);
  EXPECT_FALSE(std::filesystem::exists(data / "imports" / "big.csv"));
}

TEST_F(StockHttp, PagesNeedTheirPermissions) {
  server.create_user("caixa", "cashier", "pw-caixa");
  // The cashier is a client of its own beside admin, so the loop can ask for each page as both
  // users in turn.
  auto cashier = server.sign_in("caixa", "pw-caixa");
  for (const char* path : {"/products", "/stock", "/purchases", "/wastage", "/inventory", "/products/import"}) {
    EXPECT_EQ(admin.get(path).status, 200) << path;
    EXPECT_EQ(cashier.get(path).status, 403) << path;
  }
  EXPECT_EQ(cashier.post_json("/api/products/1/update", {{"name", "x"}}).status, 403);
  // A client that has not signed in is redirected; 403 is kept for users who are known but lack
  // the permission.
  EXPECT_EQ(server.client().get("/stock").status, 302);
}

TEST_F(StockHttp, ListsSearchAndPagePastTheirLimits) {
  {
    // One transaction for all 450 rows, committed before the block ends, so the requests below see
    // the full list.
    store::Tx tx(db);
    for (int i = 0; i < 450; ++i)
      db.execute("INSERT INTO products (name, barcode) VALUES (?, ?)", {"Zz Lote " + std::to_string(1000 + i), "99" + std::to_string(i)});
    tx.commit();
  }
  auto page3 = admin.get("/products?page=3");
  ASSERT_EQ(page3.status, 200);
  EXPECT_NE(page3.body.find("Zz Lote 1449"), std::string::npos);
  EXPECT_EQ(admin.get("/products").body.find("Zz Lote 1449"), std::string::npos);
  // The query is in lower case and the stored name is not, so the match has to ignore case. It
  // must also reach a product that the first page of the product list does not show.
  auto found = admin.get("/stock?q=zz%20lote%201449");
  EXPECT_NE(found.body.find("Zz Lote 1449"), std::string::npos);
  EXPECT_EQ(found.body.find("Zz Lote 1448"), std::string::npos);
}

}  // namespace
}  // namespace lojix::testing
