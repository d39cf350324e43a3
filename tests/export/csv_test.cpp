// The CSV of the list exports: byte-order mark, CR LF, quoting, and how each kind of value is
// written, both from collected rows and from the streaming export.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/exporter.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace lojix::exporter {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

constexpr ExportColumn ONE_COLUMN[] = {{"v", "值"}};

// The CSV line of one value in a single-column export, without the header.
std::string csv_line_of(store::Db& db, const std::string& select) {
  std::vector<store::Row> rows = db.query("SELECT " + select + " AS v");
  std::string csv = make_csv(ONE_COLUMN, rows);
  std::string header = std::string(BOM) + "值\r\n";
  EXPECT_TRUE(csv.starts_with(header)) << csv;
  return csv.substr(header.size());
}

TEST(ExportCsv, ValuesAreWrittenAsStoredAndQuotedOnlyWhenNeeded) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  struct Case {
    const char* select;
    const char* line;
  } cases[] = {
      {"42", "42\r\n"},
      {"-7", "-7\r\n"},
      {"0", "0\r\n"},
      {"9007199254740993", "9007199254740993\r\n"},  // integers are not squeezed through a double
      {"100.0", "100.0\r\n"},
      {"12.5", "12.5\r\n"},
      {"0.1 + 0.2", "0.30000000000000004\r\n"},
      {"-0.5", "-0.5\r\n"},
      {"1234567.89", "1234567.89\r\n"},
      {"NULL", "\r\n"},
      {"''", "\r\n"},
      {"'talao'", "talao\r\n"},
      {"'  espaço '", "  espaço \r\n"},
      {"'收银台 1'", "收银台 1\r\n"},
      {"'Silva, Lda'", "\"Silva, Lda\"\r\n"},
      {"'a \"b\" c'", "\"a \"\"b\"\" c\"\r\n"},
      {"'\"'", "\"\"\"\"\r\n"},
      {"'linha' || char(10) || 'dois'", "\"linha\ndois\"\r\n"},
      {"'cr' || char(13)", "\"cr\r\"\r\n"},
      {"'semi;colon'", "semi;colon\r\n"},
      {"'12.50'", "12.50\r\n"},  // a text that looks like a number stays as typed
  };
  for (const Case& c : cases) EXPECT_EQ(csv_line_of(db, c.select), c.line) << c.select;
}

// A text a spreadsheet would run as a formula is written with a leading apostrophe; phone numbers,
// signed numbers and plain texts stay exactly as they are.
TEST(ExportCsv, FormulaCellsAreDefused) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  struct Case {
    const char* select;
    const char* line;
  } cases[] = {
      {"'=HYPERLINK(\"http://x.example\",\"Ana\")'", "\"'=HYPERLINK(\"\"http://x.example\"\",\"\"Ana\"\")\"\r\n"},
      {"'=1+1'", "'=1+1\r\n"},
      {"'@SUM(A1)'", "'@SUM(A1)\r\n"},
      {"'+cmd|x'", "'+cmd|x\r\n"},
      {"'-2+3+cmd'", "'-2+3+cmd\r\n"},
      {"char(9) || '=1'", "'\t=1\r\n"},
      {"char(13) || 'A1'", "\"'\rA1\"\r\n"},
      {"'+238 999 0002'", "+238 999 0002\r\n"},
      {"'+(238) 999-00/02'", "+(238) 999-00/02\r\n"},
      {"'-12,50'", "\"-12,50\"\r\n"},
      {"'-'", "-\r\n"},
      {"'a=b'", "a=b\r\n"},
      {"-3", "-3\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_line_of(db, c.select), c.line) << c.select;
}

TEST(ExportCsv, HeaderOrderAndMissingMembers) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  constexpr ExportColumn columns[] = {{"b", "B, the second"}, {"absent", "缺"}, {"a", "A"}};
  std::vector<store::Row> rows = db.query("SELECT 1 AS a, 'x' AS b, 3 AS unused UNION ALL SELECT 2, 'y', 4");
  EXPECT_EQ(make_csv(columns, rows), std::string(BOM) + "\"B, the second\",缺,A\r\nx,,1\r\ny,,2\r\n");
  EXPECT_EQ(make_csv(columns, {}), std::string(BOM) + "\"B, the second\",缺,A\r\n");
}

TEST(ExportCsv, StreamingExportWritesTheSameBytesAsCollectedRows) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  db.exec_script(
      "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER, note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO items(name, price, qty, note) SELECT 'Artigo, n.º ' || i, i * 1.25, i % 7, "
      "CASE WHEN i % 5 = 0 THEN NULL ELSE 'nota \"' || i || '\"' END FROM n;");
  constexpr ExportColumn columns[] = {
      {"name", "名称"}, {"price", "售价"}, {"qty", "数量"}, {"note", "备注"}, {"nothing", "空"}};
  ExportConfig config{"items", "", "", "SELECT name, price, qty, note FROM items ORDER BY id", columns};
  std::string streamed = export_csv(db, config);
  EXPECT_EQ(streamed, make_csv(columns, db.query(config.sql)));
  EXPECT_NE(streamed.find("\"Artigo, n.º 2999\",3748.75,3,\"nota \"\"2999\"\"\",\r\n"), std::string::npos);
  EXPECT_NE(streamed.find("\"Artigo, n.º 5\",6.25,5,,\r\n"), std::string::npos);
}

TEST(ExportCsv, StreamingExportCrossesBufferBlocksIntact) {
  testing::TempHome home;
  store::Db db = store::Db::open(home.path() / "t.db");
  // About 3 MB of CSV, so the output spans several 1 MiB blocks with rows cut at their edges.
  db.exec_script(
      "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
      "INSERT INTO items(name) SELECT printf('%06d', i) || '-' || hex(randomblob(45)) FROM n;");
  constexpr ExportColumn columns[] = {{"id", "id"}, {"name", "名称"}};
  ExportConfig config{"items", "", "", "SELECT id, name FROM items ORDER BY id", columns};
  std::string streamed = export_csv(db, config);
  EXPECT_GT(streamed.size(), 2u << 20);
  EXPECT_EQ(streamed, make_csv(columns, db.query(config.sql)));
}

}  // namespace
}  // namespace lojix::exporter
