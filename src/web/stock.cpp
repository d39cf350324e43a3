// The catalogue, stock, purchases, wastage, inventory count and product import pages and
// endpoints: read the request, call the stock module, answer.
//
// products.html: rows, cats, q, page, has_prev, has_next, prev_page, next_page, has_rows.
// stock.html: rows (+ stock_value, low), variants, q, total_value, paging.
// purchases.html: rows (+ supplier), suppliers.   wastage.html: rows.
// inventory.html: items, inv_date, history.        import_products.html: nothing of its own.
#include "common/json_input.h"
#include "common/text.h"
#include "sales/sale_document.h"
#include "stock/documents.h"
#include "stock/importer.h"
#include "stock/products.h"
#include "store/db.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

int64_t page_number(Request& request) {
  std::string text = request.query("page");
  if (text.empty()) return 1;
  return std::max<int64_t>(1, parse_whole(text));
}

// A sheet archived in its folder (replacing an earlier file of that name) and sent inline.
Reply archived_pdf(std::string_view folder, stock::Sheet sheet) {
  sales::_save_doc(folder, sheet.file_name, sheet.bytes);
  return file_reply(std::move(sheet.bytes), "application/pdf", sheet.file_name, false);
}

// The number fields of the add form, each read by its kind: prices and cost as money, the pack
// ratio, stock levels and the VAT rate as quantities.
struct ProductNumber {
  const char* field;
  const char* label;  // as the form shows it, for the message
  bool money;
  double fallback;
  double stock::ProductForm::*member;
};
constexpr ProductNumber PRODUCT_NUMBERS[] = {
    {"unit2_ratio", "每箱数量", false, 0, &stock::ProductForm::unit2_ratio},
    {"price", "售价", true, 0, &stock::ProductForm::price},
    {"wholesale_price", "批发价", true, 0, &stock::ProductForm::wholesale_price},
    {"cost", "进价", true, 0, &stock::ProductForm::cost},
    {"vat_rate", "税率 %", false, 15, &stock::ProductForm::vat_rate},
    {"min_stock", "最低库存", false, 0, &stock::ProductForm::min_stock},
    {"initial_stock", "初始库存", false, 0, &stock::ProductForm::initial_stock},
};

// The form sends a hidden 0 before the checkbox, so a ticked box arrives as "0" then "1": the
// last value is the one that counts.
int64_t weight_item(Request& request) {
  std::vector<std::string> values = request.form_list("weight_item");
  return values.empty() || trim(values.back()).empty() ? 0 : parse_whole(values.back());
}

// The text fields of the add form that come back as typed with an error.
constexpr const char* PRODUCT_TEXTS[] = {"name", "barcode", "category_new", "unit", "unit2", "expiry_date"};

// The catalogue page; with an error (status 400) the add form is open again with what was typed.
Reply products_page(Request& request, const std::string& error) {
  json values = stock::products_page_values(request.db(), request.query("q"), page_number(request));
  values["page_title"] = "商品管理";
  bool again = !error.empty();
  json typed = json::object();
  for (const char* field : PRODUCT_TEXTS) typed[field] = again ? request.form(field) : "";
  for (const ProductNumber& number : PRODUCT_NUMBERS) typed[number.field] = again ? request.form(number.field) : "";
  // A fresh form offers the base unit "un"; a form sent back keeps what was in the field.
  if (!again || !request.has_form("unit")) typed["unit"] = "un";
  typed["weight_item"] = again && weight_item(request) == 1;
  std::string category = again ? request.form("category_id") : "";
  for (json& cat : values["cats"]) cat["selected"] = !category.empty() && cat["id"].dump() == category;
  values["new_product"] = std::move(typed);
  values["add_open"] = again;
  if (!again) return page(request, "products.html", std::move(values));
  values["error"] = error;
  Reply answer = page(request, "products.html", std::move(values));
  answer.status = 400;
  return answer;
}

// The stock page again (status 400) with the message, the adjustment as typed kept in its row.
Reply stock_page_again(Request& request, int64_t product_id, const std::string& error) {
  // The page the form was sent from, so that the row is on it.
  int64_t page_no = 1;
  std::string page_text = trim(request.form("page"));
  if (!page_text.empty() && page_text.size() < 10 && page_text.find_first_not_of("0123456789") == std::string::npos)
    page_no = std::max<int64_t>(1, parse_whole(page_text));
  json values = stock::stock_page_values(request.db(), request.form("q"), page_no);
  values["page_title"] = "库存管理";
  values["error"] = error;
  for (json& row : values["rows"]) {
    if (row["id"].get<int64_t>() != product_id) continue;
    row["typed_delta"] = request.form("delta");
    row["typed_note"] = request.form("note");
    row["adjust_error"] = true;
  }
  Reply answer = page(request, "stock.html", std::move(values));
  answer.status = 400;
  return answer;
}

}  // namespace

