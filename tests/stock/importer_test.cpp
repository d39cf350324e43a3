// The product import on small files made here: CSV in the encodings other systems write, workbooks
// written by libxlsxwriter (shared and inline strings, numbers stored as text, formulas, dates in
// both date systems, the active sheet), broken files, the header guess and the import rules.
#include <gtest/gtest.h>

#include <iconv.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <filesystem>

#include "common/files.h"
#include "common/json_input.h"
#include "stock/importer.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

// Converts in one iconv call into a buffer sized for the worst case, then cuts off what was not
// used. For "é," to Latin-1 the input is 3 bytes and the buffer 20; 2 bytes are written, out_left
// ends at 18 and the result has size 2. The const_cast only serves iconv's signature, as the input
// bytes are not changed. A character that the target encoding lacks fails the expectation.
std::string encode(const std::string& utf8, const char* to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  std::string out(utf8.size() * 4 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), out_left = out.size();
  char* at = out.data();
  EXPECT_NE(iconv(cd, &in, &in_left, &at, &out_left), static_cast<size_t>(-1)) << to;
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// Drops the kind of each cell so that rows compare with plain strings. Tests that care about
// numbers or booleans look at preview_values instead.
std::vector<std::string> texts(const stock::ImportRow& row) {
  std::vector<std::string> out;
  for (const auto& cell : row) out.push_back(cell.text);
  return out;
}

// Replaces one member of a ZIP file with new content.
void replace_member(const std::filesystem::path& path, const char* name, const std::string& content) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(archive, nullptr);
  // The last argument of zip_source_buffer, 1, hands the buffer to libzip, which releases it with
  // free. It therefore has to come from malloc and must not be freed here.
  char* copy = static_cast<char*>(malloc(content.size()));
  memcpy(copy, content.data(), content.size());
  zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
  zip_int64_t index = zip_name_locate(archive, name, 0);
  ASSERT_GE(index, 0) << name;
  ASSERT_EQ(zip_file_replace(archive, index, source, 0), 0);
  // libzip writes the changed archive only on closing, so a failure to save shows up here and not
  // at the replace.
  ASSERT_EQ(zip_close(archive), 0);
}

class Importer : public DomainTest {
 protected:
  // Lies under the test's home, apart from the directory where the importer keeps uploads. It is
  // initialised before the constructor body runs, which then creates it.
  std::filesystem::path dir = home.path() / "fixtures";
  Importer() { std::filesystem::create_directories(dir); }

