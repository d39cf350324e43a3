/*
 * Supplies the text conversions and building blocks that the document renderers share. Settings
 * and row values come in as raw text. The helpers returning plain text leave escaping to their
 * caller, while multiline_markup, info_text and sheet_head escape what they are given and add the
 * tags or styles around it. Nothing is stored between calls, so the renderers can combine them in
 * whatever order the page needs.
 */
#include "documents/pdf.h"

#include <algorithm>
#include <cctype>

namespace lojix::documents {

using nlohmann::json;

std::string field_text(const json& row, std::string_view key) {
  if (!row.is_object()) return "";
  auto found = row.find(std::string(key));
  if (found == row.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

namespace {

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::vector<std::string> _header_lines(const ShopSettings& shop) {
  std::vector<std::string> lines;
  const std::string& custom = shop.receipt_header;
  if (!custom.empty()) {
    size_t start = 0;
    // The test is <= because start can equal the size after a final line feed; that last, empty
    // piece is dropped as blank. The last round sets start to size + 1, which ends the loop.
    while (start <= custom.size()) {
      size_t end = custom.find('\n', start);
      if (end == std::string::npos) end = custom.size();
      std::string line = custom.substr(start, end - start);
      // A text area sends CR LF; the CR is not part of the line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A header of nothing but blank lines therefore returns an empty list and does not fall back
      // to company_lines.
      if (!is_blank(line)) lines.push_back(std::move(line));
      start = end + 1;
    }
    return lines;
  }
  return company_lines(shop);
}

PageSize _paper_size(const ShopSettings& shop) {
  const std::string& paper = shop.paper_size;
  if (paper.empty()) return A4;
  std::string upper = paper;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "A4" ? A4 : A5;
}

std::string variant_suffix(std::string_view options_json) {
  if (options_json.empty()) return "";
  // With exceptions turned off, bad JSON comes back as a discarded value.
  // {"size":"M","color":"Azul"} gives "(M Azul)", with no space in front, so callers can append it
  // directly to the product name.
  json options = json::parse(options_json, nullptr, false);
  if (options.is_discarded() || !options.is_object()) return "";
  return "(" + field_text(options, "size") + " " + field_text(options, "color") + ")";
}

std::string payment_label(std::string_view method) {
  if (method == "cash") return "Dinheiro";
  if (method == "card") return "Cartão";
  if (method == "transfer") return "Transferência";
  return std::string(method);
}

std::string footer_text(const ShopSettings& shop) {
  return shop.receipt_footer.empty() ? "Obrigado pela preferência!" : shop.receipt_footer;
}

// Each line is escaped before its <br/> is added, since escaping the joined text would print the
// tags. "A\r\nB" gives "A<br/>B"; blank lines are kept, unlike in _header_lines.
std::string multiline_markup(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += escape(line);
    if (end == std::string_view::npos) break;
    out += "<br/>";
    start = end + 1;
  }
  return out;
}

std::vector<Flowable> sheet_head(const ShopSettings& shop, std::string_view heading) {
  std::vector<Flowable> flow;
  std::vector<std::string> lines = _header_lines(shop);
  for (size_t i = 0; i < lines.size(); ++i) {
    flow.push_back(Paragraph{escape(lines[i]), i == 0 ? styles::hdrB : styles::hdr});
  }
  flow.push_back(Spacer{mm(4)});
  flow.push_back(HRule{0.8, Color::black()});
  flow.push_back(Spacer{mm(3)});
  flow.push_back(Paragraph{escape(heading), styles::doc});
  return flow;
}

// The result is markup with both parts already escaped, so info_block must get it as it is;
// escaping it again would print the <b> tags.
std::string info_text(std::string_view label, std::string_view value) {
  return "<b>" + escape(label) + "</b> " + escape(value);
}

Table info_block(const std::vector<std::pair<std::string, std::string>>& rows, double frame_width) {
  Table table;
  // The shares add up to 1, so the block fills the frame: 500 pt splits into 275 and 225.
  table.column_widths = {frame_width * 0.55, frame_width * 0.45};
  table.defaults.padding_left = 0;
  table.defaults.padding_top = 1.5;
  for (const auto& [left, right] : rows) {
    table.rows.push_back({Cell::paragraph(left, styles::cell), Cell::paragraph(right, styles::cell)});
  }
  return table;
}

}  // namespace lojix::documents
