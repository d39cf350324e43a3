// The goods-received, loss and inventory sheets, read back as text in the order they print.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/pdf_probe.h"
#include "documents/stock_sheets.h"
#include "stock/documents.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

using documents::SheetLine;

// Builds the stock sheets as PDF bytes, then reads title, page sizes and text back through
// PdfProbe. The first tests hand plain values to the documents builders and need no database. The
// last one stores a purchase and lets the stock functions collect the rows for the sheet
// themselves. Texts are compared by order after squeeze_spaces, so exact positions on the page are
// not checked.
const ShopSettings SHOP = ShopSettings::from_row(
    {{"company_name", "Mercado Sol"}, {"nif", "123456789"}, {"address", "Praia"}, {"phone", "2601234"}});

TEST(StockSheets, PurchaseSheetPrintsItsBlocksInOrder) {
  // The lines come to 3000 and 112.875, yet the sheet must show the 3612.5 given in the header:
  // the builder prints that total and does not add up the lines. Money prints without decimals,
  // 112.875 as 113, while the exact halves 150.5 and 3612.5 print as the even 150 and 3,612. The
  // empty supplier becomes a dash, and the markup characters in the product name must come out as
  // plain text.
  std::string pdf = documents::build_purchase_pdf({"CP-20261221-0001", "2026-12-21 09:15:00", 3612.5},
                                                  {{"Arroz <5kg> & Cia", 12.0, 250}, {"Óleo", 0.75, 150.5}}, "", SHOP);
  PdfProbe probe(pdf);
  EXPECT_EQ(probe.info().title, "Compra CP-20261221-0001");
  // The list has one entry, so this also checks that the sheet fits on one A4 page, measured in
  // points.
  EXPECT_EQ(probe.page_sizes(), std::vector<std::string>{"595x842"});
  std::string text = squeeze_spaces(probe.text());
  EXPECT_IN_ORDER(text, "Mercado Sol", "NIF: 123456789", "Praia", "Tel: 2601234", "GUIA DE ENTRADA / COMPRA",
                  "Doc:", "CP-20261221-0001", "Data:", "2026-12-21 09:15:00", "Fornecedor: —", "Item", "Descrição",
                  "Qtd", "Custo Unit", "Total", "1", "Arroz <5kg> & Cia", "12", "250 CVE", "3,000 CVE", "2", "Óleo",
                  "0.75", "150 CVE", "113 CVE", "TOTAL", "3,612 CVE", "Recebido por:", "Data: ____/____/______");
  // A whole quantity prints without decimals, though it is held as a double; 0.75 keeps its own.
  EXPECT_EQ(text.find("12.0"), std::string::npos);
}

TEST(StockSheets, WastageSheetIsTitledByItsReason) {
  // The first three reasons have titles of their own; "roubo" shows that any other text falls back
  // to the general one instead of failing.
  const std::pair<const char*, const char*> titles[] = {{"expirado", "PRODUTOS EXPIRADOS (VENCIDOS)"},
                                                        {"danificado", "PRODUTOS DANIFICADOS"},
                                                        {"outro", "OUTRAS PERDAS"},
                                                        {"roubo", "PERDAS"}};
  for (const auto& [reason, title] : titles) {
    std::string pdf = documents::build_wastage_pdf({"CS-20261221-0002", "2026-12-21 10:00:00", reason, "", 80},
                                                   {{"Leite", 2, 40}}, ShopSettings{});
    PdfProbe probe(pdf);
    EXPECT_EQ(probe.info().title, "Perda CS-20261221-0002");
    // rfind with position 0 matches only at the very start, so a letterhead printed for empty
    // settings would fail here.
    std::string text = squeeze_spaces(probe.text());
    // Without letterhead lines the sheet starts with the rule and the title.
    EXPECT_EQ(text.rfind(title, 0), 0u) << text;
    EXPECT_IN_ORDER(text, title, "Doc:", "CS-20261221-0002", "Data:", "Nota:", "Item", "Leite", "2", "40 CVE", "80 CVE",
                    "CUSTO TOTAL DA PERDA", "80 CVE", "Responsável:");
  }
  // A sheet without lines and with a zero total must still be a readable PDF.
  PdfProbe noted(documents::build_wastage_pdf({"CS-1", "x", "expirado", "caixa molhada", 0}, {}, SHOP));
  EXPECT_IN_ORDER(squeeze_spaces(noted.text()), "Nota: caixa molhada");
}

