// The sales slip, the formal documents and the return note, read back as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "documents/pdf.h"
#include "documents/pdf_probe.h"

namespace lojix::documents {
namespace {

using nlohmann::json;
using testing::PdfProbe;

// Each call builds a fresh row, so a test can change one key without touching the others. The
// empty receipt_footer matters: the documents then print "Obrigado pela preferência!", and a
// footer that is set takes its place.
json shop_settings() {
  return {{"company_name", "Minimercado Boa Esperança"},
          {"nif", "254123456"},
          {"address", "Av. Amílcar Cabral 45, Praia"},
          {"phone", "261 0000"},
          {"receipt_header", ""},
          {"receipt_footer", ""},
          {"paper_size", "A4"}};
}

// The figures fit together: 2.5 x 150 = 375, plus 1200 gives the subtotal 1575, less 75 gives
// 1500, paid as 1000 + 500. The VAT breakdown adds up to 184.30 and not to vat_amount, so a
// printed 190 CVE shows that the single VAT figure was used and not the breakdown.
SaleContext sample_sale() {
  SaleContext sale;
  sale.doc_type = "talao";
  sale.receipt_no = "TL-20250314-0007";
  sale.created_at = "2025-03-14 09:05:12";
  sale.cashier = "maria";
  sale.terminal = "Caixa 1";
  // The second member is the variant as JSON text. Size and color end up in parentheses right
  // after the name, "Camisa Polo(M Azul)", while an empty string adds nothing.
  sale.items = {{"Arroz 5kg", "", 2.5, 150}, {"Camisa Polo", R"({"size":"M","color":"Azul"})", 1, 1200}};
  sale.subtotal = 1575;
  sale.discount = 75;
  sale.total = 1500;
  sale.vat_amount = 190.2;
  sale.vat_breakdown = {{8, 27.78}, {15, 156.52}};
  sale.payments = {{"cash", 1000}, {"card", 500}};
  return sale;
}

// The sale comes in by value, so the caller's copy keeps its items. Only the items are replaced:
// subtotal, total and payments stay those of the sample and no longer match the lines, so tests
// built on this look at labels and line amounts, not at the sums.
SaleContext many_lines(SaleContext sale, int count) {
  sale.items.clear();
  for (int i = 1; i <= count; ++i) sale.items.push_back({"Produto " + std::to_string(i), "", 1, 10.0 * i});
  return sale;
}

// --- slip ---------------------------------------------------------------------------------

TEST(Slip, PrintsEverythingInOrderOnAn80mmPage) {
  SaleContext sale = sample_sale();
  sale.customer = SaleCustomer{"José Silva", "123456789", "", "", ""};
  PdfProbe pdf(build_talao_pdf(sale, ShopSettings::from_row(shop_settings())));
  testing::PdfInfo info = pdf.info();
  EXPECT_EQ(info.title, "TL-20250314-0007");
  EXPECT_EQ(info.pages, 1);
  // PDF sizes are in points, so mm() has to convert: 80 mm is about 226.77 pt and 297 mm about
  // 841.89 pt.
  EXPECT_NEAR(info.width, mm(80), 0.01);
  EXPECT_NEAR(info.height, mm(297), 0.01);
  std::string text = pdf.text();
  // Amounts print as whole CVE with a comma for thousands, so the VAT of 27.78 reads 28 and 156.52
  // reads 157. The dashed rule is listed at each place it must appear, which ties every block to
  // its position between two rules.
  EXPECT_IN_ORDER(text, "Minimercado Boa Esperança", "NIF: 254123456", "Av. Amílcar Cabral 45, Praia", "Tel: 261 0000",
                  "------------------------------", "TL-20250314-0007", "Data: 2025-03-14 09:05:12", "Caixa: Caixa 1",
                  "Cliente: José Silva  NIF: 123456789", "------------------------------", "Arroz 5kg  x 2.5", "375 CVE",
                  "Camisa Polo(M Azul)  x 1", "1,200 CVE", "------------------------------", "Subtotal", "1,575 CVE",
                  "Desconto", "- 75 CVE", "IVA 8%", "28 CVE", "IVA 15%", "157 CVE", "TOTAL", "1,500 CVE",
                  "Dinheiro: 1,000 CVE", "Cartão: 500 CVE", "------------------------------", "Obrigado pela preferência!");
}

// Each optional part is emptied in its own way: a zero discount, an empty terminal, no breakdown,
// and a customer that was never set. The row must then vanish with its label, not print blank.
TEST(Slip, LeavesOutWhatTheSaleDoesNotHave) {
  SaleContext sale = sample_sale();
  sale.discount = 0;
  sale.terminal = "";
  sale.vat_breakdown.clear();
  sale.payments = {{"vale", 1500}};
  json settings = shop_settings();
  settings["receipt_footer"] = "Volte sempre";
  std::string text = PdfProbe(build_talao_pdf(sale, ShopSettings::from_row(settings))).text();
  EXPECT_EQ(text.find("Desconto"), std::string::npos);
  EXPECT_EQ(text.find("Caixa:"), std::string::npos);
  EXPECT_EQ(text.find("Cliente:"), std::string::npos);
  EXPECT_EQ(text.find("Obrigado"), std::string::npos);
  // Without a breakdown one VAT row carries the sale's VAT; an unknown method prints as stored.
  EXPECT_IN_ORDER(text, "Subtotal", "IVA", "190 CVE", "TOTAL", "vale: 1,500 CVE", "Volte sempre");
}

TEST(Slip, ACustomerWithoutNifShowsADash) {
  SaleContext sale = sample_sale();
  // A customer that is set is enough for the line to print; an empty NIF becomes a dash. Only a
  // sale with no customer at all drops the line.
  sale.customer = SaleCustomer{"Ana", "", "", "", ""};
  EXPECT_IN_ORDER(PdfProbe(build_talao_pdf(sale, ShopSettings::from_row(shop_settings()))).text(), "Cliente: Ana  NIF: —");
}

TEST(Slip, FortyLinesRunOntoASecondSlipPage) {
  PdfProbe pdf(build_talao_pdf(many_lines(sample_sale(), 40), ShopSettings::from_row(shop_settings())));
  EXPECT_EQ(pdf.info().pages, 2);
  std::vector<std::string> sizes = pdf.page_sizes();
  ASSERT_EQ(sizes.size(), 2u);
  // Page sizes are compared here as whole points: 226.77 x 841.89 rounds to 227x842. The second
  // page must have the full slip size too, not a shortened one.
  EXPECT_EQ(sizes[0], "227x842");
  EXPECT_EQ(sizes[1], "227x842");
  // Nothing is lost at the break: every line and the footer are there, in order.
  EXPECT_IN_ORDER(pdf.text(), "Produto 1  x 1", "Produto 20  x 1", "Produto 40  x 1", "400 CVE", "TOTAL",
                  "Obrigado pela preferência!");
  // Pages count from 1. Reading page 2 alone shows that the footer moved over with the end of the
  // slip.
  EXPECT_IN_ORDER(pdf.text(2), "Obrigado pela preferência!");
}

// The raw text of a page, one printed line per entry, runs of spaces as one.
std::vector<std::string> page_lines(const PdfProbe& pdf, int page) {
  std::vector<std::string> lines;
  std::string text = pdf.text(page);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may have no newline after it; it then runs to the end of the text, and start
    // moves past the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = testing::squeeze_spaces(text.substr(start, end - start));
    // Blank lines and a lone form feed are dropped so that the next entry is always the next
    // printed line. The page break test relies on this when it looks for an amount at i + 1.
    if (!line.empty() && line != "\f") lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

TEST(Slip, APageBreakNeverSeparatesALineFromItsAmount) {
  // Different line counts put the page end at different places of an item's two paragraphs.
  for (int count : {35, 36, 37, 38, 72, 73, 74}) {
    SCOPED_TRACE(count);
    PdfProbe pdf(build_talao_pdf(many_lines(sample_sale(), count), ShopSettings::from_row(shop_settings())));
    int pages = pdf.info().pages;
    // With a single page there would be no break to test, and the loop below would pass without
    // proving anything.
    ASSERT_GE(pages, 2);
    int described = 0;
    for (int page = 1; page <= pages; ++page) {
      std::vector<std::string> lines = page_lines(pdf, page);
      for (size_t i = 0; i < lines.size(); ++i) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. Headings, amounts and totals are skipped.
        if (lines[i].rfind("Produto ", 0) != 0) continue;
        ++described;
        // The number starts after the 8 characters of "Produto ", and stoi stops at the first
        // non-digit: "Produto 12 x 1" gives 12.
        int number = std::stoi(lines[i].substr(8));
        // An item that is the last line of its page has lost its amount to the next one. The check
        // has to abort, because the next statement reads lines[i + 1].
        ASSERT_LT(i + 1, lines.size()) << "page " << page << " ends after " << lines[i];
        // The largest count is 74, so amounts reach 740 at most and need no thousands comma. That
        // is why plain to_string matches the printed figure.
        EXPECT_EQ(lines[i + 1], std::to_string(10 * number) + " CVE") << "page " << page;
      }
    }
    // Counted over all pages, so an item dropped or printed twice at a break shows up even when
    // each one found has its amount beside it.
    EXPECT_EQ(described, count);
  }
}

// --- formal documents ---------------------------------------------------------------------

SaleContext invoice() {
  // Takes over the items and sums of the sample sale and adds a full customer. The email is left
  // empty on purpose of the checks: the formal document keeps that row and shows a dash.
  SaleContext sale = sample_sale();
  sale.doc_type = "fatura";
  sale.receipt_no = "FT-20250314-0003";
  sale.customer = SaleCustomer{"Construções Lda", "500111222", "Rua 5, Mindelo", "991 2345", ""};
  return sale;
}

TEST(FormalDocument, PrintsTheInvoiceInOrderOnA4) {
  PdfProbe pdf(build_doc_pdf(invoice(), ShopSettings::from_row(shop_settings()), "FATURA"));
  testing::PdfInfo info = pdf.info();
  // The title joins the heading passed as the last argument with the document number.
  EXPECT_EQ(info.title, "FATURA FT-20250314-0003");
  EXPECT_EQ(info.pages, 1);
  EXPECT_NEAR(info.width, A4.width, 0.01);
  EXPECT_NEAR(info.height, A4.height, 0.01);
  // Each item row carries its number, name, quantity, unit price and amount, so 2.5 at 150 CVE
  // must be followed by 375 CVE. The VAT rows say "(incluído)" here, which the slip does not, and
  // payments are listed under a heading of their own.
  EXPECT_IN_ORDER(pdf.text(), "Minimercado Boa Esperança", "NIF: 254123456", "Av. Amílcar Cabral 45, Praia", "Tel: 261 0000",
                  "FATURA", "QR e-Fatura", "■ ■ ■", "(接入后自动生成)", "Documento: FT-20250314-0003", "Data: 2025-03-14 09:05:12", "Caixa: Caixa 1",
                  "Vendedor: maria", "Cliente: Construções Lda", "NIF Cliente: 500111222", "Morada: Rua 5, Mindelo",
                  "Tel: 991 2345", "Email: —", "Item", "Descrição", "Qtd", "Preço", "Valor", "1", "Arroz 5kg", "2.5",
                  "150 CVE", "375 CVE", "2", "Camisa Polo(M Azul)", "1", "1,200 CVE", "1,200 CVE", "Subtotal", "1,575 CVE",
                  "Desconto", "- 75 CVE", "IVA 8% (incluído)", "28 CVE", "IVA 15% (incluído)", "157 CVE", "TOTAL",
                  "1,500 CVE", "Pagamento:", "• Dinheiro", "1,000 CVE", "• Cartão", "500 CVE",
                  "Obrigado pela preferência!", "Documento processado por software certificado — e-Fatura (Cabo Verde)");
}

TEST(FormalDocument, UsesA5WhenTheSettingsSaySo) {
  json settings = shop_settings();
  // Lower case on purpose: the setting has to be recognised whatever its case here, or the page
  // would not come out as A5.
  settings["paper_size"] = "a5";
  // The sale still has doc_type "fatura", yet the heading and title read RECIBO: both follow the
  // argument and not the sale.
  PdfProbe pdf(build_doc_pdf(invoice(), ShopSettings::from_row(settings), "RECIBO"));
  testing::PdfInfo info = pdf.info();
  EXPECT_NEAR(info.width, A5.width, 0.01);
  EXPECT_NEAR(info.height, A5.height, 0.01);
  EXPECT_EQ(info.title, "RECIBO FT-20250314-0003");
  EXPECT_IN_ORDER(pdf.text(), "RECIBO", "Camisa Polo(M Azul)", "TOTAL", "1,500 CVE");
}

TEST(FormalDocument, ACreditNoteNamesTheDocumentItCancels) {
  SaleContext sale = invoice();
  sale.doc_type = "nota_credito";
  sale.receipt_no = "NC-20250320-0001";
  // A filled origin_no is what brings in the "Anula o documento" line. The sums are negative while
  // the item lines keep their positive prices, so 1,200 CVE and -1,575 CVE stand on the same page.
  sale.origin_no = "FT-20250314-0003";
  sale.subtotal = -1575;
  sale.discount = -75;
  sale.total = -1500;
  sale.payments.clear();
  std::string text = PdfProbe(build_doc_pdf(sale, ShopSettings::from_row(shop_settings()), "NOTA DE CRÉDITO")).text();
  EXPECT_IN_ORDER(text, "NOTA DE CRÉDITO", "Documento: NC-20250320-0001", "Anula o documento: FT-20250314-0003",
                  "Camisa Polo(M Azul)", "1,200 CVE", "Subtotal", "-1,575 CVE", "Desconto", "- -75 CVE", "TOTAL",
                  "-1,500 CVE");
  // With no payments the whole block goes, its heading included.
  EXPECT_EQ(text.find("Pagamento:"), std::string::npos);
}

TEST(FormalDocument, WithoutCustomerOrLetterheadOrPaymentsStillRenders) {
  SaleContext sale = invoice();
  sale.customer.reset();
  sale.payments.clear();
  sale.terminal = "";
  sale.cashier = "";
  sale.discount = 0;
  sale.vat_breakdown.clear();
  // An empty settings object is accepted: no letterhead is required, and the paper falls back to
  // A4, as the width check at the end confirms.
  PdfProbe pdf(build_doc_pdf(sale, ShopSettings::from_row(json::object()), "ORÇAMENTO"));
  std::string text = pdf.text();
  EXPECT_EQ(text.find("Cliente:"), std::string::npos);
  EXPECT_EQ(text.find("Pagamento:"), std::string::npos);
  // Unlike the slip, the formal document keeps its rows when a value is empty or zero: the labels
  // for terminal and cashier stay, and the discount prints as 0. Without a breakdown the one VAT
  // row shows vat_amount, 190.2 printed as 190.
  EXPECT_IN_ORDER(text, "ORÇAMENTO", "Caixa:", "Vendedor:", "Desconto", "- 0 CVE", "IVA (incluído)", "190 CVE", "TOTAL");
  EXPECT_NEAR(pdf.info().width, A4.width, 0.01);
}

// A small picture in the given format, written where the logo is looked for.
std::string write_logo(const std::filesystem::path& folder, const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 40, 30);
  // The fill colour is read as RGBA. The picture has no alpha channel, so the last byte has no
  // effect.
  gdk_pixbuf_fill(pixbuf, 0x1e40afff);
  gchar* buffer = nullptr;
  gsize size = 0;
  // On success the buffer belongs to the caller and has to go back through g_free. The call fails
  // when gdk-pixbuf has no writer for the type.
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr);
  // Released before the result is checked, so both ways out of the function free the picture.
  g_object_unref(pixbuf);
  // An empty path tells the caller that the format could not be written. The buffer is null in
  // that case, so nothing leaks.
  if (!saved) return "";
  std::filesystem::path path = folder / (std::string("logo.") + type);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is handed to the PDF builder.
  std::ofstream(path, std::ios::binary).write(buffer, static_cast<std::streamsize>(size));
  g_free(buffer);
  return path.string();
}

