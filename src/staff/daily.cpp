/*
 * Computes a day's till, sales and payment figures, shows them on the daily page, and stores,
 * deletes or prints the day's settlement. The aggregation in day_figures feeds both the page's
 * preview and the record that settle_day writes, so the two follow the same rules. Shifts belong
 * to the day they were closed, sales and their payments to the day the sale was created. A stored
 * settlement is a frozen copy: the page's history and the PDF read its row and do not recompute
 * it. Redoing a day means deleting its settlement first, because settle_day refuses a day that has
 * one.
 */
#include "staff/daily.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/money.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/time.h"
#include "documents/staff_sheets.h"
#include "sales/sale_document.h"
#include "staff/employees.h"
#include "store/schema.h"

namespace lojix::staff {

namespace {

// A day is the half-open range [day, next day) of the local time stamps: text comparison finds it
// through the time-stamp indexes, where date(created_at) = day would read every row.
constexpr std::string_view SQL_DAY_TILLS_TEXT =
    "SELECT s.terminal_id, COALESCE(t.name, '') terminal, COUNT(*) shift_count, COALESCE(SUM(s.cash_sales), 0) cash, "
    "COALESCE(SUM(s.card_sales), 0) card, COALESCE(SUM(s.sales_total), 0) total, COALESCE(SUM(s.diff), 0) diff_cash, "
    "COALESCE(SUM(s.diff_card), 0) diff_card FROM shifts s LEFT JOIN terminals t ON t.id = s.terminal_id "
    "WHERE s.status = 'closed' AND s.closed_at >= ? AND s.closed_at < ? "
    "GROUP BY s.terminal_id ORDER BY terminal, s.terminal_id";
// IS and IS NOT also give 0 or 1 for a NULL status, so such a sale counts as not voided, where <>
// would drop it. Summing that 0 or 1 counts the rows. Discounts of voided sales are left out, and
// their totals go to void_total alone.
constexpr std::string_view SQL_DAY_SALES_TEXT =
    "SELECT COALESCE(SUM(status IS NOT 'voided'), 0) n, "
    "COALESCE(SUM(CASE WHEN status IS NOT 'voided' THEN total END), 0) total, "
    "COALESCE(SUM(CASE WHEN status IS NOT 'voided' THEN discount END), 0) discount, "
    "COALESCE(SUM(status IS 'voided'), 0) void_n, COALESCE(SUM(CASE WHEN status IS 'voided' THEN total END), 0) void_total "
    "FROM sales WHERE created_at >= ? AND created_at < ?";
// Kept apart from the sales query because the join gives one row per payment: a sale of 30 paid 10
// in cash and 20 by card would count its total twice there. Here it adds 10 to cash and 20 to
// card. A payment with another method enters none of the three sums.
constexpr std::string_view SQL_DAY_PAYMENTS_TEXT =
    "SELECT COALESCE(SUM(CASE WHEN p.method = 'cash' THEN p.amount END), 0) cash, "
    "COALESCE(SUM(CASE WHEN p.method = 'card' THEN p.amount END), 0) card, "
    "COALESCE(SUM(CASE WHEN p.method = 'transfer' THEN p.amount END), 0) transfer "
    "FROM sales s JOIN sale_payments p ON p.sale_id = s.id "
    "WHERE s.created_at >= ? AND s.created_at < ? AND s.status IS NOT 'voided'";
// No day limit: a shift left open on an earlier day is found too. A till without a name appears by
// its number, such as #7, and DISTINCT lists a name once even with several open shifts.
constexpr std::string_view SQL_OPEN_TILLS =
    "SELECT DISTINCT COALESCE(NULLIF(t.name, ''), '#' || s.terminal_id) name FROM shifts s "
    "LEFT JOIN terminals t ON t.id = s.terminal_id WHERE s.status = 'open' ORDER BY name";
constexpr std::string_view SQL_OPEN_SHIFTS =
    "SELECT s.id, s.terminal_id, COALESCE(NULLIF(t.name, ''), '#' || s.terminal_id) terminal, s.opened_at, "
    "s.opening_cash FROM shifts s LEFT JOIN terminals t ON t.id = s.terminal_id WHERE s.status = 'open' "
    "ORDER BY s.opened_at, s.id";
// The same status and day range as SQL_CLOSED_SHIFTS; change both together, or the totals no
// longer match the list shown with them.
constexpr std::string_view SQL_CLOSED =
    "SELECT COUNT(*) n, COALESCE(SUM(cash_sales), 0) cash, COALESCE(SUM(card_sales), 0) card, "
    "COALESCE(SUM(sales_total), 0) total FROM shifts WHERE status = 'closed' AND closed_at >= ? AND closed_at < ?";
constexpr std::string_view SQL_CLOSED_SHIFTS =
    "SELECT s.*, COALESCE(t.name, '') terminal, u.username FROM shifts s LEFT JOIN terminals t ON t.id = s.terminal_id "
    "LEFT JOIN users u ON u.id = s.user_id WHERE s.status = 'closed' AND s.closed_at >= ? AND s.closed_at < ? "
    "ORDER BY terminal, s.closed_at, s.id";
// The highest id wins if a day has more than one row.
constexpr std::string_view SQL_SETTLEMENT_OF_DAY = "SELECT * FROM daily_settlements WHERE day = ? ORDER BY id DESC LIMIT 1";
constexpr std::string_view SQL_HISTORY = "SELECT * FROM daily_settlements ORDER BY day DESC, id DESC LIMIT 30";
constexpr std::string_view SQL_INSERT =
    "INSERT INTO daily_settlements (doc_no, day, terminal_count, shifts_count, sales_count, sales_total, cash_total, "
    "card_total, transfer_total, discount_total, void_count, void_total, diff_cash, diff_card, detail_json, user_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_SETTLEMENT = "SELECT * FROM daily_settlements WHERE id = ?";
constexpr std::string_view SQL_DELETE = "DELETE FROM daily_settlements WHERE id = ?";

// Guards a name that becomes part of a path: a separator or ".." could lead out of the document
// folder.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// The stored detail as an array; an empty or unreadable column is no till at all.
json parse_detail(const std::string& text) {
  // With exceptions switched off, bad text yields a discarded value. That is not an array, so it
  // ends as [] just like a stored object or number.
  json detail = json::parse(text, nullptr, false);
  return detail.is_array() ? detail : json::array();
}

json money_view(double value) { return dinheiro(value); }

// A settlement row for the page: its columns plus the amounts in the money format.
json settlement_view(const store::Row& row) {
  json view = row.to_json();
  for (const char* key : {"sales_total", "cash_total", "card_total", "transfer_total", "discount_total", "void_total",
                          "diff_cash", "diff_card"}) {
    // The raw number stays under its own key, and the text goes beside it, as in sales_total and
    // sales_total_fmt.
    view[std::string(key) + "_fmt"] = money_view(row.real(key));
  }
  return view;
}

json till_view(const json& till) {
  json view = till;
  for (const char* key : {"cash", "card", "total", "diff_cash", "diff_card"}) {
    // A missing or non-numeric amount is shown as zero instead of throwing.
    double value = till.contains(key) && till[key].is_number() ? till[key].get<double>() : 0.0;
    view[std::string(key) + "_fmt"] = money_view(value);
  }
  return view;
}

}  // namespace

const std::string_view SQL_DAY_TILLS = SQL_DAY_TILLS_TEXT;
const std::string_view SQL_DAY_SALES = SQL_DAY_SALES_TEXT;
const std::string_view SQL_DAY_PAYMENTS = SQL_DAY_PAYMENTS_TEXT;

// Runs three queries without opening a transaction. Both callers here already hold a snapshot or a
// transaction, which keeps the three results consistent with each other.
DayFigures day_figures(store::Db& db, const std::string& day) {
  std::string next = add_days(day, 1);
  DayFigures figures;
  // The ordered type keeps the keys in the order they are set below, and settle_day stores that
  // text as detail_json.
  figures.detail = nlohmann::ordered_json::array();
  for (const store::Row& till : db.query(SQL_DAY_TILLS, {day, next})) {
    nlohmann::ordered_json entry;
    entry["terminal"] = till.text("terminal");
    entry["shift_count"] = till.integer("shift_count");
    entry["cash"] = till.real("cash");
    entry["card"] = till.real("card");
    entry["total"] = till.real("total");
    entry["diff_cash"] = till.real("diff_cash");
    entry["diff_card"] = till.real("diff_card");
    figures.detail.push_back(std::move(entry));
    figures.terminal_count += 1;
    figures.shifts_count += till.integer("shift_count");
    figures.diff_cash += till.real("diff_cash");
    figures.diff_card += till.real("diff_card");
  }
  // Rounded once after the loop, so the small binary errors of adding doubles (0.1 + 0.2 gives
  // 0.30000000000000004) do not reach the stored figure.
  figures.diff_cash = round2(figures.diff_cash);
  figures.diff_card = round2(figures.diff_card);
  // An aggregate without GROUP BY returns one row even when nothing matches, so the result is used
  // unchecked; COALESCE makes an empty day zeros.
  auto sales = db.query_one(SQL_DAY_SALES, {day, next});
  figures.sales_count = sales->integer("n");
  figures.sales_total = round2(sales->real("total"));
  figures.discount_total = round2(sales->real("discount"));
  figures.void_count = sales->integer("void_n");
  figures.void_total = round2(sales->real("void_total"));
  auto payments = db.query_one(SQL_DAY_PAYMENTS, {day, next});
  figures.cash_total = round2(payments->real("cash"));
  figures.card_total = round2(payments->real("card"));
  figures.transfer_total = round2(payments->real("transfer"));
  return figures;
}

json daily_page_values(store::Db& db, std::string_view day_text) {
  std::string day = trim(day_text);
  // The page falls back to today for an empty or invalid day, while settle_day refuses an invalid
  // one.
  if (!is_valid_date(day)) day = today_local();
  std::string next = add_days(day, 1);
  // Taken before the first query and held until the return, so the lists, totals and preview
  // describe the same moment.
  store::ReadSnapshot snapshot(db);
  json values = json::object();
  values["day"] = day;
  auto settled = db.query_one(SQL_SETTLEMENT_OF_DAY, {day});
  values["today_settle"] = settled ? settlement_view(*settled) : json(nullptr);
  json open_shifts = json::array();
  for (const store::Row& shift : db.query(SQL_OPEN_SHIFTS)) {
    json entry = shift.to_json();
    entry["opening_cash_fmt"] = money_view(shift.real("opening_cash"));
    open_shifts.push_back(std::move(entry));
  }
  values["open_shifts"] = open_shifts;
  auto closed = db.query_one(SQL_CLOSED, {day, next});
  json closed_view = closed->to_json();
  for (const char* key : {"cash", "card", "total"}) closed_view[std::string(key) + "_fmt"] = money_view(closed->real(key));
  values["closed"] = closed_view;

  json closed_shifts = json::array();
  for (const store::Row& shift : db.query(SQL_CLOSED_SHIFTS, {day, next})) {
    json entry = shift.to_json();
    // What the drawer should hold: an opening float of 50.00 and cash sales of 120.50 give 170.50.
    double expected_cash = round2(shift.real("opening_cash") + shift.real("cash_sales"));
    entry["expected_cash"] = expected_cash;
    for (const char* key : {"opening_cash", "cash_sales", "card_sales", "declared_cash", "declared_card", "diff",
                            "diff_card", "sales_total"}) {
      entry[std::string(key) + "_fmt"] = money_view(shift.real(key));
    }
    entry["expected_cash_fmt"] = money_view(expected_cash);
    // Either difference below zero is enough: -2.00 in cash with +2.00 on cards still marks the
    // shift as short.
    entry["short"] = shift.real("diff") < 0 || shift.real("diff_card") < 0;
    // Times of the day shown as HH:MM; an opening on an earlier day keeps its date.
    std::string opened = shift.text("opened_at"), closed_at = shift.text("closed_at");
    // In "YYYY-MM-DD HH:MM:SS" the date fills the first 10 characters and the time starts at 11.
    // The length check keeps a short or empty stamp whole, where substr could throw.
    entry["opened_short"] = opened.compare(0, 10, day) == 0 && opened.size() >= 16 ? opened.substr(11, 5) : opened;
    // No date comparison is needed, since the query only returns shifts closed on this day.
    entry["closed_short"] = closed_at.size() >= 16 ? closed_at.substr(11, 5) : closed_at;
    closed_shifts.push_back(std::move(entry));
  }
  values["closed_shifts"] = closed_shifts;

  // Computed from the live rows even when the day is already settled, so the preview can differ
  // from today_settle if rows changed since.
  DayFigures figures = day_figures(db, day);
  json tills = json::array();
  // Going through text turns the ordered object into the plain json that till_view takes.
  for (const auto& till : figures.detail) tills.push_back(till_view(json::parse(till.dump())));
  values["tills"] = tills;
  values["preview"] = {{"sales_count", figures.sales_count},
                       {"sales_total_fmt", dinheiro(figures.sales_total)},
                       {"cash_total_fmt", dinheiro(figures.cash_total)},
                       {"card_total_fmt", dinheiro(figures.card_total)},
                       {"transfer_total_fmt", dinheiro(figures.transfer_total)},
                       {"discount_total_fmt", dinheiro(figures.discount_total)},
                       {"void_count", figures.void_count},
                       {"void_total_fmt", dinheiro(figures.void_total)},
                       {"diff_cash_fmt", dinheiro(figures.diff_cash)},
                       {"diff_card_fmt", dinheiro(figures.diff_card)}};

  json history = json::array();
  for (const store::Row& row : db.query(SQL_HISTORY)) history.push_back(settlement_view(row));
  values["history"] = history;
  values["is_today"] = day == today_local();
  // These flags read the lists back from values, so they must come after the lists are filled in.
  values["has_open"] = !values["open_shifts"].empty();
  values["has_closed"] = !values["closed_shifts"].empty();
  values["has_history"] = !values["history"].empty();
  return values;
}

Outcome settle_day(store::Db& db, const json& body, const Actor& actor) {
  std::string day = trim(json_text(body, "day"));
  if (day.empty()) day = today_local();
  // A settlement of a day that is no date would match nothing and hold that day's record forever.
  if (!is_valid_date(day)) return refusal(INVALID_DATE);

  // The checks, the figures and the insert share one write transaction: a second settlement of the
  // day waits for this one and then sees it; a shift opened or a sale made meanwhile lands either
  // before (and is counted, or blocks) or after (and waits for a redo of the day).
  store::Tx tx(db);
  // This check is what keeps a day to one settlement, so it must stay inside the transaction with
  // the insert.
  if (auto existing = db.query_one(SQL_SETTLEMENT_OF_DAY, {day})) {
    return refusal(day + " 已日结（" + existing->text("doc_no") + "），如需重做请先删除");
  }
  // Open shifts block settling whatever day is asked for, earlier days included.
  std::vector<store::Row> open = db.query(SQL_OPEN_TILLS);
  if (!open.empty()) {
    std::string names;
    for (const store::Row& till : open) names += (names.empty() ? "" : "、") + till.text("name");
    return refusal("还有未结班次（" + names + "），请先结班再日结");
  }
  DayFigures figures = day_figures(db, day);
  // Drawn after the checks, so a refused request uses up no number.
  std::string doc_no = store::next_doc_no(db, "DS");
  // The values must follow the column order of SQL_INSERT. The replace handler swaps invalid UTF-8
  // in a till name for a replacement character; the default would throw and stop the settlement.
  db.execute(SQL_INSERT,
             {doc_no, day, figures.terminal_count, figures.shifts_count, figures.sales_count, figures.sales_total,
              figures.cash_total, figures.card_total, figures.transfer_total, figures.discount_total, figures.void_count,
              figures.void_total, figures.diff_cash, figures.diff_card, figures.detail.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), actor.user_id});
  // Read straight after the insert, before another one could change it.
  int64_t settlement_id = db.last_insert_id();
  tx.commit();
  return success({{"doc_no", doc_no}, {"sales_total", figures.sales_total}, {"id", settlement_id}});
}

