// The e-Fatura routes: the statistics page, storing and testing the credentials, the documents
// of a period read back from the tax authority, and their PDF (efatura/stats.h).
#include "efatura/stats.h"
#include "store/db.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_efatura_routes(Router& router) {
  router.add("GET", "/efatura-stats", [](Request& request) {
    json values = efatura::stats_page_values(request.db());
    values["page_title"] = "电子发票统计";
    return page(request, "efatura_stats.html", std::move(values));
  });
  router.add("POST", "/api/efatura/config",
             [](Request& request) { return reply(efatura::save_credentials(request.db(), request.json_body())); });
  router.add("POST", "/api/efatura/test", [](Request& request) {
    return reply(efatura::test_connection(request.db(), request.json_body(), efatura::default_context()));
  });
  router.add("POST", "/api/efatura/fetch", [](Request& request) {
    return reply(efatura::fetch_documents(request.db(), request.json_body(), efatura::default_context()));
  });
  router.add("POST", "/api/efatura/export-pdf", [](Request& request) {
    return reply(efatura::export_stats_pdf(request.db(), request.json_body(), efatura::default_context()));
  });
}

}  // namespace lojix::web
