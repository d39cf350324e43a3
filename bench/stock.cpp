// Stock and purchasing figures, each next to a baseline measured in the same run:
//  1. the import of a ~3 MiB CSV of ~40,000 new products (goal <= 2 s median), against the same
//     rows inserted straight into SQLite with prepared statements; peak memory against the file;
//  2. the import of an XLSX of 20,000 rows (goal <= 2 s);
//  3. GET /stock and GET /products with 20,000 products (goal <= 20 ms median), next to a GET of
//     an indexed barcode lookup on the same connection (the transport alone);
//  4. a purchase of 50 lines over HTTP (goal <= 5 ms), as a ratio to the raw 10-line checkout of
//     bench/raw_checkout.h.
//
//   scripts/bench stock
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "measure.h"
#include "../tests/pos/load_runner.h"
#include "common/files.h"
#include "common/password.h"
#include "raw_checkout.h"
#include "stock/importer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double millis_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}
using lojix::bench::median;
// Only a word for the printed line. A missed goal does not change the exit status of main.
const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// Peak resident memory (kB) since the last reset.
long peak_kb() {
  // The line looks like "VmHWM:   51234 kB". substr(6) cuts the label, and stol skips the blanks
  // and stops at the unit, giving 51234. The result is 0 if the file or the line is missing, as on
  // systems without Linux's /proc.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
// The resident memory at this moment, read the same way as the peak. import_peak_kb uses it as the
// starting level.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
// Writing 5 to clear_refs makes Linux set the peak back to the current resident size, so a later
// peak_kb sees only what came after.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string catalogue_csv(int rows) {
  std::string csv = "Código,Nome,Categoria,Unidade,Custo,Preço,Preço grossista,Stock,IVA,Validade\n";
  // A fixed seed gives the same file on each run, so the figures can be compared.
  std::mt19937 random(7);
  const char* categories[] = {"Mercearia", "Bebidas", "Limpeza", "Higiene", "Frescos", "Ferragens"};
  for (int i = 0; i < rows; ++i) {
    // The barcodes count up from a fixed base, so no two rows share one and the import's "skip"
    // for duplicates leaves none out. raw_import_ms reads these columns by position, so their
    // order must not change without it.
    csv += std::to_string(5620000000000LL + i) + ",Artigo de teste embalagem " + std::to_string(i) + "," +
           categories[random() % 6] + ",unidade," + std::to_string(50 + random() % 500) + "," +
           std::to_string(100 + random() % 900) + ",0," + std::to_string(random() % 100) + ",15,\n";
  }
  return csv;
}

// Keeps the first 11 products and removes everything the benchmarks added. Stock rows go before
// the products they point to. Each import round needs this, or the same barcodes would already be
// there and be skipped.
void clear_catalogue(lojix::store::Db& db) {
  lojix::store::Tx tx(db);
  db.execute("DELETE FROM stock WHERE product_id > 11");
  db.execute("DELETE FROM products WHERE id > 11");
  tx.commit();
}

