// Sales document figures, each against its baseline in the same run:
//   1. void, delete, conversion and credit note of a 10-line document (the domain operation on one
//      connection, its write transaction included): medians as a ratio to the raw checkout of
//      raw_checkout.h, the same kind of writes straight on SQLite (goal <= 2 ms each); the void of a
//      slip also renders and archives its return note, timed on its own as well;
//   2. /sales and /tax over 1,000,000 sales (500 of them waiting in the tax queue): median time per
//      request on one keep-alive connection (an upper bound of the server time, goal <= 10 ms),
//      against the register and queue queries alone, with their query plans;
//   3. /docs with 20,000 archived PDFs: median per request (goal <= 50 ms) against the listing alone.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "measure.h"
#include "common/paths.h"
#include "documents/pdf.h"
#include "raw_checkout.h"
#include "sales/checkout.h"
#include "sales/doc_centre.h"
#include "sales/register.h"
#include "sales/sale_document.h"
#include "sales/takeback.h"
#include "sales/tax_queue.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/setup.h"
#include "web/connection_guard.h"
#include "web/pipeline.h"

namespace {

using lojix::bench::median;

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Each action gets its own document, so this many are also sold beforehand for every measured
// action.
constexpr int DOCUMENTS = 300;  // per action
// Also the number of calls for the query and value figures that the pages are compared with.
constexpr int REQUESTS = 200;   // per page

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}


