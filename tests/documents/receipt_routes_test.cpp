// The receipt routes against a live server: pages, inline PDFs, the archive and opening files.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "common/files.h"
#include "common/time.h"
#include "documents/layout.h"
#include "documents/pdf_probe.h"
#include "i18n/i18n.h"
#include "store/db.h"
#include "support/test_server.h"
#include "sales/sale_document.h"

namespace lojix::testing {
namespace {

using nlohmann::json;

// Sales written straight into the shop's database, as the checkout would have stored them.
class SaleWriter {
 public:
  // Opens a connection of its own through store::database_path(). The tests create the writer
  // inside their bodies, when the fixture's server_ already exists.
  SaleWriter() : db_(store::Db::open(store::database_path())) {}

  // The catalogue price is 0, so the amounts expected on a receipt can only come from the sale's
  // own lines.
  int64_t product(const std::string& name) {
    db_.execute("INSERT INTO products (name, price) VALUES (?, 0)", {name});
    return db_.last_insert_id();
  }
  int64_t variant(int64_t product_id, const std::string& options) {
    db_.execute("INSERT INTO product_variants (product_id, options_json) VALUES (?, ?)", {product_id, options});
    return db_.last_insert_id();
  }
  // The phone number is fixed here because the quote test looks for it as "Tel: 991 0000".
  int64_t customer(const std::string& name, const std::string& nif) {
    db_.execute("INSERT INTO customers (name, nif, phone) VALUES (?, ?, '991 0000')", {name, nif});
    return db_.last_insert_id();
  }
  // Writes one sale whose figures agree with each other: 2.5 x 150 = 375 plus 1 x 150 = 150 gives
  // the subtotal 525, and the discount of 25 leaves the total 500. Keys missing from `extra` are
  // stored as 0 or an empty string, which stands for no customer, no name snapshot and no
  // cancelled document. Change an amount here and the texts expected by several tests must change
  // with it.
  int64_t sale(const std::string& doc_type, const std::string& number, json extra = json::object()) {
    db_.execute(
        "INSERT INTO sales (receipt_no, doc_type, terminal_id, user_id, subtotal, discount, vat_amount, total, "
        "created_at, customer_id, customer_name, customer_nif, nc_from) "
        "VALUES (?, ?, 1, 1, 525, 25, 66.27, 500, '2025-03-14 09:05:12', ?, ?, ?, ?)",
        {number, doc_type, extra.value("customer_id", int64_t{0}), extra.value("customer_name", std::string()),
         extra.value("customer_nif", std::string()), extra.value("nc_from", int64_t{0})});
    // Must be read before the inserts below, because each of them changes what last_insert_id()
    // returns.
    int64_t id = db_.last_insert_id();
    int64_t rice = product("Arroz & Feijão <5kg>");
    int64_t shirt = product("Camisa Polo");
    int64_t blue = variant(shirt, R"({"size":"M","color":"Azul"})");
    // The two lines have different rates so that the slip has to list VAT per rate. The expected
    // figures are the tax contained in each line: 375 x 8 / 108 = 27.78, printed as 28, and 150 x
    // 15 / 115 = 19.57, printed as 20. They add up to 48, not to the stored vat_amount of 66.27,
    // so that column cannot be their source.
    db_.execute("INSERT INTO sale_items (sale_id, product_id, qty, price, vat_rate) VALUES (?, ?, 2.5, 150, 8)", {id, rice});
    db_.execute("INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, vat_rate) VALUES (?, ?, ?, 1, 150, 15)",
                {id, shirt, blue});
    // Quotes and credit notes get no payment rows. Other types, including unknown ones, get 300 in
    // cash and 200 by card, which together cover the total of 500.
    if (doc_type != "orcamento" && doc_type != "nota_credito") {
      db_.execute("INSERT INTO sale_payments (sale_id, method, amount) VALUES (?, 'cash', 300)", {id});
      db_.execute("INSERT INTO sale_payments (sale_id, method, amount) VALUES (?, 'card', 200)", {id});
    }
    return id;
  }
  store::Db& db() { return db_; }

