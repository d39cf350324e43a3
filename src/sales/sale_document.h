#pragma once
// Sale document output and the document archive: the sale context gathered from the stored
// rows, the renderer choice, the archive folders under data/ and opening a file on the machine
// that runs the server.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/shop_settings.h"
#include "documents/sale_context.h"

namespace lojix::store {
class Db;
}

namespace lojix::sales {

// One archive folder under data/, with the label the document centre shows; in display order.
struct DocFolder {
  std::string_view key;
  std::string_view folder;  // relative to the data folder
  std::string_view label;
};
extern const DocFolder DOC_FOLDERS[12];
const DocFolder* find_doc_folder(std::string_view key);

// What a sale document prints: the typed context for the renderers plus the rows as JSON for
// the receipt page.
struct SaleDocumentContext {
  documents::SaleContext sale;
  ShopSettings shop;                                   // what the renderers print
  nlohmann::json settings = nlohmann::json::object();  // the settings row for the page ({} when missing)
  nlohmann::json items = nlohmann::json::array();      // qty, price, name, options_json
  nlohmann::json payments = nlohmann::json::array();   // method, amount
  nlohmann::json vat_breakdown = nlohmann::json::array();
  nlohmann::json customer = nullptr;  // the customer object, or null
};

// The sale context of a sale id; nullopt when the sale does not exist.
std::optional<SaleDocumentContext> _sale_ctx(store::Db& db, int64_t sale_id);
// The PDF of the sale: the 80 mm slip for a talao, the A4/A5 document for every other type
// (a credit note names the document it cancels).
std::string _sale_pdf_bytes(store::Db& db, const SaleDocumentContext& context);
// The archive folder key of a sale's document type; unknown types go to "fatura".
std::string_view _sale_doc_folder(std::string_view doc_type);
// A sale's document rendered and archived in its folder: the bytes and the path written.
struct ArchivedDocument {
  std::string bytes;
  std::filesystem::path path;
};
ArchivedDocument archive_sale_document(store::Db& db, const SaleDocumentContext& context);
// Writes the bytes whole (temporary file, then rename) as data/<folder>/<file_name> and returns
// the full path. Throws std::invalid_argument for an unknown folder key or a file name that is
// not a plain name (empty, with a path separator, or "." / ".."), std::runtime_error when the
// write fails.
std::filesystem::path _save_doc(std::string_view folder_key, const std::string& file_name, std::string_view bytes);
// Asks the operating system to open the file or folder with its default program; does not wait
// and does not report whether it worked.
void _open_path(const std::filesystem::path& path);
// Tests replace the opener so that nothing is launched; an empty function restores it.
void set_open_path_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace lojix::sales