// Runs the application on a background thread for the length of a scope. The thread captures
// `this`, so a started Server must stay where it is.
struct Server {
  lojix::web::GuardedServer server;
  std::thread thread;
  int port = 0;
  void start() {
    // Port 0 lets the system pick a free one. Binding happens before the thread starts, so the
    // port is known here, and the wait below keeps the first request from coming before the server
    // runs.
    port = lojix::web::bind_server(server, "127.0.0.1", 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop makes the listening loop return, and only then can the join finish. A Server that was
  // never started has no thread to join.
  ~Server() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// Keeps the name=value part alone: "sid=abc; Path=/" becomes "sid=abc", and a header without a
// semicolon is returned whole. The reply must hold a response, as it is dereferenced without a
// test.
std::string cookie_of(const httplib::Result& reply) {
  std::string set_cookie = reply->get_header_value("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

std::string sign_in(int port, const std::string& language) {
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Post("/login", "username=admin&password=bench-pw", "application/x-www-form-urlencoded");
  // The redirect is the sign of a successful login; any other status ends the program, because
  // every page figure needs the session.
  if (!reply || reply->status != 302) {
    std::fprintf(stderr, "sign-in failed\n");
    std::exit(1);
  }
  // The client keeps no cookies itself, so the login's cookie is passed by hand. The returned one
  // comes from the language reply, so it belongs to the session after the switch.
  auto lang = client.Get("/lang/" + language, {{"Cookie", cookie_of(reply)}});
  return cookie_of(lang);
}

// Median milliseconds of GET `path` on one keep-alive connection.
double page_median(int port, const std::string& cookie, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  std::vector<double> times;
  for (int i = 0; i < REQUESTS + 5; ++i) {
    auto start = Clock::now();
    auto reply = client.Get(path, {{"Cookie", cookie}});
    // Taken before the checks. Get returns once the body has been read, so the figure covers
    // transfer as well as rendering.
    double took = ms_since(start);
    // Ends the run instead of skipping the request, so a quick error page can't improve the
    // median.
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s failed\n", path.c_str());
      std::exit(1);
    }
    if (i >= 5) times.push_back(took);  // the first requests warm templates and dictionaries
  }
  return median(times);
}

// Times every call, the first included, with no warm-up; a slow first call has little effect on a
// median. Setup that should not count belongs outside `call`.
double call_median(int count, const std::function<void()>& call) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    call();
    times.push_back(ms_since(start));
  }
  return median(times);
}

// Asks SQLite for the plan without running the query. It describes the text passed in, so that
// text has to be kept equal to the query it stands for.
void print_plan(lojix::store::Db& db, const char* what, const std::string& sql) {
  std::printf("  query plan of %s:\n", what);
  for (const auto& row : db.query("EXPLAIN QUERY PLAN " + sql)) std::printf("    %s\n", row.text("detail").c_str());
}

std::filesystem::path fresh_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lojix-bench-sales-XXXXXX").string();
  // mkdtemp replaces the six X in the string itself, so `pattern` is the real folder name from
  // here on.
  if (!mkdtemp(pattern.data())) std::exit(1);
  // Has to happen before the database is first opened, so that the run works in the temporary
  // folder; main removes it at the end.
  lojix::set_program_folder(pattern);
  return pattern;
}

// Ten products with ample stock, one customer for the formal documents.
std::vector<int64_t> add_goods(lojix::store::Db& db) {
  std::vector<int64_t> products;
  lojix::store::Tx tx(db);
  for (int i = 0; i < 10; ++i) {
    db.execute("INSERT INTO products (barcode, name, price, cost, vat_rate) VALUES (?, ?, 100, 60, 15)",
               {std::to_string(7100000000000LL + i), "Artigo " + std::to_string(i)});
    // Read before the stock insert below, which would change the last id.
    products.push_back(db.last_insert_id());
    db.execute("INSERT INTO stock (product_id, variant_id, qty) VALUES (?, 0, 10000000)", {products.back()});
  }
  // The tax number matches the one that sell and the conversion send, so they refer to this
  // customer.
  db.execute("INSERT INTO customers (name, nif, phone) VALUES ('Maria Tavares', '123456789', '9911223')");
  tx.commit();
  return products;
}

// Makes one document outside the timed part: one unit of each product at 100, so ten products give
// the same 1000 total as the raw checkout. Any type but a slip also gets the customer's details.
int64_t sell(lojix::store::Db& db, const std::vector<int64_t>& products, const std::string& doc_type) {
  static const lojix::Actor owner{1, {"pos", "doc_talao", "doc_fatura", "doc_recibo", "doc_fatura_recibo"}};
  json items = json::array();
  for (int64_t id : products) items.push_back({{"product_id", id}, {"qty", 1}, {"price", 100}});
  json cart = {{"items", items}, {"doc_type", doc_type}};
  if (doc_type != "talao") cart["customer"] = {{"nif", "123456789"}, {"name", "Maria Tavares"}, {"phone", "9911223"}};
  lojix::Outcome sold = lojix::sales::checkout(db, cart, owner);
  // A refused checkout ends the program, as the later actions would have no document to work on.
  if (!sold.ok()) {
    std::fprintf(stderr, "checkout failed: %s\n", sold.body.dump().c_str());
    std::exit(1);
  }
  return sold.body["sale_id"].get<int64_t>();
}

void actions_against_raw_checkout() {
  auto raw = lojix::bench::measure_raw_checkouts(1, 2000);
  auto db = lojix::store::get_db();
  std::vector<int64_t> products = add_goods(db);
  const lojix::Actor owner{1, {"sale_void", "sale_convert", "doc_fatura"}};
  // Stops at the first refused action; a refusal does less work and would make the median look
  // better than it is.
  auto expect_ok = [](const lojix::Outcome& outcome) {
    if (!outcome.ok()) {
      std::fprintf(stderr, "action failed: %s\n", outcome.body.dump().c_str());
      std::exit(1);
    }
  };

  struct Figure {
    const char* name;
    double median_ms;
  };
  std::vector<Figure> figures;
  // Sells all the documents first and times only the action. No call meets a document that an
  // earlier call of the same measure has already changed.
  auto measure = [&](const char* name, const std::string& doc_type, bool authorize,
                     const std::function<lojix::Outcome(int64_t)>& action) {
    std::vector<int64_t> ids;
    for (int i = 0; i < DOCUMENTS; ++i) ids.push_back(sell(db, products, doc_type));
    // Covers every pending sale in the table, including those left by earlier measures, not just
    // the new ids.
    if (authorize) db.execute("UPDATE sales SET tax_status = 'authorized' WHERE tax_status = 'pending'");
    size_t next = 0;
    // `next` lives outside the timed lambda and moves on by one per call, so the 300 calls use ids
    // 0 to 299 once each.
    figures.push_back({name, call_median(DOCUMENTS, [&] { expect_ok(action(ids[next++])); })});
  };
  measure("void (slip, with its return note)", "talao", false,
          [&](int64_t id) { return lojix::sales::void_sale(db, id, owner); });
  // Uses fresh slips like the measure above, so the gap between the two medians is roughly the
  // cost of the note.
  measure("void (slip, its writes without the note)", "talao", false,
          [&](int64_t id) { return lojix::sales::record_void(db, id, owner); });
  measure("delete (pending invoice)", "fatura", false,
          [&](int64_t id) { return lojix::sales::delete_sale(db, id, owner); });
  measure("conversion (slip to invoice)", "talao", false, [&](int64_t id) {
    return lojix::sales::convert_sale(db, id, {{"to_type", "fatura"}, {"nif", "123456789"},
                                               {"customer_name", "Maria Tavares"}, {"phone", "9911223"}},
                                      owner);
  });
  // The `true` turns the invoices authorized between their sale and the timing; the other measures
  // leave the status as checkout set it.
  measure("credit note (authorized invoice)", "fatura", true,
          [&](int64_t id) { return lojix::sales::issue_credit_note(db, id, owner); });

  // The return note alone (render + archive), the part of a void after its commit.
  int64_t slip = sell(db, products, "talao");
  // Loaded once outside the timing, so the figure holds rendering and archiving but not the
  // reading of the sale. All 100 calls pass the same file name.
  auto context = lojix::sales::_sale_ctx(db, slip);
  double note_ms = call_median(100, [&] {
    std::string bytes = lojix::documents::build_return_note_pdf(context->sale, context->shop);
    lojix::sales::_save_doc("devolucao", context->sale.receipt_no + "_devolucao.pdf", bytes);
  });

  std::printf("raw checkout (10 lines, straight on SQLite): p50 %.3f ms\n", raw.p50_ms);
  // The goal applies to the milliseconds, not to the ratio: a median of 1.5 ms against a raw 0.5
  // ms prints 3.00 and still meets it.
  for (const Figure& figure : figures)
    std::printf("%-42s median %.3f ms  ratio to raw checkout %.2f (goal <= 2 ms)\n", figure.name, figure.median_ms,
                figure.median_ms / raw.p50_ms);
  std::printf("%-42s median %.3f ms\n", "return note alone (render + archive)", note_ms);
}

// 1,000,000 sales: authorized slips with one payment each, and 500 pending documents spread
// through them (every 2,000th).
void fill_sales() {
  auto db = lojix::store::get_db();
  lojix::store::Tx tx(db);
  // One recursive statement generates the rows inside SQLite. Every 2,000th is pending, which
  // makes 500, and every 4,000th is an invoice, which makes 250, all of them pending: row 2000 is
  // a pending slip, row 4000 a pending invoice, row 4001 an authorized slip. Terminals 1 and 2
  // alternate.
  db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
      "INSERT INTO sales (receipt_no, terminal_id, user_id, total, doc_type, payment_method, tax_status, created_at) "
      "SELECT 'B-' || i, 1 + i % 2, 1, 100 + i % 50, CASE WHEN i % 4000 = 0 THEN 'fatura' ELSE 'talao' END, 'cash', "
      "CASE WHEN i % 2000 = 0 THEN 'pending' ELSE 'authorized' END, "
      "datetime('2025-01-01', '+' || (i / 1000) || ' days', '+' || (i % 1000) * 80 || ' seconds') FROM n");
  db.execute("INSERT INTO sale_payments (sale_id, method, amount) SELECT id, 'cash', total FROM sales");
  tx.commit();
  // Collects table statistics after the fill, so that the planner chooses for a million rows and
  // not for the small table that was there before.
  db.exec_script("ANALYZE");
}