  // Sheet 1 is a decoy; sheet 2, "Produtos", is the active one.
  std::filesystem::path workbook(bool inline_strings, bool date1904) {
    // The name tells the variants apart, from "shared.xlsx" to "inline1904.xlsx", so no workbook
    // overwrites another in the same test.
    std::filesystem::path path = dir / (std::string(inline_strings ? "inline" : "shared") + (date1904 ? "1904" : "") + ".xlsx");
    lxw_workbook_options options = {};
    // With constant_memory libxlsxwriter writes strings into the sheet itself and not into the
    // shared table. It also flushes a row as soon as a later one is begun, so the cells below must
    // be written in row order; a late write to an earlier row would be lost.
    options.constant_memory = inline_strings ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* decoy = workbook_add_worksheet(book, "Outra");
    worksheet_write_string(decoy, 0, 0, "Nada", nullptr);
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Produtos");
    lxw_format* custom_date = workbook_add_format(book);
    format_set_num_format(custom_date, "dd/mm/yyyy");
    lxw_format* builtin_date = workbook_add_format(book);
    format_set_num_format_index(builtin_date, 14);
    // A number format that is not a date, with letters in its quoted part. The 99.5 written with
    // it must still be read as a number.
    lxw_format* money = workbook_add_format(book);
    format_set_num_format(money, "#,##0.00 \"CVE\"");
    const char* headers[] = {"Código", "Nome", "Preço", "Stock", "Validade", "IVA", "Activo"};
    for (int c = 0; c < 7; ++c) worksheet_write_string(sheet, 0, c, headers[c], nullptr);
    lxw_datetime march = {2027, 3, 1, 0, 0, 0};
    // The half-day time gives the serial a fraction, 18.5 / 24 or about 0.77, so this cell checks
    // the time of day as well as the date.
    lxw_datetime eve = {2026, 12, 31, 18, 30, 0};
    // A serial counts days from the start of the chosen date system, so the same day is 1462 lower
    // in the 1904 one. The flag passed here has to agree with the one patched into the file below,
    // or the dates would read about four years off.
    double march_serial = lxw_datetime_to_excel_date_epoch(&march, date1904);
    double eve_serial = lxw_datetime_to_excel_date_epoch(&eve, date1904);
    worksheet_write_number(sheet, 1, 0, 5601234567890, nullptr);
    worksheet_write_string(sheet, 1, 1, "Arroz & Cia", nullptr);
    worksheet_write_string(sheet, 1, 2, "1 234,50", nullptr);  // a number stored as text
    // The library does not calculate formulas; the 10 is stored as the cached result, and that is
    // what the reader must return.
    worksheet_write_formula_num(sheet, 1, 3, "=2*5", nullptr, 10);
    worksheet_write_number(sheet, 1, 4, march_serial, custom_date);
    worksheet_write_boolean(sheet, 1, 6, 1, nullptr);  // column 5 left empty
    worksheet_write_string(sheet, 2, 0, "A-2", nullptr);
    worksheet_write_string(sheet, 2, 1, "Óleo", nullptr);
    worksheet_write_number(sheet, 2, 2, 99.5, money);
    worksheet_write_number(sheet, 2, 3, 3, nullptr);
    worksheet_write_number(sheet, 2, 4, eve_serial, builtin_date);
    worksheet_write_number(sheet, 2, 5, 0, nullptr);
    worksheet_write_boolean(sheet, 2, 6, 0, nullptr);
    worksheet_write_string(sheet, 4, 1, "Sal", nullptr);  // row 4 (index 3) left out
    // Makes the second sheet the active one. A reader that simply took the first sheet would find
    // only "Nada".
    worksheet_activate(sheet);
    EXPECT_EQ(workbook_close(book), LXW_NO_ERROR);
    if (date1904) {
      auto xml = read_file_from_zip(path, "xl/workbook.xml");
      size_t at = xml.find("<workbookPr");
      EXPECT_NE(at, std::string::npos);
      // 11 is the length of "<workbookPr", so the attribute lands right after the element name and
      // before those already there.
      xml.insert(at + 11, " date1904=\"1\"");
      replace_member(path, "xl/workbook.xml", xml);
    }
    return path;
  }

  // Reads the whole member in one go, into a string sized from zip_stat, so the member has to
  // exist in the archive. zip_discard closes the archive without writing anything back.
  static std::string read_file_from_zip(const std::filesystem::path& path, const char* name) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    zip_stat_t stat;
    zip_stat(archive, name, 0, &stat);
    std::string data(stat.size, '\0');
    zip_file_t* file = zip_fopen(archive, name, 0);
    zip_fread(file, data.data(), stat.size);
    zip_fclose(file);
    zip_discard(archive);
    return data;
  }
};

TEST_F(Importer, ReadsCsvInEachEncodingByTheRule) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> header, first;
  };
  // The expected texts are UTF-8 whatever the input was. The BOM must not stick to the first
  // header, and neither must the carriage return to the last cell of a line. In the Latin-1 row
  // "é," is the bytes E9 2C, and 2C is below the range of a GBK second byte.
  const Case cases[] = {
      {"GBK with Chinese headers", encode("条码,名称,售价,库存,分类\n6901,大米,12.5,3,粮油\n", "GBK"),
       {"条码", "名称", "售价", "库存", "分类"}, {"6901", "大米", "12.5", "3", "粮油"}},
      {"GB18030 beyond GBK", encode("名称,售价\n\xF0\x9F\x8D\x9A 米饭,5\n", "GB18030"), {"名称", "售价"},
       {"\xF0\x9F\x8D\x9A 米饭", "5"}},
      {"UTF-8 with BOM", "\xEF\xBB\xBFNome,Preço\r\nArroz,100\r\n", {"Nome", "Preço"}, {"Arroz", "100"}},
      {"UTF-8 without BOM", "Nome,Preço\nPão,\"1 234,50\"\n", {"Nome", "Preço"}, {"Pão", "1 234,50"}},
      // GBK is tried first and accepts many Latin-1 letter pairs; "é," is not GBK, so this file reads as Latin-1.
      {"Latin-1", encode("Designação,Preço\nCafé,\"1 234,50\"\n", "ISO-8859-1"), {"Designação", "Preço"},
       {"Café", "1 234,50"}},
      {"quotes, doubled quotes and a line break inside", "Nome,Nota\n\"Vinho \"\"Fogo\"\"\",\"linha 1\nlinha 2\"\n",
       {"Nome", "Nota"}, {"Vinho \"Fogo\"", "linha 1\nlinha 2"}},
      {"semicolons are not separators", "Nome;Preço\nArroz;100\n", {"Nome;Preço"}, {"Arroz;100"}},
  };
  for (const Case& c : cases) {
    auto table = stock::parse_bytes(".csv", c.bytes);
    ASSERT_TRUE(table) << c.what;
    ASSERT_GE(table->size(), 2u) << c.what;
    EXPECT_EQ(texts((*table)[0]), c.header) << c.what;
    EXPECT_EQ(texts((*table)[1]), c.first) << c.what;
  }
  // A blank line is a data row without cells, and counts in the total.
  auto table = stock::parse_csv("Nome\nA\n\nB\n");
  ASSERT_EQ(table.size(), 4u);
  EXPECT_TRUE(table[2].empty());
  // The header is not counted: A, the blank line and B make 3.
  EXPECT_EQ(stock::preview_values(table)["total"], 3);
}

