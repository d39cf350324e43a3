#pragma once
// The daily settlement: one numbered record per calendar day over every till's closed shifts and
// the day's sales, payments and voids, with its archived sheet.
//
//   Outcome answer = settle_day(db, {{"day", "2025-03-14"}}, actor);
//   answer.body["doc_no"];                               // "DS-20250315-0001" when made the next day
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_input.h"
#include "common/outcome.h"
#include "store/db.h"

namespace lojix::staff {

// The figures a settlement of `day` records, read as they stand now (inside the caller's
// transaction when it settles). `detail` is the per-till array stored in detail_json.
struct DayFigures {
  int64_t terminal_count = 0, shifts_count = 0, sales_count = 0, void_count = 0;
  double sales_total = 0, cash_total = 0, card_total = 0, transfer_total = 0, discount_total = 0;
  double void_total = 0, diff_cash = 0, diff_card = 0;
  nlohmann::ordered_json detail;
};
DayFigures day_figures(store::Db& db, const std::string& day);
// Its queries, each bound to (day, next day), for their query plans.
extern const std::string_view SQL_DAY_TILLS, SQL_DAY_SALES, SQL_DAY_PAYMENTS;

// GET /daily: day, today_settle, open_shifts, closed, history, and for the owner's view
// closed_shifts (each shift closed that day), tills (the per-till detail) and preview (the figures
// a settlement would record now), with their amounts formatted.
json daily_page_values(store::Db& db, std::string_view day_text);
// POST /api/daily/settle: day (today when empty).
Outcome settle_day(store::Db& db, const json& body, const Actor& actor);
// POST /daily/delete/<sid>: the row, then its archived sheet.
Outcome delete_settlement(store::Db& db, int64_t settlement_id);

// The settlement's sheet rendered and archived in the daily folder; nullopt when there is no
// settlement with that id.
struct DailySheet {
  std::string bytes;
  std::string file_name;
};
std::optional<DailySheet> daily_sheet(store::Db& db, int64_t settlement_id);

}  // namespace lojix::staff
