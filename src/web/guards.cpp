/*
 * Says what a request must satisfy before a route may serve it, as a fixed table of path patterns
 * with a guard kind and, where needed, a permission key, plus the lookup that finds a pattern's
 * entry. The lookup compares whole pattern texts, placeholders included, and does not match
 * requested paths: "/receipt/<sale_id>" is found, "/receipt/12" is not. The table is constant and
 * lives as long as the program, so the pointers handed out stay valid and need no release.
 */
#include "web/guards.h"

#include <iterator>

namespace lojix::web {

namespace {
// Short names keep each row of the table on one line. Kind and key go together: rows with NONE or
// USER leave the key empty, and rows with PERM name the permission that is needed.
constexpr GuardKind NONE = GuardKind::none;
constexpr GuardKind USER = GuardKind::signed_in;
constexpr GuardKind PERM = GuardKind::permission;
}  // namespace

// One line per route. Methods are not part of the key: a path has one guard for all its methods.
const RouteGuard ROUTE_GUARDS[] = {
    // open
    {"/setup", NONE, ""},
    {"/terminal-info", NONE, ""},
    {"/login", NONE, ""},
    {"/logout", NONE, ""},
    {"/lang/<code>", NONE, ""},
    {"/logo", NONE, ""},
    // any signed-in user
    {"/", USER, ""},
    {"/api/products/search", USER, ""},
    {"/api/customers/search", USER, ""},
    {"/api/nif-lookup", USER, ""},
    {"/api/customers/create", USER, ""},
    {"/export/<key>", USER, ""},
    // the till
    {"/pos", PERM, "pos"},
    {"/api/pos/checkout", PERM, "pos"},
    {"/receipt/<sale_id>", PERM, "pos"},
    {"/receipt/pdf/<sale_id>", PERM, "pos"},
    {"/receipt/open/<sale_id>", PERM, "pos"},
    {"/print/test", PERM, "pos"},
    {"/api/pos/suspend", PERM, "pos"},
    {"/api/pos/suspended", PERM, "pos"},
    {"/api/pos/resume/<cart_id>", PERM, "pos"},
    {"/api/pos/suspended/<cart_id>/delete", PERM, "pos"},
    {"/api/shifts/current", PERM, "pos"},
    {"/api/shifts/open", PERM, "pos"},
    {"/api/shifts/close", PERM, "pos"},
    // sales documents and the day close
    {"/sales", PERM, "sales_view"},
    {"/tax", PERM, "sales_view"},
    {"/api/tax/upload-all", PERM, "sales_view"},
    {"/docs", PERM, "sales_view"},
    {"/docs/open-folder", PERM, "sales_view"},
    {"/docs/open/<folder>/<filename>", PERM, "sales_view"},
    {"/docs/file/<folder>/<filename>", PERM, "sales_view"},
    {"/daily", PERM, "sales_view"},
    {"/api/daily/settle", PERM, "sales_view"},
    {"/daily/pdf/<sid>", PERM, "sales_view"},
    {"/daily/delete/<sid>", PERM, "sales_view"},
    {"/api/sales/<sale_id>/convert", PERM, "sale_convert"},
    {"/api/sales/<sale_id>/void", PERM, "sale_void"},
    {"/api/sales/<sale_id>/delete", PERM, "sale_void"},
    {"/api/sales/<sale_id>/mark-uploaded", PERM, "sale_void"},
    {"/api/sales/<sale_id>/credit-note", PERM, "sale_void"},
    // catalogue and stock
    {"/products", PERM, "product_manage"},
    {"/products/add", PERM, "product_manage"},
    {"/products/import", PERM, "product_manage"},
    {"/api/products/<product_id>", PERM, "product_manage"},
    {"/api/products/<product_id>/update", PERM, "product_manage"},
    {"/api/variants/<variant_id>/update", PERM, "product_manage"},
    {"/api/import/preview", PERM, "product_manage"},
    {"/api/import/run", PERM, "product_manage"},
    {"/stock", PERM, "stock_manage"},
    {"/stock/adjust", PERM, "stock_manage"},
    {"/wastage", PERM, "stock_manage"},
    {"/api/wastage/create", PERM, "stock_manage"},
    {"/wastage/pdf/<wastage_id>", PERM, "stock_manage"},
    {"/inventory", PERM, "stock_manage"},
    {"/api/inventory/confirm", PERM, "stock_manage"},
    {"/inventory/pdf", PERM, "stock_manage"},
    {"/purchases", PERM, "purchase_manage"},
    {"/api/purchases/create", PERM, "purchase_manage"},
    {"/api/suppliers/create", PERM, "purchase_manage"},
    {"/purchases/pdf/<purchase_id>", PERM, "purchase_manage"},
    // customers
    {"/customers", PERM, "customers"},
    // accounts, staff and payroll
    {"/users", PERM, "users"},
    {"/employees", PERM, "users"},
    {"/api/employees/<eid>/toggle", PERM, "users"},
    {"/api/employees/<eid>/delete", PERM, "users"},
    {"/payroll", PERM, "users"},
    {"/api/payroll/generate", PERM, "users"},
    {"/api/payroll/update", PERM, "users"},
    {"/api/payroll/settings", PERM, "users"},
    {"/payroll/pdf/<pid>", PERM, "users"},
    {"/payroll/receipt/<pid>", PERM, "users"},
    {"/api/advances/create", PERM, "users"},
    {"/api/advances/<aid>/delete", PERM, "users"},
    // shop settings and services
    {"/settings", PERM, "settings"},
    {"/settings/upload-logo", PERM, "settings"},
    {"/settings/remove-logo", PERM, "settings"},
    {"/api/terminals/update", PERM, "settings"},
    {"/api/tax/settings", PERM, "settings"},
    {"/api/sync/config", PERM, "settings"},
    {"/api/sync/status", PERM, "settings"},
    {"/api/sync/now", PERM, "settings"},
    {"/efatura-stats", PERM, "settings"},
    {"/api/efatura/config", PERM, "settings"},
    {"/api/efatura/test", PERM, "settings"},
    {"/api/efatura/fetch", PERM, "settings"},
    {"/api/efatura/export-pdf", PERM, "settings"},
    {"/api/update/check", PERM, "settings"},
    {"/api/update/download", PERM, "settings"},
};

// The header declares ROUTE_GUARDS without a length, so std::size works only after the definition
// above, and code that sees just the header needs this count to walk the table. The extern
// declarations in that header also give both constants external linkage; without them a const at
// namespace scope would be private to this file.
const size_t ROUTE_GUARD_COUNT = std::size(ROUTE_GUARDS);

// Scans from the top and returns the first entry whose text is equal, so a second row for the same
// pattern would have no effect. Placeholder names count too: a route that renames <sale_id> to
// <id> no longer finds its row until the table is changed with it.
const RouteGuard* find_route_guard(std::string_view pattern) {
  for (const auto& entry : ROUTE_GUARDS)
    if (entry.pattern == pattern) return &entry;
  // No default guard is assumed for an unlisted pattern; the caller has to handle nullptr.
  return nullptr;
}

}  // namespace lojix::web
