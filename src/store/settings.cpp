/*
 * Saves the settings row, the logo with its file, and the opening cash of terminals. The logo
 * lives in two places, a file in the uploads folder and its name in the settings row, so
 * replace_logo and remove_logo change both between opening a Tx and committing it. Names read back
 * from the row pass is_plain_file_name before they are used as a path or given to a caller.
 */
#include "store/settings.h"

#include <system_error>

#include "common/files.h"
#include "common/paths.h"

namespace lojix::store {

namespace {

constexpr std::string_view SQL_SAVE_SETTINGS =
    "UPDATE settings SET company_name = ?, nif = ?, address = ?, phone = ?, email = ?, vat_rate = ?, "
    "paper_size = ?, receipt_footer = ?, receipt_header = ?, efatura_client_id = ?, efatura_client_secret = ?, "
    "efatura_api_base = ?, efatura_login = ?, efatura_password = ?, vip_discount_rate = ?, "
    "wholesale_discount_rate = ?, lang = ?, receipt_printer = ?, a4_printer = ?, auto_print_talao = ? "
    "WHERE id = 1";
constexpr std::string_view SQL_STORED_SECRETS =
    "SELECT efatura_password, efatura_client_secret FROM settings WHERE id = 1";
constexpr std::string_view SQL_SET_USER_LANG = "UPDATE users SET lang = ? WHERE id = ?";
constexpr std::string_view SQL_LOGO = "SELECT logo FROM settings WHERE id = 1";
constexpr std::string_view SQL_SET_LOGO = "UPDATE settings SET logo = ? WHERE id = 1";
constexpr std::string_view SQL_SET_OPENING_CASH = "UPDATE terminals SET opening_cash = ? WHERE id = ?";

// The stored logo name is only ever "logo.<ext>", but it comes from the database: a name that
// could leave data/uploads is treated as no logo at all.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A failed delete is ignored, including that of a file already gone, so a missing file does not
// keep the settings row from being updated.
void remove_logo_file(std::string_view name) {
  if (!is_plain_file_name(name)) return;
  std::error_code ignored;
  std::filesystem::remove(uploads_folder() / std::string(name), ignored);
}

// Turns NULL into an empty string and returns the name unchecked; logo_name and remove_logo_file
// apply the check.
std::string stored_logo(Db& db) {
  Value current = db.scalar(SQL_LOGO);
  return current.is_null() ? std::string() : current.as_text();
}

}  // namespace

void save_settings(Db& db, const SettingsChange& change, int64_t user_id, const std::optional<std::string>& user_lang) {
  Tx tx(db);
  // The UPDATE writes both secrets on every save, so the stored ones are read first, in the same
  // transaction, and written back where the change holds nullopt.
  auto stored = db.query_one(SQL_STORED_SECRETS);
  std::string password = change.efatura_password ? *change.efatura_password
                                                 : (stored ? stored->text("efatura_password") : "");
  std::string secret = change.efatura_client_secret ? *change.efatura_client_secret
                                                    : (stored ? stored->text("efatura_client_secret") : "");
  // The values follow the order of the placeholders, which is not that of SettingsChange: the
  // client secret stands before efatura_api_base, the password after efatura_login.
  db.execute(SQL_SAVE_SETTINGS,
             {change.company_name, change.nif, change.address, change.phone, change.email, change.vat_rate,
              change.paper_size, change.receipt_footer, change.receipt_header, change.efatura_client_id, secret,
              change.efatura_api_base, change.efatura_login, password, change.vip_discount_rate,
              change.wholesale_discount_rate, change.lang, change.receipt_printer, change.a4_printer,
              change.auto_print_talao ? 1 : 0});
  if (user_lang) db.execute(SQL_SET_USER_LANG, {*user_lang, user_id});
  tx.commit();
}

std::filesystem::path uploads_folder() { return data_folder() / "uploads"; }

std::string logo_name(Db& db) {
  std::string name = stored_logo(db);
  return is_plain_file_name(name) ? name : std::string();
}

void replace_logo(Db& db, const std::string& name, std::string_view content) {
  std::filesystem::create_directories(uploads_folder());
  Tx tx(db);
  std::string current = stored_logo(db);
  // A file with the same name is simply overwritten below. Only a change of name, say from
  // logo.png to logo.jpg, would leave the old file behind.
  if (!current.empty() && current != name) remove_logo_file(current);
  write_file_atomic(uploads_folder() / name, content);
  db.execute(SQL_SET_LOGO, {name});
  tx.commit();
}

bool remove_logo(Db& db) {
  Tx tx(db);
  std::string current = stored_logo(db);
  if (current.empty()) return false;
  remove_logo_file(current);
  db.execute(SQL_SET_LOGO, {""});
  tx.commit();
  return true;
}

void set_opening_cash(Db& db, const std::vector<std::pair<int64_t, double>>& cash_by_terminal) {
  Tx tx(db);
  // An id that matches no terminal changes nothing, and for an id listed twice the last amount
  // stays.
  for (const auto& [id, cash] : cash_by_terminal) db.execute(SQL_SET_OPENING_CASH, {cash, id});
  tx.commit();
}

}  // namespace lojix::store
