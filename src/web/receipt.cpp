// Sale document output: the printable receipt page, the archived PDF sent inline or opened on
// the server machine, and the printer test pages.
#include <cstdio>
#include <string>

#include "common/money.h"
#include "common/time.h"
#include "documents/layout.h"
#include "documents/pdf.h"
#include "common/text.h"
#include "store/schema.h"
#include "web/http.h"
#include "sales/sale_document.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

using sales::SaleDocumentContext;

// Splits at line feeds and drops a carriage return before each, so "a\r\nb" gives "a" and "b".
// Blank lines are kept, and a text ending in a line feed gives a last blank entry.
json text_lines(std::string_view text) {
  json lines = json::array();
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    // The last line has no line feed after it, so it runs to the end of the text; the loop ends
    // only after that line has been added.
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({{"text", std::string(line)}});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The slip's contents, formatted for the receipt page: the same texts as the archived slip.
json receipt_view(const SaleDocumentContext& context) {
  const documents::SaleContext& sale = context.sale;
  json view = json::object();
  json header = json::array();
  std::vector<std::string> letterhead = documents::_header_lines(context.shop);
  // Mustache has no loop index, so the first letterhead line carries its own flag for the template
  // to test.
  for (size_t i = 0; i < letterhead.size(); ++i) header.push_back({{"text", letterhead[i]}, {"first", i == 0}});
  view["header_lines"] = header;
  view["is_slip"] = sale.doc_type == "talao";
  view["number"] = sale.receipt_no;
  view["date"] = sale.created_at;
  view["terminal"] = sale.terminal;
  view["has_terminal"] = !sale.terminal.empty();
  if (sale.customer) {
    view["customer_line"] = sale.customer->name + "  NIF: " + (sale.customer->nif.empty() ? "—" : sale.customer->nif);
  } else {
    // False closes a Mustache section, so a sale without a customer can leave the line out instead
    // of printing an empty one.
    view["customer_line"] = false;
  }
  json lines = json::array();
  for (const documents::SaleLine& line : sale.items) {
    // The amount is worked out from quantity and unit price, before the sale's discount: 3 at 150
    // gives 450. The discount appears only among the totals.
    lines.push_back({{"description", line.name + documents::variant_suffix(line.options_json)},
                     {"qty", general_number(line.qty)},
                     {"price", dinheiro(line.price)},
                     {"amount", dinheiro(line.qty * line.price)}});
  }
  view["lines"] = lines;
  json totals = json::array();
  totals.push_back({{"label", "Subtotal"}, {"value", dinheiro(sale.subtotal)}});
  // The minus sign is part of the text, so the discount is expected as a positive figure. A zero
  // discount gets no row.
  if (sale.discount != 0) totals.push_back({{"label", "Desconto"}, {"value", "- " + dinheiro(sale.discount)}});
  // With a breakdown there is one row per entry, labelled with its rate. Without one, the sale's
  // single VAT amount fills a row with no rate, so the totals show VAT either way.
  if (!sale.vat_breakdown.empty()) {
    for (const documents::VatRow& vat : sale.vat_breakdown) {
      totals.push_back({{"label", "IVA " + general_number(vat.vat_rate) + "%"}, {"value", dinheiro(vat.vat)}});
    }
  } else {
    totals.push_back({{"label", "IVA"}, {"value", dinheiro(sale.vat_amount)}});
  }
  view["totals"] = totals;
  view["total"] = dinheiro(sale.total);
  json payments = json::array();
  for (const documents::SalePayment& payment : sale.payments) {
    payments.push_back({{"label", documents::payment_label(payment.method)}, {"amount", dinheiro(payment.amount)}});
  }
  view["payments"] = payments;
  // A section on the list repeats for each payment; this flag lets a template open a block around
  // them just once.
  view["has_payments"] = !payments.empty();
  view["footer_lines"] = text_lines(documents::footer_text(context.shop));
  return view;
}

// Loads the sale, archives it if it is a slip, then hands the template both the raw rows and the
// ready-formatted texts from receipt_view. An unknown sale ends with a 404 page before anything is
// archived.
Reply receipt_page(Request& request) {
  std::optional<SaleDocumentContext> context = sales::_sale_ctx(request.db(), request.param_int("sale_id"));
  if (!context) return error_page(404);
  // Only slips are archived on display. Other document types reach the archive from here through
  // the PDF and open routes.
  if (context->sale.doc_type == "talao") {
    // The archived slip is a by-product of showing the page: a failure here must not stop
    // the cashier from printing.
    try {
      sales::archive_sale_document(request.db(), *context);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "[receipt] the slip %s was not archived: %s\n", context->sale.receipt_no.c_str(),
                   error.what());
    }
  }
  json values = json::object();
  values["sale"] = context->sale.sale_row;
  values["items"] = context->items;
  values["payments"] = context->payments;
  values["settings"] = context->settings;
  values["terminal"] = context->sale.terminal;
  values["doc_title"] = std::string(store::doc_title(context->sale.doc_type));
  values["vat_breakdown"] = context->vat_breakdown;
  // A missing customer is passed as false so that the template can test it as a section.
  values["customer"] = context->customer.is_null() ? json(false) : context->customer;
  values["receipt"] = receipt_view(*context);
  // Only the exact query value print=1 turns automatic printing on.
  values["autoprint"] = request.query("print") == "1";
  values["page_title"] = context->sale.receipt_no;
  values["till_mode"] = true;
  return page(request, "receipt.html", values);
}