TEST_F(Importer, ReadsTheActiveSheetOfAWorkbook) {
  for (bool inline_strings : {false, true}) {
    for (bool date1904 : {false, true}) {
      SCOPED_TRACE(std::string(inline_strings ? "inline strings" : "shared strings") + (date1904 ? ", 1904" : ", 1900"));
      auto table = stock::parse_file(workbook(inline_strings, date1904));
      ASSERT_TRUE(table);
      // Rows 0 to 4, with the missing row 3 filled in, so positions in the table match those in
      // the sheet. All four variants must give the same table.
      ASSERT_EQ(table->size(), 5u);
      EXPECT_EQ(texts((*table)[0]), (std::vector<std::string>{"Código", "Nome", "Preço", "Stock", "Validade", "IVA", "Activo"}));
      EXPECT_EQ(texts((*table)[1]), (std::vector<std::string>{"5601234567890", "Arroz & Cia", "1 234,50", "10",
                                                               "2027-03-01 00:00:00", "", "True"}));
      EXPECT_EQ(texts((*table)[2]),
                (std::vector<std::string>{"A-2", "Óleo", "99.5", "3", "2026-12-31 18:30:00", "0", "False"}));
      EXPECT_EQ((*table)[3].size(), 7u);  // the row the sheet leaves out, empty, as wide as the others
      EXPECT_EQ((*table)[4][1].text, "Sal");
      json preview = stock::preview_values(*table);
      // The preview keeps the kinds that texts() drops: numbers and the boolean arrive as JSON
      // values, the number stored as text stays a string and the empty cell is "".
      EXPECT_EQ(preview["sample"][0], json::parse(R"([5601234567890, "Arroz & Cia", "1 234,50", 10,
                                                      "2027-03-01 00:00:00", "", true])"));
      EXPECT_EQ(preview["sample"][1][2], 99.5);
      EXPECT_EQ(preview["total"], 4);
      // "Activo" matches no field, so column 6 is absent from the map.
      EXPECT_EQ(preview["map"], json::parse(R"({"name":1,"barcode":0,"price":2,"stock":3,"vat_rate":5,"expiry":4})"));
    }
  }
}