TEST(FormalDocument, DrawsTheLogoAndEmbedsAJpegAsIs) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("lojix-logo-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  struct Case {
    const char* type;
    const char* encoding;
  };
  // A JPEG must keep its own encoding inside the PDF, while PNG and WebP are expected as plain
  // image data.
  for (const Case& c : {Case{"png", "image"}, Case{"jpeg", "jpeg"}, Case{"webp", "image"}}) {
    std::string path = write_logo(folder, c.type);
    if (path.empty()) {
      // Recorded without leaving the test, so the other formats still run and the folder is still
      // removed at the end.
      ADD_FAILURE() << "gdk-pixbuf cannot write " << c.type;
      continue;
    }
    SaleContext sale = invoice();
    sale.logo_path = path;
    PdfProbe pdf(build_doc_pdf(sale, ShopSettings::from_row(shop_settings()), "FATURA"));
    // Comparing the whole list also proves that exactly one picture is embedded.
    EXPECT_EQ(pdf.image_encodings(), std::vector<std::string>{c.encoding}) << c.type;
    EXPECT_IN_ORDER(pdf.text(), "Minimercado Boa Esperança", "FATURA", "TOTAL");
  }
  std::filesystem::remove_all(folder);
}

TEST(FormalDocument, AMissingOrBrokenLogoIsLeftOut) {
  std::filesystem::path broken = std::filesystem::temp_directory_path() / ("lojix-broken-" + std::to_string(getpid()) + ".png");
  std::ofstream(broken) << "not a picture";
  // Two different failures: a path with no file behind it, and a file with a picture's extension
  // but text inside. Neither may stop the rest of the invoice from printing.
  for (std::string path : {std::string("/nonexistent/logo.png"), broken.string()}) {
    SaleContext sale = invoice();
    sale.logo_path = path;
    PdfProbe pdf(build_doc_pdf(sale, ShopSettings::from_row(shop_settings()), "FATURA"));
    EXPECT_TRUE(pdf.image_encodings().empty()) << path;
    EXPECT_IN_ORDER(pdf.text(), "Minimercado Boa Esperança", "FATURA", "Documento: FT-20250314-0003", "TOTAL");
  }
  std::filesystem::remove(broken);
}

