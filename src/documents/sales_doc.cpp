// The formal sales documents on A4 or A5: invoices, receipts, invoice-receipts, quotations and
// credit notes share one layout.
#include "common/money.h"
#include "documents/pdf.h"

namespace lojix::documents {

namespace {

// This is markup, so heading_row passes it on without escape; the <br/> tags set it on four lines.
const char* const QR_PLACEHOLDER =
    "QR e-Fatura<br/><font color='#bbbbbb'>■ ■ ■<br/>■ ■ ■</font><br/><font size=5>(接入后自动生成)</font>";
// staff_sheets.cpp has its own constant with the same wording, so a change of text has to be made
// in both places.
const char* const CERTIFIED = "Documento processado por software certificado — e-Fatura (Cabo Verde)";

// The top of the formal documents: letterhead lines on the left, logo on the right. sheet_head
// sets the same lines for the other sheets, but straight into the flow and without a logo.
Table letterhead_row(const ShopSettings& shop, const SaleContext& sale) {
  Table table;
  table.column_widths = {FLEX, mm(28)};
  table.defaults.valign = VAlign::top;
  Cell text;
  std::vector<std::string> lines = _header_lines(shop);
  for (size_t i = 0; i < lines.size(); ++i) {
    text.content.push_back(Paragraph{escape(lines[i]), i == 0 ? styles::hdrB : styles::hdr});
  }
  // A receipt_header holding only blank lines yields no lines at all; the single space still gives
  // the cell a paragraph.
  if (lines.empty()) text.content.push_back(Paragraph{" ", styles::hdr});
  Cell logo;
  logo.style.align = Align::right;
  logo.style.padding_left = 4;
  // Without a logo the cell stays empty but is still added, because the row needs one cell for
  // each of the two column widths.
  if (sale.logo_path && !sale.logo_path->empty()) {
    Image image;
    image.path = *sale.logo_path;
    // 24 mm is about 68 pt, and with the 4 pt left padding it takes 72 pt of the 79 pt column.
    image.width = mm(24);
    image.height = mm(24);
    logo.content.push_back(std::move(image));
  }
  table.rows.push_back({std::move(text), std::move(logo)});
  return table;
}

Table heading_row(std::string_view doc_title) {
  Table table;
  table.column_widths = {FLEX, mm(30)};
  table.defaults.valign = VAlign::middle;
  Cell qr = Cell::paragraph(QR_PLACEHOLDER, styles::qr);
  qr.style.align = Align::right;
  // The title is data and gets escaped here, so callers pass it as plain text.
  table.rows.push_back({Cell::paragraph(escape(doc_title), styles::doc), std::move(qr)});
  return table;
}

// The item table shared by the invoice and the return note: its columns, paddings, right-aligned
// figures and the header row (repeated on every page) on the document's header colour.
Table item_table_frame(Color header_background) {
  Table table;
  // The fixed columns take 76 mm together and the description gets whatever is left, which lets
  // one table serve both A4 and A5. Callers must append rows of five cells in this order.
  table.column_widths = {mm(8), FLEX, mm(14), mm(24), mm(30)};
  table.repeat_rows = 1;
  table.defaults.padding_top = 3;
  table.defaults.padding_bottom = 3;
  table.defaults.padding_left = 4;
  table.defaults.padding_right = 4;
  // The item number column is only 8 mm wide: narrower padding keeps "Item" on one line.
  table.range_styles.push_back({CellRange{0, 0, 0, -1}, CellStyle{.padding_left = 2.0, .padding_right = 2.0}});
  // Ranges read first column, first row, last column, last row, with -1 for the last one. This one
  // covers quantity, price and value from row 1 down, so it leaves the header alone and takes in
  // the rows that callers append afterwards.
  table.range_styles.push_back({CellRange{2, 1, 4, -1}, CellStyle{.align = Align::right}});
  CellStyle header_style;
  header_style.background = header_background;
  table.range_styles.push_back({CellRange{0, 0, -1, 0}, header_style});
  // The header has to stay row 0: repeat_rows repeats it on later pages, and the ranges above,
  // like the striping in item_table, count the items from row 1.
  table.rows.push_back({Cell::paragraph("Item", styles::cellB), Cell::paragraph("Descrição", styles::cellB),
                        Cell::paragraph("Qtd", styles::cellB), Cell::paragraph("Preço", styles::cellB),
                        Cell::paragraph("Valor", styles::cellB)});
  return table;
}

Table item_table(const SaleContext& sale) {
  const ParagraphStyle& number = styles::cell;  // plain figures set like the description
  Table table = item_table_frame(Color::hex("#eef2f7"));
  table.defaults.valign = VAlign::middle;
  table.row_backgrounds = {Color::white(), Color::hex("#f8fafc")};
  // Starting at row 1 keeps the stripes off the header, which has its own background.
  table.row_backgrounds_range = CellRange{0, 1, -1, -1};
  int index = 1;
  for (const SaleLine& line : sale.items) {
    // The value is worked out here as quantity times price, so 3 at 150 shows 450. Name and
    // options are escaped together; when the product is gone, the name is empty and only the
    // options suffix remains.
    table.rows.push_back({Cell::text(std::to_string(index++), number),
                          Cell::paragraph(escape(line.name + variant_suffix(line.options_json)), styles::cell),
                          Cell::text(general_number(line.qty), number), Cell::text(dinheiro(line.price), number),
                          Cell::text(dinheiro(line.qty * line.price), number)});
  }
  table.rules.push_back(Rule::grid(0.4, Color::hex("#cbd5e1")));
  return table;
}

// Prints the stored amounts without recalculating: neither the item values nor the discount and
// VAT are added up against the total.
Table totals_table(const SaleContext& sale) {
  Table table;
  table.column_widths = {FLEX, mm(34)};
  table.defaults.padding_top = 2;
  table.defaults.padding_bottom = 2;
  table.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
  auto add_row = [&](const std::string& label, const std::string& value) {
    table.rows.push_back({Cell::paragraph(escape(label), styles::cell), Cell::paragraph(escape(value), styles::cell)});
  };
  add_row("Subtotal", dinheiro(sale.subtotal));
  add_row("Desconto", "- " + dinheiro(sale.discount));
  // With a breakdown there is one row for each rate and vat_amount is not printed; that single
  // figure is used only when the breakdown is empty.
  if (!sale.vat_breakdown.empty()) {
    for (const VatRow& vat : sale.vat_breakdown) {
      add_row("IVA " + general_number(vat.vat_rate) + "% (incluído)", dinheiro(vat.vat));
    }
  } else {
    add_row("IVA (incluído)", dinheiro(sale.vat_amount));
  }
  table.rows.push_back({Cell::paragraph("TOTAL", styles::total), Cell::paragraph(escape(dinheiro(sale.total)), styles::total)});
  // The -1 means the last row, so the line lands above TOTAL only while that row is added last.
  table.rules.push_back(Rule::above_row(-1, 1));
  return table;
}

Table payments_table(const SaleContext& sale) {
  Table table;
  // The same widths as in totals_table, so the payment amounts line up under the totals.
  table.column_widths = {FLEX, mm(34)};
  table.defaults.padding_top = 1;
  table.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
  table.rows.push_back({Cell::paragraph("<b>Pagamento:</b>", styles::cell), Cell::empty()});
  for (const SalePayment& payment : sale.payments) {
    // The bullet and its &nbsp; indent are markup and stay outside the escape. The label goes
    // through it because payment_label returns an unknown method as stored.
    table.rows.push_back({Cell::paragraph("&nbsp;&nbsp;• " + escape(payment_label(payment.method)), styles::cell),
                          Cell::paragraph(escape(dinheiro(payment.amount)), styles::cell)});
  }
  return table;
}

}  // namespace

// Builds the flow from top to bottom, and the order of the push_back calls is the order on the
// page. The optional parts are the customer rows, the cancelled document and the payments; each is
// left out when the sale has no such data.
std::string build_doc_pdf(const SaleContext& sale, const ShopSettings& shop, std::string_view doc_title) {
  PageSetup page{_paper_size(shop), {mm(14), mm(14), mm(12), mm(12)}, std::string(doc_title) + " " + sale.receipt_no};
  // info_block works out its columns from an actual width, while the other tables here use FLEX.
  double frame = page.frame_width();
  std::vector<Flowable> flow;
  flow.push_back(letterhead_row(shop, sale));
  flow.push_back(Spacer{mm(4)});
  flow.push_back(HRule{0.8, Color::black()});
  flow.push_back(Spacer{mm(3)});
  flow.push_back(heading_row(doc_title));
  flow.push_back(Spacer{mm(2)});

  std::vector<std::pair<std::string, std::string>> info;
  info.emplace_back(info_text("Documento:", sale.receipt_no), info_text("Data:", sale.created_at));
  info.emplace_back(info_text("Caixa:", sale.terminal), info_text("Vendedor:", sale.cashier));
  if (sale.customer) {
    const SaleCustomer& customer = *sale.customer;
    info.emplace_back(info_text("Cliente:", customer.name), info_text("NIF Cliente:", customer.nif));
    // Each info row needs two entries, so a row with nothing on the right passes an empty string.
    if (!customer.address.empty()) info.emplace_back(info_text("Morada:", customer.address), "");
    // One row serves both contacts: with only a phone number the email shows a dash, and with
    // neither the row disappears.
    if (!customer.phone.empty() || !customer.email.empty()) {
      info.emplace_back(info_text("Tel:", customer.phone.empty() ? "—" : customer.phone),
                        info_text("Email:", customer.email.empty() ? "—" : customer.email));
    }
  }
  if (sale.origin_no) info.emplace_back(info_text("Anula o documento:", *sale.origin_no), "");
  flow.push_back(info_block(info, frame));
  flow.push_back(Spacer{mm(3)});

  flow.push_back(item_table(sale));
  flow.push_back(Spacer{mm(4)});
  flow.push_back(totals_table(sale));
  // payments_table adds its "Pagamento:" heading whatever it is given, so a sale without payments
  // has to be stopped here.
  if (!sale.payments.empty()) {
    flow.push_back(Spacer{mm(3)});
    flow.push_back(payments_table(sale));
  }

  flow.push_back(Spacer{mm(6)});
  flow.push_back(HRule{0.4, Color::hex("#94a3b8")});
  flow.push_back(Spacer{mm(2)});
  // The footer setting may hold several lines, hence multiline_markup; a plain escape would lose
  // the line breaks.
  flow.push_back(Paragraph{multiline_markup(footer_text(shop)), styles::foot});
  flow.push_back(Paragraph{CERTIFIED, styles::foot});
  return render_pdf(page, flow);
}

std::string build_return_note_pdf(const SaleContext& sale, const ShopSettings& shop) {
  // Always A4: unlike build_doc_pdf, this does not look at the paper size setting.
  PageSetup page{A4, {mm(14), mm(14), mm(12), mm(12)}, "Devolução " + sale.receipt_no};
  std::vector<Flowable> flow = sheet_head(shop, "NOTA DE DEVOLUÇÃO");
  flow.push_back(Spacer{mm(3)});
  flow.push_back(info_block({{info_text("Documento original:", sale.receipt_no), info_text("Data:", sale.created_at)},
                             {info_text("Caixa:", sale.terminal.empty() ? "—" : sale.terminal), ""}},
                            page.frame_width()));
  flow.push_back(Spacer{mm(3)});

  // Shares columns and header with the invoice, so the cells below must keep the same order as in
  // item_table; only the header colour, the grid colour and the absence of stripes differ.
  Table items = item_table_frame(Color::hex("#fef2f2"));
  int index = 1;
  for (const SaleLine& line : sale.items) {
    items.rows.push_back({Cell::text(std::to_string(index++), styles::cell),
                          Cell::paragraph(escape(line.name + variant_suffix(line.options_json)), styles::cell),
                          Cell::text(general_number(line.qty), styles::cell), Cell::text(dinheiro(line.price), styles::cell),
                          Cell::text(dinheiro(line.qty * line.price), styles::cell)});
  }
  items.rules.push_back(Rule::grid(0.4, Color::hex("#e2e8f0")));
  flow.push_back(std::move(items));
  flow.push_back(Spacer{mm(4)});

  Table total;
  total.column_widths = {FLEX, mm(34)};
  total.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
  // The refunded amount is the stored sale total, not a sum of the rows above.
  total.rows.push_back({Cell::paragraph("TOTAL DEVOLVIDO", styles::total),
                        Cell::paragraph(escape(dinheiro(sale.total)), styles::total)});
  // The table has a single row, so the line above row 0 sets it off from the items.
  total.rules.push_back(Rule::above_row(0, 1));
  flow.push_back(std::move(total));

  // Leaves room to sign above the line of names.
  flow.push_back(Spacer{mm(12)});
  flow.push_back(Paragraph{"Recebido por: ______________________    Devolvido por: ______________________", styles::foot});
  flow.push_back(Paragraph{CERTIFIED, styles::foot});
  return render_pdf(page, flow);
}

}  // namespace lojix::documents