TEST_F(Importer, FilesThatAreNeitherAreRefusedWithoutACrash) {
  auto good = workbook(false, false);
  std::string bytes = *read_file(good);
  std::filesystem::path without_sheets = dir / "empty.xlsx";
  // The copy is edited and the good workbook stays whole; its bytes, read above, are used for the
  // truncated case.
  std::filesystem::copy_file(good, without_sheets);
  std::string xml = read_file_from_zip(without_sheets, "xl/workbook.xml");
  size_t open = xml.find("<sheets>"), close = xml.find("</sheets>");
  ASSERT_NE(open, std::string::npos);
  // Swaps the sheet list for an empty element: the text before "<sheets>", then "<sheets/>", then
  // what follows the 9 characters of "</sheets>". The file is still a readable ZIP, so only the
  // lack of sheets can cause the refusal.
  replace_member(without_sheets, "xl/workbook.xml", xml.substr(0, open) + "<sheets/>" + xml.substr(close + 9));
  const std::pair<const char*, std::string> cases[] = {
      {"a renamed PDF", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer\n%%EOF\n"},
      {"a truncated ZIP", bytes.substr(0, bytes.size() / 2)},
      {"a workbook without sheets", *read_file(without_sheets)},
      {"nothing", ""},
  };
  for (const auto& [what, content] : cases) {
    EXPECT_FALSE(stock::parse_bytes(".xlsx", content)) << what;
    // The upper-case suffix is accepted as a workbook, which is why the error speaks of the
    // content and not of the file type.
    auto answer = stock::import_preview("catalogo.XLSX", content);
    EXPECT_EQ(answer.status, 400) << what;
    EXPECT_EQ(answer.body["error"], "文件为空或无法解析") << what;
  }
  // The first line is the header row. Here it is blank, and the file is refused even though the
  // next line has text.
  EXPECT_EQ(stock::import_preview("catalogo.csv", "\nNome\n").body["error"], "文件为空或无法解析");
  EXPECT_EQ(stock::import_preview("catalogo.pdf", "x").body["error"], "仅支持 CSV / Excel (.xlsx) 文件");
  EXPECT_EQ(stock::import_preview("", "x").body["error"], "请选择文件");
  EXPECT_FALSE(std::filesystem::exists(stock::IMPORT_DIR() / "import.xlsx"));
}

TEST_F(Importer, GuessesTheColumnMapInTheTablesOrder) {
  struct Case {
    std::vector<std::string> headers;
    json map;
  };
  // A column serves one field at most: "Código Artigo" becomes the name and so leaves no barcode.
  // The first match wins, so "Preço grossista" takes price before the plain "Preço" is reached.
  // Blanks around a header and upper case do not matter, but "IVA %" is not taken for "IVA".
  const Case cases[] = {
      {{"Código Artigo", "Designação", "Preço"}, {{"name", 0}, {"price", 2}}},
      {{"Preço grossista", "Preço"}, {{"price", 0}}},
      {{"Nome", "Preço de custo", "Preço de venda"}, {{"name", 0}, {"cost", 1}, {"price", 2}}},
      {{"Nome", "IVA"}, {{"name", 0}, {"vat_rate", 1}}},
      {{"Nome", "IVA %"}, {{"name", 0}}},
      {{" 商品名称 ", "条形码", "零售价", "批发价", "库存"},
       {{"name", 0}, {"barcode", 1}, {"price", 2}, {"wholesale_price", 3}, {"stock", 4}}},
      {{"PRODUCT", "EAN", "CATEGORIA", "UNIDADE"}, {{"name", 0}, {"barcode", 1}, {"category", 2}, {"unit", 3}}},
  };
  for (const Case& c : cases) {
    stock::ImportRow row;
    for (const auto& header : c.headers) row.push_back({stock::ImportCell::Kind::text, header});
    json got = json::object();
    for (const auto& [field, column] : stock::detect_map(row)) got[field] = column;
    EXPECT_EQ(got, c.map) << c.headers[0];
  }
}

TEST_F(Importer, ReadsNumbersByItsOwnRule) {
  // Text that cannot be read gives 0, the same as an empty cell. In "1 234,50" the blank groups
  // and the comma is decimal, giving 1234.5, but "1.234,50" has two marks and gives 0. "1e3" is
  // 1000 here, though the add form refuses it.
  const std::pair<const char*, double> cases[] = {
      {"1 234,50", 1234.5}, {"1.234,50", 0}, {"15%", 0}, {"", 0}, {"12", 12}, {"-3,5", -3.5},
      {"1e3", 1000},        {"nan", 0},      {"inf", 0}, {"0x10", 0}, {"+7", 7},
  };
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(stock::_num(text), want) << text;
}

TEST_F(Importer, ImportsCreatesSkipsAndUpdatesByBarcode) {
  // Differs from the 15 that a blank rate gets in the add form, so a product with 12 can only have
  // taken the setting.
  set_setting("vat_rate", 12.0);
  auto table = stock::parse_csv(
      "Código,Nome,Preço,Stock,Categoria,IVA,Unidade\n"
      "111,Arroz,150,10,Mercearia,0,\n"
      ",Sem código,20,1,,15,kg\n"
      "222,,5,5,,,\n"
      "333,Feijão,\"1 200,5\",2.5,Mercearia,23,saco\n");
  auto map = stock::detect_map(table[0]);
  ASSERT_EQ(map.at("category"), 4);
  // Each call imports the same table in a transaction of its own, so the second run meets the
  // committed rows of the first.
  auto run = [&](const char* dedupe) {
    store::Tx tx(db);
    auto result = stock::import_rows(db, table, map, dedupe);
    tx.commit();
    return result;
  };
  auto first = run("skip");
  EXPECT_EQ(first.created, 3);
  EXPECT_EQ(first.skipped, 1);  // the row without a name
  auto arroz = db.query_one("SELECT * FROM products WHERE barcode = '111'");
  EXPECT_DOUBLE_EQ(arroz->real("vat_rate"), 12);  // 0 takes the shop's rate
  EXPECT_EQ(arroz->text("unit"), "un");
  EXPECT_DOUBLE_EQ(stock_of(arroz->integer("id")), 10);
  EXPECT_DOUBLE_EQ(db.scalar("SELECT price FROM products WHERE barcode = '333'").as_double(), 1200.5);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM categories WHERE name = 'Mercearia'").as_int(), 1);
  EXPECT_EQ(count("stock_movements"), 0);

  auto second = run("");
  // An empty dedupe mode works like "skip": 111 and 333 exist already and 222 still has no name,
  // which makes 3 skipped.
  EXPECT_EQ(second.created, 1);  // rows without barcode are created again
  EXPECT_EQ(second.skipped, 3);

  // Moves the quantity away from the imported 10, so an update that put the first figure back
  // would be noticed.
  db.execute("UPDATE stock SET qty = 7 WHERE product_id = ?", {arroz->integer("id")});
  auto without_category = stock::parse_csv("Código,Nome,Preço\n111,Arroz Agulha,175\n");
  store::Tx tx(db);
  auto updated = stock::import_rows(db, without_category, stock::detect_map(without_category[0]), "update");
  tx.commit();
  EXPECT_EQ(updated.updated, 1);
  auto after = db.query_one("SELECT * FROM products WHERE barcode = '111'");
  EXPECT_EQ(after->text("name"), "Arroz Agulha");
  // The update also writes the category. With no such column in the file, the product loses the
  // one that the first run gave it.
  EXPECT_TRUE(after->is_null("category_id"));
  EXPECT_DOUBLE_EQ(stock_of(arroz->integer("id")), 7);  // the quantity on hand is left alone
}

TEST_F(Importer, AFailedInsertIsReportedByRowAndTheOthersGoOn) {
  // The trigger makes the database itself refuse one row. ABORT undoes only the failing statement
  // and leaves the transaction open, so rows before and after it can still be committed.
  db.exec_script("CREATE TRIGGER refuse_broken BEFORE INSERT ON products WHEN NEW.name = 'Partido' "
                 "BEGIN SELECT RAISE(ABORT, 'recusado'); END;");
  auto table = stock::parse_csv("Nome,Stock\nBom,1\nPartido,2\nOutro,3\n");
  store::Tx tx(db);
  auto result = stock::import_rows(db, table, stock::detect_map(table[0]), "skip");
  tx.commit();
  EXPECT_EQ(result.created, 2);
  ASSERT_EQ(result.errors.size(), 1u);
  // Rows are numbered as in the file, with the header as 1: Bom is 2 and Partido 3.
  EXPECT_EQ(result.errors[0], "行3（Partido）: recusado");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM stock s JOIN products p ON p.id = s.product_id WHERE p.name = 'Outro'").as_int(), 1);
}

TEST_F(Importer, TheRunImportsTheStoredUploadOnceInOneTransaction) {
  std::string csv = "Nome,Preço,Stock\nArroz,150,10\nMassa,80,5\n";
  auto preview = stock::import_preview("lista.CSV", csv);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body["file"], "import.csv");
  // CSV cells have no kind, so the numbers appear as strings, unlike those of a workbook.
  EXPECT_EQ(preview.body["sample"], json::parse(R"([["Arroz","150","10"],["Massa","80","5"]])"));
  // A map value that is not an integer ends the request with nothing stored, the upload kept.
  std::string before = tables_digest();
  // The name column is valid and only the price is not, so the unchanged digest shows that the map
  // is checked before any row is stored.
  EXPECT_THROW(stock::import_run(db, {{"file", "import.csv"}, {"map", {{"name", 0}, {"price", 1.5}}}}, actor_with({})),
               BadValue);
  EXPECT_EQ(tables_digest(), before);
  // Only the final component names the file.
  auto answer = stock::import_run(db, {{"file", "../../etc/import.csv"}, {"map", {{"name", "0"}, {"price", 1}}}},
                                  actor_with({}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["created"], 2);
  // A successful run removes the upload, so the same request sent again finds no file and answers
  // that it has expired.
  EXPECT_FALSE(std::filesystem::exists(stock::IMPORT_DIR() / "import.csv"));
  auto again = stock::import_run(db, {{"file", "import.csv"}}, actor_with({}));
  EXPECT_EQ(again.body["error"], "文件已过期，请重新上传");
}

}  // namespace
}  // namespace lojix::testing
