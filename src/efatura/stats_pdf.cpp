// The statistics sheet of the DFE documents: A4 landscape, one row per document, the sums last.
// Its labels are Chinese; the layer draws them with the fallback font that has the glyphs.
#include <nlohmann/json.hpp>

#include "documents/layout.h"
#include "documents/pdf.h"
#include "efatura/dfe.h"
#include "efatura/http_client.h"

namespace lojix::efatura {

using json = nlohmann::json;
namespace doc = lojix::documents;

namespace {

// A space, a no-break space, "|", a no-break space and a space.
constexpr std::string_view SUBTITLE_SEPARATOR = " &nbsp;|&nbsp; ";
// The separators are paragraph markup, so they are joined to the values after doc::escape has run
// on those; escaping the finished string would also escape the entities.
constexpr std::string_view CLOSING_SEPARATOR = " &nbsp; ";

// Built on the first call and shared afterwards, so callers may keep the reference for the life of
// the program.
const doc::ParagraphStyle& title_style() {
  static const doc::ParagraphStyle style = [] {
    doc::ParagraphStyle s = doc::styles::title;
    s.font = "Helvetica-Bold";
    s.size = 15;
    s.leading = 18;
    s.align = doc::Align::center;
    s.space_after = 4;
    return s;
  }();
  return style;
}

const doc::ParagraphStyle& subtitle_style() {
  static const doc::ParagraphStyle style = [] {
    doc::ParagraphStyle s;
    s.font = "Helvetica";
    s.size = 9;
    s.leading = 11;
    s.align = doc::Align::center;
    s.space_after = 8;
    return s;
  }();
  return style;
}

// Picks one of three shared styles. White selects the header style whatever `bold` says; any other
// colour is ignored and `bold` alone decides. Each style copies the one before it, so their order
// matters.
const doc::ParagraphStyle& cell_style(bool bold, doc::Color color = doc::Color::black()) {
  static const doc::ParagraphStyle plain = [] {
    doc::ParagraphStyle s;
    s.size = 7.5;
    s.leading = 9;
    return s;
  }();
  static const doc::ParagraphStyle heavy = [] {
    doc::ParagraphStyle s = plain;
    s.font = "Helvetica-Bold";
    return s;
  }();
  static const doc::ParagraphStyle header = [] {
    doc::ParagraphStyle s = heavy;
    s.color = doc::Color::white();
    return s;
  }();
  if (color == doc::Color::white()) return header;
  return bold ? heavy : plain;
}

doc::Cell cell(std::string_view text, const doc::ParagraphStyle& style) { return doc::Cell::text(text, style); }

}  // namespace

// `total_count` comes from the caller and is printed in the subtitle, while the rows, the sums and
// the closing count come from `items`. The two counts differ when `items` holds just part of the
// list.
std::string build_stats_pdf(const ShopSettings& shop, std::string_view direction, std::string_view date_start,
                            std::string_view date_end, const json& items, int64_t total_count) {
  // Exactly "E" means sales; any other value gives the purchase sheet.
  const bool issued = direction == "E";
  doc::PageSetup page{doc::A4_LANDSCAPE,
                      {doc::mm(12), doc::mm(12), doc::mm(12), doc::mm(14)},
                      std::string("e-Fatura ") + (issued ? "Vendas" : "Compras")};
  std::string company = shop.company_name;
  if (company.empty()) company = "Lojix";

  std::vector<doc::Flowable> flow;
  flow.push_back(doc::Paragraph{doc::escape(company) + " — " + (issued ? "电子销售单" : "电子采购单") + " (e-Fatura)",
                                title_style()});
  flow.push_back(doc::Paragraph{"NIF: " + doc::escape(shop.nif) +
                                    std::string(SUBTITLE_SEPARATOR) + "期间: " + doc::escape(date_start) + " ~ " +
                                    doc::escape(date_end) + std::string(SUBTITLE_SEPARATOR) + "共 " +
                                    std::to_string(total_count) + " 条",
                                subtitle_style()});

  const auto& plain = cell_style(false);
  const auto& bold = cell_style(true);
  const auto& header = cell_style(true, doc::Color::white());
  doc::Table table;
  // Ten widths for ten columns, 218 mm together, which fits the 297 mm page inside its margins. A
  // new column needs a width, a label, a cell in each row and a place in the total row.
  for (double width : {8, 16, 14, 12, 55, 22, 22, 22, 32, 15}) table.column_widths.push_back(doc::mm(width));
  table.repeat_rows = 1;
  {
    std::vector<doc::Cell> row;
    for (const char* label : {"#", "类型", "编号", "系列", "对方", "NIF", "金额(CVE)", "税额(CVE)", "开票时间", "软件"})
      row.push_back(cell(label, header));
    table.rows.push_back(std::move(row));
  }
  // The other party is the receiver on a sales sheet and the emitter on a purchase sheet.
  const char* name_member = issued ? "ReceiverName" : "EmitterName";
  const char* nif_member = issued ? "ReceiverTaxId" : "EmitterTaxId";
  Summary sums;
  int number = 0;
  for (const auto& document : items) {
    double amount = amount_of(document, "PayableAmount");
    double tax = amount_of(document, "TaxTotalAmount");
    // Summed from the numbers themselves, not from the formatted cells, so nothing lost in
    // formatting a row adds up in the total.
    sums.amount += amount;
    sums.tax += tax;
    // The cells follow the order of the labels above. Names are cut to 28 characters, and the time
    // to 16, which takes a value such as 2024-05-01T10:30:45 down to its minutes.
    table.rows.push_back({cell(std::to_string(++number), plain),
                          cell(doc::field_text(document, "DocumentTypeCode"), plain),
                          cell(doc::field_text(document, "DocumentNumber"), plain),
                          cell(doc::field_text(document, "Serie"), plain),
                          cell(first_chars(doc::field_text(document, name_member), 28), plain),
                          cell(doc::field_text(document, nif_member), plain),
                          cell(whole_amount(amount), plain),
                          cell(whole_amount(tax), plain),
                          cell(first_chars(doc::field_text(document, "IssueDateTime"), 16), plain),
                          cell(doc::field_text(document, "SoftwareCode"), plain)});
  }
  // Ten cells again, mostly empty: index 4 is the party column, which carries the label, and 6 and
  // 7 are the amount and the tax.
  std::vector<doc::Cell> last(10, doc::Cell::empty());
  last[4] = cell("合计", bold);
  last[6] = cell(whole_amount(sums.amount), bold);
  last[7] = cell(whole_amount(sums.tax), bold);
  table.rows.push_back(std::move(last));

  table.defaults.valign = doc::VAlign::middle;
  table.defaults.padding_left = 3;
  table.defaults.padding_right = 3;
  table.defaults.padding_top = 2.5;
  table.defaults.padding_bottom = 2.5;
  doc::CellStyle header_style;
  header_style.background = doc::Color::hex("#1F3B73");
  // A range is first column, first row, last column, last row, counted from 0, with -1 for the
  // last one. This one is the whole header row.
  table.range_styles.push_back({{0, 0, -1, 0}, header_style});
  doc::CellStyle total_style;
  total_style.background = doc::Color::hex("#DCE6F1");
  // The total was pushed last, so row -1 finds it however many documents there are; with none it
  // is the row right under the header.
  table.range_styles.push_back({{0, -1, -1, -1}, total_style});
  doc::CellStyle right;
  right.align = doc::Align::right;
  // Columns 5 to 7, the NIF and both amounts, from the first row below the header through the
  // total.
  table.range_styles.push_back({{5, 1, 7, -1}, right});
  table.rules.push_back(doc::Rule::grid(0.4, doc::Color::hex("#999999")));
  flow.push_back(std::move(table));

  flow.push_back(doc::Spacer{6});
  // The net sum is the payable sum less the tax: 1150 with 150 of tax gives 1000.
  flow.push_back(doc::Paragraph{"总金额: " + whole_amount(sums.amount) + " CVE" + std::string(CLOSING_SEPARATOR) +
                                    "税额: " + whole_amount(sums.tax) + " CVE" + std::string(CLOSING_SEPARATOR) +
                                    "净额: " + whole_amount(sums.amount - sums.tax) + " CVE" +
                                    std::string(CLOSING_SEPARATOR) + "笔数: " + std::to_string(items.size()),
                                subtitle_style()});
  return doc::render_pdf(page, flow);
}

}  // namespace lojix::efatura
