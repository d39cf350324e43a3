// The day close: the page, the settlement, its sheet and its deletion.
//
// Values the page (templates/daily.html) receives from this file, besides the frame's:
//   day            the day shown (YYYY-MM-DD; today when absent or not a date)
//   today_settle   that day's settlement (all columns, amounts also as *_fmt), or null
//   open_shifts    every open shift: id, terminal_id, terminal, opened_at, opening_cash(_fmt)
//   closed         the shifts closed that day: n, cash, card, total (and *_fmt)
//   closed_shifts  each of those shifts (all columns + terminal, username, expected_cash, *_fmt, short)
//   tills          the per-till detail a settlement would store now (with *_fmt)
//   preview        the totals a settlement would store now, formatted
//   history        the 30 latest settlements (all columns, *_fmt), by day then id, newest first
#include "staff/daily.h"
#include "store/db.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_daily_routes(Router& router) {
  router.add("GET", "/daily", [](Request& request) {
    json values = staff::daily_page_values(request.db(), request.query("day"));
    values["page_title"] = "日结";
    return page(request, "daily.html", values);
  });
  router.add("POST", "/api/daily/settle", [](Request& request) {
    return reply(staff::settle_day(request.db(), request.json_body(), request.actor()));
  });
  router.add("GET", "/daily/pdf/<sid>", [](Request& request) {
    std::optional<staff::DailySheet> sheet = staff::daily_sheet(request.db(), request.param_int("sid"));
    if (!sheet) return error_page(404);
    return file_reply(std::move(sheet->bytes), "application/pdf", sheet->file_name, false);
  });
  router.add("POST", "/daily/delete/<sid>", [](Request& request) {
    return reply(staff::delete_settlement(request.db(), request.param_int("sid")));
  });
}

}  // namespace lojix::web