TEST(FormalDocument, ALongInvoiceRepeatsTheItemHeaderOnEveryPage) {
  PdfProbe pdf(build_doc_pdf(many_lines(invoice(), 90), ShopSettings::from_row(shop_settings()), "FATURA"));
  int pages = pdf.info().pages;
  ASSERT_GE(pages, 2);
  for (int page = 1; page <= pages; ++page) {
    std::string text = pdf.text(page);
    if (page == pages && text.find("Produto") == std::string::npos) continue;  // the totals may stand alone
    EXPECT_IN_ORDER(text, "Item", "Descrição", "Qtd", "Preço", "Valor", "Produto");
  }
  // The space after the number keeps "Produto 1 " from matching "Produto 10".
  EXPECT_IN_ORDER(pdf.text(), "Produto 1 ", "Produto 45 ", "Produto 90 ", "TOTAL", "Documento processado");
}

TEST(FormalDocument, ALongWordBreaksWithoutAHyphenOfItsOwn) {
  const std::string email = "contabilidade.geral@sociedadecomercialboaesperancalimitada.cv";
  SaleContext sale = invoice();
  sale.customer->email = email;
  for (const char* paper : {"A4", "A5"}) {
    SCOPED_TRACE(paper);
    ShopSettings shop = ShopSettings::from_row(shop_settings());
    shop.paper_size = paper;
    PdfProbe pdf(build_doc_pdf(sale, shop, "FATURA"));
    // Wider than its cell on both papers: broken over lines, each piece measuring as its letters
    // set alone (no hyphen drawn after it).
    std::vector<testing::WordBox> pieces = pdf.pieces(email);
    ASSERT_GE(pieces.size(), 2u) << pdf.text();
    for (const testing::WordBox& piece : pieces) {
      EXPECT_NEAR(piece.x_max - piece.x_min, testing::set_width(piece.word, styles::cell), 0.3) << piece.word;
    }
  }
}