 private:
  store::Db db_;
};

// Runs a server for each test and records the paths handed to the open hook, so a test can check
// what would be opened. Both the hook and the tests that read opened_ take mutex_ first.
class ReceiptRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sales::set_open_path_hook([this](const std::filesystem::path& path) {
      std::lock_guard lock(mutex_);
      opened_.push_back(path);
    });
  }
  // The hook captures `this`, so it has to be cleared before the fixture is destroyed; TearDown
  // runs ahead of the member destructors.
  void TearDown() override { sales::set_open_path_hook({}); }

  std::filesystem::path archived(const std::string& folder, const std::string& name) const {
    return server_.home().data() / folder / name;
  }

  TestServer server_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
};

TEST_F(ReceiptRoutes, PdfOfASlipIsArchivedAndSentInline) {
  SaleWriter writer;
  int64_t id = writer.sale("talao", "TL-20250314-0001");
  auto admin = server_.admin();
  auto reply = admin.get("/receipt/pdf/" + std::to_string(id));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/pdf");
  // rfind with position 0 tests for a prefix, so further parameters may follow the file name in
  // the header.
  EXPECT_EQ(reply.header("Content-Disposition").rfind("inline; filename=\"TL-20250314-0001.pdf\"", 0), 0u)
      << reply.header("Content-Disposition");
  std::filesystem::path file = archived("receipts/TL", "TL-20250314-0001.pdf");
  ASSERT_TRUE(std::filesystem::exists(file));
  // The archived copy and the reply must be the same bytes, not merely two renderings of the same
  // sale.
  EXPECT_EQ(read_file(file).value_or(""), reply.body);
  PdfProbe pdf(reply.body);
  EXPECT_EQ(pdf.info().title, "TL-20250314-0001");
  EXPECT_NEAR(pdf.info().width, documents::mm(80), 0.01);
  // Lines in line order with the current product names and the variant suffix; VAT per rate.
  EXPECT_IN_ORDER(pdf.text(), "Mercado Teste", "TL-20250314-0001", "Data: 2025-03-14 09:05:12",
                  "Arroz & Feijão <5kg> x 2.5", "375 CVE", "Camisa Polo(M Azul) x 1", "150 CVE", "Subtotal", "525 CVE",
                  "Desconto", "- 25 CVE", "IVA 8%", "28 CVE", "IVA 15%", "20 CVE", "TOTAL", "500 CVE",
                  "Dinheiro: 300 CVE", "Cartão: 200 CVE");

  // Rendering again replaces the archived copy; no second file appears.
  ASSERT_EQ(admin.get("/receipt/pdf/" + std::to_string(id)).status, 200);
  // is_regular_file() adds 1 for a file and 0 for anything else, so a copy saved under another
  // name would raise the count to 2.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(ReceiptRoutes, FormalDocumentsGoToTheirFolders) {
  SaleWriter writer;
  int64_t customer = writer.customer("Nome Atual", "500111222");
  // The snapshot name differs from the one in the customer record, so the printed text reveals
  // which of the two was used.
  int64_t invoice = writer.sale("fatura", "FT-20250314-0001",
                                {{"customer_id", customer}, {"customer_name", "Nome Verificado"}, {"customer_nif", "500111222"}});
  // nc_from holds the invoice's id, while the credit note is expected to print the invoice's
  // number.
  int64_t credit = writer.sale("nota_credito", "NC-20250315-0001", {{"nc_from", invoice}});
  // An unknown type is filed in the FT folder and titled FATURA-RECIBO, yet keeps its own number,
  // XX prefix included.
  int64_t odd = writer.sale("xyz", "XX-20250314-0001");
  // This sale has a customer id but no snapshot, so the name and phone on the quote have to come
  // from the customer record.
  int64_t quote = writer.sale("orcamento", "OR-20250314-0001", {{"customer_id", customer}});
  writer.db().execute("UPDATE customers SET name = 'Nome Atual' WHERE id = ?", {customer});
  auto admin = server_.admin();

  auto invoice_pdf = admin.get("/receipt/pdf/" + std::to_string(invoice));
  ASSERT_EQ(invoice_pdf.status, 200);
  EXPECT_TRUE(std::filesystem::exists(archived("receipts/FT", "FT-20250314-0001.pdf")));
  PdfProbe invoice_probe(invoice_pdf.body);
  EXPECT_EQ(invoice_probe.info().title, "FATURA FT-20250314-0001");
  // The snapshot taken when the invoice was issued, not the customer file's current name.
  EXPECT_IN_ORDER(invoice_probe.text(), "FATURA", "Cliente: Nome Verificado", "NIF Cliente: 500111222",
                  "Pagamento:", "• Dinheiro", "300 CVE");
  EXPECT_EQ(invoice_probe.text().find("Nome Atual"), std::string::npos);

  auto credit_pdf = admin.get("/receipt/pdf/" + std::to_string(credit));
  ASSERT_EQ(credit_pdf.status, 200);
  EXPECT_TRUE(std::filesystem::exists(archived("receipts/NC", "NC-20250315-0001.pdf")));
  EXPECT_IN_ORDER(PdfProbe(credit_pdf.body).text(), "NOTA DE CRÉDITO", "Anula o documento: FT-20250314-0001");

  auto odd_pdf = admin.get("/receipt/pdf/" + std::to_string(odd));
  ASSERT_EQ(odd_pdf.status, 200);
  EXPECT_TRUE(std::filesystem::exists(archived("receipts/FT", "XX-20250314-0001.pdf")));
  EXPECT_EQ(PdfProbe(odd_pdf.body).info().title, "FATURA-RECIBO XX-20250314-0001");

  auto quote_pdf = admin.get("/receipt/pdf/" + std::to_string(quote));
  ASSERT_EQ(quote_pdf.status, 200);
  EXPECT_TRUE(std::filesystem::exists(archived("receipts/OR", "OR-20250314-0001.pdf")));
  EXPECT_IN_ORDER(PdfProbe(quote_pdf.body).text(), "ORÇAMENTO", "Cliente: Nome Atual", "Tel: 991 0000");
}

