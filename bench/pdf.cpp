// PDF rendering figures, in one process after warm-up:
//   - a sales slip of 10 lines and an A4 invoice of 40 lines (medians; goals 3 ms and 10 ms),
//     next to the cost of a one-line page with the same fonts (the fixed cost of Cairo's PDF
//     surface and font subsetting);
//   - resident memory across 10,000 renders in a row (goal: grows by less than 5 MB).
// Run with `scripts/bench pdf` (release build).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "documents/pdf.h"

using namespace lojix::documents;
using nlohmann::json;

namespace {

json settings() {
  return {{"company_name", "Minimercado Boa Esperança"}, {"nif", "254123456"}, {"address", "Av. Amílcar Cabral 45, Praia"},
          {"phone", "261 0000"}, {"receipt_header", ""}, {"receipt_footer", "Obrigado e volte sempre!"}, {"paper_size", "A4"}};
}

// Builds a sale whose amounts follow from its lines. With 10 lines the subtotal is 2805, the total
// 2755 and vat_amount about 365.87, split into 120 at rate 8 and 245.87 at rate 15.
SaleContext sale(int lines, const char* type) {
  SaleContext sale;
  sale.doc_type = type;
  sale.receipt_no = std::string(type) == "talao" ? "TL-20250314-0007" : "FT-20250314-0003";
  sale.created_at = "2025-03-14 09:05:12";
  sale.cashier = "maria";
  sale.terminal = "Caixa 1";
  double subtotal = 0;
  for (int i = 0; i < lines; ++i) {
    SaleLine line;
    // The line number keeps the rice names distinct; every third line is a shirt with options
    // instead.
    line.name = i % 3 == 1 ? "Camisa Polo" : "Arroz Tio João 5kg nº " + std::to_string(i + 1);
    if (i % 3 == 1) line.options_json = R"({"size":"M","color":"Azul"})";
    line.qty = i % 4 == 0 ? 2.5 : 1;
    line.price = 150 + 10 * i;
    subtotal += line.qty * line.price;
    sale.items.push_back(line);
  }
  sale.subtotal = subtotal;
  sale.discount = 50;
  sale.total = subtotal - 50;
  sale.vat_amount = subtotal * 15 / 115;
  sale.vat_breakdown = {{8, 120}, {15, sale.vat_amount - 120}};
  // The card pays what the cash leaves, so the payments add up to the total. This needs a total
  // above 1000; the 10-line slip leaves 1755 for the card.
  sale.payments = {{"cash", 1000}, {"card", sale.total - 1000}};
  if (std::string(type) != "talao") sale.customer = SaleCustomer{"Construções Lda", "500111222", "Rua 5, Mindelo", "991 2345", ""};
  return sale;
}

// runs must be at least 1. An even count takes the upper middle value, index 250 for 500 runs.
double median_ms(int runs, const std::function<void()>& render) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    render();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Finds the line that starts with "VmRSS:" and reads the number after it; atol skips the blanks
// and stops at the unit. Returns -1 if there is no such line, as on a system without /proc.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main() {
  lojix::ShopSettings shop = lojix::ShopSettings::from_row(settings());
  SaleContext slip = sale(10, "talao");
  SaleContext invoice = sale(40, "fatura");
  std::vector<Flowable> one_line{Paragraph{"<b>Lojix</b> 1,234 CVE", styles::cell}};
  PageSetup page{A4, {mm(14), mm(14), mm(12), mm(12)}, "baseline"};

  // Must stay ahead of every render, or the fonts would already be loaded and the first-call
  // figure would mean nothing.
  auto start = std::chrono::steady_clock::now();
  warm_up_fonts();
  double warm_up = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Both document kinds are rendered before timing, so that first-use costs stay out of the
  // medians.
  for (int i = 0; i < 50; ++i) {
    build_talao_pdf(slip, shop);
    build_doc_pdf(invoice, shop, "FATURA");
  }

  // Adds up the sizes of the rendered files, so the results are used and can be checked at the
  // end.
  size_t sink = 0;
  double baseline = median_ms(500, [&] { sink += render_pdf(page, one_line).size(); });
  double slip_ms = median_ms(500, [&] { sink += build_talao_pdf(slip, shop).size(); });
  double invoice_ms = median_ms(300, [&] { sink += build_doc_pdf(invoice, shop, "FATURA").size(); });
  std::printf("warm_up_fonts (first call): %.1f ms\n", warm_up);
  std::printf("one-line page (baseline):   median %.3f ms\n", baseline);
  std::printf("slip, 10 lines:             median %.3f ms  (goal <= 3 ms; %.1fx the baseline)\n", slip_ms,
              slip_ms / baseline);
  std::printf("A4 invoice, 40 lines:       median %.3f ms  (goal <= 10 ms; %.1fx the baseline)\n", invoice_ms,
              invoice_ms / baseline);

  // Taken after the timed renders, so memory they left in place is not counted as growth. Going
  // from 60,000 to 62,048 kB would print 2.00 MB.
  long before = resident_kb();
  for (int i = 0; i < 10000; ++i) {
    sink += (i % 2 == 0 ? build_talao_pdf(slip, shop) : build_doc_pdf(invoice, shop, "FATURA")).size();
  }
  long after = resident_kb();
  std::printf("10,000 renders (slips and invoices alternating): VmRSS %ld kB -> %ld kB, growth %.2f MB (goal < 5 MB)\n",
              before, after, (after - before) / 1024.0);
  // Exit code 0 when the renders produced bytes, 1 when the sum is zero. The goals are only
  // printed and do not affect the code.
  return sink == 0;
}
