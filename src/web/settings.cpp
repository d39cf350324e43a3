// The settings page, the shop's logo and the terminals' default opening cash.
#include "web/settings.h"

#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_input.h"
#include "common/paths.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/time.h"
#include "i18n/i18n.h"
#include "store/db.h"
#include "store/schema.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {
namespace {


std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The stored logo name is only ever "logo.<ext>", but it comes from the database: a name that
// could leave data/uploads is treated as no logo at all.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void remove_logo_file(std::string_view name) {
  if (!is_plain_file_name(name)) return;
  std::error_code ignored;
  std::filesystem::remove(uploads_folder() / std::string(name), ignored);
}

std::string_view logo_content_type(std::string_view name) {
  std::string ext = name.rfind('.') == std::string_view::npos ? "" : std::string(name.substr(name.rfind('.') + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

constexpr std::string_view SQL_SETTINGS = "SELECT * FROM settings WHERE id = 1";
constexpr std::string_view SQL_TERMINALS = "SELECT * FROM terminals ORDER BY id";
constexpr std::string_view SQL_USER_LANG = "SELECT lang FROM users WHERE id = ?";

Reply settings_page(Request& request) {
  store::Db& db = request.db();
  auto row = db.query_one(SQL_SETTINGS);
  json settings = row ? row->to_json() : json::object();
  // The stored credentials never go back to the browser; the page only learns whether they are set.
  bool password_set = row && !row->text("efatura_password").empty();
  bool secret_set = row && !row->text("efatura_client_secret").empty();
  settings["efatura_password"] = "";
  settings["efatura_client_secret"] = "";

  std::string paper = row ? row->text("paper_size") : "A4";
  std::string shop_lang = row ? row->text("lang") : "zh";
  auto user_lang_value = db.scalar(SQL_USER_LANG, {request.user_id()});
  std::string user_lang = user_lang_value.is_null() ? "" : user_lang_value.as_text();

  json shop_langs = json::array(), my_langs = json::array();
  my_langs.push_back({{"code", ""}, {"label_html", "跟随店铺语言"}, {"selected", user_lang.empty()}});
  for (const auto& language : i18n::LANGS) {
    std::string label = language_label_html(language.label);
    shop_langs.push_back({{"code", language.code}, {"label_html", label}, {"selected", shop_lang == language.code}});
    my_langs.push_back({{"code", language.code}, {"label_html", label}, {"selected", user_lang == language.code}});
  }

  json terminals = json::array();
  for (const auto& terminal : db.query(SQL_TERMINALS)) terminals.push_back(terminal.to_json());

  std::string logo = row ? row->text("logo") : "";
  json values = {
      {"page_title", "系统设置"},
      {"settings", settings},
      {"auto_header", row ? auto_receipt_header(*row) : std::string()},
      {"terminals", terminals},
      {"paper_a4", paper == "A4"},
      {"paper_a5", paper != "A4"},
      {"shop_langs", shop_langs},
      {"my_langs", my_langs},
      {"auto_print_talao_checked", row && row->integer("auto_print_talao") != 0},
      {"efatura_password_set", password_set},
      {"efatura_client_secret_set", secret_set},
      {"has_logo", !logo.empty()},
      {"logo_url", "/logo?t=" + std::to_string(clock_now())},
      {"has_terminals", !terminals.empty()},
  };
  return page(request, "settings.html", std::move(values));
}

constexpr std::string_view SQL_SAVE_SETTINGS =
    "UPDATE settings SET company_name = ?, nif = ?, address = ?, phone = ?, email = ?, vat_rate = ?, "
    "paper_size = ?, receipt_footer = ?, receipt_header = ?, efatura_client_id = ?, efatura_client_secret = ?, "
    "efatura_api_base = ?, efatura_login = ?, efatura_password = ?, vip_discount_rate = ?, "
    "wholesale_discount_rate = ?, lang = ?, receipt_printer = ?, a4_printer = ?, auto_print_talao = ? "
    "WHERE id = 1";
constexpr std::string_view SQL_STORED_SECRETS =
    "SELECT efatura_password, efatura_client_secret FROM settings WHERE id = 1";
constexpr std::string_view SQL_SET_USER_LANG = "UPDATE users SET lang = ? WHERE id = ?";

Reply save_settings(Request& request) {
  auto text = [&](const char* name) { return trim(request.form(name)); };
  // Every number is read before anything is written: one that does not parse ends the request
  // with nothing stored.
  double vat_rate = request.form_double("vat_rate", 15);
  double vip_rate = request.form_double("vip_discount_rate", 0);
  double wholesale_rate = request.form_double("wholesale_discount_rate", 0);

  std::string paper = upper_ascii(text("paper_size"));
  if (paper.empty()) paper = "A4";
  std::string lang = text("lang");
  if (lang.empty()) lang = "zh";
  std::string api_base =
      request.has_form("efatura_api_base") ? text("efatura_api_base") : std::string(store::DEFAULT_EFATURA_API_BASE);
  std::string typed_password = request.form("efatura_password");
  std::string typed_secret = text("efatura_client_secret");
  bool auto_print = !request.form("auto_print_talao").empty();
  std::string my_lang = text("my_lang");

  // Encrypting may create the installation's key file; do it before taking the write lock.
  std::optional<std::string> new_password, new_secret;
  if (!typed_password.empty()) new_password = encrypt_pwd(trim(typed_password));
  if (!typed_secret.empty()) new_secret = encrypt_pwd(typed_secret);

  store::Db& db = request.db();
  store::Tx tx(db);
  auto stored = db.query_one(SQL_STORED_SECRETS);
  std::string password = new_password ? *new_password : (stored ? stored->text("efatura_password") : "");
  std::string secret = new_secret ? *new_secret : (stored ? stored->text("efatura_client_secret") : "");
  db.execute(SQL_SAVE_SETTINGS, {text("company_name"), text("nif"), text("address"), text("phone"), text("email"),
                                 vat_rate, paper, text("receipt_footer"), text("receipt_header"),
                                 text("efatura_client_id"), secret, api_base, text("efatura_login"), password,
                                 vip_rate, wholesale_rate, lang, text("receipt_printer"), text("a4_printer"),
                                 auto_print ? 1 : 0});
  bool known_lang = i18n::is_language(my_lang);
  if (known_lang) db.execute(SQL_SET_USER_LANG, {my_lang, request.user_id()});
  tx.commit();
  // Without a personal choice the session follows the shop's language again; the account keeps
  // its stored language for the next sign-in.
  request.session().set("lang", known_lang ? my_lang : "");
  return redirect("/settings");
}

constexpr std::string_view SQL_LOGO = "SELECT logo FROM settings WHERE id = 1";
constexpr std::string_view SQL_SET_LOGO = "UPDATE settings SET logo = ? WHERE id = 1";

Reply upload_logo(Request& request) {
  auto upload = request.file("logo");
  if (!upload || upload->filename.empty()) return fail("未选择文件", 400);
  auto ext = logo_extension(upload->filename);
  if (!ext) return fail("仅支持 PNG / JPG / WebP", 400);

  std::filesystem::create_directories(uploads_folder());
  std::string name = "logo." + *ext;
  store::Db& db = request.db();
  store::Tx tx(db);
  auto current = db.scalar(SQL_LOGO);
  if (!current.is_null() && !current.as_text().empty() && current.as_text() != name) remove_logo_file(current.as_text());
  write_file_atomic(uploads_folder() / name, upload->content);
  db.execute(SQL_SET_LOGO, {name});
  tx.commit();
  return ok({{"logo", "/logo?t=" + std::to_string(clock_now())}});
}

Reply remove_logo(Request& request) {
  store::Db& db = request.db();
  store::Tx tx(db);
  auto current = db.scalar(SQL_LOGO);
  if (!current.is_null() && !current.as_text().empty()) {
    remove_logo_file(current.as_text());
    db.execute(SQL_SET_LOGO, {""});
    tx.commit();
  }
  return ok();
}

Reply logo_file(Request& request) {
  auto current = request.db().scalar(SQL_LOGO);
  std::string name = current.is_null() ? "" : current.as_text();
  if (!is_plain_file_name(name)) return error_page(404);
  auto bytes = read_file(uploads_folder() / name);
  if (!bytes) return error_page(404);
  return file_reply(std::move(*bytes), std::string(logo_content_type(name)));
}

constexpr std::string_view SQL_SET_OPENING_CASH = "UPDATE terminals SET opening_cash = ? WHERE id = ?";

Reply update_terminals(Request& request) {
  json body = request.json_body();
  json list = body.contains("terminals") ? body["terminals"] : json(nullptr);
  if (list.is_null() || (list.is_array() && list.empty())) return ok();
  if (!list.is_array()) throw std::invalid_argument("terminals must be a list");
  // Everything is parsed first, so a bad entry anywhere changes no terminal.
  std::vector<std::pair<int64_t, double>> updates;
  for (const json& entry : list) {
    if (!entry.is_object() || !entry.contains("id")) throw std::invalid_argument("terminal without id");
    double cash = entry.contains("opening_cash") ? json_value_number(entry["opening_cash"]) : 0;
    if (!entry.contains("id") || entry["id"].is_null()) throw BadValue("a terminal without id");
    updates.emplace_back(json_value_id(entry["id"]), cash);
  }
  store::Db& db = request.db();
  store::Tx tx(db);
  for (const auto& [id, cash] : updates) db.execute(SQL_SET_OPENING_CASH, {cash, id});
  tx.commit();
  return ok();
}

}  // namespace

std::string auto_receipt_header(const store::Row& settings) {
  auto value = [&](std::string_view column) {
    return settings.has(column) ? settings.text(column) : std::string();
  };
  std::string out;
  auto add = [&](const std::string& line) {
    if (line.empty()) return;
    if (!out.empty()) out += '\n';
    out += line;
  };
  add(value("company_name"));
  if (!value("nif").empty()) add("NIF: " + value("nif"));
  add(value("address"));
  if (!value("phone").empty()) add("Tel: " + value("phone"));
  return out;
}

std::string language_label_html(std::string_view label) { return character_references(label); }

std::filesystem::path uploads_folder() { return data_folder() / "uploads"; }

std::optional<std::string> logo_extension(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp") return ext;
  return std::nullopt;
}

void register_settings_routes(Router& router) {
  router.add("GET", "/settings", settings_page);
  router.add("POST", "/settings", save_settings);
  router.add("POST", "/settings/upload-logo", upload_logo);
  router.add("POST", "/settings/remove-logo", remove_logo);
  router.add("GET", "/logo", logo_file);
  router.add("POST", "/api/terminals/update", update_terminals);
}

}  // namespace lojix::web
