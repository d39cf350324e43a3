#pragma once
// Writing the shop's settings row, its logo and the terminals' default opening cash. Each
// function is one write transaction; the callers have read and checked every value before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/db.h"

namespace lojix::store {

struct SettingsChange {
  std::string company_name, nif, address, phone, email;
  double vat_rate = 15;
  std::string paper_size, receipt_footer, receipt_header;
  std::string efatura_client_id, efatura_api_base, efatura_login;
  // Already encrypted; nullopt keeps the stored value.
  std::optional<std::string> efatura_password, efatura_client_secret;
  double vip_discount_rate = 0, wholesale_discount_rate = 0;
  std::string lang, receipt_printer, a4_printer;
  bool auto_print_talao = false;
};
// Saves the row; when `user_lang` is given, it becomes that user's own language too.
void save_settings(Db& db, const SettingsChange& change, int64_t user_id, const std::optional<std::string>& user_lang);

// data/uploads, where the logo lives.
std::filesystem::path uploads_folder();
// The stored logo's file name when it is a plain name inside data/uploads, else empty.
std::string logo_name(Db& db);
// Writes data/uploads/<name> whole, records it, and removes the previous logo file.
void replace_logo(Db& db, const std::string& name, std::string_view content);
// Removes the logo file and the record; false when there was none.
bool remove_logo(Db& db);

// Default opening cash per terminal id.
void set_opening_cash(Db& db, const std::vector<std::pair<int64_t, double>>& cash_by_terminal);

}  // namespace lojix::store
