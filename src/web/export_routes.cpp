// /export/<key>: the CSV download or the PDF view of one of the main lists.
#include "export/exporter.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {
namespace {

Reply export_list(Request& request) {
  const exporter::ExportConfig* config = exporter::find_export(request.param("key"));
  if (!config) return error_page(404);
  // The route guard of /export/<key> asks only for a signed-in user, so the list's own permission
  // is checked here. It comes from the config, which is why an unknown key answers 404 first.
  if (!request.has_perm(config->permission)) return error_page(403);
  store::Db& db = request.db();
  if (request.query("format") == "pdf") {
    exporter::PdfRows rows = exporter::read_pdf_rows(db, *config);
    std::string bytes = exporter::make_pdf_from_cells(config->columns, rows, exporter::pdf_title(db, *config),
                                                      exporter::pdf_subtitle(rows.total));
    return file_reply(std::move(bytes), "application/pdf", exporter::export_file_name(*config, "pdf"), false);
  }
  // A missing or different format value ends here and is sent as a CSV attachment, while the PDF
  // goes inline for the browser to show.
  return file_reply(exporter::export_csv(db, *config), "text/csv;charset=utf-8",
                    exporter::export_file_name(*config, "csv"), true);
}

}  // namespace

void register_export_routes(Router& router) { router.add("GET", "/export/<key>", export_list); }

}  // namespace lojix::web