void register_stock_routes(Router& router) {
  router.add("GET", "/products", [](Request& request) { return products_page(request, ""); });

  router.add("POST", "/products/add", [](Request& request) {
    // Every number is read before anything is written: one that is not a number answers the form
    // again as typed, with nothing stored.
    stock::ProductForm form;
    for (const ProductNumber& number : PRODUCT_NUMBERS) {
      auto value = number.money ? request.form_money(number.field, number.fallback)
                                : request.form_quantity(number.field, number.fallback);
      if (!value) return products_page(request, invalid_number(number.label));
      form.*number.member = *value;
    }
    form.barcode = request.form("barcode");
    form.name = request.form("name");
    form.category_id = request.form_int("category_id", 0);
    form.category_new = request.form("category_new");
    form.unit = request.has_form("unit") ? request.form("unit") : "un";
    form.unit2 = request.form("unit2");
    form.weight_item = weight_item(request);
    form.expiry_date = request.form("expiry_date");
    stock::add_product(request.db(), form, request.actor());
    return redirect("/products");
  });

  router.add("GET", "/api/products/<product_id>", [](Request& request) {
    auto detail = stock::product_detail(request.db(), request.param_int("product_id"));
    if (!detail) return fail("商品不存在", 404);
    return ok({{"product", *detail}});
  });
  router.add("POST", "/api/products/<product_id>/update", [](Request& request) {
    return reply(stock::update_product(request.db(), request.param_int("product_id"), request.json_body(), request.actor()));
  });
  router.add("POST", "/api/variants/<variant_id>/update", [](Request& request) {
    return reply(stock::update_variant(request.db(), request.param_int("variant_id"), request.json_body(), request.actor()));
  });

  router.add("GET", "/stock", [](Request& request) {
    json values = stock::stock_page_values(request.db(), request.query("q"), page_number(request));
    values["page_title"] = "库存管理";
    return page(request, "stock.html", std::move(values));
  });

  router.add("POST", "/stock/adjust", [](Request& request) {
    if (!request.has_form("product_id")) return error_page(400);
    int64_t product_id = parse_whole(request.form("product_id"));
    auto delta = request.form_quantity("delta", 0);
    if (!delta) return stock_page_again(request, product_id, invalid_number("变动数量"));
    stock::adjust_stock(request.db(), product_id, *delta, request.form("note"), request.actor());
    return redirect("/stock");
  });

  router.add("GET", "/purchases", [](Request& request) {
    json values = stock::purchases_page_values(request.db());
    values["page_title"] = "采购入库";
    return page(request, "purchases.html", std::move(values));
  });
  router.add("POST", "/api/purchases/create", [](Request& request) {
    return reply(stock::create_purchase(request.db(), request.json_body(), request.actor()));
  });
  router.add("POST", "/api/suppliers/create", [](Request& request) {
    return reply(stock::create_supplier(request.db(), request.json_body(), request.actor()));
  });
  router.add("GET", "/purchases/pdf/<purchase_id>", [](Request& request) {
    auto sheet = stock::purchase_sheet(request.db(), request.param_int("purchase_id"));
    if (!sheet) return error_page(404);
    return archived_pdf("purchases", std::move(*sheet));
  });

  router.add("GET", "/wastage", [](Request& request) {
    json values = stock::wastage_page_values(request.db());
    values["page_title"] = "报损";
    return page(request, "wastage.html", std::move(values));
  });
  router.add("POST", "/api/wastage/create", [](Request& request) {
    return reply(stock::create_wastage(request.db(), request.json_body(), request.actor()));
  });
  router.add("GET", "/wastage/pdf/<wastage_id>", [](Request& request) {
    auto sheet = stock::wastage_sheet(request.db(), request.param_int("wastage_id"));
    if (!sheet) return error_page(404);
    return archived_pdf("wastage", std::move(*sheet));
  });

  router.add("GET", "/inventory", [](Request& request) {
    json values = stock::inventory_page_values(request.db(), request.query("date"));
    values["page_title"] = "年度盘点";
    return page(request, "inventory.html", std::move(values));
  });
  router.add("POST", "/api/inventory/confirm", [](Request& request) {
    return reply(stock::confirm_inventory(request.db(), request.json_body(), request.actor()));
  });
  router.add("GET", "/inventory/pdf", [](Request& request) {
    return archived_pdf("inventory", stock::inventory_sheet(request.db(), request.query("date")));
  });

  router.add("GET", "/products/import", [](Request& request) {
    return page(request, "import_products.html", {{"page_title", "商品导入"}});
  });
  router.add("POST", "/api/import/preview", [](Request& request) {
    auto upload = request.file("file");
    if (!upload) return fail("请选择文件");
    return reply(stock::import_preview(upload->filename, upload->content));
  });
  router.add("POST", "/api/import/run", [](Request& request) {
    return reply(stock::import_run(request.db(), request.json_body(), request.actor()));
  });
}

}  // namespace lojix::web