// Works for any document type. Unlike on the receipt page, an archiving error is not caught, since
// the archived bytes are themselves the answer.
Reply receipt_pdf(Request& request) {
  std::optional<SaleDocumentContext> context = sales::_sale_ctx(request.db(), request.param_int("sale_id"));
  if (!context) return error_page(404);
  sales::ArchivedDocument archived = sales::archive_sale_document(request.db(), *context);
  return file_reply(std::move(archived.bytes), "application/pdf", context->sale.receipt_no + ".pdf", false);
}

// Archives first, because the path to open comes from the archiving step. An exception from either
// step leaves the handler, so ok is answered only once both calls have returned.
Reply receipt_open(Request& request) {
  std::optional<SaleDocumentContext> context = sales::_sale_ctx(request.db(), request.param_int("sale_id"));
  if (!context) return fail("单据不存在", 404);
  sales::_open_path(sales::archive_sale_document(request.db(), *context).path);
  return ok();
}

constexpr std::string_view SQL_COMPANY_NAME = "SELECT company_name FROM settings WHERE id = 1";

// The printer test pages are fixed pages, not templates, and are not translated.
Reply print_test(Request& request) {
  // The page is put together by plain concatenation, without the template engine's escaping, so
  // the name has to be escaped here.
  std::string company = escape_html(request.db().scalar(SQL_COMPANY_NAME).as_text());
  Reply reply;
  // A missing type counts as "talao", and any value other than "a4" also gets the slip page.
  if (request.query("type", "talao") == "a4") {
    reply.body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Teste A4</title>"
        "<style>body{font-family:sans-serif;padding:2cm}"
        ".box{border:1px solid #000;padding:20px;margin-top:30px}</style></head><body>"
        "<h1 style=\"text-align:center\">Teste de Impressão A4</h1>"
        "<div class=\"box\">Impressora A4 / Fatura — " +
        company +
        "</div>"
        "<p>Se esta página imprime na impressora A4 correta, a configuração está OK.</p>"
        "<script>setTimeout(function(){window.print();},300);</script></body></html>";
  } else {
    // The style with id "page-size" starts at 297mm and is rewritten by the script before printing
    // starts 300 ms later. CSS counts 96 pixels to an inch of 25.4mm, so a body 400 pixels high
    // gives 105.83, rounded up to 106, plus 4: a page of 110mm. The id in the style and in the
    // script must stay the same.
    reply.body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Teste Talão</title>"
        "<style id=\"page-size\">@page{size:80mm 297mm;margin:0}</style>"
        "<style>"
        "body{font-family:monospace;font-size:12px;width:72mm;padding:4px;margin:0}"
        ".c{text-align:center}.sep{border-top:1px dashed #000;margin:4px 0}</style></head><body>"
        "<div class=\"c\"><b>TESTE TALÃO</b><br>" +
        company + "<br>" + format_local(clock_now(), "%Y-%m-%d %H:%M") +
        "</div><div class=\"sep\"></div>"
        "<div>Linha 1 .... 100 CVE</div><div>Linha 2 .... 200 CVE</div>"
        "<div class=\"sep\"></div><div class=\"c\">Impressora 80mm — se saiu na térmica, OK!</div>"
        // Browsers take no automatic page height: the page is cut to the content's height.
        "<script>(function(){var h=Math.ceil(document.body.getBoundingClientRect().height*25.4/96)+4;"
        "document.getElementById('page-size').textContent='@page{size:80mm '+h+'mm;margin:0}';"
        "setTimeout(function(){window.print();},300);})();</script></body></html>";
  }
  return reply;
}

}  // namespace

// The placeholder in a path must keep the name sale_id, because the handlers fetch the parameter
// by that name.
void register_receipt_routes(Router& router) {
  router.add("GET", "/receipt/<sale_id>", receipt_page);
  router.add("GET", "/receipt/pdf/<sale_id>", receipt_pdf);
  router.add("GET", "/receipt/open/<sale_id>", receipt_open);
  router.add("GET", "/print/test", print_test);
}

}  // namespace lojix::web
