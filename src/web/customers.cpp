// The customer page and the till's customer endpoints: search, quick creation, NIF lookup.
//
// customers.html receives: rows (every column, plus type_label and type_options [{key, label,
// selected}] for the row's edit form), q, cust_types (key -> label), cust_type_list [{key, label}],
// type_defaults {vip, wholesale}, has_rows, page_title.
#include <optional>

#include "common/number_input.h"
#include "customers/customers.h"
#include "store/db.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_customer_routes(Router& router) {
  router.add("GET", "/customers", [](Request& request) {
    json values = customers::customers_page_values(request.db(), request.query("q"));
    values["page_title"] = "客户管理";
    return page(request, "customers.html", std::move(values));
  });

  router.add("POST", "/customers", [](Request& request) {
    customers::CustomerForm form;
    form.customer_id = request.form_int("customer_id", 0);
    form.name = request.form("name");
    form.nif = request.form("nif");
    form.phone = request.form("phone");
    form.email = request.form("email");
    form.address = request.form("address");
    form.type = request.form("type", "normal");
    form.industry = request.form("industry");
    // A rate takes a decimal comma ("12,5"); one that is not a number answers the page again.
    std::string rate = request.form("discount_rate");
    auto discount_rate = rate.find_first_not_of(" \t") == std::string::npos ? std::optional<double>(0) : read_quantity(rate);
    auto page_again = [&](std::string error, int status) {
      json values = customers::customers_page_values(request.db(), request.query("q"));
      values["page_title"] = "客户管理";
      values["error"] = std::move(error);
      Reply answer = page(request, "customers.html", std::move(values));
      answer.status = status;
      return answer;
    };
    if (!discount_rate) return page_again(invalid_number("个人折扣 %"), 400);
    form.discount_rate = *discount_rate;
    auto saved = customers::save_customer_form(request.db(), form, request.actor());
    if (!saved.ok()) return page_again(saved.body["error"].get<std::string>(), saved.status);
    return redirect("/customers");
  });

  router.add("POST", "/api/customers/create", [](Request& request) {
    return reply(customers::create_customer_quick(request.db(), request.json_body(), request.actor()));
  });

  router.add("GET", "/api/customers/search",
             [](Request& request) { return json_reply(customers::search_customers(request.db(), request.query("q"))); });

  router.add("GET", "/api/nif-lookup", [](Request& request) {
    return reply(customers::nif_lookup(request.db(), request.query("nif"), request.query("name")));
  });
}

}  // namespace lojix::web