// The words of `phrase`, found one after the other on the page, lie between `left` and `right`.
void expect_inside(const PdfProbe& pdf, const std::string& phrase, double left, double right) {
  std::vector<std::string> wanted;
  for (size_t start = 0; start < phrase.size();) {
    // After the last word find returns npos, and min turns that into the end of the phrase.
    size_t end = std::min(phrase.find(' ', start), phrase.size());
    wanted.push_back(phrase.substr(start, end - start));
    start = end + 1;
  }
  std::vector<testing::WordBox> words = pdf.words();
  // Written as a sum because words.size() - wanted.size() would wrap around on a page with fewer
  // words than the phrase.
  for (size_t i = 0; i + wanted.size() <= words.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < wanted.size() && match; ++k) match = words[i + k].word == wanted[k];
    if (!match) continue;
    // Only the outer edges count: the left of the first word and the right of the last, with half
    // a point of slack. The first match decides, so a phrase should occur once on the page.
    EXPECT_GE(words[i].x_min, left - 0.5) << phrase;
    EXPECT_LE(words[i + wanted.size() - 1].x_max, right + 0.5) << phrase;
    return;
  }
  ADD_FAILURE() << "not printed as one run of words: " << phrase;
}

TEST(FormalDocument, LongFiguresStayInsideTheirColumns) {
  struct Case {
    const char* paper;
    bool return_note;
  };
  for (const Case& c : {Case{"A4", false}, Case{"A5", false}, Case{"A4", true}}) {
    SCOPED_TRACE(std::string(c.paper) + (c.return_note ? " return note" : " invoice"));
    SaleContext sale = invoice();
    // Chosen to be wide in every figure column. Quantities print with six significant digits,
    // 1.23457e+06 and 1e-05. The amounts are 1234567 x 2 = 2,469,134 and 0.00001 x 1234567890 =
    // 12,345.68, printed as 12,346.
    sale.items = {{"Parafuso", "", 1234567, 2}, {"Cimento", "", 0.00001, 1234567890}};
    ShopSettings shop = ShopSettings::from_row(shop_settings());
    shop.paper_size = c.paper;
    PdfProbe pdf(c.return_note ? build_return_note_pdf(sale, shop) : build_doc_pdf(sale, shop, "FATURA"));
    // The return note is on A4 whatever the shop setting, so its columns are measured from the A4
    // width.
    PageSize paper = c.return_note || std::string(c.paper) == "A4" ? A4 : A5;
    // Columns from the right margin: Valor 30 mm, Preço 24 mm, Qtd 14 mm; 4 pt padding each side.
    double valor_right = paper.width - mm(14);
    // On A4, in mm from the left edge: the right margin is at 210 - 14 = 196, Preço ends at 166,
    // Qtd ends at 142 and begins at 128. On A5 the same steps give 134, 104, 80 and 66.
    double preco_right = valor_right - mm(30);
    double qtd_right = preco_right - mm(24);
    double qtd_left = qtd_right - mm(14);
    expect_inside(pdf, "1.23457e+06", qtd_left + 4, qtd_right - 4);
    expect_inside(pdf, "1e-05", qtd_left + 4, qtd_right - 4);
    expect_inside(pdf, "1,234,567,890 CVE", preco_right - mm(24) + 4, preco_right - 4);
    expect_inside(pdf, "2,469,134 CVE", preco_right + 4, valor_right - 4);
    expect_inside(pdf, "12,346 CVE", preco_right + 4, valor_right - 4);
  }
}

