/*
 * Opens, shows and closes the cash shifts of a terminal. Each call first looks up the terminal's
 * latest open shift; opening needs there to be none, closing and the live view need one. The live
 * view only reads and may be asked for at any time, while opening and closing each run their check
 * and their write in one transaction. Closing compares what was counted with what the payments say
 * and stores the result on the shift row.
 */
#include "sales/shifts.h"

#include "common/money.h"

namespace lojix::sales {

namespace {

constexpr std::string_view SQL_LATEST_OPEN =
    "SELECT * FROM shifts WHERE terminal_id = ? AND status = 'open' ORDER BY id DESC LIMIT 1";
// The live view goes by terminal and time: everything sold at this till since the shift opened.
constexpr std::string_view SQL_LIVE_PAYMENTS =
    "SELECT COALESCE(SUM(CASE WHEN p.method = 'cash' THEN p.amount END), 0) cash, "
    "COALESCE(SUM(CASE WHEN p.method IN ('card', 'transfer') THEN p.amount END), 0) card "
    "FROM sale_payments p JOIN sales s ON s.id = p.sale_id "
    "WHERE s.terminal_id = ? AND s.created_at >= ? AND s.status != 'voided'";
// Sums the sales' own totals, where the close sums payment amounts, so the two figures can differ
// for a sale whose payments do not add up to its total.
constexpr std::string_view SQL_LIVE_TOTAL =
    "SELECT COALESCE(SUM(total), 0) FROM sales WHERE terminal_id = ? AND created_at >= ? AND status != 'voided'";
// The close goes by the sales attached to the shift.
constexpr std::string_view SQL_SHIFT_PAYMENTS =
    "SELECT COALESCE(SUM(CASE WHEN p.method = 'cash' THEN p.amount END), 0) cash, "
    "COALESCE(SUM(CASE WHEN p.method IN ('card', 'transfer') THEN p.amount END), 0) card, "
    "COALESCE(SUM(p.amount), 0) total "
    "FROM sale_payments p JOIN sales s ON s.id = p.sale_id WHERE s.shift_id = ? AND s.status != 'voided'";
constexpr std::string_view SQL_SHIFT_INSERT =
    "INSERT INTO shifts (terminal_id, user_id, opening_cash, status) VALUES (?, ?, ?, 'open')";
// Setting the status to closed is what frees the terminal: SQL_LATEST_OPEN stops finding the row
// and open_shift can insert a new one.
constexpr std::string_view SQL_SHIFT_CLOSE =
    "UPDATE shifts SET closed_at = datetime('now', 'localtime'), cash_sales = ?, card_sales = ?, declared_cash = ?, "
    "declared_card = ?, diff = ?, diff_card = ?, sales_total = ?, status = 'closed' WHERE id = ?";

// A body without terminal_id arrives here as 0 too.
int64_t terminal_or_default(int64_t terminal_id) { return terminal_id == 0 ? 1 : terminal_id; }

}  // namespace

Outcome current_shift(store::Db& db, int64_t terminal_id) {
  terminal_id = terminal_or_default(terminal_id);
  auto shift = db.query_one(SQL_LATEST_OPEN, {terminal_id});
  // Having no open shift is a normal state for a till, so it is answered with status 200 and ok
  // false.
  if (!shift) return {200, json{{"ok", false}, {"open", false}}};
  std::string opened_at = shift->text("opened_at");
  // An aggregate without GROUP BY yields one row even when no sale matches, and COALESCE makes its
  // sums 0, so the row is used without a test.
  auto payments = db.query_one(SQL_LIVE_PAYMENTS, {terminal_id, opened_at});
  double total = db.scalar(SQL_LIVE_TOTAL, {terminal_id, opened_at}).as_double();
  return success({{"open", true},
                  {"shift", shift->to_json()},
                  {"cash_sales", round2(payments->real("cash"))},
                  {"card_sales", round2(payments->real("card"))},
                  {"sales_total", round2(total)}});
}

Outcome open_shift(store::Db& db, const json& body, const Actor& actor) {
  int64_t terminal_id = terminal_or_default(json_id(body, "terminal_id", 0));
  double opening_cash = json_number(body, "opening_cash", 0);
  // The check and the insert under one write lock: two tills cannot both open the same terminal.
  store::Tx tx(db);
  if (db.query_one(SQL_LATEST_OPEN, {terminal_id})) return refusal("该收银台已有进行中的班次");
  db.execute(SQL_SHIFT_INSERT, {terminal_id, actor.user_id, opening_cash});
  int64_t shift_id = db.last_insert_id();
  tx.commit();
  return success({{"shift_id", shift_id}, {"opening_cash", opening_cash}});
}

Outcome close_shift(store::Db& db, const json& body) {
  int64_t terminal_id = terminal_or_default(json_id(body, "terminal_id", 0));
  double declared_cash = json_number(body, "declared_cash", 0);
  double declared_card = json_number(body, "declared_card", 0);
  store::Tx tx(db);
  // Looked up inside the transaction, so a second close of the same shift finds nothing open and
  // is refused.
  auto shift = db.query_one(SQL_LATEST_OPEN, {terminal_id});
  if (!shift) return refusal("没有进行中的班次");
  int64_t shift_id = shift->integer("id");
  auto sums = db.query_one(SQL_SHIFT_PAYMENTS, {shift_id});
  double cash = sums->real("cash");
  double card = sums->real("card");
  // Counts each payment method, so it can exceed cash plus card when another method was used.
  double payments_total = sums->real("total");
  // The opening float belongs in the drawer, so it is added to cash but not to card. With a float
  // of 50.00, cash sales of 120.40 and 170.00 counted, 170.40 is expected and diff is -0.40:
  // negative means money is short, positive means too much.
  double expected_cash = round2(shift->real("opening_cash") + cash);
  double expected_card = round2(card);
  double diff = round2(declared_cash - expected_cash);
  double diff_card = round2(declared_card - expected_card);
  db.execute(SQL_SHIFT_CLOSE, {round2(cash), round2(card), declared_cash, declared_card, diff, diff_card,
                               round2(payments_total), shift_id});
  tx.commit();
  return success({{"expected_cash", expected_cash},
                  {"expected_card", expected_card},
                  {"declared_cash", declared_cash},
                  {"declared_card", declared_card},
                  {"diff", diff},
                  {"diff_card", diff_card},
                  {"sales_total", round2(payments_total)},
                  {"shift_id", shift_id}});
}

}  // namespace lojix::sales