Outcome delete_settlement(store::Db& db, int64_t settlement_id) {
  std::string doc_no;
  {
    store::Tx tx(db);
    auto row = db.query_one(SQL_SETTLEMENT, {settlement_id});
    if (!row) return refusal("不存在", 404);
    // Read before the delete, because the file name is built from it.
    doc_no = row->text("doc_no");
    db.execute(SQL_DELETE, {settlement_id});
    tx.commit();
  }
  // The row is gone whatever happens to its file.
  std::string file_name = doc_no + ".pdf";
  if (plain_file_name(doc_no)) {
    if (const sales::DocFolder* folder = sales::find_doc_folder("daily")) {
      std::error_code ignored;
      // The error_code overload does not throw, and a missing file is normal: the PDF is only
      // written once daily_sheet has run for this settlement.
      std::filesystem::remove(data_folder() / std::string(folder->folder) / file_name, ignored);
    }
  }
  return success();
}

// Builds the PDF anew on each call from the stored row and the current shop settings, and also
// saves it under the name delete_settlement later removes. An unknown id gives nullopt and writes
// nothing.
std::optional<DailySheet> daily_sheet(store::Db& db, int64_t settlement_id) {
  auto row = db.query_one(SQL_SETTLEMENT, {settlement_id});
  if (!row) return std::nullopt;
  DailySheet sheet;
  sheet.bytes = documents::build_daily_pdf(row->to_json(), parse_detail(row->text("detail_json")),
                                           store::read_shop_settings(db));
  sheet.file_name = row->text("doc_no") + ".pdf";
  sales::_save_doc("daily", sheet.file_name, sheet.bytes);
  return sheet;
}

}  // namespace lojix::staff