TEST(FormalDocument, DataPrintsAsTyped) {
  SaleContext sale = invoice();
  // Ampersands, angle brackets and quotes mean something in markup. They must come out as letters,
  // neither swallowed as a tag nor shown as an escape.
  sale.customer->name = "Tom & Jerry <Lda> \"Filhos\"";
  sale.items[0].name = "Óleo <1L> & Sal 酱油";
  json settings = shop_settings();
  settings["company_name"] = "好运超市 & Cia <Praia>";
  settings["receipt_footer"] = "a < b & c";
  PdfProbe pdf(build_doc_pdf(sale, ShopSettings::from_row(settings), "FATURA"));
  EXPECT_IN_ORDER(pdf.text(), "好运超市 & Cia <Praia>", "Cliente: Tom & Jerry <Lda> \"Filhos\"", "Óleo <1L> & Sal 酱油",
                  "a < b & c");
  // The Chinese characters come from a font that has them, not from empty boxes.
  bool chinese_font = false;
  // A substring search, because the name of an embedded font can carry a subset prefix. The test
  // needs this font on the machine that runs it.
  for (const std::string& font : pdf.fonts()) chinese_font = chinese_font || font.find("WenQuanYi") != std::string::npos;
  EXPECT_TRUE(chinese_font);
  EXPECT_IN_ORDER(PdfProbe(build_talao_pdf(sale, ShopSettings::from_row(settings))).text(), "好运超市 & Cia <Praia>", "Óleo <1L> & Sal 酱油",
                  "a < b & c");
}