TEST_F(ReceiptRoutes, OpenArchivesAndOpensTheFileOnTheServer) {
  SaleWriter writer;
  int64_t id = writer.sale("talao", "TL-20250314-0002");
  auto reply = server_.admin().get("/receipt/open/" + std::to_string(id));
  ASSERT_EQ(reply.status, 200);
  // Compares the whole object, so an additional key in the answer would fail the test as well.
  EXPECT_EQ(reply.json(), json({{"ok", true}}));
  std::filesystem::path file = archived("receipts/TL", "TL-20250314-0002.pdf");
  EXPECT_TRUE(std::filesystem::exists(file));
  std::lock_guard lock(mutex_);
  // An assertion rather than an expectation, because the next line reads opened_[0], which must
  // exist.
  ASSERT_EQ(opened_.size(), 1u);
  // Both paths are resolved first, so a symbolic link or a ".." in one of them does not count as a
  // difference.
  EXPECT_EQ(std::filesystem::weakly_canonical(opened_[0]), std::filesystem::weakly_canonical(file));
}

TEST_F(ReceiptRoutes, MissingSalesAnswer404) {
  auto admin = server_.admin();
  // No sale is written in this test, so the numeric ids match nothing; the last two are not
  // numbers and must get the same answer instead of a server error.
  for (const char* path : {"/receipt/999", "/receipt/pdf/999", "/receipt/open/999", "/receipt/abc", "/receipt/pdf/1x"}) {
    EXPECT_EQ(admin.get(path).status, 404) << path;
  }
  std::lock_guard lock(mutex_);
  // A request to open a missing sale must end before the hook is reached.
  EXPECT_TRUE(opened_.empty());
}

