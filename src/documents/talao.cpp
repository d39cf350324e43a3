// The sales slip: an 80 mm thermal-printer receipt, archived as a PDF.
#include "common/money.h"
#include "documents/pdf.h"

namespace lojix::documents {

namespace {

const ParagraphStyle NUMBER{"Helvetica-Bold", 10, 13, Align::center};
const ParagraphStyle HEAD{"Helvetica-Bold", 11, 14, Align::center};
const ParagraphStyle CENTRE{"Helvetica", 8, 10, Align::center};
const ParagraphStyle LEFT{"Helvetica", 8, 10, Align::left};
const ParagraphStyle RIGHT{"Helvetica", 8, 10, Align::right};
const ParagraphStyle RIGHT_BOLD{"Helvetica-Bold", 9, 11, Align::right};

// Thirty hyphens in 8 pt Helvetica are about 80 pt wide, well inside the 70 mm that the 5 mm side
// margins leave on the slip, so the separator stays on one line.
const std::string SEPARATOR(30, '-');

}  // namespace

// Builds the slip from top to bottom in print order. Only the line amounts are calculated here;
// subtotal, discount, VAT and total are printed as the sale carries them, so they must be
// consistent before the call.
std::string build_talao_pdf(const SaleContext& sale, const ShopSettings& shop) {
  PageSetup page{SLIP_80, {mm(5), mm(5), mm(6), mm(6)}, sale.receipt_no};
  std::vector<Flowable> flow;
  // Only a capacity hint to avoid regrowth; the slip is correct whatever the number.
  flow.reserve(16 + sale.items.size() * 2 + sale.payments.size());

  std::vector<std::string> letterhead = _header_lines(shop);
  for (size_t i = 0; i < letterhead.size(); ++i) {
    flow.push_back(Paragraph{escape(letterhead[i]), i == 0 ? HEAD : CENTRE});
  }
  flow.push_back(Paragraph{SEPARATOR, CENTRE});
  flow.push_back(Paragraph{escape(sale.receipt_no), NUMBER});
  flow.push_back(Paragraph{escape("Data: " + sale.created_at), CENTRE});
  if (!sale.terminal.empty()) flow.push_back(Paragraph{escape("Caixa: " + sale.terminal), CENTRE});
  if (sale.customer) {
    // The customer line appears only for a sale with a customer, and a missing NIF is printed as a
    // dash.
    std::string nif = sale.customer->nif.empty() ? "—" : sale.customer->nif;
    flow.push_back(Paragraph{escape("Cliente: " + sale.customer->name + "  NIF: " + nif), CENTRE});
  }
  flow.push_back(Paragraph{SEPARATOR, CENTRE});

  for (const SaleLine& line : sale.items) {
    std::string description = line.name + variant_suffix(line.options_json) + "  x " + general_number(line.qty);
    // A page break never separates a line's description from its amount.
    flow.push_back(KeepTogether{{Paragraph{escape(description), LEFT}, Paragraph{escape(dinheiro(line.qty * line.price)), RIGHT}}});
  }
  flow.push_back(Paragraph{SEPARATOR, CENTRE});

  Table totals;
  totals.column_widths = {FLEX, mm(32)};
  totals.defaults.padding_top = 1;
  totals.defaults.padding_bottom = 1;
  totals.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
  // Writes into totals by reference, so it must not be called after the table is moved into the
  // flow.
  auto add_row = [&](const std::string& label, const std::string& value) {
    totals.rows.push_back({Cell::paragraph(escape(label), LEFT), Cell::paragraph(escape(value), RIGHT)});
  };
  add_row("Subtotal", dinheiro(sale.subtotal));
  // The minus sign is text put before the amount, so a discount of 50 is held as 50, not as -50. A
  // zero discount gets no row.
  if (sale.discount != 0) add_row("Desconto", "- " + dinheiro(sale.discount));
  // One row for each rate when the sale has a breakdown, otherwise a single row with the whole VAT
  // amount.
  if (!sale.vat_breakdown.empty()) {
    for (const VatRow& vat : sale.vat_breakdown) add_row("IVA " + general_number(vat.vat_rate) + "%", dinheiro(vat.vat));
  } else {
    add_row("IVA", dinheiro(sale.vat_amount));
  }
  totals.rows.push_back({Cell::paragraph("TOTAL", NUMBER), Cell::paragraph(escape(dinheiro(sale.total)), RIGHT_BOLD)});
  // Row -1 is the last one, so the line sits above TOTAL however many discount and VAT rows came
  // before.
  totals.rules.push_back(Rule::above_row(-1, 0.8));
  flow.push_back(std::move(totals));

  for (const SalePayment& payment : sale.payments) {
    flow.push_back(Paragraph{escape(payment_label(payment.method) + ": " + dinheiro(payment.amount)), LEFT});
  }
  flow.push_back(Paragraph{SEPARATOR, CENTRE});
  flow.push_back(Paragraph{multiline_markup(footer_text(shop)), CENTRE});
  return render_pdf(page, flow);
}

}  // namespace lojix::documents
