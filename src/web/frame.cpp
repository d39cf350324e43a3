// Routes of the frame: language switch, sign-in and sign-out, the installation wizard, the
// terminal information page and the home page.
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "common/client_config.h"
#include "common/signin_throttle.h"
#include "common/number_input.h"
#include "common/text.h"
#include "common/time.h"
#include "i18n/i18n.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/sessions.h"
#include "store/setup.h"
#include "web/auth.h"
#include "web/dashboard.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

namespace {

constexpr std::string_view LOGIN_FAILED = "用户名或密码错误";
// "登录失败次数过多，请 30 秒后再试": the page translates the two parts around the number.
constexpr std::string_view TOO_MANY_FAILURES = "登录失败次数过多，请";
constexpr std::string_view SECONDS_LATER = "秒后再试";
constexpr std::string_view HOST_MISSING = "请填写主机地址";
constexpr std::string_view NOT_A_NUMBER = "请输入有效的数字";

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

// The wizard's fields, as typed (an answer after an error shows them again).
constexpr const char* WIZARD_FIELDS[] = {"company_name", "nif", "address", "phone", "admin_user",
                                         "terminal_count", "vat_rate", "host", "terminal_name"};

Reply setup_page(Request& request, const std::string& error = "", int status = 200) {
  json values = business_values();
  values["page_title"] = "安装向导";
  values["wizard"] = true;
  json typed = {{"terminal_count", "1"}, {"vat_rate", "15"}};
  bool terminal = false;
  if (!error.empty()) {
    values["error"] = error;
    for (const char* field : WIZARD_FIELDS)
      if (request.has_form(field)) typed[field] = request.form(field);
    terminal = request.form("role") == "terminal";
    std::string business = request.form("business_type");
    for (auto& entry : values["biz_list"]) entry["checked"] = business.empty() ? entry["checked"].get<bool>() : entry["key"] == business;
  }
  values["typed"] = typed;
  values["role_terminal"] = terminal;
  Reply reply = page(request, "setup.html", values);
  reply.status = status;
  return reply;
}

// The host's address as the terminal stores it: trimmed, without trailing slashes, with its scheme
// in lower case ("HTTP://10.0.0.1:5055" -> "http://10.0.0.1:5055"), "http://" when it has none.
std::string normalise_host(std::string_view typed) {
  std::string host = trim(typed);
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return host;
  size_t scheme_end = host.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : host.substr(0, scheme_end);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") return scheme + host.substr(scheme_end);
  return "http://" + host;
}

}  // namespace

// "<field label>: 请输入有效的数字", which pages translate part by part.
std::string invalid_number(std::string_view label) { return std::string(label) + ": " + std::string(NOT_A_NUMBER); }

namespace {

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
  // Numbers as the pages read them (a rate takes a decimal comma: "12,5"); one that is not a
  // number shows the wizard again with what was typed, and nothing is stored.
  std::string count_text = trim(request.form("terminal_count"));
  auto count = count_text.empty() ? std::optional<double>(1) : read_quantity(count_text);
  if (!count || *count != std::floor(*count)) return setup_page(request, invalid_number("收银台数量"), 400);
  setup.terminal_count = static_cast<int>(std::clamp<double>(*count, 1, INT_MAX));
  auto vat = request.form("vat_rate").empty() ? std::optional<double>(15) : read_quantity(request.form("vat_rate"));
  if (!vat) return setup_page(request, invalid_number("增值税率 (%)"), 400);
  setup.vat_rate = *vat;
  store::setup_business(setup);
  // The language the wizard was used in becomes the shop's.
  std::string lang = request.session().get_text("lang");
  if (i18n::is_language(lang)) request.db().execute("UPDATE settings SET lang = ? WHERE id = 1", {lang});
  request.session().set("installed", true);
  return redirect("/login");
}

Reply login_page(Request& request) { return page(request, "login.html", {{"settings", settings_row(request)}, {"page_title", "登录"}}); }

std::string too_many_failures(int64_t wait_seconds) {
  return std::string(TOO_MANY_FAILURES) + " " + std::to_string(wait_seconds) + " " + std::string(SECONDS_LATER);
}

Reply login_submit(Request& request) {
  std::string username = trim(request.form("username"));
  std::string password = request.form("password");
  // Repeated failures for a name or from an address wait before their password is even checked.
  SigninThrottle::Attempt attempt = signin_throttle().begin(username, request.client_address());
  if (!attempt.admitted())
    return page(request, "login.html", {{"error", too_many_failures(attempt.wait_seconds())}});
  auto user_id = verify_login(request.db(), username, password);
  auto row = user_id ? request.db().query_one(SQL_SIGNED_IN_USER, {*user_id}) : std::nullopt;
  if (!row) {
    int64_t wait = attempt.failed();
    return page(request, "login.html", {{"error", wait > 0 ? too_many_failures(wait) : std::string(LOGIN_FAILED)}});
  }
  attempt.succeeded();
  Session& session = request.session();
  session.permanent = true;
  session.expires = 0;
  session.set("sid", store::start_session(request.db(), row->integer("id"), clock_now()));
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
    std::string sid = request.session().get_text("sid");
    if (!sid.empty()) store::revoke_session(request.db(), sid);
    request.session().clear();
    return redirect("/login");
  });

  router.add("GET", "/setup", [](Request& request) {
    if (store::is_installed(request.db())) return redirect("/login");
    // The wizard's own language switch (every other address leads here before installation); the
    // choice becomes the shop's language.
    std::string lang = request.query("lang");
    if (!lang.empty()) {
      if (i18n::is_language(lang)) request.session().set("lang", lang);
      return redirect("/setup");
    }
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