// --- return note --------------------------------------------------------------------------

TEST(ReturnNote, IsAnA4NoteOfTheVoidedSlip) {
  SaleContext sale = sample_sale();
  sale.terminal = "";
  // An item with no name and no color prints as "(L )": the parentheses and the space between size
  // and color stay when one part is empty.
  sale.items.push_back({"", R"({"size":"L","color":""})", 1, 50});
  json settings = shop_settings();
  // Set to A5 so that the A4 checks below prove the return note ignores the setting.
  settings["paper_size"] = "A5";
  PdfProbe pdf(build_return_note_pdf(sale, ShopSettings::from_row(settings)));
  testing::PdfInfo info = pdf.info();
  EXPECT_EQ(info.title, "Devolução TL-20250314-0007");
  EXPECT_NEAR(info.width, A4.width, 0.01);
  EXPECT_NEAR(info.height, A4.height, 0.01);
  // The total comes from sale.total, 1,500, and is not added up from the lines, which now come to
  // 1,625. An empty terminal shows a dash here.
  EXPECT_IN_ORDER(pdf.text(), "Minimercado Boa Esperança", "Tel: 261 0000", "NOTA DE DEVOLUÇÃO",
                  "Documento original: TL-20250314-0007", "Data: 2025-03-14 09:05:12", "Caixa: —", "Item", "Descrição",
                  "Arroz 5kg", "2.5", "150 CVE", "375 CVE", "Camisa Polo(M Azul)", "(L )", "50 CVE",
                  "TOTAL DEVOLVIDO", "1,500 CVE",
                  "Recebido por: ______________________    Devolvido por: ______________________",
                  "Documento processado por software certificado — e-Fatura (Cabo Verde)");
}

}  // namespace
}  // namespace lojix::documents
