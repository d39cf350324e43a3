// The landscape PDF of the list exports, read back with poppler's pdfinfo and pdftotext.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "export/exporter.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/temp_home.h"

namespace lojix::exporter {
namespace {

// Renders small lists to PDF, writes the bytes to a temporary home and searches the text that
// poppler's command-line tools extract from them. read_pdf drives this through run, which returns
// a command's standard output, or an empty string if the pipe cannot be opened. Both tools must be
// on the PATH: without them no pages come back and the tests that read a PDF fail. The last two
// tests skip rendering and check the title and the table rows directly, the rows against the CSV
// of the same export.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// info is the raw pdfinfo output; pages[0] holds page 1.
struct PdfText {
  std::string info;
  std::vector<std::string> pages;  // pdftotext of each page
};

// Takes the page count from the "Pages:" line of pdfinfo, where stoi skips the padding before the
// number. Without that line the count stays 0 and pages is empty. The path goes into the shell
// between single quotes, so it must not contain one.
PdfText read_pdf(const testing::TempHome& home, const std::string& bytes) {
  std::string file = (home.path() / "out.pdf").string();
  write_file_atomic(file, bytes);
  PdfText out;
  out.info = run("pdfinfo '" + file + "'");
  int pages = 0;
  auto at = out.info.find("Pages:");
  if (at != std::string::npos) pages = std::stoi(out.info.substr(at + 6));
  for (int page = 1; page <= pages; ++page)
    out.pages.push_back(run("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + file + "' -"));
  return out;
}

// pdftotext puts line breaks where a text wraps and a form feed after each page, so a long string
// is only found reliably once these are removed.
std::string without_space(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\f' && c != '\r') out += c;
  return out;
}

// Counts matches that do not overlap. part must not be empty, or the search would find the same
// position forever.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

constexpr ExportColumn COLUMNS[] = {{"code", "编号列"}, {"name", "名称列"}, {"price", "售价列"}};

// Row i has the code R and i in four digits, and the price i * 1.5: row 200 is R0200 at 300.0. The
// first SELECT yields its row unconditionally, so a count below 1 still gives one row.
std::vector<store::Row> numbered_rows(store::Db& db, int count) {
  return db.query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "SELECT printf('R%04d', i) AS code, 'Artigo ' || i AS name, i * 1.5 AS price FROM n",
      {count});
}

TEST(ExportPdf, LandscapeA4WithHeaderOnEveryPageAndTheRowCap) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  // 201 rows is the smallest list that goes over the cap of 200.
  std::string bytes = make_pdf(COLUMNS, numbered_rows(db, 201), "Mercado — 商品列表", "导出时间: 2025-01-31 10:00 | 共 201 条");
  PdfText pdf = read_pdf(home, bytes);

  // A4 on its side, 297 x 210 mm, in points of 1/72 inch.
  EXPECT_NE(pdf.info.find("841.89 x 595.276 pts"), std::string::npos) << pdf.info;
  EXPECT_NE(pdf.info.find("Title:           Mercado — 商品列表"), std::string::npos) << pdf.info;
  ASSERT_GE(pdf.pages.size(), 2u);
  std::string all;
  for (const auto& page : pdf.pages) {
    EXPECT_NE(page.find("编号列"), std::string::npos) << "header row on every page";
    EXPECT_NE(page.find("售价列"), std::string::npos);
    all += page;
  }
  EXPECT_NE(pdf.pages[0].find("Mercado — 商品列表"), std::string::npos);
  EXPECT_NE(pdf.pages[0].find("共 201 条"), std::string::npos);
  EXPECT_NE(all.find("R0001"), std::string::npos);
  EXPECT_NE(all.find("R0200"), std::string::npos);
  EXPECT_EQ(all.find("R0201"), std::string::npos) << "row 201 is beyond the cap";
  // Codes up to R0999 contain "R0" once and nothing else in the document does, so the matches
  // equal the printed rows.
  EXPECT_EQ(count_of(all, "R0"), 200);
  EXPECT_NE(all.find("300.0"), std::string::npos) << "reals as in the CSV";
  EXPECT_NE(without_space(all).find("（仅显示前200行，共201行—完整数据请用CSV导出）"), std::string::npos);
}

TEST(ExportPdf, TwoHundredRowsCarryNoNote) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  // Exactly at the cap, so an off-by-one in the comparison would drop a row or add the note.
  PdfText pdf = read_pdf(home, make_pdf(COLUMNS, numbered_rows(db, 200), "T", ""));
  std::string all;
  for (const auto& page : pdf.pages) all += page;
  EXPECT_EQ(count_of(all, "R0"), 200);
  EXPECT_EQ(all.find("仅显示前"), std::string::npos);
}

TEST(ExportPdf, EmptyListHasTheHeaderRowOnly) {
  testing::TempHome home;
  PdfText pdf = read_pdf(home, make_pdf(COLUMNS, {}, "Lojix — 空", "导出时间: 2025-01-31 10:00 | 共 0 条"));
  ASSERT_EQ(pdf.pages.size(), 1u);
  EXPECT_NE(pdf.pages[0].find("名称列"), std::string::npos);
  EXPECT_NE(pdf.pages[0].find("共 0 条"), std::string::npos);
}

TEST(ExportPdf, LongCellsAreCutAtSixtyCharacters) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  // 60 characters, some of them Chinese (cut by characters, not bytes), then 15 more.
  std::string kept = "商品" + std::string("0123456789") + "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";
  // The two Chinese characters take 3 bytes each in UTF-8, and 10 digits, 26 capitals and 22 small
  // letters make 58 more: 60 characters in 64 bytes. A cut at 60 bytes would lose "stuv" and fail
  // the search below.
  ASSERT_EQ(kept.size(), 6u + 58u);
  std::string text = kept + "@@@@@@@@@@@@@@@";
  constexpr ExportColumn one[] = {{"v", "备注列"}};
  auto rows = db.query("SELECT ? AS v, NULL AS w", {text});
  PdfText pdf = read_pdf(home, make_pdf(one, rows, "T", ""));
  std::string flat = without_space(pdf.pages.at(0));
  EXPECT_NE(flat.find(kept), std::string::npos) << flat;
  // '@' occurs only after the 60th character, so a single one would show that the cut came too
  // late.
  EXPECT_EQ(flat.find('@'), std::string::npos);
}

