#pragma once
// Every subsystem registers its routes here; the application calls them all at start.
namespace lojix::web {
class Router;

void register_frame_routes(Router& router);      // /lang, /login, /logout, /setup, /terminal-info, /
void register_settings_routes(Router& router);   // /settings, logo, terminals
void register_users_routes(Router& router);      // /users
void register_export_routes(Router& router);     // /export/<key>
void register_customer_routes(Router& router);   // /customers, customer search and creation, NIF lookup
void register_pos_routes(Router& router);        // /pos, checkout, held carts, shifts, product search
void register_receipt_routes(Router& router);    // receipts, PDFs, printer test
void register_update_routes(Router& router);     // /api/update/check, /api/update/download
void register_sync_routes(Router& router);       // /api/sync/config, status, now
void register_efatura_routes(Router& router);    // e-Fatura statistics, credentials, DFE fetch and PDF
void register_stock_routes(Router& router);      // products, stock, purchases, wastage, inventory, import
void register_sales_routes(Router& router);      // /sales, conversion, voids, credit notes, /tax
void register_docs_routes(Router& router);       // /docs, the archive folders and their files
void register_daily_routes(Router& router);      // /daily: the day close and its sheet
void register_payroll_routes(Router& router);    // /employees, advances, /payroll and the pay sheets

inline void register_all_routes(Router& router) {
  register_frame_routes(router);
  register_settings_routes(router);
  register_users_routes(router);
  register_export_routes(router);
  register_customer_routes(router);
  register_pos_routes(router);
  register_receipt_routes(router);
  register_update_routes(router);
  register_sync_routes(router);
  register_efatura_routes(router);
  register_stock_routes(router);
  register_sales_routes(router);
  register_docs_routes(router);
  register_daily_routes(router);
  register_payroll_routes(router);
}

}  // namespace lojix::web