// The same new rows written straight into SQLite: one prepared insert each for product and stock.
double raw_import_ms(lojix::store::Db& db, const lojix::stock::ImportTable& table) {
  // The clock covers preparing the statements, the inserts and the commit. Parsing the file is not
  // in it, while the import it is compared with does its own reading.
  auto begin = Clock::now();
  sqlite3* handle = db.handle();
  sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* product = nullptr;
  sqlite3_stmt* stock = nullptr;
  sqlite3_prepare_v2(handle, "INSERT INTO products (barcode, name, price, cost) VALUES (?, ?, ?, ?)", -1, &product, nullptr);
  sqlite3_prepare_v2(handle, "INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, ?)", -1, &stock, nullptr);
  // Row 0 holds the headers, so the data starts at 1.
  for (size_t i = 1; i < table.size(); ++i) {
    const auto& row = table[i];
    // SQLITE_STATIC makes SQLite use the text without copying it. That holds because table
    // outlives the step.
    sqlite3_bind_text(product, 1, row[0].text.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(product, 2, row[1].text.c_str(), -1, SQLITE_STATIC);
    // The columns follow the order of catalogue_csv: 5 is the price and 4 the cost, while the
    // statement takes price before cost.
    sqlite3_bind_double(product, 3, std::atof(row[5].text.c_str()));
    sqlite3_bind_double(product, 4, std::atof(row[4].text.c_str()));
    sqlite3_step(product);
    sqlite3_reset(product);
    // The new product's id has to be read here, before the stock insert below replaces the last
    // rowid.
    sqlite3_bind_int64(stock, 1, sqlite3_last_insert_rowid(handle));
    sqlite3_bind_double(stock, 2, std::atof(row[7].text.c_str()));
    sqlite3_step(stock);
    sqlite3_reset(stock);
  }
  sqlite3_finalize(product);
  sqlite3_finalize(stock);
  sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  return millis_since(begin);
}

// import_run over a stored upload, as the page's second step runs it.
double run_import_ms(lojix::store::Db& db, const std::string& name, const std::string& bytes, const nlohmann::json& map,
                     int* created) {
  // The upload is stored before the clock starts, so only import_run itself is timed.
  lojix::write_file_atomic(lojix::stock::IMPORT_DIR() / name, bytes);
  auto begin = Clock::now();
  auto answer = lojix::stock::import_run(db, {{"file", name}, {"map", map}, {"dedupe", "skip"}}, {});
  double ms = millis_since(begin);
  *created = answer.body.value("created", -1);
  return ms;
}

// The memory one import takes, measured in a child process of its own so that what the allocator
// kept from earlier rounds does not hide it: peak resident memory during the run minus resident
// memory before it, in kB.
long import_peak_kb(const std::string& name, const std::string& bytes, const nlohmann::json& map) {
  // The file is written by the parent, so the buffers used for that do not count in the child's
  // figure. The rows the child imports stay in the database, and the caller has to clear them
  // before the next import.
  lojix::write_file_atomic(lojix::stock::IMPORT_DIR() / name, bytes);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // The child asks for a database of its own, since a SQLite connection must not be carried
    // across a fork.
    lojix::store::Db db = lojix::store::get_db();
    long before = resident_kb();
    // The starting level is read first and the peak reset after it, so their difference is the
    // growth during the import: from 50,000 kB to a peak of 90,000 kB gives 40,000.
    reset_peak();
    lojix::stock::import_run(db, {{"file", name}, {"map", map}, {"dedupe", "skip"}}, {});
    long used = peak_kb() - before;
    ssize_t written = write(pipe_ends[1], &used, sizeof used);
    // _exit skips the exit handlers and stdio buffers copied from the parent. With exit, text
    // still waiting in the parent's stdout buffer could be printed twice.
    _exit(written == sizeof used ? 0 : 1);
  }
  // The parent has to close its write end, or the read below would never see the end of the pipe
  // if the child died without writing.
  close(pipe_ends[1]);
  long used = -1;
  // Anything but a whole long counts as failure and gives -1.
  if (read(pipe_ends[0], &used, sizeof used) != sizeof used) used = -1;
  close(pipe_ends[0]);
  // Collects the child so that it does not stay behind as a zombie.
  waitpid(child, nullptr, 0);
  return used;
}

// Goes through a temporary file because the library writes the workbook to a path. The process id
// in the name keeps parallel runs apart.
std::string workbook_bytes(int rows) {
  fs::path path = fs::temp_directory_path() / ("lojix-bench-" + std::to_string(::getpid()) + ".xlsx");
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Produtos");
  lxw_format* date = workbook_add_format(book);
  format_set_num_format(date, "dd/mm/yyyy");
  const char* headers[] = {"Código", "Nome", "Categoria", "Custo", "Preço", "Stock", "Validade"};
  for (int c = 0; c < 7; ++c) worksheet_write_string(sheet, 0, c, headers[c], nullptr);
  for (int i = 1; i <= rows; ++i) {
    // The barcode is stored as a number, as spreadsheets often hold it. Thirteen digits fit a
    // double exactly.
    worksheet_write_number(sheet, i, 0, 5630000000000.0 + i, nullptr);
    worksheet_write_string(sheet, i, 1, ("Artigo " + std::to_string(i)).c_str(), nullptr);
    worksheet_write_string(sheet, i, 2, i % 2 ? "Mercearia" : "Bebidas", nullptr);
    worksheet_write_number(sheet, i, 3, 50 + i % 300, nullptr);
    worksheet_write_number(sheet, i, 4, 100 + i % 700, nullptr);
    worksheet_write_number(sheet, i, 5, i % 90, nullptr);
    // A spreadsheet date is a plain day number, and only the cell format marks it as a date.
    // Without the format the importer would be given a bare number.
    worksheet_write_number(sheet, i, 6, 46000 + i % 500, date);
  }
  // The file is written at this call, which also frees the book, so the read has to come after it.
  workbook_close(book);
  std::string bytes = *lojix::read_file(path);
  fs::remove(path);
  return bytes;
}

}  // namespace

