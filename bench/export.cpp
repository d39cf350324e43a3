// List export of a large catalogue: the products CSV (100,000 rows) against stepping the same
// query without writing anything, its peak memory against the size of the CSV, and the PDF of
// the same list, which stays at 200 rows.
//
//   scripts/bench export
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "common/paths.h"
#include "documents/layout.h"
#include "export/exporter.h"
#include "store/db.h"
#include "store/schema.h"

namespace {

constexpr int PRODUCTS = 100000;

std::filesystem::path bench_home;

// Has to run before anything else opens the database: it sets the program folder, creates the
// schema and fills the list in one transaction.
void make_catalogue() {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/lojix-bench-export-XXXXXX";
  bench_home = mkdtemp(pattern);
  lojix::set_program_folder(bench_home);
  lojix::store::init_db();
  lojix::store::Db db = lojix::store::get_db();
  lojix::store::Tx tx(db);
  // The products below take category ids 1 + i % 5, that is 1 to 5, which match these five rows
  // when the table starts empty.
  db.exec_script(
      "INSERT INTO categories (name) VALUES ('Mercearia'), ('Bebidas'), ('Limpeza'), ('Higiene'), ('Frescos');");
  // Each value follows from i, so every run exports the same data. Row 12 gets barcode
  // 5600000000012, category 3, price 65, wholesale price 57, cost 39.6 and an expiry date. Every
  // tenth name holds a comma, which a CSV field must quote.
  db.exec_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(PRODUCTS) + ") "
      "INSERT INTO products (barcode, name, category_id, unit, price, wholesale_price, cost, min_stock, expiry_date, "
      "active) SELECT printf('560%010d', i), 'Artigo ' || i || CASE WHEN i % 10 = 0 THEN ', caixa 12' ELSE '' END, "
      "1 + i % 5, 'un', round(50 + (i % 997) * 1.25, 2), CASE WHEN i % 3 = 0 THEN round(45 + (i % 997), 2) ELSE 0 END, "
      "round(30 + (i % 997) * 0.8, 2), i % 20, CASE WHEN i % 4 = 0 THEN '2026-06-30' ELSE '' END, 1 FROM n;");
  tx.commit();
}

const lojix::exporter::ExportConfig& products() { return *lojix::exporter::find_export("products"); }

// The limit: the same rows stepped and every column read, nothing written.
void BM_StepQueryOnly(benchmark::State& state) {
  lojix::store::Db db = lojix::store::get_db();
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    // The length is passed along, so the text need not end in a zero byte. Preparing and
    // finalizing lie inside the loop and count in the measured time.
    sqlite3_prepare_v2(db.handle(), products().sql.data(), static_cast<int>(products().sql.size()), &statement, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // The type is asked before the value is read, because a conversion may change it. Numbers
        // and NULL both go through the double call, which gives 0.0 for NULL.
        if (sqlite3_column_type(statement, i) == SQLITE_TEXT) bytes += sqlite3_column_bytes(statement, i);
        else benchmark::DoNotOptimize(sqlite3_column_double(statement, i));
      }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StepQueryOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ExportCsvProducts(benchmark::State& state) {
  lojix::store::Db db = lojix::store::get_db();
  size_t size = 0;
  for (auto _ : state) {
    std::string csv = lojix::exporter::export_csv(db, products());
    size = csv.size();
    benchmark::DoNotOptimize(csv.data());
  }
  // Decimal megabytes, unlike the MiB of report_memory(): 10,000,000 bytes show as 10 here and as
  // 9.5 there.
  state.counters["csv_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_ExportCsvProducts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ExportPdfProducts(benchmark::State& state) {
  lojix::store::Db db = lojix::store::get_db();
  size_t rows = 0;
  for (auto _ : state) {
    auto cells = lojix::exporter::read_pdf_rows(db, products());
    std::string pdf = lojix::exporter::make_pdf_from_cells(products().columns, cells,
                                                           lojix::exporter::pdf_title(db, products()),
                                                           lojix::exporter::pdf_subtitle(cells.total));
    // The rows laid out in the table; cells.total, which goes into the subtitle, counts the whole
    // list.
    rows = cells.cells.size();
    benchmark::DoNotOptimize(pdf.data());
  }
  state.counters["table_rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ExportPdfProducts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The two halves of the PDF: reading the rows (and counting the list), and laying out the table.
void BM_PdfReadRows(benchmark::State& state) {
  lojix::store::Db db = lojix::store::get_db();
  for (auto _ : state) benchmark::DoNotOptimize(lojix::exporter::read_pdf_rows(db, products()).total);
}
BENCHMARK(BM_PdfReadRows)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PdfLayoutOnly(benchmark::State& state) {
  lojix::store::Db db = lojix::store::get_db();
  // Read once, before the timed loop, so that only the layout is measured; the title is a literal
  // for the same reason, as pdf_title() takes the connection.
  auto cells = lojix::exporter::read_pdf_rows(db, products());
  for (auto _ : state) {
    std::string pdf = lojix::exporter::make_pdf_from_cells(products().columns, cells, "Lojix — 商品列表",
                                                           lojix::exporter::pdf_subtitle(cells.total));
    benchmark::DoNotOptimize(pdf.data());
  }
}
BENCHMARK(BM_PdfLayoutOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The field is given with its colon, as in "VmRSS:", and must start the line. atol skips the
// blanks after it and stops before the unit; -1 means no such line.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Peak resident memory of one operation: the high-water mark is reset first (clear_refs 5).
template <typename Operation>
long peak_growth_kib(Operation&& operation) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // The block above closes the stream, so the reset has happened by now and the peak starts from
  // the current size. With 50,000 KiB here and a peak of 62,000 the growth is 12,000. Heap pages
  // kept from earlier work are already in this figure.
  long before = status_kib("VmRSS:");
  operation();
  return status_kib("VmHWM:") - before;
}

void report_memory() {
  lojix::store::Db db = lojix::store::get_db();
  // Warm the page cache of the connection so it is not counted as the export's memory.
  lojix::exporter::export_csv(db, products());
  size_t csv_size = 0;
  // The string is gone when the lambda returns, but the high-water mark still includes it; only
  // its size is carried out.
  long csv_growth = peak_growth_kib([&] {
    std::string csv = lojix::exporter::export_csv(db, products());
    csv_size = csv.size();
  });
  // For comparison: the same rows collected first, then written.
  long collected_growth = peak_growth_kib([&] {
    // The rows and the finished CSV are alive together here, so the peak holds both.
    auto rows = db.query(products().sql);
    std::string csv = lojix::exporter::make_csv(products().columns, rows);
    benchmark::DoNotOptimize(csv.data());
  });
  // In KiB like the growth figures, so the ratios need no conversion: 12,000 over a CSV of 10,000
  // prints as 1.20 x.
  double csv_kib = static_cast<double>(csv_size) / 1024;
  std::printf("memory: CSV %.1f MiB; peak growth streaming %.1f MiB (%.2f x the CSV); rows collected first "
              "%.1f MiB (%.2f x)\n",
              csv_kib / 1024, csv_growth / 1024.0, csv_growth / csv_kib, collected_growth / 1024.0,
              collected_growth / csv_kib);
}

}  // namespace

int main(int argc, char** argv) {
  make_catalogue();
  lojix::documents::warm_up_fonts();
  // Runs ahead of the benchmarks, so that the memory they leave in the process does not blur the
  // growth figures.
  report_memory();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(bench_home, ignored);
  return 0;
}
