// The catalogue, stock, purchases, wastage, inventory count and product import pages and
// endpoints: read the request, call the stock module, answer.
//
// products.html: rows, cats, q, page, has_prev, has_next, prev_page, next_page, has_rows.
// stock.html: rows (+ stock_value, low), variants, q, total_value, paging.
// purchases.html: rows (+ supplier), suppliers.   wastage.html: rows.
// inventory.html: items, inv_date, history.        import_products.html: nothing of its own.
#include "common/json_input.h"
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

}  // namespace

void register_stock_routes(Router& router) {
  router.add("GET", "/products", [](Request& request) {
    json values = stock::products_page_values(request.db(), request.query("q"), page_number(request));
    values["page_title"] = "商品管理";
    return page(request, "products.html", std::move(values));
  });

  router.add("POST", "/products/add", [](Request& request) {
    // Every number is read before anything is written: one that does not parse stores nothing.
    stock::ProductForm form;
    form.barcode = request.form("barcode");
    form.name = request.form("name");
    form.category_id = request.form_int("category_id", 0);
    form.category_new = request.form("category_new");
    form.unit = request.has_form("unit") ? request.form("unit") : "un";
    form.unit2 = request.form("unit2");
    form.unit2_ratio = request.form_double("unit2_ratio", 0);
    form.weight_item = request.form_int("weight_item", 0);
    form.price = request.form_double("price", 0);
    form.wholesale_price = request.form_double("wholesale_price", 0);
    form.cost = request.form_double("cost", 0);
    form.min_stock = request.form_double("min_stock", 0);
    form.vat_rate = request.form_double("vat_rate", 15);
    form.expiry_date = request.form("expiry_date");
    form.initial_stock = request.form_double("initial_stock", 0);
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
    double delta = request.form_double("delta", 0);
    stock::adjust_stock(request.db(), product_id, delta, request.form("note"), request.actor());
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
