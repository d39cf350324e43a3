/*
 * Builds the daily settlement sheet, the payslip and the pay receipt as PDF, reads them back and
 * checks text, titles and layout. The tests start from JSON rows made by small helper functions,
 * change the fields they are about, and pass them with the shop's settings to a builder. The probe
 * extracts the text, runs of spaces are squeezed so that column spacing does not affect the
 * comparison, and the expected strings are looked for in page order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/pdf_probe.h"
#include "documents/staff_sheets.h"

namespace lojix::testing {
namespace {

using nlohmann::json;

// Both rates are unset, one as 0 and one as null, so the payslip has to fall back on 8.5 % and 16
// %.
json shop_row() {
  return {{"company_name", "Minimercado Boa Esperança"}, {"nif", "254123456"}, {"address", "Praia"},
          {"phone", "261 0000"}, {"receipt_header", ""}, {"inps_employee_rate", 0}, {"inps_employer_rate", nullptr}};
}
ShopSettings shop(json row = shop_row()) { return ShopSettings::from_row(row); }

// The sheet prints whole amounts, with halves going to the even number: 123,456.5 appears as
// 123,456 and 30,000.4 as 30,000.
json settlement() {
  return {{"day", "2025-03-14"}, {"doc_no", "DS-20250315-0001"}, {"sales_count", 42}, {"sales_total", 123456.5},
          {"cash_total", 80000}, {"card_total", 30000.4}, {"transfer_total", 13456}, {"discount_total", 250},
          {"void_count", 3}, {"void_total", 1200}, {"diff_cash", -150}, {"diff_card", 0}};
}

TEST(DailySheet, TillsTotalsAndFooterInOrder) {
  // The first till's name holds characters that have a meaning in markup; they must be printed as
  // they are.
  json detail = json::array({
      {{"terminal", "Caixa <1> & Co"}, {"shift_count", 2}, {"cash", 50000}, {"card", 10000}, {"total", 60000},
       {"diff_cash", -150}, {"diff_card", 0}},
      {{"terminal", "Caixa 2"}, {"shift_count", 1}, {"cash", 30000}, {"card", 20000.4}, {"total", 50000.4},
       {"diff_cash", 0}, {"diff_card", 0}},
  });
  PdfProbe pdf(documents::build_daily_pdf(settlement(), detail, shop()));
  PdfInfo info = pdf.info();
  EXPECT_EQ(info.title, "SALDO DIÁRIO 2025-03-14");
  // A4 in points: 210 mm × 72 / 25.4 = 595.3.
  EXPECT_NEAR(info.width, 595.3, 0.5);
  EXPECT_NEAR(info.height, 841.9, 0.5);
  std::string text = squeeze_spaces(pdf.text());
  // Some strings occur twice, such as Dinheiro as a column and as a total, so their order tells
  // the till table from the totals below it.
  EXPECT_IN_ORDER(text, "Minimercado Boa Esperança", "NIF: 254123456", "Praia", "Tel: 261 0000", "SALDO DIÁRIO",
                  "Data: 2025-03-14 Doc: DS-20250315-0001", "Caixa", "Turnos", "Vendas", "Dinheiro", "Cartão",
                  "Dif. Dinheiro", "Dif. Cartão", "Caixa <1> & Co", "2", "60,000 CVE", "50,000 CVE", "10,000 CVE",
                  "-150 CVE", "0 CVE", "Caixa 2", "1", "50,000 CVE", "30,000 CVE", "20,000 CVE",
                  "Vendas (nº)", "42", "Total de vendas", "123,456 CVE", "Dinheiro", "80,000 CVE", "Cartão",
                  "30,000 CVE", "Transferência", "13,456 CVE", "Descontos", "250 CVE", "Anulações (nº / valor)",
                  "3 / 1,200 CVE", "Diferença dinheiro", "-150 CVE", "Diferença cartão", "0 CVE",
                  "Gerente: ______________________ Contabilista: ______________________",
                  "Documento para efeitos fiscais — DL 79/2020 (e-Fatura, Cabo Verde)");
}

TEST(DailySheet, WithoutTillsThereIsNoTillTable) {
  json settings = shop_row();
  // A header of several lines, one blank and one indented; both lines with text must be printed.
  settings["receipt_header"] = "Loja do Bairro\n   \n  Rua 1";
  PdfProbe pdf(documents::build_daily_pdf(settlement(), json::array(), shop(settings)));
  std::string text = squeeze_spaces(pdf.text());
  EXPECT_IN_ORDER(text, "Loja do Bairro", "Rua 1", "SALDO DIÁRIO", "Vendas (nº)", "Gerente:");
  EXPECT_EQ(text.find("Turnos"), std::string::npos);
  EXPECT_EQ(text.find("Minimercado"), std::string::npos);  // the custom letterhead replaces the company lines
}

TEST(DailySheet, ALongTillNameIsNotWrapped) {
  // Wider than the 40 mm column at 10 pt: it stays on one line (set smaller to fit).
  json detail = json::array({{{"terminal", "Caixa principal das bebidas frescas"}, {"shift_count", 1},
                              {"cash", 1}, {"card", 0}, {"total", 1}, {"diff_cash", 0}, {"diff_card", 0}}});
  PdfProbe pdf(documents::build_daily_pdf(settlement(), detail, shop()));
  // These words stand near the two ends of the name, so equal heights show that it was not broken
  // between them.
  WordBox first = pdf.word("principal");
  WordBox last = pdf.word("frescas");
  EXPECT_NEAR(first.y_min, last.y_min, 1.0);  // one line
}

json pay_row() {
  return {{"doc_no", "PY-202503-007"}, {"year_month", "2025-03"}, {"base_salary", 30000}, {"bonus", 2000},
          {"leave_pay", 0}, {"absence_days", 2.0}, {"inps_deduct", 2720}, {"absence_deduct", 2727.27},
          {"advance_deduct", 5000}, {"net_salary", 21552.73}, {"emp_name", "Ana & Maria <Lopes>"},
          {"nif", "123456789"}, {"position", "Caixa"}, {"inps_number", "INPS-77"}};
}

// The deductions add up to 2,720 + 2,727.27 + 5,000 = 10,447.27, printed as 10,447. The employer's
// charge is 16 % of the gross of 32,000, which is 5,120, and is not taken from the net.
TEST(Payslip, EarningsDeductionsNetAndEmployerCharge) {
  PdfProbe pdf(documents::build_payslip_pdf(pay_row(), shop()));
  PdfInfo info = pdf.info();
  EXPECT_EQ(info.title, "Contracheque 2025-03");
  EXPECT_NEAR(info.width, 595.3, 0.5);
  std::string text = squeeze_spaces(pdf.text());
  EXPECT_IN_ORDER(text, "Minimercado Boa Esperança", "CONTRACHEQUE / FOLHA DE VENCIMENTO",
                  "Mês: 2025-03 Doc: PY-202503-007", "Funcionário: Ana & Maria <Lopes>", "NIF: 123456789",
                  "Função: Caixa", "INPS Nº: INPS-77", "Vencimento base", "30,000 CVE", "Prémio (bónus)", "2,000 CVE",
                  "Subsídio de férias (1 mês)", "0 CVE", "Rendimento bruto", "32,000 CVE", "INPS (8.5%)",
                  "- 2,720 CVE", "Faltas (2 dias)", "- 2,727 CVE", "Adiantamento", "- 5,000 CVE",
                  "Total de descontos", "- 10,447 CVE", "SALÁRIO LÍQUIDO (a pagar)", "21,553 CVE",
                  "Encargo patronal INPS (16%): 5,120 CVE",
                  "Recebido por: ______________________ Data: ____/____/______",
                  "Documento processado por software certificado — e-Fatura (Cabo Verde)");
}

TEST(Payslip, DashesNegativeNetHalfDaysAndStoredRates) {
  json row = pay_row();
  row["nif"] = "";
  row["position"] = nullptr;
  row["inps_number"] = "";
  row["absence_days"] = 0.5;
  row["net_salary"] = -1234.5;
  json settings = shop_row();
  // Stored rates replace the defaults in the INPS label and in the employer's charge, 20.5 % of
  // 32,000 = 6,560. The net of -1,234.5 prints as -1,234, the half going to the even number.
  settings["inps_employee_rate"] = 11.0;
  settings["inps_employer_rate"] = 20.5;
  std::string text = squeeze_spaces(PdfProbe(documents::build_payslip_pdf(row, shop(settings))).text());
  EXPECT_IN_ORDER(text, "NIF: —", "Função: —", "INPS Nº: —", "INPS (11%)", "Faltas (0.5 dias)", "-1,234 CVE",
                  "Encargo patronal INPS (20.5%): 6,560 CVE");
}

TEST(PayReceipt, TheSentenceTheEmployeeSigns) {
  PdfProbe pdf(documents::build_pay_receipt_pdf(pay_row(), shop()));
  PdfInfo info = pdf.info();
  EXPECT_EQ(info.title, "Recibo PY-202503-007");
  EXPECT_NEAR(info.width, 419.5, 0.5);  // A5
  EXPECT_NEAR(info.height, 595.3, 0.5);
  std::string text = squeeze_spaces(pdf.text());
  // The sentence wraps on the narrow page, so line breaks become spaces before it is matched as a
  // whole.
  for (char& c : text)
    if (c == '\n') c = ' ';
  EXPECT_IN_ORDER(text, "RECIBO DE VENCIMENTO", "2025-03 Doc: PY-202503-007",
                  "Recebi de Minimercado Boa Esperança (NIF 254123456) a quantia de 21,553 CVE referente ao vencimento "
                  "de 2025-03 do funcionário Ana & Maria <Lopes> (NIF 123456789).",
                  "Assinatura: ______________________ Data: ____/____/______",
                  "Documento processado por software certificado — e-Fatura (Cabo Verde)");

  json row = pay_row();
  row["nif"] = "";
  json settings = shop_row();
  settings["company_name"] = "";
  settings["nif"] = nullptr;
  text = squeeze_spaces(PdfProbe(documents::build_pay_receipt_pdf(row, shop(settings))).text());
  for (char& c : text)
    if (c == '\n') c = ' ';
  // The first NIF is the shop's and the second the employee's; a null and an empty one both print
  // as a dash.
  EXPECT_IN_ORDER(text, "Recebi de — (NIF —)", "(NIF —).");
}

}  // namespace
}  // namespace lojix::testing
