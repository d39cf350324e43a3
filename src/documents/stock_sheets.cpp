// The goods-received, loss and inventory sheets.
#include "documents/stock_sheets.h"

#include "common/money.h"
#include "documents/layout.h"
#include "documents/pdf.h"

namespace lojix::documents {

namespace {

// A4 is 210 mm wide, so these margins leave 210 - 14 - 14 = 182 mm for the tables of the
// goods-received and loss sheets. A change to a side margin is absorbed by the FLEX column, since
// the other widths are fixed.
constexpr Margins SHEET_MARGINS{mm(14), mm(14), mm(12), mm(12)};
// The inventory table has seven columns instead of five, and the narrower sides give it 210 - 12 -
// 12 = 186 mm.
constexpr Margins INVENTORY_MARGINS{mm(12), mm(12), mm(12), mm(12)};

// A line table: header row of cellB paragraphs on its colour, a 0.4 pt grid, 3 pt above and below
// every cell, figures right-aligned from `first_figure` on. The header is not repeated on later pages.
Table line_table(std::vector<double> widths, const std::vector<std::string_view>& headings, int first_figure,
                 Color header_background, Color grid) {
  Table table;
  table.column_widths = std::move(widths);
  table.defaults.padding_top = 3;
  table.defaults.padding_bottom = 3;
  CellStyle header_style;
  header_style.background = header_background;
  // A range names its first column, first row, last column and last row, and -1 stands for the
  // last one, so this covers the whole of row 0.
  table.range_styles.push_back({CellRange{0, 0, -1, 0}, header_style});
  // Starting at row 1 leaves the headings out. With first_figure 2 in a five-column table, columns
  // 2, 3 and 4 are right-aligned. The -1 also reaches the lines that the caller appends after this
  // function has returned.
  table.range_styles.push_back({CellRange{first_figure, 1, -1, -1}, CellStyle{.align = Align::right}});
  std::vector<Cell> header;
  for (std::string_view heading : headings) header.push_back(Cell::paragraph(escape(heading), styles::cellB));
  // The header has to be the first row pushed: the ranges above count on it being row 0 and on the
  // caller's lines starting at row 1.
  table.rows.push_back(std::move(header));
  table.rules.push_back(Rule::grid(0.4, grid));
  return table;
}

// Prints the amount exactly as given. The line amounts on the sheet are computed separately, so
// the two agree only if the caller's total was built from the same quantities and costs.
Table total_line(std::string_view label, double amount) {
  Table total;
  // The label takes what the 34 mm amount column leaves: 148 mm on the 182 mm sheets and 152 mm on
  // the inventory.
  total.column_widths = {FLEX, mm(34)};
  total.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
  total.rows.push_back({Cell::paragraph(escape(label), styles::total), Cell::paragraph(escape(dinheiro(amount)), styles::total)});
  total.rules.push_back(Rule::above_row(0, 1));
  return total;
}

// The five columns shared by the goods-received and loss sheets: 8 + 100 + 18 + 26 + 30 = 182 mm.
Table document_lines(const std::vector<SheetLine>& lines, Color header_background, Color grid) {
  Table table = line_table({mm(8), FLEX, mm(18), mm(26), mm(30)}, {"Item", "Descrição", "Qtd", "Custo Unit", "Total"}, 2,
                           header_background, grid);
  // The running number column is only 8 mm wide: narrower padding keeps "Item" on one line.
  table.range_styles.insert(table.range_styles.begin(),
                            {CellRange{0, 0, 0, -1}, CellStyle{.padding_left = 2.0, .padding_right = 2.0}});
  int index = 1;
  for (const SheetLine& line : lines) {
    // The line amount is worked out here from the unrounded quantity and cost, so 2.5 at 40 prints
    // 100. The name is escaped because a paragraph cell reads markup, while the text cells take
    // their value as it is.
    table.rows.push_back({Cell::text(std::to_string(index++)), Cell::paragraph(escape(line.name), styles::cell),
                          Cell::text(general_number(line.qty)), Cell::text(dinheiro(line.cost)),
                          Cell::text(dinheiro(line.qty * line.cost))});
  }
  return table;
}

}  // namespace

// The match is exact and case-sensitive, so "Expirado" or an empty reason gives "PERDAS". The
// titles are literals, so the returned view stays valid after the reason is gone.
std::string_view wastage_title(std::string_view reason) {
  if (reason == "expirado") return "PRODUTOS EXPIRADOS (VENCIDOS)";
  if (reason == "danificado") return "PRODUTOS DANIFICADOS";
  if (reason == "outro") return "OUTRAS PERDAS";
  return "PERDAS";
}

// The flow is filled from top to bottom and the push order is the print order; render_pdf turns it
// into bytes only at the end.
std::string build_purchase_pdf(const PurchaseSheetDoc& purchase, const std::vector<SheetLine>& lines,
                               std::string_view supplier, const ShopSettings& shop) {
  PageSetup page{A4, SHEET_MARGINS, "Compra " + purchase.doc_no};
  std::vector<Flowable> flow = sheet_head(shop, "GUIA DE ENTRADA / COMPRA");
  flow.push_back(Spacer{mm(3)});
  // The page is set up before this block because the block needs the frame width that follows from
  // its margins.
  flow.push_back(info_block({{info_text("Doc:", purchase.doc_no), info_text("Data:", purchase.created_at)},
                             {info_text("Fornecedor:", supplier.empty() ? "—" : supplier), ""}},
                            page.frame_width()));
  flow.push_back(Spacer{mm(3)});
  flow.push_back(document_lines(lines, Color::hex("#eef2f7"), Color::hex("#cbd5e1")));
  flow.push_back(Spacer{mm(4)});
  flow.push_back(total_line("TOTAL", purchase.total));
  flow.push_back(Spacer{mm(10)});
  flow.push_back(Paragraph{"Recebido por: ______________________    Data: ____/____/______", styles::foot});
  return render_pdf(page, flow);
}

std::string build_wastage_pdf(const WastageSheetDoc& wastage, const std::vector<SheetLine>& lines,
                              const ShopSettings& shop) {
  PageSetup page{A4, SHEET_MARGINS, "Perda " + wastage.doc_no};
  std::vector<Flowable> flow = sheet_head(shop, wastage_title(wastage.reason));
  flow.push_back(Spacer{mm(3)});
  // A note without text leaves the label alone, with nothing after it.
  std::string note = wastage.note.empty() ? "<b>Nota:</b>" : info_text("Nota:", wastage.note);
  // The empty second cell keeps this row at two columns, like the row above it.
  flow.push_back(info_block({{info_text("Doc:", wastage.doc_no), info_text("Data:", wastage.created_at)}, {note, ""}},
                            page.frame_width()));
  flow.push_back(Spacer{mm(3)});
  flow.push_back(document_lines(lines, Color::hex("#fef2f2"), Color::hex("#e2e8f0")));
  flow.push_back(Spacer{mm(4)});
  flow.push_back(total_line("CUSTO TOTAL DA PERDA", wastage.total_cost));
  flow.push_back(Spacer{mm(10)});
  flow.push_back(Paragraph{"Responsável: ______________________    Data: ____/____/______", styles::foot});
  return render_pdf(page, flow);
}

// Lines are printed in the order received, without sorting or filtering, so a line with quantity 0
// still takes a number and a row.
std::string build_inventory_pdf(std::string_view date, const std::vector<InventorySheetLine>& lines,
                                const ShopSettings& shop, double total_value) {
  PageSetup page{A4, INVENTORY_MARGINS, "Inventário " + std::string(date)};
  std::vector<Flowable> flow = sheet_head(shop, "INVENTÁRIO");
  flow.push_back(Paragraph{escape("Data do inventário: " + std::string(date)), styles::hdrB});
  flow.push_back(Spacer{mm(3)});
  // 10 + 30 + 54 + 14 + 22 + 26 + 30 = 186 mm.
  Table table = line_table({mm(10), mm(30), FLEX, mm(14), mm(22), mm(26), mm(30)},
                           {"No.", "Código", "Descrição", "Un.", "Quantidade", "Custo Unit.", "Valor"}, 3,
                           Color::hex("#eef2f7"), Color::hex("#cbd5e1"));
  int index = 1;
  for (const InventorySheetLine& line : lines) {
    // A line without a unit is shown as "un". Right alignment starts at column 3, so it covers the
    // unit as well as the figures.
    table.rows.push_back({Cell::text(std::to_string(index++)), Cell::text(line.barcode),
                          Cell::paragraph(escape(line.name), styles::cell), Cell::text(line.unit.empty() ? "un" : line.unit),
                          Cell::text(general_number(line.qty)), Cell::text(dinheiro(line.cost)),
                          Cell::text(dinheiro(line.qty * line.cost))});
  }
  // The table is moved into the flow, so rows have to be added before this point.
  flow.push_back(std::move(table));
  flow.push_back(Spacer{mm(4)});
  flow.push_back(total_line("VALOR TOTAL DO INVENTÁRIO", total_value));
  flow.push_back(Spacer{mm(12)});
  flow.push_back(Paragraph{"Contabilista: ______________________    Responsável: ______________________", styles::foot});
  flow.push_back(Paragraph{"Documento para efeitos fiscais — DL 79/2020 (e-Fatura, Cabo Verde)", styles::foot});
  return render_pdf(page, flow);
}

}  // namespace lojix::documents
