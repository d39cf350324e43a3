// The sales register, conversion, voids, deletions, credit notes and the tax queue.
//
// sales.html receives, besides the frame's values: rows (the register: every column of sales plus
// terminal, cashier, shift_opened, converted_no, nc_no, pay_detail, doc_name and the flags
// can_open, can_convert, can_void, can_delete, can_mark, can_credit, is_voided, is_refunded,
// is_authorized, has_nif, total_text), shown (the same rows with the members the page lays out),
// customers (every customer by name), customers_json (the same for the page script), has_rows,
// page_title.
// tax_queue.html receives: rows (every column of sales plus terminal, cashier, doc_name,
// is_credit_note, is_voided, total_text), shown (the same rows with the members the page lays out),
// totals {n, total, nc_n, total_text}, auto_upload, can_settings, has_rows, page_title.
#include "sales/register.h"
#include "sales/takeback.h"
#include "sales/tax_queue.h"
#include "store/db.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_sales_routes(Router& router) {
  router.add("GET", "/sales", [](Request& request) {
    json values = sales::sales_register_values(request.db(), request.actor());
    values["customers_json"] = script_json(values["customers"]);
    values["page_title"] = "销售记录";
    return page(request, "sales.html", std::move(values));
  });
  router.add("POST", "/api/sales/<sale_id>/convert", [](Request& request) {
    return reply(sales::convert_sale(request.db(), request.param_int("sale_id"), request.json_body(), request.actor()));
  });
  router.add("POST", "/api/sales/<sale_id>/void", [](Request& request) {
    return reply(sales::void_sale(request.db(), request.param_int("sale_id"), request.actor()));
  });
  router.add("POST", "/api/sales/<sale_id>/delete", [](Request& request) {
    return reply(sales::delete_sale(request.db(), request.param_int("sale_id"), request.actor()));
  });
  router.add("POST", "/api/sales/<sale_id>/mark-uploaded", [](Request& request) {
    return reply(sales::mark_uploaded(request.db(), request.param_int("sale_id")));
  });
  router.add("POST", "/api/sales/<sale_id>/credit-note", [](Request& request) {
    return reply(sales::issue_credit_note(request.db(), request.param_int("sale_id"), request.actor()));
  });

  router.add("GET", "/tax", [](Request& request) {
    json values = sales::tax_queue_values(request.db());
    values["can_settings"] = request.has_perm("settings");
    values["page_title"] = "税务队列";
    return page(request, "tax_queue.html", std::move(values));
  });
  router.add("POST", "/api/tax/upload-all", [](Request& request) { return reply(sales::upload_all(request.db())); });
  router.add("POST", "/api/tax/settings", [](Request& request) {
    return reply(sales::set_auto_upload(request.db(), request.json_body()));
  });
}

}  // namespace lojix::web
