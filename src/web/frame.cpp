// Routes of the frame: language switch, sign-in and sign-out, the installation wizard, the
// terminal information page and the home page.
#include <algorithm>
#include <climits>

#include "common/client_config.h"
#include "common/text.h"
#include "common/time.h"
#include "i18n/i18n.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/setup.h"
#include "web/auth.h"
#include "web/dashboard.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

constexpr std::string_view LOGIN_FAILED = "用户名或密码错误";
constexpr std::string_view HOST_MISSING = "请填写主机地址";

constexpr std::string_view SQL_SETTINGS = "SELECT * FROM settings WHERE id = 1";
constexpr std::string_view SQL_SIGNED_IN_USER = "SELECT id, username, role, lang, permissions FROM users WHERE id = ?";


json settings_row(Request& request) {
  auto row = request.db().query_one(SQL_SETTINGS);
  return row ? row->to_json() : json(nullptr);
}

// BUSINESS_TYPES as the wizard receives it: biz_types (key -> entry) and, for the template's
// loop, biz_list (the same entries in order, each with its key).
json business_values() {
  json types = json::object();
  json list = json::array();
  for (const auto& type : store::BUSINESS_TYPES) {
    json categories = json::array();
    for (auto category : type.categories) categories.push_back(std::string(category));
    json entry = {{"name", std::string(type.name)},
                  {"icon", std::string(type.icon)},
                  {"desc", std::string(type.desc)},
                  {"categories", categories}};
    types[std::string(type.key)] = entry;
    entry["key"] = std::string(type.key);
    entry["checked"] = list.empty();
    list.push_back(entry);
  }
  return {{"biz_types", types}, {"biz_list", list}};
}

Reply setup_page(Request& request, const std::string& error = "") {
  json values = business_values();
  values["page_title"] = "安装向导";
  if (!error.empty()) values["error"] = error;
  return page(request, "setup.html", values);
}

// The host's address as the terminal stores it: trimmed, without trailing slashes, with a scheme.
std::string normalise_host(std::string_view typed) {
  std::string host = trim(typed);
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host.rfind("http", 0) != 0) host = "http://" + host;
  return host;
}

Reply setup_terminal(Request& request) {
  std::string host = normalise_host(request.form("host"));
  if (host.empty()) return setup_page(request, std::string(HOST_MISSING));
  std::string name = trim(request.form("terminal_name"));
  write_client_config({{"role", "terminal"}, {"host", host}, {"name", name}});
  request.session().set("client_done", true);
  return redirect("/terminal-info");
}

Reply setup_host(Request& request) {
  store::BusinessSetup setup;
  // Every field is read (and every number parsed) before anything is written.
  setup.business_type = request.has_form("business_type") ? request.form("business_type") : "retail";
  std::string company = trim(request.form("company_name"));
  setup.company_name = company.empty() ? "Minha Empresa" : company;
  setup.nif = trim(request.form("nif"));
  setup.address = trim(request.form("address"));
  setup.phone = trim(request.form("phone"));
  std::string admin = trim(request.form("admin_user"));
  setup.admin_user = admin.empty() ? "admin" : admin;
  setup.admin_password = request.form("admin_pass");
  int64_t count = request.form_int("terminal_count", 1);
  setup.terminal_count = static_cast<int>(std::clamp<int64_t>(count, 1, INT_MAX));
  setup.vat_rate = request.form_double("vat_rate", 15);
  store::setup_business(setup);
  request.session().set("installed", true);
  return redirect("/login");
}

Reply login_page(Request& request) { return page(request, "login.html", {{"settings", settings_row(request)}, {"page_title", "登录"}}); }

Reply login_submit(Request& request) {
  std::string username = trim(request.form("username"));
  std::string password = request.form("password");
  auto user_id = verify_login(request.db(), username, password);
  auto row = user_id ? request.db().query_one(SQL_SIGNED_IN_USER, {*user_id}) : std::nullopt;
  if (!row) return page(request, "login.html", {{"error", std::string(LOGIN_FAILED)}});
  Session& session = request.session();
  session.permanent = true;
  session.set("user_id", row->integer("id"));
  session.set("username", row->text("username"));
  session.set("role", row->text("role"));
  std::string lang = row->text("lang");
  session.set("lang", lang.empty() ? session.get_text("lang") : lang);
  auto perms = resolve_perms(row->text("role"), row->text("permissions"));
  bool till = std::find(perms.begin(), perms.end(), "pos") != perms.end();
  return redirect(till ? "/pos" : "/");
}

Reply dashboard(Request& request) {
  json values = dashboard_values(request.db(), today_local(), local_date_plus(10));
  values["page_title"] = "首页";
  return page(request, "dashboard.html", values);
}

}  // namespace

void register_frame_routes(Router& router) {
  router.add("GET", "/lang/<code>", [](Request& request) {
    std::string code = request.param("code");
    if (i18n::is_language(code)) request.session().set("lang", code);
    std::string back = request.header("Referer");
    return redirect(back.empty() ? "/login" : back);
  });

  router.add("GET", "/login", login_page);
  router.add("POST", "/login", login_submit);
  router.add("GET", "/logout", [](Request& request) {
    request.session().clear();
    return redirect("/login");
  });

  router.add("GET", "/setup", [](Request& request) {
    if (store::is_installed(request.db())) return redirect("/login");
    return setup_page(request);
  });
  router.add("POST", "/setup", [](Request& request) {
    if (store::is_installed(request.db())) return redirect("/login");
    if (request.form("role") == "terminal") return setup_terminal(request);
    return setup_host(request);
  });
  router.add("GET", "/terminal-info", [](Request& request) {
    auto config = read_client_config();
    return page(request, "terminal_info.html",
                {{"client", config ? *config : json::object()}, {"page_title", "收银终端"}});
  });

  router.add("GET", "/", dashboard);
}

}  // namespace lojix::web
