// The settings page, the shop's logo and the terminals' default opening cash.
#include "web/settings.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <utility>

#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/number_input.h"
#include "common/files.h"
#include "common/json_input.h"
#include "common/paths.h"
#include "common/secrets.h"
#include "common/shop_settings.h"
#include "common/text.h"
#include "common/time.h"
#include "i18n/i18n.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {
namespace {


// Serves the settings form, the shop's logo and the terminals' opening cash on top of the store
// functions. A plain GET and a rejected save share settings_page, which rebuilds the template
// values from the settings row and, after an error, lays the typed fields over them. Saving parses
// the rates first, then encrypts new credentials, then hands one SettingsChange to the store and
// finally updates the session's language. A logo goes through an extension check and a size check
// before it is stored, and is later read back from the uploads folder.
std::string upper_ascii(std::string text) {
  // toupper is undefined for negative values, which bytes above 127 become where char is signed,
  // hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}



// Judges by the text after the last dot in any case, so "logo.JPG" gives image/jpeg. A name
// without a dot, or with another extension, falls back to application/octet-stream.
std::string_view logo_content_type(std::string_view name) {
  // Without the npos test, npos + 1 would wrap to 0 and a bare name such as "png" would pass for
  // an extension.
  std::string ext = name.rfind('.') == std::string_view::npos ? "" : std::string(name.substr(name.rfind('.') + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

// The shop's settings are the single row with id 1. settings_page also copes with that row being
// absent.
constexpr std::string_view SQL_SETTINGS = "SELECT * FROM settings WHERE id = 1";
constexpr std::string_view SQL_TERMINALS = "SELECT * FROM terminals ORDER BY id";
constexpr std::string_view SQL_USER_LANG = "SELECT lang FROM users WHERE id = ?";

// The fields of the settings form that are shown again as typed when the form comes back with an
// error (the e-Fatura password and secret never are).
constexpr const char* TYPED_FIELDS[] = {"company_name", "nif", "address", "phone", "email", "vat_rate",
                                        "receipt_footer", "receipt_header", "efatura_client_id", "efatura_api_base",
                                        "efatura_login", "vip_discount_rate", "wholesale_discount_rate",
                                        "receipt_printer", "a4_printer"};

// An empty error means a fresh page from stored values; a non-empty one keeps the user's input and
// adds the message. The caller picks the HTTP status to match.
Reply settings_page(Request& request, const std::string& error, int status) {
  store::Db& db = request.db();
  auto row = db.query_one(SQL_SETTINGS);
  json settings = row ? row->to_json() : json::object();
  if (!error.empty())
    for (const char* field : TYPED_FIELDS)
      if (request.has_form(field)) settings[field] = request.form(field);
  // The stored credentials never go back to the browser; the page only learns whether they are set.
  bool password_set = row && !row->text("efatura_password").empty();
  bool secret_set = row && !row->text("efatura_client_secret").empty();
  // to_json copied the row with its credentials, so both are blanked before settings joins the
  // template values. The two flags above must be taken from row, not from this object.
  settings["efatura_password"] = "";
  settings["efatura_client_secret"] = "";

  // These fallbacks for a missing row, A4 and zh, match what save_settings stores when the fields
  // are empty.
  std::string paper = row ? row->text("paper_size") : "A4";
  std::string shop_lang = row ? row->text("lang") : "zh";
  // A null language becomes "", which selects the first entry of my_langs below.
  auto user_lang_value = db.scalar(SQL_USER_LANG, {request.user_id()});
  std::string user_lang = user_lang_value.is_null() ? "" : user_lang_value.as_text();

  json shop_langs = json::array(), my_langs = json::array();
  // my_langs has one entry more than shop_langs: the empty code, for a user who follows the shop's
  // language. The shop itself has nothing to follow, so its list lacks it.
  my_langs.push_back({{"code", ""}, {"label_html", "跟随店铺语言"}, {"selected", user_lang.empty()}});
  for (const auto& language : i18n::LANGS) {
    std::string label = language_label_html(language.label);
    shop_langs.push_back({{"code", language.code}, {"label_html", label}, {"selected", shop_lang == language.code}});
    my_langs.push_back({{"code", language.code}, {"label_html", label}, {"selected", user_lang == language.code}});
  }

  json terminals = json::array();
  for (const auto& terminal : db.query(SQL_TERMINALS)) terminals.push_back(terminal.to_json());

  std::string logo = row ? row->text("logo") : "";
  // Paper is a two-way choice here: a stored size other than exactly "A4" shows as A5. The clock
  // value in logo_url changes the address over time, so the browser does not keep showing a cached
  // logo after a replacement.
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
  if (!error.empty()) values["error"] = error;
  Reply reply = page(request, "settings.html", std::move(values));
  reply.status = status;
  return reply;
}

Reply show_settings(Request& request) { return settings_page(request, "", 200); }

Reply save_settings(Request& request) {
  auto text = [&](const char* name) { return trim(request.form(name)); };
  // Every number is read before anything is written. Rates take a decimal comma ("12,5"), as the pages read them; one that is not a number shows
  // the form again as typed, with nothing stored.
  struct Rate {
    // The form field's name, used to read the text.
    const char* field;
    // The name shown to the user in the message when the text is not a number.
    const char* label;
    // Stored when the field is empty or blank: an empty vat_rate becomes 15, an empty discount 0.
    double fallback;
    double value = 0;
  };
  // The order of the entries matters, because the values are picked out by index after the loop.
  Rate rates[] = {{"vat_rate", "增值税率 %", 15}, {"vip_discount_rate", "VIP 客户默认折扣 %", 0},
                  {"wholesale_discount_rate", "批发客户默认折扣 %", 0}};
  for (Rate& rate : rates) {
    std::string typed = trim(request.form(rate.field));
    // Empty text takes the fallback without being parsed; nullopt therefore means that something
    // was typed but is not a number. The first such field ends the request, so one message appears
    // at a time.
    auto value = typed.empty() ? std::optional<double>(rate.fallback) : read_quantity(typed);
    if (!value) return settings_page(request, invalid_number(rate.label), 400);
    rate.value = *value;
  }
  double vat_rate = rates[0].value;
  double vip_rate = rates[1].value;
  double wholesale_rate = rates[2].value;

  // Upper-casing lets "a4" match the exact comparison with "A4" in settings_page.
  std::string paper = upper_ascii(text("paper_size"));
  if (paper.empty()) paper = "A4";
  std::string lang = text("lang");
  if (lang.empty()) lang = "zh";
  // A form without this field gets the default base, while a field sent empty is kept as empty
  // text.
  std::string api_base =
      request.has_form("efatura_api_base") ? text("efatura_api_base") : std::string(store::DEFAULT_EFATURA_API_BASE);
  std::string typed_password = request.form("efatura_password");
  std::string typed_secret = text("efatura_client_secret");
  // A browser leaves an unticked checkbox out of the form, so being non-empty is the whole test;
  // the value itself does not matter.
  bool auto_print = !request.form("auto_print_talao").empty();
  std::string my_lang = text("my_lang");

  // Encrypting may create the installation's key file; do it before taking the write lock.
  std::optional<std::string> new_password, new_secret;
  // The page shows both credentials blank even when they are set, so an empty field cannot mean
  // "erase". It leaves the optional unset instead.
  if (!typed_password.empty()) new_password = encrypt_pwd(trim(typed_password));
  if (!typed_secret.empty()) new_secret = encrypt_pwd(typed_secret);

  store::SettingsChange change;
  change.company_name = text("company_name");
  change.nif = text("nif");
  change.address = text("address");
  change.phone = text("phone");
  change.email = text("email");
  change.vat_rate = vat_rate;
  change.paper_size = paper;
  change.receipt_footer = text("receipt_footer");
  change.receipt_header = text("receipt_header");
  change.efatura_client_id = text("efatura_client_id");
  change.efatura_client_secret = new_secret;
  change.efatura_api_base = api_base;
  change.efatura_login = text("efatura_login");
  change.efatura_password = new_password;
  change.vip_discount_rate = vip_rate;
  change.wholesale_discount_rate = wholesale_rate;
  change.lang = lang;
  change.receipt_printer = text("receipt_printer");
  change.a4_printer = text("a4_printer");
  change.auto_print_talao = auto_print;
  // An empty or unknown code counts as no personal choice and reaches the store as nullopt rather
  // than as text.
  bool known_lang = i18n::is_language(my_lang);
  store::save_settings(request.db(), change, request.user_id(),
                       known_lang ? std::optional<std::string>(my_lang) : std::nullopt);
  // Without a personal choice the session follows the shop's language again; the account keeps
  // its stored language for the next sign-in.
  request.session().set("lang", known_lang ? my_lang : "");
  // Redirecting after the POST means that a reload of the page does not submit the form again.
  return redirect("/settings");
}

// The largest logo taken: a few kilobytes of PNG can spell an image of gigabytes, decoded at the
// first document that prints it.
constexpr int MAX_LOGO_SIDE = 4000;
// At four bytes a pixel this allows 786432 pixels, for example 1024 x 768. Within that budget an
// image 4000 wide may be at most 196 high.
constexpr int64_t MAX_LOGO_DECODED_BYTES = 3 * 1024 * 1024;

// Handler for the loader's size-prepared signal; its parameters are fixed by that signal. data is
// the pair given to g_signal_connect, which must outlive the loader.
void remember_size(GdkPixbufLoader*, int width, int height, gpointer data) {
  *static_cast<std::pair<int, int>*>(data) = {width, height};
}

// The pixel size an image declares, read from its header without decoding it ({0, 0} when the
// image cannot be read).
std::pair<int, int> declared_image_size(const std::string& bytes) {
  std::pair<int, int> size{0, 0};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(remember_size), &size);
  constexpr size_t STEP = 4096;
  // Feeding stops once the handler has set a width, so the rest of a large file is not passed to
  // the loader. If no size turns up, 10000 bytes go in as 4096, 4096 and 1808.
  for (size_t at = 0; at < bytes.size() && size.first == 0; at += STEP) {
    size_t length = std::min(STEP, bytes.size() - at);
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), length, nullptr)) break;
  }
  // The loader has to be closed before its last reference is dropped. Closing it partway through
  // an image reports an error, which is ignored because only the size is wanted.
  gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return size;
}

// The text repeats MAX_LOGO_SIDE and MAX_LOGO_DECODED_BYTES in words, so change them together.
constexpr std::string_view LOGO_TOO_LARGE = "图片太大：每边最多 4000 像素，解码后最多 3 MiB";

Reply upload_logo(Request& request) {
  auto upload = request.file("logo");
  // A browser can send a file part with an empty name when nothing was chosen, so both forms of
  // "no file" are tested.
  if (!upload || upload->filename.empty()) return fail("未选择文件", 400);
  auto ext = logo_extension(upload->filename);
  if (!ext) return fail("仅支持 PNG / JPG / WebP", 400);
  auto [width, height] = declared_image_size(upload->content);
  // Both limits are needed: 4000 x 4000 passes the side check but would decode to 64000000 bytes.
  // The cast makes the multiplication 64-bit.
  if (width > MAX_LOGO_SIDE || height > MAX_LOGO_SIDE ||
      static_cast<int64_t>(width) * height * 4 > MAX_LOGO_DECODED_BYTES)
    return fail(std::string(LOGO_TOO_LARGE), 400);

  // The name is made from the checked extension alone, so "Shop Front.PNG" is passed on as
  // "logo.png".
  store::replace_logo(request.db(), "logo." + *ext, upload->content);
  return ok({{"logo", "/logo?t=" + std::to_string(clock_now())}});
}

Reply remove_logo(Request& request) {
  store::remove_logo(request.db());
  return ok();
}

// Answers 404 both when no logo name is stored and when the named file cannot be read. The content
// type follows the stored name, not the bytes.
Reply logo_file(Request& request) {
  std::string name = store::logo_name(request.db());
  if (name.empty()) return error_page(404);
  auto bytes = read_file(store::uploads_folder() / name);
  if (!bytes) return error_page(404);
  return file_reply(std::move(*bytes), std::string(logo_content_type(name)));
}

Reply update_terminals(Request& request) {
  json body = request.json_body();
  // A missing list, null and an empty list all count as nothing to do and answer ok; another type
  // that is not a list is an error.
  json list = body.contains("terminals") ? body["terminals"] : json(nullptr);
  if (list.is_null() || (list.is_array() && list.empty())) return ok();
  if (!list.is_array()) throw std::invalid_argument("terminals must be a list");
  // Everything is parsed first, so a bad entry anywhere changes no terminal.
  std::vector<std::pair<int64_t, double>> updates;
  for (const json& entry : list) {
    if (!entry.is_object() || !entry.contains("id")) throw std::invalid_argument("terminal without id");
    // An entry without opening_cash is passed on as 0, not as "leave unchanged".
    double cash = entry.contains("opening_cash") ? json_value_number(entry["opening_cash"]) : 0;
    if (!entry.contains("id") || entry["id"].is_null()) throw BadValue("a terminal without id");
    updates.emplace_back(json_value_id(entry["id"]), cash);
  }
  store::set_opening_cash(request.db(), updates);
  return ok();
}

}  // namespace

std::string auto_receipt_header(const store::Row& settings) {
  std::string out;
  for (const std::string& line : company_lines(ShopSettings::from_row(settings.to_json()))) {
    // The line feed goes in front of a line once there is text before it, so a single line gets
    // none.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string language_label_html(std::string_view label) { return character_references(label); }

// Only the last dot counts: "shop.old.PNG" gives "png", while "logo" and "logo." give nullopt. An
// extension added here also needs a type in logo_content_type, or the logo is sent as
// application/octet-stream.
std::optional<std::string> logo_extension(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp") return ext;
  return std::nullopt;
}

// The /logo path is also written into logo_url and the answer of upload_logo, so a change here
// must be made there too.
void register_settings_routes(Router& router) {
  router.add("GET", "/settings", show_settings);
  router.add("POST", "/settings", save_settings);
  router.add("POST", "/settings/upload-logo", upload_logo);
  router.add("POST", "/settings/remove-logo", remove_logo);
  router.add("GET", "/logo", logo_file);
  router.add("POST", "/api/terminals/update", update_terminals);
}

}  // namespace lojix::web
