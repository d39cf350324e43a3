/*
 * Renders the daily settlement, the payslip and the payment receipt as PDF bytes from JSON rows.
 * The number, whole and text helpers read the fields and turn absent or null ones into zero or an
 * empty string, so an incomplete row still prints. Each builder starts with sheet_head, appends
 * its tables and signature lines in page order, and hands the flow to render_pdf. Most amounts are
 * printed as stored; the payslip alone works out some of its own, namely gross pay, total
 * deductions and the employer's charge.
 */
#include "documents/staff_sheets.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/money.h"
#include "documents/pdf.h"

namespace lojix::documents {

namespace {

using json = nlohmann::json;

const char* const CERTIFIED = "Documento processado por software certificado — e-Fatura (Cabo Verde)";
const Color HEADER_BACKGROUND = Color::hex("#eef2f7");
const Color GRID = Color::hex("#cbd5e1");

// Only JSON numbers count: a string such as "12.5" gives 0, as does a missing or null field.
double number(const json& row, std::string_view key) {
  auto found = row.find(key);
  if (found == row.end()) return 0;
  if (found->is_number()) return found->get<double>();
  return 0;
}

// For counts that print without decimals. A float is cut towards zero, so 3.0 and 3.7 both give 3.
int64_t whole(const json& row, std::string_view key) {
  auto found = row.find(key);
  if (found == row.end() || !found->is_number()) return 0;
  return found->is_number_float() ? static_cast<int64_t>(found->get<double>()) : found->get<int64_t>();
}

std::string text(const json& row, std::string_view key) { return field_text(row, key); }
// For fields that should show a visible dash instead of a gap; use it before escape, on the raw
// value.
std::string or_dash(std::string value) { return value.empty() ? "—" : value; }

// A rate as the amounts use it: the stored one, or the default when it is 0 or empty.
double rate_or(double stored, double fallback) { return stored == 0 ? fallback : stored; }

Table till_table(const json& detail) {
  Table table;
  table.column_widths = {mm(40), mm(18), mm(28), mm(28), mm(28), mm(28), mm(28)};
  // Row 0 holds the labels and is repeated when the tills run on to another page.
  table.repeat_rows = 1;
  table.defaults.padding_top = 3;
  table.defaults.padding_bottom = 3;
  table.range_styles.push_back({CellRange{0, 0, -1, 0}, CellStyle{.background = HEADER_BACKGROUND}});
  // From column 1 and row 1 on, so the till names and the header keep the default alignment.
  table.range_styles.push_back({CellRange{1, 1, -1, -1}, CellStyle{.align = Align::right}});
  std::vector<Cell> header;
  for (const char* label : {"Caixa", "Turnos", "Vendas", "Dinheiro", "Cartão", "Dif. Dinheiro", "Dif. Cartão"}) {
    header.push_back(Cell::paragraph(label, styles::cellB));
  }
  table.rows.push_back(std::move(header));
  for (const json& till : detail) {
    // An entry that is not an object is skipped, so it does not print as a line of zeros.
    if (!till.is_object()) continue;
    // Seven cells, in the order of the labels and the column widths above; a new column has to be
    // added in all three places.
    table.rows.push_back({Cell::text(text(till, "terminal")), Cell::text(std::to_string(whole(till, "shift_count"))),
                          Cell::text(dinheiro(number(till, "total"))), Cell::text(dinheiro(number(till, "cash"))),
                          Cell::text(dinheiro(number(till, "card"))), Cell::text(dinheiro(number(till, "diff_cash"))),
                          Cell::text(dinheiro(number(till, "diff_card")))});
  }
  table.rules.push_back(Rule::grid(0.4, GRID));
  return table;
}

Table daily_totals(const json& settlement, double frame) {
  Table table;
  // The amounts get 42 mm and the labels the rest, so the two widths add up to exactly the frame.
  table.column_widths = {frame - mm(42), mm(42)};
  table.defaults.padding_top = 2;
  table.defaults.padding_bottom = 2;
  table.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
  // Escapes both sides, so labels and values are passed as plain text.
  auto add = [&](std::string_view label, const std::string& value) {
    table.rows.push_back({Cell::paragraph(escape(label), styles::cell), Cell::paragraph(escape(value), styles::cell)});
  };
  add("Vendas (nº)", std::to_string(whole(settlement, "sales_count")));
  add("Total de vendas", dinheiro(number(settlement, "sales_total")));
  add("Dinheiro", dinheiro(number(settlement, "cash_total")));
  add("Cartão", dinheiro(number(settlement, "card_total")));
  add("Transferência", dinheiro(number(settlement, "transfer_total")));
  add("Descontos", dinheiro(number(settlement, "discount_total")));
  // Two figures share this cell, the number of cancelled sales and then their value.
  add("Anulações (nº / valor)",
      std::to_string(whole(settlement, "void_count")) + " / " + dinheiro(number(settlement, "void_total")));
  add("Diferença dinheiro", dinheiro(number(settlement, "diff_cash")));
  add("Diferença cartão", dinheiro(number(settlement, "diff_card")));
  table.rules.push_back(Rule::above_row(0, 0.8));
  return table;
}

// One box of the payslip: its entries as label and amount, the amount right-aligned on the
// label's line, the last entry in bold.
Cell pay_box(const std::vector<std::pair<std::string, std::string>>& entries, double width) {
  Table box;
  // The amount column is 34 mm, about 96 pt, but at most 45 % of the box. At 250 pt wide the 34 mm
  // applies; at 200 pt it shrinks to 90 pt so the labels keep their space.
  box.column_widths = {FLEX, std::min(mm(34), width * 0.45)};
  box.defaults.padding_left = 0;
  box.defaults.padding_right = 0;
  box.defaults.padding_top = 1;
  box.defaults.padding_bottom = 1;
  box.range_styles.push_back({CellRange{1, 0, 1, -1}, CellStyle{.align = Align::right}});
  for (size_t i = 0; i < entries.size(); ++i) {
    // Bold goes by position alone, so callers must put the total last.
    const ParagraphStyle& style = i + 1 == entries.size() ? styles::cellB : styles::cell;
    box.rows.push_back({Cell::paragraph(escape(entries[i].first), style), Cell::paragraph(escape(entries[i].second), style)});
  }
  Cell cell;
  // The box is a table nested in a cell, which lets two of them stand side by side in one row of
  // the payslip.
  cell.content.push_back(std::move(box));
  return cell;
}

}  // namespace

std::string build_daily_pdf(const json& settlement, const json& detail, const ShopSettings& shop) {
  std::string day = text(settlement, "day");
  PageSetup page{A4, {mm(14), mm(14), mm(12), mm(12)}, "SALDO DIÁRIO " + day};
  double frame = page.frame_width();
  std::vector<Flowable> flow = sheet_head(shop, "SALDO DIÁRIO");
  // The line is put together as plain text and escaped once as a whole.
  flow.push_back(Paragraph{escape("Data: " + day + "    Doc: " + text(settlement, "doc_no")), styles::hdrB});
  flow.push_back(Spacer{mm(3)});
  // Without till rows, or when detail is not an array, the table and its spacer are left out, so
  // no lone header row is printed.
  if (detail.is_array() && !detail.empty()) {
    flow.push_back(till_table(detail));
    flow.push_back(Spacer{mm(4)});
  }
  flow.push_back(daily_totals(settlement, frame));
  flow.push_back(Spacer{mm(12)});
  flow.push_back(Paragraph{"Gerente: ______________________    Contabilista: ______________________", styles::foot});
  flow.push_back(Paragraph{"Documento para efeitos fiscais — DL 79/2020 (e-Fatura, Cabo Verde)", styles::foot});
  return render_pdf(page, flow);
}

std::string build_payslip_pdf(const json& row, const ShopSettings& shop) {
  std::string month = text(row, "year_month");
  PageSetup page{A4, {mm(14), mm(14), mm(12), mm(12)}, "Contracheque " + month};
  double frame = page.frame_width();
  // This rate appears only in the label of the INPS line; the amount beside it is the stored
  // inps_deduct. The employer rate is used for the label and for the calculation near the end.
  double employee_rate = rate_or(shop.inps_employee_rate, 8.5);
  double employer_rate = rate_or(shop.inps_employer_rate, 16);

  std::vector<Flowable> flow = sheet_head(shop, "CONTRACHEQUE / FOLHA DE VENCIMENTO");
  flow.push_back(Paragraph{escape("Mês: " + month + "    Doc: " + text(row, "doc_no")), styles::hdrB});
  flow.push_back(Spacer{mm(3)});
  flow.push_back(info_block({{info_text("Funcionário:", text(row, "emp_name")), info_text("NIF:", or_dash(text(row, "nif")))},
                             {info_text("Função:", or_dash(text(row, "position"))),
                              info_text("INPS Nº:", or_dash(text(row, "inps_number")))}},
                            frame));
  flow.push_back(Spacer{mm(3)});

  double base = number(row, "base_salary"), bonus = number(row, "bonus"), leave = number(row, "leave_pay");
  // Gross is added up here and is also the basis of the employer's charge: 50000 base, 5000 bonus
  // and no leave pay give 55000.
  double gross = base + bonus + leave;
  double inps = number(row, "inps_deduct"), absence = number(row, "absence_deduct"), advance = number(row, "advance_deduct");
  Table boxes;
  boxes.column_widths = {frame / 2, frame / 2};
  boxes.defaults.valign = VAlign::top;
  boxes.defaults.padding_top = 2.5;
  boxes.defaults.padding_bottom = 2.5;
  // Both boxes have four entries, so the two bold totals stand level as long as no label wraps. An
  // entry added to one side alone would break that.
  Cell earnings = pay_box({{"Vencimento base", dinheiro(base)},
                           {"Prémio (bónus)", dinheiro(bonus)},
                           {"Subsídio de férias (1 mês)", dinheiro(leave)},
                           {"Rendimento bruto", dinheiro(gross)}},
                          frame / 2);
  earnings.style.background = Color::hex("#f8fafc");
  // The deductions are read as positive amounts; the minus sign is only text in front. With 4250,
  // 1000 and 0 the last line shows "- " and 5250.
  Cell deductions = pay_box({{"INPS (" + general_number(employee_rate) + "%)", "- " + dinheiro(inps)},
                             {"Faltas (" + general_number(number(row, "absence_days")) + " dias)", "- " + dinheiro(absence)},
                             {"Adiantamento", "- " + dinheiro(advance)},
                             {"Total de descontos", "- " + dinheiro(inps + absence + advance)}},
                            frame / 2);
  boxes.rows.push_back({std::move(earnings), std::move(deductions)});
  boxes.rules.push_back(Rule::grid(0.4, GRID));
  flow.push_back(std::move(boxes));
  flow.push_back(Spacer{mm(4)});

  Table net;
  net.column_widths = {FLEX, mm(42)};
  net.defaults.padding_top = 3;
  net.defaults.padding_bottom = 3;
  net.rows.push_back({Cell::paragraph("SALÁRIO LÍQUIDO (a pagar)", styles::total),
                      Cell::paragraph(escape(dinheiro(number(row, "net_salary"))), styles::total)});
  // A gross of 55000 at 16 % gives 8800. The charge is shown for information and is not taken off
  // the net salary.
  double charge = round2(gross * employer_rate / 100);
  net.rows.push_back({Cell::paragraph(escape("Encargo patronal INPS (" + general_number(employer_rate) +
                                             "%): " + dinheiro(charge)),
                                      styles::foot),
                      Cell::empty()});
  // Row 0 is the net salary, so the line separates it from the boxes; the charge follows below
  // without one.
  net.rules.push_back(Rule::above_row(0, 1));
  flow.push_back(std::move(net));

  flow.push_back(Spacer{mm(10)});
  flow.push_back(Paragraph{"Recebido por: ______________________    Data: ____/____/______", styles::foot});
  flow.push_back(Paragraph{CERTIFIED, styles::foot});
  return render_pdf(page, flow);
}

std::string build_pay_receipt_pdf(const json& row, const ShopSettings& shop) {
  std::string doc_no = text(row, "doc_no");
  std::string month = text(row, "year_month");
  // Always A5, whatever the paper size setting says.
  PageSetup page{A5, {mm(12), mm(12), mm(12), mm(12)}, "Recibo " + doc_no};
  std::vector<Flowable> flow = sheet_head(shop, "RECIBO DE VENCIMENTO");
  flow.push_back(Paragraph{escape(month + "    Doc: " + doc_no), styles::hdrB});
  flow.push_back(Spacer{mm(5)});
  // The sentence is markup, so each value is escaped separately and the <b> tags around it stay
  // active. The dash replaces an empty company name or tax number before the escape.
  std::string sentence = "Recebi de <b>" + escape(or_dash(shop.company_name)) + "</b> (NIF " +
                         escape(or_dash(shop.nif)) + ") a quantia de <b>" +
                         escape(dinheiro(number(row, "net_salary"))) + "</b> referente ao vencimento de <b>" +
                         escape(month) + "</b> do funcionário <b>" + escape(text(row, "emp_name")) + "</b> (NIF " +
                         escape(or_dash(text(row, "nif"))) + ").";
  flow.push_back(Paragraph{sentence, styles::cell});
  // Space for the signature above its line.
  flow.push_back(Spacer{mm(16)});
  flow.push_back(Paragraph{"Assinatura: ______________________    Data: ____/____/______", styles::foot});
  flow.push_back(Paragraph{CERTIFIED, styles::foot});
  return render_pdf(page, flow);
}

}  // namespace lojix::documents
