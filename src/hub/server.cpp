/*
 * Serves the hub over HTTP: it takes in the pushes of the shops and shows a signed-in owner the
 * sales and settlements per branch and day, as a page or as CSV and PDF. install_hub() builds one
 * Hub, shares it among the route handlers and sets the server options; bind_hub() then opens the
 * port, and the caller starts listening. A report or export request passes signed_in(), has its
 * filter read from the query, and runs the same SQL for page and file. Sessions are database rows,
 * whereas the sign-in throttle is a member of the Hub. Exceptions from handlers end in one handler
 * that answers 500.
 */
#include "hub/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>

#include <httplib.h>
#include <sodium.h>

#include "common/signin_throttle.h"
#include "common/money.h"
#include "common/text.h"
#include "export/exporter.h"
#include "hub/hub.h"
#include "hub/pg.h"

namespace lojix::hub {

namespace {

constexpr std::string_view SESSION_COOKIE = "lojix_hub_session";
constexpr std::string_view LANG_COOKIE = "lojix_hub_lang";

// Parameters travel as text, so the hours are cast to int for make_interval. The expiry is
// computed by the database clock, the same one that SQL_FIND_SESSION compares with.
constexpr std::string_view SQL_NEW_SESSION =
    "INSERT INTO hub_sessions (token_hash, expires_at) VALUES ($1, now() + make_interval(hours => $2::int))";
// The expiry is tested here, so a row past its time no longer signs anyone in even while it is
// still stored.
constexpr std::string_view SQL_FIND_SESSION = "SELECT 1 FROM hub_sessions WHERE token_hash = $1 AND expires_at > now()";
// Signing out also sweeps away the expired sessions of others.
constexpr std::string_view SQL_END_SESSION = "DELETE FROM hub_sessions WHERE token_hash = $1 OR expires_at <= now()";
constexpr std::string_view SQL_SHOPS = "SELECT id, name FROM hub_shops ORDER BY name, id";
// Both ends of the period are included. sales_table() depends on the order by machine_id to know
// where a branch ends, and it and the export read the columns by position.
constexpr std::string_view SQL_SALES_BY_BRANCH_DAY =
    "SELECT machine_id, day, count(*), coalesce(sum(total), 0) FROM hub_sales "
    "WHERE shop_id = $1::bigint AND day BETWEEN $2 AND $3 GROUP BY machine_id, day ORDER BY machine_id, day";
// There is no grouping here: a branch with two settlements on one day gives two rows, kept in
// local_id order. The coalesce calls turn missing figures into 0 before they are summed.
constexpr std::string_view SQL_DAILY_BY_BRANCH_DAY =
    "SELECT machine_id, day, doc_no, coalesce(sales_count, 0), coalesce(sales_total, 0), coalesce(cash_total, 0), "
    "coalesce(card_total, 0) FROM hub_daily WHERE shop_id = $1::bigint AND day BETWEEN $2 AND $3 "
    "ORDER BY machine_id, day, local_id";

// The report's texts in every language of HUB_LANGS (pt, en, zh).
struct Text {
  // The views point at string literals, so they stay valid for the life of the process.
  std::string_view key, pt, en, zh;
};
// Keys are shared beyond the page: export columns are labelled with them, and login_page() takes
// one as its error. The {n} in "throttled" is filled in by login_page().
constexpr Text TEXTS[] = {
    {"title", "Lojix Hub — Relatório", "Lojix Hub — Report", "Lojix 总部 — 报表"},
    {"login", "Entrar", "Sign in", "登录"},
    {"password", "Palavra-passe", "Password", "密码"},
    {"wrong", "Palavra-passe errada", "Wrong password", "密码错误"},
    {"throttled", "Demasiadas tentativas falhadas; tente de novo daqui a {n} s",
     "Too many failed sign-ins; try again in {n} s", "登录失败次数过多，请 {n} 秒后再试"},
    {"unset", "A palavra-passe do hub não está configurada (LOJIX_HUB_ADMIN_PASSWORD)",
     "The hub's password is not configured (LOJIX_HUB_ADMIN_PASSWORD)", "总部密码未设置 (LOJIX_HUB_ADMIN_PASSWORD)"},
    {"logout", "Sair", "Sign out", "退出"},
    {"shop", "Loja", "Shop", "店铺"},
    {"from", "De", "From", "从"},
    {"to", "Até", "To", "到"},
    {"show", "Mostrar", "Show", "显示"},
    {"no_shops", "Ainda não há lojas registadas (lojix-hub add-shop <nome>)",
     "No shop is registered yet (lojix-hub add-shop <name>)", "还没有注册店铺 (lojix-hub add-shop <名称>)"},
    {"sales", "Vendas por filial e dia", "Sales per branch and day", "各分店每日销售"},
    {"daily", "Fechos diários por filial e dia", "Daily settlements per branch and day", "各分店每日日结"},
    {"branch", "Filial", "Branch", "分店"},
    {"day", "Dia", "Day", "日期"},
    {"count", "Documentos", "Documents", "单据数"},
    {"total", "Total (CVE)", "Total (CVE)", "合计 (CVE)"},
    {"doc_no", "N.º", "No.", "编号"},
    {"cash", "Dinheiro (CVE)", "Cash (CVE)", "现金 (CVE)"},
    {"card", "Cartão (CVE)", "Card (CVE)", "刷卡 (CVE)"},
    {"branch_total", "Total da filial", "Branch total", "分店合计"},
    {"grand_total", "Total geral", "Grand total", "总计"},
    {"none", "Sem dados neste período", "No data in this period", "此期间没有数据"},
    {"bad_date", "Data inválida (AAAA-MM-DD)", "Invalid date (YYYY-MM-DD)", "日期无效 (YYYY-MM-DD)"},
    {"period", "Período", "Period", "期间"},
    {"rows", "linhas", "rows", "行"},
};

// Any language other than en and zh gets Portuguese. An unknown key comes back as it is, so a
// missing entry shows up as its key; that view then refers to the caller's own storage.
std::string_view text(std::string_view lang, std::string_view key) {
  for (const auto& entry : TEXTS) {
    if (entry.key != key) continue;
    if (lang == "en") return entry.en;
    if (lang == "zh") return entry.zh;
    return entry.pt;
  }
  return key;
}

// Cuts the Cookie header at each semicolon and drops leading spaces. With "a=1; lojix_hub_lang=en"
// and the name lojix_hub_lang, the first part fails to match and the second gives "en". A cookie
// that is absent gives an empty string, the same as one with an empty value.
std::string cookie(const httplib::Request& request, std::string_view name) {
  std::string header = request.get_header_value("Cookie");
  size_t position = 0;
  while (position < header.size()) {
    size_t end = header.find(';', position);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(position, end - position);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part = part.substr(start);
    // The '=' must follow the name directly, so a cookie whose longer name merely begins with this
    // one does not match. The size test comes first because it makes the index valid.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    position = end + 1;
  }
  return {};
}

// The query parameter wins over the cookie, and the first entry of HUB_LANGS is the fallback. The
// result is one of HUB_LANGS, which is why the callers write it into markup and a cookie header
// without escaping.
std::string language(const httplib::Request& request) {
  std::string wanted = request.has_param("lang") ? request.get_param_value("lang") : cookie(request, LANG_COOKIE);
  for (const char* lang : HUB_LANGS) {
    if (wanted == lang) return wanted;
  }
  return HUB_LANGS[0];
}

// Tests the shape and not the calendar: "2025-1-5" fails on its length, while "2025-13-40" passes.
// What passes consists of digits and two dashes, which export_table() relies on when it puts the
// dates in a file name.
bool is_date(const std::string& day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return false;
  }
  return true;
}

// Goes back in steps of 86400 seconds and then takes the calendar day in the machine's time zone.
// localtime_r fills a local struct, since requests on several threads would share the one behind
// localtime.
std::string local_day(int days_back) {
  std::time_t now = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

// Whole CVE with a comma between thousands, as the shop's printed documents show money; an
// amount that rounds to nothing has no sign.
std::string money(double amount) {
  std::string text = grouped_fixed(amount, 0);
  return text == "-0" ? "0" : text;
}

// Leaves the body element open; login_page() and report() add their content and the closing tags.
// Only the title is escaped, because `lang` comes from language().
std::string page_head(std::string_view lang) {
  std::string html = "<!doctype html><html lang=\"" + std::string(lang) +
                     "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
                     "initial-scale=1\"><title>" +
                     escape_html(text(lang, "title")) + "</title><style>"
                     "body{font-family:system-ui,sans-serif;margin:0;background:#f4f6f8;color:#1d2733}"
                     "header{background:#1f4e79;color:#fff;padding:10px 20px;display:flex;gap:16px;align-items:center;"
                     "flex-wrap:wrap}header h1{font-size:18px;margin:0;flex:1}header a,header button{color:#fff}"
                     "main{padding:16px 20px;max-width:1100px}section{background:#fff;border-radius:6px;padding:12px 16px;"
                     "margin-bottom:16px;box-shadow:0 1px 2px #0002}table{border-collapse:collapse;width:100%}"
                     "th,td{padding:5px 8px;border-bottom:1px solid #e3e7eb;text-align:left;white-space:nowrap}"
                     "td.n,th.n{text-align:right}tr.sub td{font-weight:600;background:#f0f4f8}"
                     "tr.all td{font-weight:700;background:#dfe8f1}form.filters{display:flex;gap:10px;flex-wrap:wrap;"
                     "align-items:end}label{display:flex;flex-direction:column;font-size:13px;gap:3px}"
                     "input,select,button{font-size:15px;padding:5px 8px}.error{color:#b00020}"
                     "p.exports{margin:4px 0 10px}a.export{margin-right:10px}.login{max-width:340px;margin:60px auto}.login form{display:flex;flex-direction:column;gap:10px}"
                     "</style></head><body>";
  return html;
}

// The current language is shown as plain bold text, the others as links. Following one sends the
// lang parameter, which set_lang_cookie() then stores for later visits.
std::string lang_links(std::string_view current, const std::string& path) {
  std::string html;
  for (const char* lang : HUB_LANGS) {
    if (current == lang) {
      html += "<strong>" + std::string(lang) + "</strong> ";
    } else {
      html += "<a href=\"" + escape_html(path) + "?lang=" + lang + "\">" + lang + "</a> ";
    }
  }
  return html;
}

// The report's filters as the owner chose them: a shop of the hub (the first when the one asked
// for is unknown) and a period of whole days.
struct ReportFilter {
  // Stays 0 when the hub has no shops; report() and export_table() stop before querying in that
  // case.
  int64_t shop_id = 0;
  std::string shop_name;
  std::string from, to;
  // The two dates keep the text as received even when this is false, so the form can show it
  // again, escaped.
  bool dates_ok = false;
};

// Without parameters the period runs from 30 days ago to today, which is 31 days as both ends
// count. `shops` must be the result of SQL_SHOPS, with the id in column 0 and the name in column
// 1.
ReportFilter read_filter(const httplib::Request& request, const PgResult& shops) {
  ReportFilter filter;
  filter.to = request.has_param("to") ? request.get_param_value("to") : local_day(0);
  filter.from = request.has_param("from") ? request.get_param_value("from") : local_day(30);
  filter.dates_ok = is_date(filter.from) && is_date(filter.to);
  // atoll turns text that is not a number into 0. When no shop has the wanted id, `chosen` stays
  // 0, the first shop by name.
  int64_t wanted = request.has_param("shop") ? std::atoll(request.get_param_value("shop").c_str()) : 0;
  int chosen = 0;
  for (int i = 0; i < shops.size(); ++i)
    if (shops.integer(i, 0) == wanted) chosen = i;
  // With an empty list there is no row 0 to read.
  if (shops.size() > 0) {
    filter.shop_id = shops.integer(chosen, 0);
    filter.shop_name = shops.text(chosen, 1);
  }
  return filter;
}

// The result is already escaped for an HTML attribute, with &amp; between the parameters, so it
// must not be escaped again or used in a header.
std::string filter_query(const ReportFilter& filter) {
  return "shop=" + std::to_string(filter.shop_id) + "&amp;from=" + escape_html(filter.from) +
         "&amp;to=" + escape_html(filter.to);
}

// The two tables of the report, as exports: the rows of the page without its subtotals.
struct ReportTable {
  // Serves as the name in the export address, as the text key of the heading and as part of the
  // file name.
  std::string_view key;    // sales, daily
  std::string_view query;  // over ($1 shop, $2 from, $3 to)
  // The position of a label is the index of its column in the query, so the two must change
  // together.
  std::vector<std::string_view> labels;   // text keys of the columns
  // Runs parallel to `labels` and needs the same length, since export_table() indexes both with
  // one counter.
  std::vector<bool> numeric;              // which columns are counts or amounts
};

// The list is built once, on first use, and C++ makes that initialization safe between threads. It
// is not changed afterwards, so the pointers from find_report_table() remain valid.
const std::vector<ReportTable>& report_tables() {
  static const std::vector<ReportTable> tables = {
      {"sales", SQL_SALES_BY_BRANCH_DAY, {"branch", "day", "count", "total"}, {false, false, true, true}},
      {"daily", SQL_DAILY_BY_BRANCH_DAY, {"branch", "day", "doc_no", "count", "total", "cash", "card"},
       {false, false, false, true, true, true, true}},
  };
  return tables;
}

// Returns null for an unknown key, which export_table() answers with 404.
const ReportTable* find_report_table(std::string_view key) {
  for (const auto& table : report_tables())
    if (table.key == key) return &table;
  return nullptr;
}

// `table` has to be a key of report_tables(), otherwise the links lead to a 404. They carry the
// filter of the page, so the files cover the same shop and period.
std::string export_buttons(std::string_view table, const ReportFilter& filter) {
  std::string query = filter_query(filter);
  return "<p class=\"exports\"><a class=\"export\" href=\"/export/" + std::string(table) + ".csv?" + query +
         "\">CSV</a> <a class=\"export\" href=\"/export/" + std::string(table) + ".pdf?" + query + "\">PDF</a></p>";
}

// One object serves all request threads. Each method that needs the database takes its own lease,
// and the members set in the constructor do not change afterwards; the throttle is what carries
// state from one sign-in to the next.
class Hub {
 public:
  // An empty password has a hash as well, so a separate flag records whether one was configured.
  Hub(PgPool& pool, std::string admin_password) : pool_(pool), admin_hash_(key_hash(admin_password)),
                                                   has_password_(!admin_password.empty()) {}

  // No session is asked for here, as the shop identifies itself with the key in the body, which
  // receive_push() checks. A PgError passes through to the exception handler and becomes a 500,
  // whereas a refused push keeps the status chosen by receive_push().
  void push(const httplib::Request& request, httplib::Response& response) {
    auto lease = pool_.lease();
    PushAnswer result = receive_push(*lease, request.body);
    response.status = result.status;
    response.set_content(result.body, "application/json");
  }

  // Serves both GET /login and the failed attempts of login(). `error` is a key of TEXTS, not a
  // finished message, so it appears in the visitor's language.
  void login_page(const httplib::Request& request, httplib::Response& response, std::string_view error = "",
                  int64_t wait_seconds = 0) {
    std::string lang = language(request);
    std::string html = page_head(lang) + "<main class=\"login\"><section><h1>" + escape_html(text(lang, "title")) +
                       "</h1><p>" + lang_links(lang, "/login") + "</p>";
    if (!has_password_) html += "<p class=\"error\">" + escape_html(text(lang, "unset")) + "</p>";
    if (!error.empty()) {
      std::string message(text(lang, error));
      // Only the "throttled" text contains {n}; with a wait of 30 the English one ends in "try
      // again in 30 s". Other messages pass through unchanged.
      if (size_t at = message.find("{n}"); at != std::string::npos) message.replace(at, 3, std::to_string(wait_seconds));
      html += "<p class=\"error\" id=\"login-error\">" + escape_html(message) + "</p>";
    }
    html += "<form method=\"post\" action=\"/login\"><label>" + escape_html(text(lang, "password")) +
            "<input type=\"password\" name=\"password\" autofocus autocomplete=\"current-password\"></label>"
            "<button type=\"submit\">" + escape_html(text(lang, "login")) + "</button></form></section></main></body></html>";
    set_lang_cookie(request, response, lang);
    response.set_content(html, "text/html; charset=utf-8");
  }

  // Works in a fixed order: the throttle first, then the comparison, then the session. An admitted
  // attempt is reported back to the throttle as failed or succeeded, while a refused one returns
  // before the password is looked at.
  void login(const httplib::Request& request, httplib::Response& response) {
    std::string typed = request.has_param("password") ? request.get_param_value("password") : "";
    // Failures from an address make its next attempts wait, before the password is even compared.
    SigninThrottle::Attempt attempt = throttle_.begin_for_address(request.remote_addr);
    if (!attempt.admitted()) {
      login_page(request, response, "throttled", attempt.wait_seconds());
      return;
    }
    // Both sides are hashed first, so the comparison takes the same time whatever was typed.
    std::string typed_hash = key_hash(typed);
    // sodium_memcmp needs equal lengths, which holds because both sides are SHA-256 hashes in hex,
    // 64 characters each. The flag is tested first, so without a configured password nothing typed
    // can match.
    bool matches = has_password_ && sodium_memcmp(typed_hash.data(), admin_hash_.data(), admin_hash_.size()) == 0;
    if (!matches) {
      // failed() returns the wait that follows from this failure. If it is above zero the visitor
      // is told the wait at once instead of "wrong"; a missing configuration takes precedence over
      // both.
      int64_t wait = attempt.failed();
      response.status = 200;
      login_page(request, response, !has_password_ ? "unset" : wait > 0 ? "throttled" : "wrong", wait);
      return;
    }
    attempt.succeeded();
    // The session token is 32 random bytes from libsodium, which install_hub() has initialized
    // before any route exists.
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    // Two hex digits per byte and the closing NUL: 32 bytes need 65 characters.
    char token[sizeof random * 2 + 1];
    sodium_bin2hex(token, sizeof token, random, sizeof random);
    auto lease = pool_.lease();
    // The table receives the hash while the browser gets the token itself, so the stored rows
    // cannot be used as cookies. signed_in() and logout() hash the cookie in the same way to find
    // the row.
    lease->exec(SQL_NEW_SESSION, {key_hash(token), std::to_string(SESSION_HOURS)});
    // Max-Age is in seconds and uses the same SESSION_HOURS as the row, so cookie and session run
    // out together. HttpOnly hides the token from scripts, and SameSite=Strict keeps it out of
    // requests started by other sites.
    response.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token +
                                          "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                          std::to_string(SESSION_HOURS * 3600));
    response.set_redirect("/");
  }

  // Needs no valid session: without the cookie the delete just removes expired rows, and the
  // browser is sent to the sign-in page all the same.
  void logout(const httplib::Request& request, httplib::Response& response) {
    std::string token = cookie(request, SESSION_COOKIE);
    auto lease = pool_.lease();
    lease->exec(SQL_END_SESSION, {key_hash(token)});
    // Max-Age=0 makes the browser drop the cookie; name and Path must equal those set at sign-in,
    // or a different cookie would be addressed.
    response.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    response.set_redirect("/login");
  }

  // A request without the cookie is turned down before a connection is borrowed. The lease ends
  // with this method, so the caller can get the same connection again and a request does not hold
  // two at a time.
  bool signed_in(const httplib::Request& request) {
    std::string token = cookie(request, SESSION_COOKIE);
    if (token.empty()) return false;
    auto lease = pool_.lease();
    return lease->exec(SQL_FIND_SESSION, {key_hash(token)}).size() == 1;
  }

  // Builds the whole page as one string: header, filter form, then the two tables. Names of shops
  // and branches and the dates from the query pass through escape_html before they enter it.
  void report(const httplib::Request& request, httplib::Response& response) {
    if (!signed_in(request)) {
      response.set_redirect("/login");
      return;
    }
    std::string lang = language(request);
    // Set before the branches below, so the choice is kept on the page without shops too.
    set_lang_cookie(request, response, lang);
    auto lease = pool_.lease();
    Pg& pg = *lease;
    // The one list feeds both read_filter() and the drop-down, so the selected option is the shop
    // whose tables follow.
    auto shops = pg.exec(SQL_SHOPS);
    ReportFilter filter = read_filter(request, shops);

    std::string html = page_head(lang) + "<header><h1>" + escape_html(text(lang, "title")) + "</h1><span>" +
                       lang_links(lang, "/") + "</span><form method=\"post\" action=\"/logout\"><button type=\"submit\">" +
                       escape_html(text(lang, "logout")) + "</button></form></header><main>";
    // Ends the page here, since the filter has no shop to query.
    if (shops.size() == 0) {
      html += "<section><p>" + escape_html(text(lang, "no_shops")) + "</p></section></main></body></html>";
      response.set_content(html, "text/html; charset=utf-8");
      return;
    }
    html += "<section><form class=\"filters\" method=\"get\" action=\"/\"><label>" + escape_html(text(lang, "shop")) +
            "<select name=\"shop\">";
    for (int i = 0; i < shops.size(); ++i) {
      int64_t id = shops.integer(i, 0);
      html += "<option value=\"" + std::to_string(id) + "\"" + (id == filter.shop_id ? " selected" : "") + ">" +
              escape_html(shops.text(i, 1)) + "</option>";
    }
    html += "</select></label><label>" + escape_html(text(lang, "from")) + "<input name=\"from\" type=\"date\" value=\"" +
            escape_html(filter.from) + "\"></label><label>" + escape_html(text(lang, "to")) +
            "<input name=\"to\" type=\"date\" value=\"" + escape_html(filter.to) + "\"></label><button type=\"submit\">" +
            escape_html(text(lang, "show")) + "</button></form>";
    // The form above still shows the dates as they were typed, so they can be corrected.
    if (!filter.dates_ok) html += "<p class=\"error\">" + escape_html(text(lang, "bad_date")) + "</p>";
    html += "</section>";
    // Text that does not have the form of a date is not sent to the queries.
    if (filter.dates_ok) {
      html += sales_table(pg, lang, filter);
      html += daily_table(pg, lang, filter);
    }
    html += "</main></body></html>";
    response.set_content(html, "text/html; charset=utf-8");
  }

  // /export/<table>.csv and .pdf: the rows of one table of the report, for the same shop and
  // period, with the column names in the owner's language. The PDF holds every row.
  void export_table(const httplib::Request& request, httplib::Response& response) {
    // Checked here as well as in report(), because the address can be opened directly.
    if (!signed_in(request)) {
      response.set_redirect("/login");
      return;
    }
    // Both values are groups of the route's pattern. The first may be any word and so can be
    // unknown; the second can only be csv or pdf, which is why the code below treats everything
    // other than csv as PDF.
    const ReportTable* table = find_report_table(request.matches[1].str());
    std::string format = request.matches[2].str();
    if (!table) {
      response.status = 404;
      response.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    std::string lang = language(request);
    auto lease = pool_.lease();
    Pg& pg = *lease;
    auto shops = pg.exec(SQL_SHOPS);
    ReportFilter filter = read_filter(request, shops);
    // Answers with plain text in the visitor's language, because there is no form on this path to
    // show an error in.
    if (!filter.dates_ok || shops.size() == 0) {
      response.status = 400;
      response.set_content(std::string(text(lang, shops.size() == 0 ? "no_shops" : "bad_date")),
                           "text/plain; charset=utf-8");
      return;
    }
    // The parameters follow the order $1 shop, $2 from, $3 to, which both queries share.
    auto result = pg.exec(table->query, {std::to_string(filter.shop_id), filter.from, filter.to});
    std::vector<exporter::ExportColumn> columns;
    // One list of column names is shared by all CSV rows instead of being copied for each.
    auto names = std::make_shared<std::vector<std::string>>();
    for (auto label : table->labels) {
      columns.push_back({label, text(lang, label)});
      names->emplace_back(label);
    }
    // Gives for instance hub_sales_2025-01-01_2025-01-31.csv. Each part is a fixed key, a checked
    // date or a format from the pattern, so no quote or line break can get into the header below.
    std::string file = "hub_" + std::string(table->key) + "_" + filter.from + "_" + filter.to + "." + format;
    if (format == "csv") {
      std::vector<store::Row> rows;
      rows.reserve(static_cast<size_t>(result.size()));
      for (int r = 0; r < result.size(); ++r) {
        std::vector<store::Value> values;
        for (size_t c = 0; c < table->labels.size(); ++c) {
          int column = static_cast<int>(c);
          // Nulls are sorted out first, since text(), integer() and real() would turn them into ""
          // or 0. The other cells keep their kind: text, a whole number for "count", a real number
          // for amounts.
          if (result.is_null(r, column)) values.emplace_back(nullptr);
          else if (!table->numeric[c]) values.emplace_back(result.text(r, column));
          else if (table->labels[c] == "count") values.emplace_back(result.integer(r, column));
          else values.emplace_back(result.real(r, column));
        }
        rows.emplace_back(names, std::move(values));
      }
      response.set_content(exporter::make_csv(columns, rows), "text/csv; charset=utf-8");
    } else {
      // The PDF takes finished texts, so amounts go through money() and look as they do on the
      // page, while counts keep the text of the database.
      exporter::PdfRows cells;
      for (int r = 0; r < result.size(); ++r) {
        std::vector<std::string> line;
        for (size_t c = 0; c < table->labels.size(); ++c) {
          int column = static_cast<int>(c);
          bool money_column = table->numeric[c] && table->labels[c] != "count";
          line.push_back(money_column ? money(result.real(r, column)) : result.text(r, column));
        }
        cells.cells.push_back(std::move(line));
      }
      // Also printed in the subtitle as the number of rows, so it has to be set before that is put
      // together.
      cells.total = cells.cells.size();
      std::string title = std::string(text(lang, "title")) + " — " + std::string(text(lang, table->key));
      std::string subtitle = filter.shop_name + " | " + std::string(text(lang, "period")) + ": " + filter.from +
                             " – " + filter.to + " | " + std::to_string(cells.total) + " " +
                             std::string(text(lang, "rows"));
      response.set_content(exporter::make_pdf_from_cells(columns, cells, title, subtitle), "application/pdf");
    }
    // Reached only by the two successful paths; the 400 and 404 answers are shown by the browser
    // instead of being saved.
    response.set_header("Content-Disposition", "attachment; filename=\"" + file + "\"");
  }

 private:
  // Writes the cookie only when the address names a language, so ordinary requests do not renew
  // it. The stored value is the one checked by language(), not the raw parameter, and it lasts
  // 31536000 seconds, which is 365 days.
  static void set_lang_cookie(const httplib::Request& request, httplib::Response& response, const std::string& lang) {
    if (request.has_param("lang"))
      response.set_header("Set-Cookie", std::string(LANG_COOKIE) + "=" + lang + "; Path=/; SameSite=Lax; Max-Age=31536000");
  }

  // `number` adds the class that aligns a heading to the right, over the figures of its column.
  static std::string th(std::string_view lang, std::string_view key, bool number = false) {
    return std::string(number ? "<th class=\"n\">" : "<th>") + escape_html(text(lang, key)) + "</th>";
  }

  // Adds up while it writes the rows. If branch A has days with 3 documents for 100 and 2 for 50,
  // and branch B one day with 1 for 20, the subtotals are 5 and 150, then 1 and 20, and the grand
  // total is 6 and 170. Sums use the exact amounts and are rounded only when shown.
  std::string sales_table(Pg& pg, std::string_view lang, const ReportFilter& filter) {
    auto rows = pg.exec(SQL_SALES_BY_BRANCH_DAY, {std::to_string(filter.shop_id), filter.from, filter.to});
    std::string html = "<section id=\"sales\"><h2>" + escape_html(text(lang, "sales")) + "</h2>" +
                       export_buttons("sales", filter);
    if (rows.size() == 0) return html + "<p>" + escape_html(text(lang, "none")) + "</p></section>";
    html += "<table><thead><tr>" + th(lang, "branch") + th(lang, "day") + th(lang, "count", true) +
            th(lang, "total", true) + "</tr></thead><tbody>";
    int64_t branch_count = 0, all_count = 0;
    double branch_total = 0, all_total = 0;
    // Writes the subtotal and clears the branch sums for the next branch; the grand totals are
    // left alone.
    auto close_branch = [&](const std::string& branch) {
      html += "<tr class=\"sub\"><td>" + escape_html(branch) + "</td><td>" + escape_html(text(lang, "branch_total")) +
              "</td><td class=\"n\">" + std::to_string(branch_count) + "</td><td class=\"n\">" + money(branch_total) +
              "</td></tr>";
      branch_count = 0;
      branch_total = 0;
    };
    for (int i = 0; i < rows.size(); ++i) {
      std::string branch = rows.text(i, 0);
      int64_t count = rows.integer(i, 2);
      double total = rows.real(i, 3);
      html += "<tr><td>" + escape_html(branch) + "</td><td>" + escape_html(rows.text(i, 1)) + "</td><td class=\"n\">" +
              std::to_string(count) + "</td><td class=\"n\">" + money(total) + "</td></tr>";
      branch_count += count;
      branch_total += total;
      all_count += count;
      all_total += total;
      // A branch ends at the last row or where the next row names another one. The first test must
      // stay first, as it prevents reading beyond the last row.
      if (i + 1 == rows.size() || rows.text(i + 1, 0) != branch) close_branch(branch);
    }
    html += "<tr class=\"all\"><td colspan=\"2\">" + escape_html(text(lang, "grand_total")) + "</td><td class=\"n\">" +
            std::to_string(all_count) + "</td><td class=\"n\">" + money(all_total) + "</td></tr></tbody></table></section>";
    return html;
  }

  // Works like sales_table(), with four figures per row held in arrays. The settlement number is
  // shown as text and not summed, so the total rows span it with the day.
  std::string daily_table(Pg& pg, std::string_view lang, const ReportFilter& filter) {
    auto rows = pg.exec(SQL_DAILY_BY_BRANCH_DAY, {std::to_string(filter.shop_id), filter.from, filter.to});
    std::string html = "<section id=\"daily\"><h2>" + escape_html(text(lang, "daily")) + "</h2>" +
                       export_buttons("daily", filter);
    if (rows.size() == 0) return html + "<p>" + escape_html(text(lang, "none")) + "</p></section>";
    html += "<table><thead><tr>" + th(lang, "branch") + th(lang, "day") + th(lang, "doc_no") + th(lang, "count", true) +
            th(lang, "total", true) + th(lang, "cash", true) + th(lang, "card", true) + "</tr></thead><tbody>";
    // The order is count, total, cash, card in both arrays; it has to agree with the columns 3 to
    // 6 read below and with the headings.
    double sums[4] = {0, 0, 0, 0}, all[4] = {0, 0, 0, 0};
    // Formats the figures of a data row, a subtotal or the grand total alike. The count sits among
    // doubles and is cast back to a whole number, so it prints as 12 and not 12.000000.
    auto cells = [&](const double* values) {
      return "<td class=\"n\">" + std::to_string(static_cast<int64_t>(values[0])) + "</td><td class=\"n\">" +
             money(values[1]) + "</td><td class=\"n\">" + money(values[2]) + "</td><td class=\"n\">" + money(values[3]) +
             "</td>";
    };
    for (int i = 0; i < rows.size(); ++i) {
      std::string branch = rows.text(i, 0);
      double values[4] = {static_cast<double>(rows.integer(i, 3)), rows.real(i, 4), rows.real(i, 5), rows.real(i, 6)};
      html += "<tr><td>" + escape_html(branch) + "</td><td>" + escape_html(rows.text(i, 1)) + "</td><td>" +
              escape_html(rows.text(i, 2)) + "</td>" + cells(values) + "</tr>";
      for (int k = 0; k < 4; ++k) {
        sums[k] += values[k];
        all[k] += values[k];
      }
      // The same test for the end of a branch as in sales_table(); it relies on the rows arriving
      // sorted by machine_id.
      if (i + 1 == rows.size() || rows.text(i + 1, 0) != branch) {
        html += "<tr class=\"sub\"><td>" + escape_html(branch) + "</td><td colspan=\"2\">" +
                escape_html(text(lang, "branch_total")) + "</td>" + cells(sums) + "</tr>";
        // Cleared for the next branch, while `all` keeps growing.
        for (double& sum : sums) sum = 0;
      }
    }
    html += "<tr class=\"all\"><td colspan=\"3\">" + escape_html(text(lang, "grand_total")) + "</td>" + cells(all) +
            "</tr></tbody></table></section>";
    return html;
  }

  // Only a reference, so the pool must outlive the server whose handlers hold this object; main()
  // declares the pool first.
  PgPool& pool_;
  std::string admin_hash_;
  bool has_password_;
  // One owner signs in with one password, so an address gets the few free failures of a user name.
  // There is no count for the password itself: a stranger's guesses must not keep the owner out.
  SigninThrottle throttle_{NAME_LIMITS, NAME_LIMITS};
};

// Finds the listening sockets of the port among the process's descriptors and gives them a longer
// queue (Linux takes a second listen() on a listening socket as a new backlog).
void widen_backlog(int port) {
  // Without /proc/self/fd the function does nothing, and the socket keeps the queue it already
  // has.
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  while (dirent* entry = ::readdir(folder)) {
    int fd = std::atoi(entry->d_name);
    // Skips the "." and ".." entries, for which atoi gives 0, a descriptor number that may really
    // exist.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    // Accepted connections have the same local port as the listening socket; SO_ACCEPTCONN tells
    // them apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    // The port is stored in network byte order: 5056 is 0x13C0, which a little-endian machine
    // would read as 49171 without ntohs. Other address families give -1, which equals no port
    // passed in.
    int bound = address.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                : address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                                : -1;
    // SOMAXCONN asks for the largest queue; the kernel cuts it to its own configured limit.
    if (bound == port) ::listen(fd, SOMAXCONN);
  }
  ::closedir(folder);
}

}  // namespace

// Returns the port in use, or a negative number on failure. Port 0 lets the system choose a free
// one, so the caller must take the port from the result. The queue is widened after binding,
// because widen_backlog() looks for a socket that is already listening.
int bind_hub(httplib::Server& server, const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound > 0) widen_backlog(bound);
  return bound;
}

// Has to run before bind_hub(), since the socket options are applied when the socket is created.
// `pool` is kept by reference and must outlive the server.
void install_hub(httplib::Server& server, PgPool& pool, std::string admin_password) {
  // sodium_init() returns 1 when the library is already initialized, so only a negative value is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // Each handler captures a copy of this pointer, which keeps the Hub alive as long as the server
  // holds its routes.
  auto hub = std::make_shared<Hub>(pool, std::move(admin_password));
  server.set_tcp_nodelay(true);
  // An open connection occupies a worker thread even while it is idle, so a short limit gives the
  // thread back soon.
  server.set_keep_alive_timeout(2);
  // The server refuses a larger body itself, before push() sees it.
  server.set_payload_max_length(MAX_PUSH_BYTES);
  // SO_REUSEADDR lets a restarted hub take its port again while old connections are still in
  // TIME_WAIT.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  // Up to 32 connections are served at once, and the server deletes the queue itself. The pool
  // keeps 16 idle database connections by default, so after a busy moment the surplus ones are
  // closed as they are returned.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.Post("/api/sync/push", [hub](const httplib::Request& request, httplib::Response& response) {
    hub->push(request, response);
  });
  server.Get("/login", [hub](const httplib::Request& request, httplib::Response& response) {
    hub->login_page(request, response);
  });
  server.Post("/login", [hub](const httplib::Request& request, httplib::Response& response) {
    hub->login(request, response);
  });
  server.Post("/logout", [hub](const httplib::Request& request, httplib::Response& response) {
    hub->logout(request, response);
  });
  // The two groups become matches[1] and matches[2] in export_table(). The dot is escaped and the
  // ending limited to two formats, so other endings do not reach the handler.
  server.Get(R"(/export/(\w+)\.(csv|pdf))", [hub](const httplib::Request& request, httplib::Response& response) {
    hub->export_table(request, response);
  });
  server.Get("/", [hub](const httplib::Request& request, httplib::Response& response) {
    hub->report(request, response);
  });
  // A failure while handling a request is answered 500 without its text; the console gets one line.
  server.set_exception_handler([](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
    // Kept when the thrown object is not a std::exception, which carries no text to print.
    std::string what = "unknown failure";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      what = failure.what();
    } catch (...) {
    }
    std::cout << "[hub] " << request.method << " " << request.path << ": " << what << std::endl;
    response.status = 500;
    response.set_content(R"({"ok": false, "error": "internal error"})", "application/json");
  });
}

}  // namespace lojix::hub
