#pragma once
// The printed documents: the conventions every renderer shares (money and quantity formats,
// letterhead lines, paper size, the A4/A5 sheet head) and the sale document renderers.
// A renderer builds the whole PDF in memory and returns its bytes; it writes no file and touches
// no database. `shop` is the shop's settings, read once by the caller.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/shop_settings.h"
#include "documents/layout.h"
#include "documents/sale_context.h"

namespace lojix::documents {

// The letterhead: receipt_header's non-blank lines, or company name, "NIF: ", address, "Tel: ".
std::vector<std::string> _header_lines(const ShopSettings& shop);
// A4 when paper_size is empty or "A4" in any case, A5 for every other value.
PageSize _paper_size(const ShopSettings& shop);

// A settings (or any row) field as text: "" for absent or null, numbers in their JSON form.
std::string field_text(const nlohmann::json& row, std::string_view key);
// "(" + size + " " + color + ")" of a variant's options, "" when they are not a JSON object.
std::string variant_suffix(std::string_view options_json);
// Printed payment method: cash "Dinheiro", card "Cartão", transfer "Transferência", else as stored.
std::string payment_label(std::string_view method);
// The footer text of the sales documents: receipt_footer, or "Obrigado pela preferência!".
std::string footer_text(const ShopSettings& shop);

// A data text that may hold line breaks, escaped, its lines joined by <br/>.
std::string multiline_markup(std::string_view text);

// The head of an A4/A5 sheet: letterhead (first line hdrB, others hdr), 4 mm, a 0.8 pt black
// rule, 3 mm, then `heading` in style doc.
std::vector<Flowable> sheet_head(const ShopSettings& shop, std::string_view heading);
// The information block: two columns of 55 % / 45 % of `frame_width`, no left padding, 1.5 pt
// top padding, each cell a `cell` paragraph of markup (use info_text for "<b>Label:</b> value").
Table info_block(const std::vector<std::pair<std::string, std::string>>& rows, double frame_width);
std::string info_text(std::string_view label, std::string_view value);

// The renderers of the sale documents.
std::string build_talao_pdf(const SaleContext& sale, const ShopSettings& shop);
// `doc_title` is the document type's printed title (e.g. "FATURA").
std::string build_doc_pdf(const SaleContext& sale, const ShopSettings& shop, std::string_view doc_title);
std::string build_return_note_pdf(const SaleContext& sale, const ShopSettings& shop);

}  // namespace lojix::documents