TEST_F(ReceiptRoutes, NeedTheTillPermission) {
  SaleWriter writer;
  int64_t id = writer.sale("talao", "TL-20250314-0003");
  // Without a sign-in the answer is a redirect; a signed-in user who lacks the permission gets 403
  // instead.
  EXPECT_EQ(server_.client().get("/receipt/" + std::to_string(id)).status, 302);
  // The account has the cashier role but lists only sales_view, so the role name alone must not
  // open these routes.
  server_.create_user("contas", "cashier", "pw-contas", R"(["sales_view"])");
  auto clerk = server_.sign_in("contas", "pw-contas");
  // The sale exists, so a 403 here is about the permission and cannot be mistaken for a missing
  // record.
  for (std::string path : {"/receipt/", "/receipt/pdf/", "/receipt/open/"}) {
    EXPECT_EQ(clerk.get(path + std::to_string(id)).status, 403) << path;
  }
  EXPECT_EQ(clerk.get("/print/test").status, 403);
}

TEST_F(ReceiptRoutes, ReceiptPageShowsTheSlipAndArchivesIt) {
  SaleWriter writer;
  // An empty NIF is stored on purpose: the page is expected to show a dash in its place.
  int64_t customer = writer.customer("Cliente Habitual", "");
  int64_t id = writer.sale("talao", "TL-20250314-0004", {{"customer_id", customer}});
  auto admin = server_.admin();
  auto page = admin.get("/receipt/" + std::to_string(id));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Type").find("text/html"), std::string::npos);
  // The page is HTML, so the product name is expected with its ampersand and angle brackets as
  // entities, whereas the PDF test looks for the plain characters.
  EXPECT_IN_ORDER(page.body, "receipt.css", "Mercado Teste", "TL-20250314-0004", "Data: 2025-03-14 09:05:12",
                  "Cliente: Cliente Habitual  NIF: —", "Arroz &amp; Feijão &lt;5kg&gt;", "x 2.5", "375 CVE",
                  "Camisa Polo(M Azul)", "IVA 8%", "IVA 15%", "TOTAL", "500 CVE", "Dinheiro: 300 CVE",
                  "Obrigado pela preferência!");
  // A plain visit must not start printing; the marker is expected only with print=1, as checked
  // below.
  EXPECT_EQ(page.body.find("data-autoprint"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(archived("receipts/TL", "TL-20250314-0004.pdf")));

  // Opened by the till after a checkout, it prints itself.
  auto printing = admin.get("/receipt/" + std::to_string(id) + "?print=1");
  EXPECT_NE(printing.body.find("data-autoprint"), std::string::npos);
  EXPECT_NE(printing.body.find("window.print()"), std::string::npos);

  // A formal document's page does not archive a slip.
  int64_t invoice = writer.sale("fatura", "FT-20250314-0009", {{"customer_name", "X"}, {"customer_nif", "1"}});
  auto formal = admin.get("/receipt/" + std::to_string(invoice));
  EXPECT_EQ(formal.status, 200);
  EXPECT_NE(formal.body.find("FATURA"), std::string::npos);
  // Looks in the folder for the document's own type and in the one for slips, since a stray copy
  // could land in either.
  EXPECT_FALSE(std::filesystem::exists(archived("receipts/FT", "FT-20250314-0009.pdf")));
  EXPECT_FALSE(std::filesystem::exists(archived("receipts/TL", "FT-20250314-0009.pdf")));
}

TEST_F(ReceiptRoutes, ReceiptPageIsTranslated) {
  SaleWriter writer;
  int64_t id = writer.sale("talao", "TL-20250314-0005");
  auto admin = server_.admin();
  for (const char* lang : {"pt", "en"}) {
    // Sets the language with a request of its own; the same client then asks for the page, so the
    // choice has to last from one request to the next.
    admin.get(std::string("/lang/") + lang);
    auto page = admin.get("/receipt/" + std::to_string(id));
    ASSERT_EQ(page.status, 200);
    // Comparing with an empty list instead of testing for emptiness makes a failure print the
    // texts that were left over.
    EXPECT_EQ(i18n::untranslated_chinese(page.body), std::vector<std::string>{}) << lang;
  }
}

TEST_F(ReceiptRoutes, PrinterTestPages) {
  SaleWriter writer;
  // The company name contains markup characters, so both test pages have to escape it.
  writer.db().execute("UPDATE settings SET company_name = 'Loja <Teste> & Filhos' WHERE id = 1");
  set_test_clock([] { return std::time_t{1741946700}; });  // 2025-03-14 10:05 UTC, 09:05 in Cape Verde
  auto admin = server_.admin();
  auto slip = admin.get("/print/test");
  // The type is matched by exact case: "A4" falls back to the slip page, and only "a4" gives the
  // A4 one.
  auto upper = admin.get("/print/test?type=A4");
  auto a4 = admin.get("/print/test?type=a4");
  // The clock is restored before the first assertion, because a failing ASSERT leaves the function
  // at once and the fixed time would carry over into later tests.
  set_test_clock({});
  ASSERT_EQ(slip.status, 200);
  EXPECT_IN_ORDER(slip.body, "<title>Teste Talão</title>", "80mm", "TESTE TALÃO", "Loja &lt;Teste&gt; &amp; Filhos",
                  "2025-03-14 09:05", "Linha 1 .... 100 CVE", "Linha 2 .... 200 CVE",
                  "Impressora 80mm — se saiu na térmica, OK!", "window.print()");
  EXPECT_NE(upper.body.find("Teste Talão"), std::string::npos);
  EXPECT_IN_ORDER(a4.body, "<title>Teste A4</title>", "Teste de Impressão A4",
                  "Impressora A4 / Fatura — Loja &lt;Teste&gt; &amp; Filhos",
                  "Se esta página imprime na impressora A4 correta, a configuração está OK.", "300");
}

TEST(Archive, SavesOnlyPlainNamesInKnownFolders) {
  TempHome home;
  // The first argument is a document type, not a directory: "devolucao" leads to receipts/ND below
  // the data folder.
  std::filesystem::path path = sales::_save_doc("devolucao", "TL-1_devolucao.pdf", "%PDF-1");
  EXPECT_EQ(path, home.data() / "receipts/ND/TL-1_devolucao.pdf");
  EXPECT_EQ(read_file(path).value_or(""), "%PDF-1");
  // Saving under a name already in use gives the same path and replaces the content, which is what
  // lets a receipt be rendered again.
  EXPECT_EQ(sales::_save_doc("devolucao", "TL-1_devolucao.pdf", "%PDF-2"), path);
  EXPECT_EQ(read_file(path).value_or(""), "%PDF-2");
  // Saving under an unknown type throws, unlike _sale_doc_folder below, which turns one into
  // "fatura".
  EXPECT_THROW(sales::_save_doc("nowhere", "a.pdf", "x"), std::invalid_argument);
  // The empty name, the two dot names and names with a slash are refused, so a file cannot end up
  // outside its folder.
  for (const char* name : {"", ".", "..", "../escape.pdf", "a/b.pdf"}) {
    EXPECT_THROW(sales::_save_doc("daily", name, "x"), std::invalid_argument) << name;
  }
  // From a folder directly below receipts, "../escape.pdf" would land here; its absence shows that
  // nothing was written before the exception.
  EXPECT_FALSE(std::filesystem::exists(home.data() / "receipts/escape.pdf"));
  EXPECT_EQ(sales::_sale_doc_folder("recibo"), "recibo");
  EXPECT_EQ(sales::_sale_doc_folder("devolucao"), "devolucao");
  // This fallback agrees with the route test above, where a sale of type "xyz" is archived under
  // receipts/FT.
  EXPECT_EQ(sales::_sale_doc_folder("unknown"), "fatura");
}

}  // namespace
}  // namespace lojix::testing