int main() {
  std::printf("machine: %u threads; the figures are noisy when other builds run (see uptime)\n",
              std::thread::hardware_concurrency());
  // Measured before the server starts, so that its threads do not disturb the raw figure used in
  // section 4.
  auto raw = lojix::bench::measure_raw_checkouts(1, 2000);
  lojix::bench::print_raw_checkouts(raw);

  // Declared before db, so that the connection is destroyed before the host.
  lojix::load::LocalHost host;
  lojix::store::Db db = lojix::store::get_db();

  // 1. CSV import of ~40,000 new products.
  std::string csv = catalogue_csv(40000);
  auto table = *lojix::stock::parse_bytes(".csv", csv);
  // Builds the column map from the header row, standing in for the choice made on the import page.
  // The table must have at least that row.
  auto map_of = [](const lojix::stock::ImportTable& t) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [field, column] : lojix::stock::detect_map(t.front())) map[field] = column;
    return map;
  };
  nlohmann::json csv_map = map_of(table);
  std::vector<double> import_ms, baseline_ms;
  int created = 0;
  clear_catalogue(db);
  long peak = import_peak_kb("import.csv", csv, csv_map);
  // Import and baseline take turns, each starting from a cleared catalogue, so both insert into
  // tables of the same size and share any drift of the machine.
  for (int round = 0; round < 5; ++round) {
    clear_catalogue(db);
    import_ms.push_back(run_import_ms(db, "import.csv", csv, csv_map, &created));
    clear_catalogue(db);
    baseline_ms.push_back(raw_import_ms(db, table));
  }
  // In the line below, the peak is in kB and the file size in bytes: 6,144 kB against a file of 3
  // MiB prints as +6.0 MiB and 2.0x.
  double csv_median = median(import_ms), raw_median = median(baseline_ms);
  std::printf("1. CSV import: %.2f MiB, %zu rows, %d created: median %.0f ms (goal <= 2000: %s); raw SQLite inserts "
              "%.0f ms; ratio %.1fx; peak memory of one run (own process) +%.1f MiB = %.1fx the file\n",
              csv.size() / 1048576.0, table.size() - 1, created, csv_median, verdict(csv_median <= 2000), raw_median,
              csv_median / raw_median, peak / 1024.0, peak * 1024.0 / csv.size());

  // 2. XLSX import of 20,000 rows.
  std::string xlsx = workbook_bytes(20000);
  auto xlsx_table = *lojix::stock::parse_bytes(".xlsx", xlsx);
  nlohmann::json xlsx_map = map_of(xlsx_table);
  std::vector<double> xlsx_ms;
  clear_catalogue(db);
  long xlsx_peak = import_peak_kb("import.xlsx", xlsx, xlsx_map);
  for (int round = 0; round < 5; ++round) {
    clear_catalogue(db);
    xlsx_ms.push_back(run_import_ms(db, "import.xlsx", xlsx, xlsx_map, &created));
  }
  double xlsx_median = median(xlsx_ms);
  std::printf("2. XLSX import: %.2f MiB, 20000 rows, %d created: median %.0f ms (goal <= 2000: %s); peak memory of one run +%.1f MiB "
              "= %.1fx the file\n",
              xlsx.size() / 1048576.0, created, xlsx_median, verdict(xlsx_median <= 2000), xlsx_peak / 1024.0,
              xlsx_peak * 1024.0 / xlsx.size());

  // 3. The list pages over 20,000 products.
  clear_catalogue(db);
  {
    // The 20,000 products are inserted directly, reusing the rows parsed from the workbook, so
    // this section starts from known stock and category values.
    lojix::store::Tx tx(db);
    auto& rows = xlsx_table;
    for (size_t i = 1; i < rows.size(); ++i) {
      db.execute("INSERT INTO products (barcode, name, price, cost, category_id, min_stock) VALUES (?, ?, 100, 80, ?, 5)",
                 {rows[i][0].text, rows[i][1].text, static_cast<int64_t>(1 + i % 5)});
      // The arguments are evaluated before this insert runs, so last_insert_id still gives the
      // product just added.
      db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, ?)",
                 {db.last_insert_id(), static_cast<double>(i % 40)});
    }
    std::string hash = lojix::hash_password("bench-pw");
    db.execute("INSERT INTO users (username, password_hash, full_name, role, active) VALUES ('gerente', ?, 'G', 'admin', 1)",
               {hash});
    tx.commit();
  }
  lojix::load::TillClient client(host.port());
  client.sign_in("gerente", "bench-pw");
  client.get("/lang/pt");
  // Returns the median in milliseconds. A reply other than 200 is printed and ends the loop early,
  // so the median then covers only the requests made so far.
  auto time_get = [&](const std::string& path, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      auto begin = Clock::now();
      auto result = client.get(path);
      ms.push_back(millis_since(begin));
      if (!result || result->status != 200) {
        std::printf("GET %s failed: %d\n", path.c_str(), result ? result->status : 0);
        break;
      }
    }
    return median(ms);
  };
  // Five requests whose times are thrown away, to warm the server and its caches before the lookup
  // is measured.
  time_get("/stock", 5);
  double lookup = time_get("/api/products/search?q=5630000000777", 200);
  // The paths cover the plain lists, a name search, a barcode search and a page deep in the list.
  // "Artigo 1999" is contained in 11 of the names: 1999 itself and 19990 to 19999.
  for (const char* path : {"/stock", "/products", "/stock?q=Artigo%201999", "/products?q=5630000012345", "/products?page=50"}) {
    double ms = time_get(path, 100);
    std::printf("3. GET %s with 20,000 products: median %.2f ms (goal <= 20: %s); indexed lookup %.2f ms\n", path, ms,
                verdict(ms <= 20), lookup);
  }

  // 4. A purchase of 50 lines over HTTP.
  std::mt19937 random(11);
  std::vector<double> purchase_ms;
  for (int n = 0; n < 300; ++n) {
    nlohmann::json items = nlohmann::json::array();
    // The ids run from 12 to 20011, which are the 20,000 products of section 3 after the 11 kept
    // ones. A product may appear on more than one line.
    for (int i = 0; i < 50; ++i)
      items.push_back({{"product_id", 12 + random() % 20000}, {"qty", 1 + random() % 10}, {"cost", 60 + random() % 40}});
    // The body is built before the clock starts, so making the JSON is not counted.
    std::string body = nlohmann::json{{"items", items}}.dump();
    auto begin = Clock::now();
    auto result = client.post_json("/api/purchases/create", body);
    purchase_ms.push_back(millis_since(begin));
    if (!result || result->status != 200) {
      std::printf("purchase failed: %d %s\n", result ? result->status : 0, result ? result->body.c_str() : "");
      break;
    }
  }
  // The raw figure is for a checkout of 10 lines without HTTP, so the ratio gives a sense of scale
  // and does not compare equal work.
  double purchase = median(purchase_ms);
  std::printf("4. purchase of 50 lines over HTTP: median %.2f ms (goal <= 5: %s), p99 %.2f ms; raw 10-line checkout "
              "p50 %.3f ms; ratio %.1fx\n",
              purchase, verdict(purchase <= 5), lojix::bench::percentile(purchase_ms, 0.99), raw.p50_ms,
              purchase / raw.p50_ms);
  return 0;
}