TEST(StockSheets, InventorySheetListsCodesUnitsAndTheTotalPassedIn) {
  // Line values are quantity times cost: 10.5 x 100 = 1,050 and 3 x 20 = 60, which agree with the
  // 1110 passed in. The second line has no unit and must print "un".
  std::string pdf = documents::build_inventory_pdf(
      "2026-12-31", {{"5601", "Arroz", "kg", 10.5, 100}, {"", "Sem código", "", 3, 20}}, SHOP, 1110);
  PdfProbe probe(pdf);
  EXPECT_EQ(probe.info().title, "Inventário 2026-12-31");
  std::string text = squeeze_spaces(probe.text());
  EXPECT_IN_ORDER(text, "Mercado Sol", "INVENTÁRIO", "Data do inventário: 2026-12-31", "No.", "Código", "Descrição",
                  "Un.", "Quantidade", "Custo Unit.", "Valor", "1", "5601", "Arroz", "kg", "10.5", "100 CVE",
                  "1,050 CVE", "2", "Sem código", "un", "3", "20 CVE", "60 CVE", "VALOR TOTAL DO INVENTÁRIO",
                  "1,110 CVE", "Contabilista:", "Responsável:", "Documento para efeitos fiscais — DL 79/2020");
}

TEST(StockSheets, ALongInventoryContinuesOnFurtherA4Pages) {
  std::vector<documents::InventorySheetLine> lines;
  // Each line is worth 1, so 120 lines match the total of 120 passed below.
  for (int i = 0; i < 120; ++i) lines.push_back({std::to_string(1000 + i), "Produto " + std::to_string(i), "un", 1, 1});
  PdfProbe probe(documents::build_inventory_pdf("2026-12-31", lines, SHOP, 120));
  // A lower bound, so that small changes of row height or margins do not break the test.
  EXPECT_GE(probe.info().pages, 3);
  for (const auto& size : probe.page_sizes()) EXPECT_EQ(size, "595x842");
  // The total has to follow the last line, not close the first page.
  EXPECT_IN_ORDER(squeeze_spaces(probe.text()), "Produto 0", "Produto 119", "VALOR TOTAL DO INVENTÁRIO", "120 CVE");
}

class StockSheetData : public DomainTest {};

TEST_F(StockSheetData, SheetsAreBuiltFromTheStoredRows) {
  int64_t rice = add_product("Arroz", 150, 10);
  Actor buyer = actor_with({"purchase_manage"});
  db.execute("INSERT INTO suppliers (name) VALUES ('Fornecedor Lda')");
  // supplier_id 1 relies on the supplier inserted above being the first in the table.
  auto purchase = stock::create_purchase(
      db, {{"supplier_id", 1}, {"items", json::array({{{"product_id", rice}, {"qty", 4}, {"cost", 90}}})}}, buyer);
  ASSERT_EQ(purchase.status, 200);
  auto sheet = stock::purchase_sheet(db, purchase.body["purchase_id"]);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->file_name, purchase.body["doc_no"].get<std::string>() + ".pdf");
  // The cost printed is the 90 paid in this purchase, not the product's 150, and 4 x 90 gives 360.
  EXPECT_IN_ORDER(squeeze_spaces(PdfProbe(sheet->bytes).text()), "Fornecedor: Fornecedor Lda", "Arroz", "4", "90 CVE",
                  "360 CVE", "TOTAL", "360 CVE");
  // An unknown id yields an empty result, not an empty sheet.
  EXPECT_FALSE(stock::purchase_sheet(db, 999));
  EXPECT_FALSE(stock::wastage_sheet(db, 999));
  auto inventory = stock::inventory_sheet(db, "31/12/2026");  // not a date: today
  // The date in the name depends on the day the test runs, so only the prefix and the length are
  // compared.
  EXPECT_EQ(inventory.file_name.rfind("Inventario_", 0), 0u);
  EXPECT_EQ(inventory.file_name.size(), std::string("Inventario_2026-12-31.pdf").size());
}

}  // namespace
}  // namespace lojix::testing