TEST(ExportPdf, TitleNamesTheCompanyOrLojix) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  db.exec_script("CREATE TABLE settings(id INTEGER PRIMARY KEY, company_name TEXT)");
  const ExportConfig& products = *find_export("products");
  // No settings row and a NULL name both fall back to Lojix, while an empty name is kept and
  // leaves the title starting with the separator.
  EXPECT_EQ(pdf_title(db, products), "Lojix — 商品列表");
  db.execute("INSERT INTO settings(id, company_name) VALUES (1, NULL)");
  EXPECT_EQ(pdf_title(db, products), "Lojix — 商品列表");
  db.execute("UPDATE settings SET company_name = '' WHERE id = 1");
  EXPECT_EQ(pdf_title(db, products), " — 商品列表");
  db.execute("UPDATE settings SET company_name = 'Loja & Filhos' WHERE id = 1");
  // The ampersand must come through as typed, not escaped.
  EXPECT_EQ(pdf_title(db, *find_export("tax_queue")), "Loja & Filhos — 税务队列（待上传 e-Fatura）");
}

TEST(ExportPdf, TableRowsAreTheFirstRowsOfTheListAndTheCountIsTheWholeList) {
  testing::TempHome home;
  store::init_db();
  store::Db db = store::get_db();
  // Names fall from P999 to P740 as i rises, and categories alternate, so sorting by name or
  // category gives another order than insertion. Every third product gets two stock rows, 2 and
  // 1.5.
  db.exec_script(
      "INSERT INTO categories (name) VALUES ('B'), ('A');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 260) "
      "INSERT INTO products (barcode, name, category_id, price) SELECT i, 'P' || (1000 - i), 1 + i % 2, i FROM n;"
      "INSERT INTO stock (product_id, variant_id, qty) SELECT id, 0, 2 FROM products WHERE id % 3 = 0;"
      "INSERT INTO stock (product_id, variant_id, qty) SELECT id, 1, 1.5 FROM products WHERE id % 3 = 0;");
  for (const char* key : {"products", "stock"}) {
    const ExportConfig& config = *find_export(key);
    PdfRows rows = read_pdf_rows(db, config);
    // The total counts the whole list, although only 200 rows of cells are returned.
    EXPECT_EQ(rows.total, 260u) << key;
    ASSERT_EQ(rows.cells.size(), 200u) << key;
    // The same rows, in the same order, as the first lines of the CSV.
    std::string csv = export_csv(db, config);
    // Starts after the header line; the 2 skips its CR LF.
    size_t at = csv.find("\r\n") + 2;
    for (size_t r = 0; r < 200; ++r) {
      size_t end = csv.find("\r\n", at);
      // Cells are joined without quoting. This matches the CSV because the seeded values hold no
      // comma, quote or line break.
      std::string line = csv.substr(at, end - at), joined;
      for (size_t c = 0; c < rows.cells[r].size(); ++c) joined += (c ? "," : "") + rows.cells[r][c];
      ASSERT_EQ(joined, line) << key << " row " << r;
      at = end + 2;
    }
  }
  // The third row is a product with both stock rows, so its quantity is 2 + 1.5.
  EXPECT_EQ(read_pdf_rows(db, *find_export("stock")).cells[2][3], "3.5") << "summed variant stock";
}

}  // namespace
}  // namespace lojix::exporter
