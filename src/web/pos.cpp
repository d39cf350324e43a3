// The till: the page, the checkout, held carts, shifts and the product search.
//
// Values the till page (templates/pos.html) receives from this file, besides the frame's
// (settings, perms, perm_<key>, lang, i18n_dict, i18n_json, ...):
//
//   page_title        "POS 收银"
//   till_mode         true: the compact full-screen layout
//   cats              every category (all columns), by name
//   prods             active products by name, at most 500: id, name, barcode, price, unit,
//                     weight_item, has_variants, category_id, wholesale_price, stock_qty
//   variants          every active variant: id, product_id, options_json, price, barcode, pname
//   customers         every customer (all columns), by name
//   terminals         every active terminal (all columns: id, name, opening_cash, ...)
//   auto_print_talao  true/false: print the slip after a checkout
//   The same lists as JSON text ready for a <script> element (use triple braces, {{{...}}}):
//   prods_json, variants_json, customers_json, terminals_json, cats_json
//   till_json         {"auto_print_talao": bool,
//                      "type_defaults": {"vip": rate, "wholesale": rate},   (percent)
//                      "doc_types": [{"key", "name", "formal", "perm", "allowed"}, ...],  (the till types)
//                      "can_discount": bool}                                 (manual discount above the automatic one)
//   type_defaults     {"vip": rate, "wholesale": rate} for the template
//   doc_types         [{"key", "name", "formal", "perm", "allowed"}] for the template (talao, fatura, recibo, fatura_recibo, orcamento)
#include "common/json_input.h"
#include "common/text.h"
#include "sales/checkout.h"
#include "sales/held_carts.h"
#include "sales/shifts.h"
#include "sales/till_page.h"
#include "stock/catalog.h"
#include "store/db.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

// A terminal id from the query: absent or empty is terminal 1; text that is not a whole number fails.
int64_t query_terminal(Request& request) {
  std::string text = request.query("terminal_id");
  return trim(text).empty() ? 1 : parse_whole(text);
}

}  // namespace

void register_pos_routes(Router& router) {
  router.add("GET", "/pos", [](Request& request) {
    return page(request, "pos.html", sales::pos_page_values(request.db(), request.actor()));
  });

  router.add("POST", "/api/pos/checkout", [](Request& request) {
    return reply(sales::checkout(request.db(), request.json_body(), request.actor()));
  });

  router.add("GET", "/api/products/search", [](Request& request) {
    return json_reply(stock::search_products(request.db(), request.query("q")));
  });

  router.add("POST", "/api/pos/suspend", [](Request& request) {
    return reply(sales::suspend_cart(request.db(), request.json_body(), request.actor()));
  });
  router.add("GET", "/api/pos/suspended",
             [](Request& request) { return json_reply(sales::list_suspended_carts(request.db())); });
  router.add("POST", "/api/pos/resume/<cart_id>", [](Request& request) {
    return reply(sales::resume_cart(request.db(), request.param_int("cart_id")));
  });
  router.add("POST", "/api/pos/suspended/<cart_id>/delete", [](Request& request) {
    return reply(sales::delete_suspended_cart(request.db(), request.param_int("cart_id")));
  });

  router.add("GET", "/api/shifts/current",
             [](Request& request) { return reply(sales::current_shift(request.db(), query_terminal(request))); });
  router.add("POST", "/api/shifts/open", [](Request& request) {
    return reply(sales::open_shift(request.db(), request.json_body(), request.actor()));
  });
  router.add("POST", "/api/shifts/close",
             [](Request& request) { return reply(sales::close_shift(request.db(), request.json_body())); });
}

}  // namespace lojix::web
