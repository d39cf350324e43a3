// page(): a template rendered with the handler's values plus the values every page receives,
// then translated into the request's language.
#include <cstdio>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/paths.h"
#include "common/text.h"
#include "common/time.h"
#include "i18n/i18n.h"
#include "store/db.h"
#include "web/auth.h"
#include "web/nav.h"
#include "web/pipeline.h"
#include "web/render.h"
#include "web/version.h"

namespace lojix::web {

namespace {

constexpr std::string_view SQL_SETTINGS = "SELECT * FROM settings WHERE id = 1";

bool nav_allowed(Request& request, const NavEntry& entry) {
  const RouteGuard* guard = find_route_guard(entry.href);
  if (!guard || !app().router.has_get(entry.href)) return false;
  if (guard->kind == GuardKind::permission) return request.has_perm(guard->perm);
  return true;
}

bool is_active(std::string_view path, std::string_view href) {
  if (href == "/") return path == "/";
  return path == href || (path.size() > href.size() && path.substr(0, href.size()) == href && path[href.size()] == '/');
}

// The import map of the page scripts: every module under static/js maps to its address with the
// version, so that a new release is never mixed with modules a browser kept from the last one.
// The folder is listed once; the scripts of a release do not change while it runs.
const std::string& script_import_map() {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    std::vector<std::string> files;
    std::error_code error;
    const auto folder = resource_folder() / "static" / "js";
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file(error) || it->path().extension() != ".js") continue;
      files.push_back(it->path().lexically_relative(folder).generic_string());
    }
    std::sort(files.begin(), files.end());
    json imports = json::object();
    for (const auto& file : files) {
      if (file.front() == '.' || file.find("/.") != std::string::npos) continue;
      imports["/static/js/" + file] = "/static/js/" + file + "?v=" + std::string(APP_VERSION);
    }
    text = script_json(json{{"imports", imports}});
  });
  return text;
}

}  // namespace

json navigation(Request& request) {
  json groups = json::array();
  std::string_view current_group;
  for (const auto& entry : NAV_ENTRIES) {
    if (!nav_allowed(request, entry)) continue;
    if (groups.empty() || entry.group != current_group) {
      groups.push_back({{"group", std::string(entry.group)}, {"items", json::array()}});
      current_group = entry.group;
    }
    groups.back()["items"].push_back({{"href", std::string(entry.href)},
                                      {"label", std::string(entry.label)},
                                      {"icon", std::string(entry.icon)},
                                      {"active", is_active(request.path(), entry.href)}});
  }
  return groups;
}

Reply page(Request& request, std::string_view template_name, json values) {
  if (!values.is_object()) throw std::invalid_argument("page values must be an object");
  const std::string lang = request.lang();
  const bool signed_in = request.user_id() != 0 && request.session().has("user_id");

  json injected = json::object();
  json settings = nullptr;
  if (signed_in) {
    if (auto row = request.db().query_one(SQL_SETTINGS)) {
      settings = row->to_json();
      // The e-Fatura secrets never travel to a page, not even encrypted.
      settings.erase("efatura_password");
      settings.erase("efatura_client_secret");
    }
  }
  injected["settings"] = settings;
  injected["now"] = now_local();
  injected["today"] = today_local();
  injected["today_10d"] = local_date_plus(10);
  const auto& perms = request.perms();
  injected["perms"] = perms;
  for (const auto& entry : PERMISSIONS) {
    bool held = false;
    for (const auto& perm : perms) held = held || perm == entry.key;
    injected["perm_" + std::string(entry.key)] = held;
  }
  injected["lang"] = lang;
  json langs = json::array();
  // A language's own name stays in its own script: character references are left alone by the
  // page translation.
  for (const auto& language : i18n::LANGS)
    langs.push_back({{"code", language.code},
                     {"label", language.label},
                     {"label_html", character_references(language.label)},
                     {"current", lang == language.code}});
  injected["LANGS"] = langs;
  injected["APP_VERSION"] = std::string(APP_VERSION);
  injected["script_import_map"] = script_import_map();
  injected["username"] = request.session().get_text("username");
  injected["role_label"] = std::string(role_label(request.session().get_text("role")));
  injected["signed_in"] = signed_in;
  injected["till_mode"] = false;
  injected["page_title"] = "";
  injected["error"] = false;
  injected["nav"] = signed_in ? navigation(request) : json::array();

  for (auto it = injected.begin(); it != injected.end(); ++it)
    if (!values.contains(it.key())) values[it.key()] = std::move(it.value());

  // The shop's name in the header comes from whichever settings the page ended up with.
  const json& shown_settings = values["settings"];
  std::string shop_name;
  if (shown_settings.is_object() && shown_settings.contains("company_name") && shown_settings["company_name"].is_string())
    shop_name = shown_settings["company_name"].get<std::string>();
  if (!values.contains("shop_name")) values["shop_name"] = shop_name.empty() ? std::string("Lojix") : shop_name;

  MustacheData view = view_for_template(template_name, values);
  view.set("t", MustacheData(kainjow::mustache::lambda{[lang](const std::string& text) { return i18n::translate(text, lang); }}));
  std::string html = render_template(template_name, view, &language_values(lang));
  if (lang != "zh") {
    try {
      html = i18n::translate_html(html, lang);
    } catch (const std::exception& error) {
      // The page goes out untranslated rather than not at all; the console says why.
      std::fprintf(stderr, "[page] %.*s was not translated into %s: %s\n", static_cast<int>(template_name.size()),
                   template_name.data(), lang.c_str(), error.what());
    }
  }
  Reply reply;
  reply.body = std::move(html);
  return reply;
}

}  // namespace lojix::web