void pages_over_many_sales() {
  std::printf("filling 1,000,000 sales...\n");
  // The fill takes a while, and buffered output would otherwise hold the message back until later.
  std::fflush(stdout);
  auto filled = Clock::now();
  fill_sales();
  std::printf("  filled in %.1f s\n", std::chrono::duration<double>(Clock::now() - filled).count());

  lojix::web::reset_app_for_tests();
  Server app;
  // The application is installed before start, so the routes exist when the first request arrives.
  lojix::web::install_application(app.server);
  app.start();
  std::string cookie = sign_in(app.port, "pt");
  // A second session, so that switching it to zh leaves the language of the pt session alone.
  std::string cookie_zh = sign_in(app.port, "zh");

  auto db = lojix::store::get_db();
  const lojix::Actor owner{1, {"pos", "sale_void", "sale_convert", "sales_view"}};
  // Measured in layers: the query, then the values built for the page, then the whole request. The
  // step from one to the next shows where the time goes.
  double register_query = call_median(REQUESTS, [&] { lojix::sales::sales_register_rows(db); });
  double register_values = call_median(REQUESTS, [&] { lojix::sales::sales_register_values(db, owner); });
  double sales_page = page_median(app.port, cookie, "/sales");
  double queue_values = call_median(REQUESTS, [&] { lojix::sales::tax_queue_values(db); });
  double tax_page = page_median(app.port, cookie, "/tax");
  double sales_page_zh = page_median(app.port, cookie_zh, "/sales");
  double tax_page_zh = page_median(app.port, cookie_zh, "/tax");
  // Read once, untimed, while the queue is still full; the printed count comes from here and not
  // from the 500 assumed by the fill.
  json queue = lojix::sales::tax_queue_values(db);

  std::printf("/sales over 1,000,000 sales (pt, one connection): page median %.2f ms (goal <= 10 ms); "
              "register query alone %.2f ms, page values %.2f ms, the same page in zh (untranslated) %.2f ms\n",
              sales_page, register_query, register_values, sales_page_zh);
  std::printf("/tax over 1,000,000 sales, %lld queued (pt, one connection): page median %.2f ms (goal <= 10 ms); "
              "queue values alone %.2f ms, the same page in zh %.2f ms\n",
              static_cast<long long>(queue["totals"]["n"].get<int64_t>()), tax_page, queue_values, tax_page_zh);
  // The same page once the queue is empty: the frame and the totals without the 200 rows.
  lojix::sales::upload_all(db);
  // Has to come after the other /tax figures, because the upload takes away the rows they measure.
  double tax_page_empty = page_median(app.port, cookie, "/tax");
  std::printf("/tax with the queue emptied by upload-all: page median %.2f ms\n", tax_page_empty);
  // Although the queue has been emptied by now, the plans rest on the statistics gathered after
  // the fill, not on the rows left.
  print_plan(db, "the register",
             "SELECT s.*, t.name terminal, u.username cashier, sh.opened_at shift_opened, c2.receipt_no converted_no, "
             "nc2.receipt_no nc_no, (SELECT GROUP_CONCAT(method || ':' || amount, ' + ') FROM sale_payments sp "
             "WHERE sp.sale_id = s.id) pay_detail FROM sales s LEFT JOIN terminals t ON t.id = s.terminal_id "
             "LEFT JOIN users u ON u.id = s.user_id LEFT JOIN shifts sh ON sh.id = s.shift_id "
             "LEFT JOIN sales c2 ON c2.id = s.converted_to LEFT JOIN sales nc2 ON nc2.id = s.nc_id "
             "ORDER BY s.id DESC LIMIT 100");
  print_plan(db, "the queue rows",
             "SELECT s.*, t.name terminal, u.username cashier FROM sales s LEFT JOIN terminals t ON t.id = "
             "s.terminal_id LEFT JOIN users u ON u.id = s.user_id WHERE s.tax_status = 'pending' AND s.doc_type IN "
             "('talao', 'fatura', 'recibo', 'fatura_recibo', 'nota_credito') ORDER BY s.id DESC LIMIT 200");
  // The totals run over the whole queue, while the row query above stops at 200, so this one grows
  // with the queue.
  print_plan(db, "the queue totals",
             "SELECT COUNT(*) n, COALESCE(SUM(total), 0) total, COALESCE(SUM(CASE WHEN doc_type = 'nota_credito' "
             "THEN 1 ELSE 0 END), 0) nc_n FROM sales WHERE tax_status = 'pending' AND doc_type IN ('talao', "
             "'fatura', 'recibo', 'fatura_recibo', 'nota_credito')");

  // The document centre with 20,000 archived PDFs spread over its folders.
  std::filesystem::path data = lojix::data_folder();
  int written = 0;
  // Filler text under a .pdf name: the files have a plausible size but are not readable documents.
  const std::string body(12000, 'x');
  for (const auto& folder : lojix::sales::DOC_FOLDERS) {
    std::filesystem::create_directories(data / folder.folder);
    // 20000 / 12 + 1 is 1667 per folder. With twelve folders that would be 20,004, so the second
    // condition cuts the last one to 1,663; with fewer folders less than 20,000 is written, which
    // is why `written` is printed.
    for (int i = 0; i < 20000 / 12 + 1 && written < 20000; ++i, ++written) {
      char name[64];
      // The number runs on across folders, so no name occurs twice; five digits are enough for 0
      // to 19999.
      std::snprintf(name, sizeof name, "FT-20250101-%05d.pdf", written);
      std::ofstream(data / folder.folder / name) << body;
    }
  }
  // The same listing without the server, so the difference from the page figure is rendering and
  // transport.
  double listing = call_median(50, [] { lojix::sales::archive_sections(); });
  double docs_page = page_median(app.port, cookie, "/docs");
  std::printf("/docs with %d archived PDFs (pt, one connection): page median %.2f ms (goal <= 50 ms); "
              "listing alone %.2f ms\n",
              written, docs_page, listing);
}

}  // namespace

// The order matters: the temporary folder comes first, then the schema, then the business setup
// that creates the login the pages need.
int main() {
  auto home = fresh_home();
  lojix::store::init_db();
  lojix::store::BusinessSetup setup;
  // Must equal the password written out in sign_in, or the page part ends with "sign-in failed".
  setup.admin_password = "bench-pw";
  lojix::store::setup_business(setup);
  // Installed before the first action, so that a path handed to the hook during the run has no
  // effect.
  lojix::sales::set_open_path_hook([](const std::filesystem::path&) {});
  // Runs before the fill, so the actions are timed on a small database like the raw checkout's;
  // afterwards they would write into a table of a million sales.
  actions_against_raw_checkout();
  pages_over_many_sales();
  // Clears the override before the folder is deleted, so nothing later in the process resolves to
  // a path that is gone.
  lojix::set_program_folder({});
  std::error_code ignored;
  // The error_code form doesn't throw, so a leftover temporary folder can't turn a finished run
  // into a failure.
  std::filesystem::remove_all(home, ignored);
  return 0;
}
